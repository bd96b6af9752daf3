#include "json/encoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace quillop::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

constexpr auto escape_table = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Byte order of keys; most keys differ in their first byte.
bool key_less(boost::json::string_view a, boost::json::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return std::string_view(a.data(), a.size()) < std::string_view(b.data(), b.size());
}

// Whether any of the 8 bytes of `word` needs an escape: below 0x20, '"' or '\\'.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto const has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t const below_space = (word - ones * 0x20) & ~word & highs;
  return (below_space | has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'))) != 0;
}

// Writes `text` escaped at `p`, which has room for 6 bytes per input byte; returns the end.
char* write_escaped(char* p, std::string_view text) {
  char const* in = text.data();
  char const* const end = in + text.size();
  while (in < end) {
    if (end - in >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      if (!word_needs_escape(word)) {
        std::memcpy(p, in, 8);
        p += 8;
        in += 8;
        continue;
      }
    }
    auto const byte = static_cast<unsigned char>(*in++);
    if (!escape_table[byte]) {
      *p++ = static_cast<char>(byte);
      continue;
    }
    *p++ = '\\';
    switch (byte) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex_digits[byte >> 4];
        *p++ = hex_digits[byte & 0xf];
    }
  }
  return p;
}

void append_escaped(std::string& out, std::string_view text) {
  // Long texts are escaped in pieces so the room kept for escapes stays small.
  constexpr std::size_t piece = 4096;
  out.push_back('"');
  while (!text.empty()) {
    auto const part = text.substr(0, piece);
    text.remove_prefix(part.size());
    std::size_t const old = out.size();
    out.resize_and_overwrite(old + part.size() * 6, [&](char* buffer, std::size_t) {
      return static_cast<std::size_t>(write_escaped(buffer + old, part) - buffer);
    });
  }
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_double(value);
}

void newline_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void write_value(std::string& out, boost::json::value const& value, Layout layout, KeyOrder order,
                 std::size_t depth) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: append_integer(out, value.get_int64()); return;
    case boost::json::kind::uint64: append_integer(out, value.get_uint64()); return;
    case boost::json::kind::double_: append_double(out, value.get_double()); return;
    case boost::json::kind::string: {
      auto const& text = value.get_string();
      append_escaped(out, std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array: {
      auto const& array = value.get_array();
      out += '[';
      bool first = true;
      for (auto const& element : array) {
        if (!first) out += ',';
        first = false;
        if (layout == Layout::pretty) newline_indent(out, depth + 1);
        write_value(out, element, layout, order, depth + 1);
      }
      if (!array.empty() && layout == Layout::pretty) newline_indent(out, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      auto const& object = value.get_object();
      // Small objects (nearly all) sort on the stack.
      boost::json::key_value_pair const* inline_members[32];
      std::vector<boost::json::key_value_pair const*> heap_members;
      auto** members = inline_members;
      if (object.size() > std::size(inline_members)) {
        heap_members.resize(object.size());
        members = heap_members.data();
      }
      std::size_t const count = object.size();
      for (std::size_t i = 0; i < count; ++i) members[i] = &object.begin()[i];
      if (order == KeyOrder::sorted)
        std::sort(members, members + count, [](auto const* a, auto const* b) { return key_less(a->key(), b->key()); });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < count; ++i) {
        auto const* member = members[i];
        if (!first) out += ',';
        first = false;
        if (layout == Layout::pretty) newline_indent(out, depth + 1);
        append_escaped(out, std::string_view(member->key().data(), member->key().size()));
        out += layout == Layout::pretty ? ": " : ":";
        write_value(out, member->value(), layout, order, depth + 1);
      }
      if (count > 0 && layout == Layout::pretty) newline_indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Shortest round-trip digits laid out the way the stored files show numbers: positional
// up to 16 integer digits (with ".0" when integral), "0.000ddd" down to 1e-5, exponent form
// beyond ("1e20", "1.5e-7").
std::string format_double(double value) {
  char buffer[64];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto const e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  auto const length = static_cast<int>(digits.size());
  int const kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int const k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void serialize_to(std::string& out, boost::json::value const& value, Layout layout, KeyOrder order) {
  write_value(out, value, layout, order, 0);
}

std::string serialize(boost::json::value const& value, Layout layout, KeyOrder order) {
  std::string out;
  out.reserve(256);
  serialize_to(out, value, layout, order);
  return out;
}

TextEncoder::TextEncoder(std::string& out, Layout layout, KeyOrder held_keys)
    : out_(out), layout_(layout), held_keys_(held_keys) {
  has_member_.reserve(16);
}

void TextEncoder::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_ += ',';
  has_member_.back() = true;
  if (layout_ == Layout::pretty) newline_indent(out_, has_member_.size());
}

void TextEncoder::open(char bracket) {
  before_value();
  out_ += bracket;
  has_member_.push_back(false);
}

void TextEncoder::close(char bracket) {
  bool const had_members = has_member_.back();
  has_member_.pop_back();
  if (had_members && layout_ == Layout::pretty) newline_indent(out_, has_member_.size());
  out_ += bracket;
}

void TextEncoder::begin_object() { open('{'); }
void TextEncoder::key(std::string_view key) {
  before_value();
  append_escaped(out_, key);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
}
void TextEncoder::end_object() { close('}'); }
void TextEncoder::begin_array() { open('['); }
void TextEncoder::end_array() { close(']'); }
void TextEncoder::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}
void TextEncoder::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void TextEncoder::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}
void TextEncoder::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}
void TextEncoder::floating(double value) {
  before_value();
  append_double(out_, value);
}
void TextEncoder::null() {
  before_value();
  out_ += "null";
}
void TextEncoder::value(boost::json::value const& value) {
  before_value();
  write_value(out_, value, layout_, held_keys_, has_member_.size());
}

struct ValueEncoder::State {
  boost::json::value root;
  std::vector<boost::json::value*> open;  // containers being filled
  std::string pending_key;
  bool has_root = false;

  boost::json::value& slot() {
    if (open.empty()) {
      has_root = true;
      return root;
    }
    auto& container = *open.back();
    if (container.is_array()) return container.get_array().emplace_back(nullptr);
    return container.get_object()[pending_key];
  }
};

ValueEncoder::ValueEncoder() : state_(std::make_unique<State>()) {}
ValueEncoder::~ValueEncoder() = default;

void ValueEncoder::begin_object() {
  auto& slot = state_->slot();
  slot.emplace_object();
  state_->open.push_back(&slot);
}
void ValueEncoder::key(std::string_view key) { state_->pending_key.assign(key); }
void ValueEncoder::end_object() { state_->open.pop_back(); }
void ValueEncoder::begin_array() {
  auto& slot = state_->slot();
  slot.emplace_array();
  state_->open.push_back(&slot);
}
void ValueEncoder::end_array() { state_->open.pop_back(); }
void ValueEncoder::string(std::string_view text) { state_->slot() = boost::json::string(text); }
void ValueEncoder::boolean(bool value) { state_->slot() = value; }
void ValueEncoder::signed_integer(std::int64_t value) { state_->slot() = value; }
void ValueEncoder::unsigned_integer(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(INT64_MAX))
    state_->slot() = static_cast<std::int64_t>(value);
  else
    state_->slot() = value;
}
void ValueEncoder::floating(double value) {
  if (std::isfinite(value))
    state_->slot() = value;
  else
    state_->slot() = nullptr;
}
void ValueEncoder::null() { state_->slot() = nullptr; }
void ValueEncoder::value(boost::json::value const& value) { state_->slot() = value; }

boost::json::value ValueEncoder::take() { return std::move(state_->root); }

}  // namespace quillop::json
