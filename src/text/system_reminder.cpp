/*
 * Recognises reminder blocks at the start of a message by plain text search, without parsing the
 * markup. Both functions skip leading white space and then require the exact opening tag, so a tag
 * with attributes does not count.
 */
#include "text/system_reminder.hpp"

#include "text/white_space.hpp"

namespace quillop::text {

namespace {

constexpr std::string_view kOpenTag = "<system-reminder>";
constexpr std::string_view kCloseTag = "</system-reminder>";
constexpr int kMaxStrippedBlocks = 8;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string_view> leading_system_reminder_kind(std::string_view text) {
  std::string_view rest = text::trim_start(text);
  if (!rest.starts_with(kOpenTag)) return std::nullopt;
  rest = text::trim_start(rest.substr(kOpenTag.size()));
  if (!rest.starts_with('<')) return std::nullopt;
  rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && is_name_char(rest[length])) ++length;
  // The name must be followed by some other character; a text that breaks off within it gives
  // nothing. A closing tag right after the opening one has length 0, because of its slash.
  if (length == 0 || length == rest.size()) return std::nullopt;
  return rest.substr(0, length);
}

std::string strip_leading_system_reminder(std::string_view text) {
  std::string_view rest = text::trim_start(text);
  if (!rest.starts_with(kOpenTag)) return std::string(text);
  // A block ends at the first closing tag, even if another reminder was opened inside it. A ninth
  // block stays in the result.
  for (int block = 0; block < kMaxStrippedBlocks; ++block) {
    auto const close = rest.find(kCloseTag);
    if (close == std::string_view::npos) return {};
    rest = text::trim_start(rest.substr(close + kCloseTag.size()));
    if (!rest.starts_with(kOpenTag)) return std::string(text::trim(rest));
  }
  return std::string(text::trim(rest));
}

}  // namespace quillop::text
