/*
 * Builds quoted forms of a text or a character by passing code points through append_escaped,
 * which tries the short escapes, then the enclosing quote, then the character itself, and last the
 * hexadecimal form. For a text, ill-formed bytes have already become U+FFFD when they get there.
 */
#include "text/debug_escape.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace quillop::text {

namespace {

bool prints_on_its_own(char32_t code_point) {
  // The blank is itself a space separator, so it has to be accepted before the switch refuses that
  // category.
  if (code_point == ' ') return true;
  auto const c = static_cast<UChar32>(code_point);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) == 0;
  }
}

void append_escaped(std::string& out, char32_t code_point, char quote) {
  switch (code_point) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Just the enclosing quote is escaped: an apostrophe stays bare in quote_debug and gets a
  // backslash in quote_char_debug.
  if (code_point == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (prints_on_its_own(code_point)) {
    append_utf8(out, code_point);
    return;
  }
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto const decoded = decode_first_char(text);
    append_escaped(out, decoded.code_point, '"');
    text.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

std::string quote_char_debug(char32_t code_point) {
  std::string out = "'";
  // A surrogate or a value beyond U+10FFFF is no character; show it escaped, never raw.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
  } else {
    append_escaped(out, code_point, '\'');
  }
  out += '\'';
  return out;
}

}  // namespace quillop::text
