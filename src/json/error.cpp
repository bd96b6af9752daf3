#include "json/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/json.hpp"

namespace quillop::json {

Error Error::syntax(std::string message) { return Error(ErrorCategory::syntax, std::move(message)); }
Error Error::data(std::string message) { return Error(ErrorCategory::data, std::move(message)); }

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
  if (!std::isfinite(value)) return fmt::format("floating point `{}`", value);
  return fmt::format("floating point `{}`", format_double(value));
}

// Quotes, backslashes and control characters are escaped with a backslash; the rest of the
// text stays as it is.
std::string found_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const byte = static_cast<unsigned char>(text[i]);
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
  out += '"';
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
  if (expected_list.empty()) return Error::data(fmt::format("unknown field `{}`, there are no fields", key));
  return Error::data(fmt::format("unknown field `{}`, expected {}", key, expected_list));
}
Error unknown_variant(std::string_view text, std::string_view expected_list) {
  if (expected_list.empty()) return Error::data(fmt::format("unknown variant `{}`, there are no variants", text));
  return Error::data(fmt::format("unknown variant `{}`, expected {}", text, expected_list));
}
Error untagged_mismatch(std::string_view type_name) {
  return Error::data(fmt::format("data did not match any variant of untagged enum {}", type_name));
}
Error custom_data_error(std::string message) { return Error::data(std::move(message)); }

std::string names_list(std::string_view const* names, std::size_t count) {
  std::string out;
  if (count >= 3) out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += count == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}
std::string names_list(std::initializer_list<std::string_view> names) { return names_list(names.begin(), names.size()); }

}  // namespace quillop::json
