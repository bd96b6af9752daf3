#include "json/decoder.hpp"

namespace quillop::json {

void Decoder::push_key(std::string_view key) {
  if (depth_ == path_.size()) path_.emplace_back();
  auto& segment = path_[depth_++];
  segment.key.assign(key);
  segment.is_index = false;
}

void Decoder::push_index(std::size_t index) {
  if (depth_ == path_.size()) path_.emplace_back();
  auto& segment = path_[depth_++];
  segment.index = index;
  segment.is_index = true;
}

void Decoder::pop_path() {
  if (depth_ > 0) --depth_;
}

std::string Decoder::current_path() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    auto const& segment = path_[i];
    if (segment.is_index) {
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += segment.key;
    }
  }
  return out;
}

Error Decoder::at_path(Error error) {
  if (!error.has_path()) error.set_path(current_path());
  return error;
}

}  // namespace quillop::json
