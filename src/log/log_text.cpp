/*
 * Keeps log text within its size bound and on one line, by cutting long messages and escaping
 * control characters.
 */
#include "log/log_text.hpp"

#include <fmt/format.h>

#include "text/utf8_prefix.hpp"

namespace quillop::log {

std::string bounded_log_message(std::string message) {
  if (message.size() <= kMaxLogMessageBytes) return message;
  std::string const marker = fmt::format(" …[cut, {} bytes in all]", message.size());
  // The marker is built first so that its own length can be set aside: for 20000 bytes it takes
  // 29, leaving the head at most 16355.
  auto const head = text::utf8_byte_prefix(message, kMaxLogMessageBytes - marker.size());
  message.resize(head.size());
  message += marker;
  return message;
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char const c : text) {
    // Bytes of multi-byte UTF-8 characters would be negative in a signed char and be taken for
    // control characters.
    auto const byte = static_cast<unsigned char>(c);
    if (byte >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{:04x}", byte);
    }
  }
  return out;
}

}  // namespace quillop::log
