#pragma once

// The reading side shared by the two sources of records: JSON text read directly (with
// positions) and a JSON value already parsed (IPC arguments, buffered values). Codecs and
// record descriptions read through this interface only, so one description serves both.
//
// A decoder is used by one thread; it reads one value, front to back. Views it returns stay
// valid until its next call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace boost::json {
class value;
}

namespace quillop::json {

// A JSON number as written: integers that fit 64 bits stay exact, every other number is a
// double (a number with a fraction or exponent is never an integer, "1.0" included).
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;  // kind unsigned_integer
  std::int64_t signed_value = 0;     // kind signed_integer (always negative)
  double floating_value = 0;         // kind floating
};

// What the next value is, as far as can be told before reading it.
enum class Next { null, boolean, number, string, array, object, end, other };

enum class ContainerKind { object, array };
enum class Accept { object_or_array, object, array };

// The order in which a parsed object's members are read.
enum class MemberOrder { sorted, as_given };

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Kind of the next value. Text: consumes white space (and the ':' after a key).
  virtual Result<Next> peek() = 0;

  // Each reads one value of its kind. Any other kind fails with "invalid type: {found},
  // expected {wanted}"; a scalar of the wrong kind is read to its end first, a container is
  // not entered.
  virtual Result<std::string_view> read_string(std::string_view wanted) = 0;
  virtual Result<bool> read_bool(std::string_view wanted) = 0;
  virtual Result<Number> read_number(std::string_view wanted) = 0;
  // Reads a null. Requires: peek() said null.
  virtual Result<void> read_null() = 0;
  // Reads any value into `out`, allocated from `out`'s storage; a key given twice in an
  // object keeps its last value.
  virtual Result<void> read_value(boost::json::value& out) = 0;
  // Reads and drops any value (an unknown key's).
  virtual Result<void> skip() = 0;
  // Reads an enum member: a string naming one of `spellings`, or the one-member object
  // form {"spelling": null}. Returns the member's index. `expected_list` is the spelling
  // list of the unknown-variant message.
  virtual Result<std::size_t> read_enum(std::string_view const* spellings, std::size_t count,
                                        std::string_view expected_list) = 0;

  // Enters an object or an array (the depth allowance counts here). Other kinds fail with
  // invalid_type(found, wanted).
  virtual Result<ContainerKind> begin_container(Accept accept, std::string_view wanted) = 0;
  // In an object: the next key, or nullopt at its end (the closing brace is left for
  // end_container). The key's value must be read (or skipped) before the next call.
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  // In an array: whether another element follows.
  virtual Result<bool> next_element() = 0;
  // Leaves the container. An array with elements left fails: text with "trailing
  // characters"/"trailing comma", a parsed value with "invalid length {n}, expected fewer
  // elements in array".
  virtual Result<void> end_container() = 0;
  // Leaves the container after `error`, a failure of the container as a whole (missing or
  // duplicate field, invalid length) or one that reached it without a position. Returns
  // the error with the container's path and, in text, the point after the closing bracket
  // when it comes next.
  virtual Error fail_container(Error error) = 0;

  // A failure of the value just read (a number out of range, a spelling refused by a
  // codec): gives it the current path and, in text, the point just after that value.
  virtual Error locate(Error error) = 0;
  // Gives the current path only; the position is left to the enclosing container, as for
  // failures found in a buffered value.
  Error at_path(Error error);

  // The path of the value being read. Record and sequence readers bracket each member.
  // Requires: `key` stays valid until the matching pop_path.
  void push_key(std::string_view key);
  // For a key held in a buffer that the next read may overwrite.
  void push_key_copy(std::string_view key);
  void push_index(std::size_t index);
  void pop_path();
  std::string current_path() const;

 private:
  struct Segment {
    std::string_view key;
    std::string owned;  // the key, when it had to be copied
    std::size_t index = 0;
    bool is_index = false;
    bool is_owned = false;
  };
  Segment& push_segment();
  std::vector<Segment> path_;
  std::size_t depth_ = 0;
};

}  // namespace quillop::json
