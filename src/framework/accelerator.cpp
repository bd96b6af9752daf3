#include "framework/accelerator.hpp"

#include <fmt/format.h>

namespace quillop::framework {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the shortcut is empty"));
  Accelerator out;
  bool has_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('+', start);
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (end == start && end + 1 == text.size()) end = text.size();
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return std::unexpected(fmt::format("the shortcut `{}` has an empty part", text));
    auto name = lower(part);
    bool is_last = end == std::string_view::npos || end >= text.size();
    if (!is_last) {
      if (name == "ctrl" || name == "control" || name == "cmd" || name == "command" || name == "cmdorctrl" ||
          name == "commandorcontrol")
        out.control = true;
      else if (name == "shift")
        out.shift = true;
      else if (name == "alt" || name == "option")
        out.alt = true;
      else if (name == "super" || name == "meta")
        out.super = true;
      else
        return std::unexpected(fmt::format("the shortcut `{}` has an unknown modifier `{}`", text, part));
    } else {
      out.key = name;
      has_key = true;
      break;
    }
    start = end + 1;
  }
  if (!has_key) return std::unexpected(fmt::format("the shortcut `{}` names no key", text));
  return out;
}

}  // namespace quillop::framework
