#pragma once

// The writing side shared by the two targets of records: JSON text (compact or 2-space
// pretty, members in the order they are given) and an in-memory JSON value (whose objects
// are written out with their keys sorted). Record descriptions write through it in
// declaration order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace quillop::json {

enum class Layout {
  compact,  // no white space
  pretty,   // one member or element per line, 2 spaces per level, ": " after keys
};

enum class KeyOrder { sorted, as_given };

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view key) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void string(std::string_view text) = 0;
  virtual void boolean(bool value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  // Non-finite numbers are written as null.
  virtual void floating(double value) = 0;
  virtual void null() = 0;
  // A held JSON value; its objects come out with their keys sorted.
  virtual void value(boost::json::value const& value) = 0;
};

// Appends JSON text to `out`. UTF-8 is written as it is; only '"', '\\' and control
// characters are escaped. A held JSON value's objects come out with their keys sorted, or as
// held when `held_keys` says so. Requires: calls form one well-nested value.
class TextEncoder final : public Encoder {
 public:
  explicit TextEncoder(std::string& out, Layout layout = Layout::compact, KeyOrder held_keys = KeyOrder::sorted);
  void begin_object() override;
  void key(std::string_view key) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void string(std::string_view text) override;
  void boolean(bool value) override;
  void signed_integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void floating(double value) override;
  void null() override;
  void value(boost::json::value const& value) override;

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Layout const layout_;
  KeyOrder const held_keys_;
  // Per open container: whether it has a member yet.
  std::vector<char> has_member_;
  bool after_key_ = false;
};

// Builds a boost::json::value. Requires: calls form one well-nested value; take() once.
class ValueEncoder final : public Encoder {
 public:
  ValueEncoder();
  ~ValueEncoder() override;
  void begin_object() override;
  void key(std::string_view key) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void string(std::string_view text) override;
  void boolean(bool value) override;
  void signed_integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void floating(double value) override;
  void null() override;
  void value(boost::json::value const& value) override;

  boost::json::value take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillop::json
