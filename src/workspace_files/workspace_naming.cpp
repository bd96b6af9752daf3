/*
 * Turns free text into a folder name and finds a path for it under a parent that is not yet taken.
 * Paths are only looked up, never created.
 */
#include "workspace_files/workspace_naming.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

#include <cstdint>

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto const type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool path_exists(fs::path const& path) {
  // With an error code, a failed lookup gives an answer instead of throwing.
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

}  // namespace

std::string sanitize_workspace_name(std::string_view name) {
  std::string result;
  bool previous_dash = false;
  auto const* data = reinterpret_cast<uint8_t const*>(name.data());
  int32_t const length = static_cast<int32_t>(name.size());
  int32_t offset = 0;
  while (offset < length) {
    int32_t const start = offset;
    UChar32 c = 0;
    U8_NEXT(data, offset, length, c);
    if (c < 0) c = 0xFFFD;
    if (c == ' ' || c == '/' || c == '@' || c == '\\' || c == '-') {
      // Runs of separators become one dash and leading ones give none: " a / b" becomes "a-b".
      // Dropped characters leave the flag alone, so "a-!-b" is "a-b" as well.
      if (!result.empty() && !previous_dash) result += '-';
      previous_dash = true;
      continue;
    }
    if (c == '_' || is_alphanumeric(c) || c >= 0x2E80) {
      // Malformed bytes also arrive here as U+FFFD, so the source bytes tell the cases apart: a
      // real U+FFFD is copied, malformed input is replaced by its encoding.
      if (c == 0xFFFD && name.substr(static_cast<size_t>(start), 3) != "\xEF\xBF\xBD") {
        result += "\xEF\xBF\xBD";
      } else {
        result.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
      }
      previous_dash = false;
    }
  }
  while (!result.empty() && result.back() == '-') result.pop_back();
  // Empty when nothing was kept, as for "!!!".
  return result;
}

fs::path find_available_workspace_path(fs::path const& parent, std::string_view name) {
  fs::path const plain = parent / fs::path(std::string(name));
  if (!path_exists(plain)) return plain;
  // Numbering starts at 2 because the plain name counts as the first: with "app" and "app-2"
  // taken, the answer is "app-3".
  for (int number = 2; number <= 100; ++number) {
    fs::path candidate = parent / fs::path(std::string(name) + "-" + std::to_string(number));
    if (!path_exists(candidate)) return candidate;
  }
  uuid_t id;
  uuid_generate_random(id);
  // Room for the 36 characters of a UUID and the terminating zero; the first 8 become the suffix.
  char text[37];
  uuid_unparse_lower(id, text);
  return parent / fs::path(std::string(name) + "-" + std::string(text, 8));
}

}  // namespace quillop::workspace_files
