#pragma once

// The one error type of JSON reading. A failure carries the system's fixed message text, its
// category (malformed text versus a value that does not fit the record), the path of the
// value it happened in and, when it was read from text, the point where reading stopped.
// Callers choose how much of that to show: IPC answers show the message alone, stored-file
// readers add the position, the management API adds the path as well.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::json {

// Syntax errors are answered 400 by the HTTP readers, data errors 422.
enum class ErrorCategory { syntax, data };

// Line counts from 1; column is the number of bytes of that line before the point.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(TextPosition const&, TextPosition const&) = default;
};

enum class Rendering {
  message_only,            // "missing field `name`"
  with_position,           // "missing field `name` at line 1 column 2"
  with_path_and_position,  // "tags[1]: invalid type: integer `5`, expected a string at line 1 column 20"
};

class Error {
 public:
  static Error syntax(std::string message);
  static Error data(std::string message);

  ErrorCategory category() const { return category_; }
  bool is_syntax() const { return category_ == ErrorCategory::syntax; }
  // The message without path or position.
  std::string const& message() const { return message_; }
  // Keys joined by ".", indexes as "[n]"; empty for a failure of the value read as a whole.
  std::string const& path() const { return path_; }
  // Absent when the failure was met in a parsed value.
  std::optional<TextPosition> const& position() const { return position_; }

  // The path prefix ("{path}: ") is left out when the path is empty; the position suffix
  // (" at line {line} column {column}") when there is no position.
  std::string render(Rendering rendering) const;

  // For decoders: a failure keeps the first path and position it was given on its way out.
  bool has_path() const { return path_known_; }
  void set_path(std::string path);
  void set_position(TextPosition position) {
    if (!position_) position_ = position;
  }

 private:
  Error(ErrorCategory category, std::string message) : category_(category), message_(std::move(message)) {}

  ErrorCategory category_;
  std::string message_;
  std::string path_;
  bool path_known_ = false;
  std::optional<TextPosition> position_;
};

template <class T>
using Result = std::expected<T, Error>;

// What a reader found where it wanted something else: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_null();
std::string found_boolean(bool value);
std::string found_integer(std::int64_t value);
std::string found_unsigned(std::uint64_t value);
std::string found_floating(double value);
std::string found_string(std::string_view text);
std::string found_sequence();
std::string found_map();

// The system's data messages.
Error invalid_type(std::string_view found, std::string_view wanted);
Error invalid_value(std::string_view found, std::string_view wanted);
Error invalid_length(std::size_t length, std::string_view wanted);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// `expected_list` as `names_list` formats it; empty gives ", there are no fields".
Error unknown_field(std::string_view key, std::string_view expected_list);
// Empty `expected_list` gives ", there are no variants".
Error unknown_variant(std::string_view text, std::string_view expected_list);
Error untagged_mismatch(std::string_view type_name);
// A record's own wording, for checks the description cannot state.
Error custom_data_error(std::string message);

// Names between backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "" when empty.
std::string names_list(std::initializer_list<std::string_view> names);
std::string names_list(std::string_view const* names, std::size_t count);

}  // namespace quillop::json
