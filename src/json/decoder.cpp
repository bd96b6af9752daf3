#include "json/decoder.hpp"

namespace quillop::json {

Decoder::Segment& Decoder::push_segment() {
  if (depth_ == path_.size()) {
    if (path_.empty()) path_.reserve(16);
    path_.emplace_back();
  }
  return path_[depth_++];
}

void Decoder::push_key(std::string_view key) {
  auto& segment = push_segment();
  segment.key = key;
  segment.is_index = false;
  segment.is_owned = false;
}

void Decoder::push_key_copy(std::string_view key) {
  auto& segment = push_segment();
  segment.owned.assign(key);
  segment.is_index = false;
  segment.is_owned = true;
}

void Decoder::push_index(std::size_t index) {
  auto& segment = push_segment();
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
      out += segment.is_owned ? std::string_view(segment.owned) : segment.key;
    }
  }
  return out;
}

Error Decoder::at_path(Error error) {
  if (!error.has_path()) error.set_path(current_path());
  return error;
}

}  // namespace quillop::json
