#pragma once

// The strict reader of JSON text. It reads one value directly from the text, so every
// failure carries the point where reading stopped, counted as the system's messages count
// it: the line from 1, the column as the bytes of that line before the point. Syntax errors
// use the messages "EOF while parsing a value", "expected value", "trailing characters",
// "trailing comma", "key must be a string", "recursion limit exceeded" and their kin.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/decoder.hpp"

namespace boost::json {
class value_stack;
}

namespace quillop::json {

enum class ByteOrderMark {
  refuse,  // a leading EF BB BF is malformed text ("expected value at line 1 column 1")
  skip,    // read as if it were not there
};

enum class DuplicateKeys {
  last_wins,  // free JSON values (read_value) keep a repeated key's last value
  refuse,     // ... or fail with "duplicate field `{key}`"
};

struct ReadOptions {
  ByteOrderMark byte_order_mark = ByteOrderMark::refuse;
  // Arrays and objects may nest one level less than this (the outermost counts).
  std::size_t depth_allowance = 128;
  // Applies to values held as JSON; records always refuse a repeated known key.
  DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
};

// Requires: `text` outlives the decoder.
class TextDecoder final : public Decoder {
 public:
  explicit TextDecoder(std::string_view text, ReadOptions const& options = {});

  Result<Next> peek() override;
  Result<std::string_view> read_string(std::string_view wanted) override;
  Result<bool> read_bool(std::string_view wanted) override;
  Result<Number> read_number(std::string_view wanted) override;
  Result<void> read_null() override;
  Result<void> read_value(boost::json::value& out) override;
  Result<void> skip() override;
  Result<std::size_t> read_enum(std::string_view const* spellings, std::size_t count,
                                std::string_view expected_list) override;
  Result<ContainerKind> begin_container(Accept accept, std::string_view wanted) override;
  Result<std::optional<std::string_view>> next_key() override;
  Result<bool> next_element() override;
  Result<void> end_container() override;
  Error fail_container(Error error) override;
  Error locate(Error error) override;

  // After the value: only space, tab, line feed and carriage return may follow.
  Result<void> finish();

  TextPosition position() const;

 private:
  struct Frame {
    ContainerKind kind;
    bool first = true;
  };

  void skip_whitespace();
  Result<void> take_pending_colon();
  Error syntax_at_peek(std::string_view message) const;
  Error syntax_here(std::string_view message) const;
  Result<void> enter_level();
  Result<void> read_literal(std::string_view rest);
  Result<std::string_view> parse_string();
  Result<Number> parse_number();
  Result<std::string> describe_wrong_kind();
  Result<void> read_value_into(boost::json::value_stack& stack);

  std::string_view const text_;
  ReadOptions const options_;
  std::size_t index_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t remaining_depth_;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
  std::string scratch_;
};

}  // namespace quillop::json
