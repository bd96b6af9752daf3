/*
 * Builds the messages and rendered text of JSON read failures. The found_* functions phrase what
 * was met, and invalid_type and invalid_value put such a phrase into a sentence, wrapped by the
 * two Error factories that fix the category. Outside text taken in by found_string, unknown_field
 * and unknown_variant passes through quoted_part first, which bounds its share of the message.
 * Path and position are stored apart from the message, and render joins them when the text is
 * wanted.
 */
#include "json/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/utf8_prefix.hpp"

namespace quillop::json {
namespace {

// The most bytes of an outside text a message quotes (a string found, an unknown field or
// variant): a longer one is quoted by its head, then "…" and " (<n> bytes in all)", so a
// refusal of a huge argument stays small.
constexpr std::size_t kMaxQuotedBytes = 1024;

// What a message keeps of a text it quotes: the head, never splitting a character, and
// whether anything was left out.
struct QuotedPart {
  // A view into the caller's text, not a copy, so it must be used while that text is alive.
  std::string_view head;
  bool cut = false;
};

// Text of exactly 1024 bytes is kept whole. With 1025 ASCII bytes the head is 1024 long and cut is
// true; a multi-byte character across the limit makes the head a little shorter.
QuotedPart quoted_part(std::string_view text) {
  auto const head = text::utf8_byte_prefix(text, kMaxQuotedBytes);
  return {head, head.size() < text.size()};
}

// After a cut quote: how long the whole text was.
std::string cut_note(QuotedPart const& part, std::size_t whole) {
  // Takes the length of the whole text because the part only knows its head; it is empty for an
  // uncut quote, so callers can append it unconditionally.
  return part.cut ? fmt::format(" ({} bytes in all)", whole) : std::string();
}

}  // namespace

Error Error::syntax(std::string message) { return Error(ErrorCategory::syntax, std::move(message)); }
Error Error::data(std::string message) { return Error(ErrorCategory::data, std::move(message)); }

// The first call wins, even with an empty path, since that is a real answer: the failure concerns
// the value as a whole. A separate flag is therefore needed, as path_.empty() could not tell "set
// to empty" from "not set yet".
void Error::set_path(std::string path) {
  if (path_known_) return;
  path_ = std::move(path);
  path_known_ = true;
}

std::string Error::render(Rendering rendering) const {
  std::string out;
  if (rendering == Rendering::with_path_and_position && !path_.empty()) {
    out += path_;
    out += ": ";
  }
  out += message_;
  if (rendering != Rendering::message_only && position_)
    out += fmt::format(" at line {} column {}", position_->line, position_->column);
  return out;
}

std::string found_null() { return "null"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_floating(double value) {
  // format_double requires a finite number, so NaN and the infinities are formatted by fmt
  // directly.
  if (!std::isfinite(value)) return fmt::format("floating point `{}`", value);
  return fmt::format("floating point `{}`", format_double(value));
}

// Quotes, backslashes and control characters are escaped with a backslash; the rest of the
// text stays as it is.
std::string found_string(std::string_view whole) {
  // The cut is made before escaping, so the limit counts source bytes; the escaped result can be
  // longer than 1024.
  auto const part = quoted_part(whole);
  auto const text = part.head;
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const byte = static_cast<unsigned char>(text[i]);
    // In this switch continue moves on to the next byte of the loop, while break falls through to
    // the range checks below.
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  // The ellipsis goes inside the quotes and the byte count after them, as in: string "abc…" (5000
  // bytes in all).
  out += part.cut ? "…\"" : "\"";
  out += cut_note(part, whole.size());
  return out;
}
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

Error invalid_type(std::string_view found, std::string_view wanted) {
  return Error::data(fmt::format("invalid type: {}, expected {}", found, wanted));
}
Error invalid_value(std::string_view found, std::string_view wanted) {
  return Error::data(fmt::format("invalid value: {}, expected {}", found, wanted));
}
Error invalid_length(std::size_t length, std::string_view wanted) {
  return Error::data(fmt::format("invalid length {}, expected {}", length, wanted));
}
Error missing_field(std::string_view key) { return Error::data(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) { return Error::data(fmt::format("duplicate field `{}`", key)); }
Error unknown_field(std::string_view key, std::string_view expected_list) {
  auto const part = quoted_part(key);
  auto const quoted = fmt::format("`{}{}`{}", part.head, part.cut ? "…" : "", cut_note(part, key.size()));
  // An empty list is what names_list returns for no names, and would otherwise leave the sentence
  // ending in "expected ".
  if (expected_list.empty()) return Error::data(fmt::format("unknown field {}, there are no fields", quoted));
  return Error::data(fmt::format("unknown field {}, expected {}", quoted, expected_list));
}
Error unknown_variant(std::string_view text, std::string_view expected_list) {
  auto const part = quoted_part(text);
  auto const quoted = fmt::format("`{}{}`{}", part.head, part.cut ? "…" : "", cut_note(part, text.size()));
  if (expected_list.empty()) return Error::data(fmt::format("unknown variant {}, there are no variants", quoted));
  return Error::data(fmt::format("unknown variant {}, expected {}", quoted, expected_list));
}
Error untagged_mismatch(std::string_view type_name) {
  return Error::data(fmt::format("data did not match any variant of untagged enum {}", type_name));
}
Error custom_data_error(std::string message) { return Error::data(std::move(message)); }

std::string names_list(std::string_view const* names, std::size_t count) {
  std::string out;
  if (count >= 3) out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    // Only a list of exactly two is joined by "or"; longer ones use commas after the "one of "
    // prefix, and a single name stands alone.
    if (i > 0) out += count == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}
std::string names_list(std::initializer_list<std::string_view> names) { return names_list(names.begin(), names.size()); }

}  // namespace quillop::json
