#include "json/encoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Room `write_escaped` needs beyond 6 bytes per input byte: it copies 16 bytes at a time.
constexpr std::size_t kEscapeSlack = 16;

// Whether any of the 8 bytes of `word` needs an escape: below 0x20, '"' or '\\'.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto const has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t const below_space = (word - ones * 0x20) & ~word & highs;
  return (below_space | has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'))) != 0;
}

// Byte by byte: copies the run of the first `count` bytes that need no escape.
std::size_t copy_plain_bytes(char* p, char const* in, std::size_t count) {
  std::size_t plain = 0;
  while (plain < count && !escape_table[static_cast<unsigned char>(in[plain])]) {
    p[plain] = in[plain];
    ++plain;
  }
  return plain;
}

// Copies the run of bytes at `in` that need no escape, up to 16 of the `available` ones, to
// `p` (which has room for 16 bytes) and returns its length. A short tail is judged by two
// overlapping loads of 8 (or 4) bytes rather than byte by byte.
std::size_t copy_plain_run(char* p, char const* in, std::size_t available) {
  if (available >= 16) {
#if defined(__SSE2__)
    __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), chunk);
    __m128i const control =
        _mm_cmpeq_epi8(_mm_and_si128(chunk, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
    __m128i const quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
    __m128i const backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
    auto const special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
    return static_cast<std::size_t>(__builtin_ctz(special | 0x10000u));
#else
    std::uint64_t first, second;
    std::memcpy(&first, in, 8);
    std::memcpy(&second, in + 8, 8);
    if (word_needs_escape(first) || word_needs_escape(second)) return copy_plain_bytes(p, in, 16);
    std::memcpy(p, in, 16);
    return 16;
#endif
  }
  std::uint64_t word;
  if (available >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + available - 8, 8);
    if (word_needs_escape(head) || word_needs_escape(tail)) return copy_plain_bytes(p, in, available);
    std::memcpy(p, &head, 8);
    std::memcpy(p + available - 8, &tail, 8);
    return available;
  }
  if (available >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + available - 4, 4);
    word = head | (std::uint64_t{tail} << 32);
    if (word_needs_escape(word)) return copy_plain_bytes(p, in, available);
    std::memcpy(p, &head, 4);
    std::memcpy(p + available - 4, &tail, 4);
    return available;
  }
  return copy_plain_bytes(p, in, available);
}

// Writes `text` escaped at `p`, which has room for 6 bytes per input byte and
// `kEscapeSlack` more; returns the end.
char* write_escaped(char* p, std::string_view text) {
  char const* in = text.data();
  char const* const end = in + text.size();
  while (in < end) {
    auto const available = static_cast<std::size_t>(end - in);
    std::size_t const plain = copy_plain_run(p, in, available);
    p += plain;
    in += plain;
    if (plain == std::min<std::size_t>(available, 16)) continue;
    auto const byte = static_cast<unsigned char>(*in++);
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
    out.resize_and_overwrite(old + part.size() * 6 + kEscapeSlack, [&](char* buffer, std::size_t) {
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

// A line feed and the indentation of the deepest level most documents reach, copied in one
// piece per line.
constexpr std::size_t kIndentLevels = 64;
constexpr auto indent_run = [] {
  std::array<char, 1 + 2 * kIndentLevels> run{};
  run[0] = '\n';
  for (std::size_t i = 1; i < run.size(); ++i) run[i] = ' ';
  return run;
}();

struct SortEntry {
  std::uint64_t prefix;
  boost::json::key_value_pair const* member;
};

// The first 8 bytes of `key` as a big-endian number, zero-filled: when two keys' prefixes
// differ, they order the keys as a byte-wise comparison would.
std::uint64_t key_prefix(boost::json::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char const byte : bytes) prefix = (prefix << 8) | byte;
  return prefix;
}

// Writes a held value straight into the output's buffer through a cursor, growing the buffer
// geometrically, so that each token costs a bounds check and a copy rather than a string append.
class TreeWriter {
 public:
  TreeWriter(std::string& out, Layout layout, KeyOrder order) : out_(out), layout_(layout), order_(order) {
    std::size_t const used = out_.size();
    out_.resize(std::max(out_.capacity(), used + 256));
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  TreeWriter(TreeWriter const&) = delete;
  TreeWriter& operator=(TreeWriter const&) = delete;
  ~TreeWriter() { out_.resize(static_cast<std::size_t>(cursor_ - out_.data())); }

  void write(boost::json::value const& value, std::size_t depth) {
    switch (value.kind()) {
      case boost::json::kind::null: put("null"); return;
      case boost::json::kind::bool_: value.get_bool() ? put("true") : put("false"); return;
      case boost::json::kind::int64: put_integer(value.get_int64()); return;
      case boost::json::kind::uint64: put_integer(value.get_uint64()); return;
      case boost::json::kind::double_: put_double(value.get_double()); return;
      case boost::json::kind::string: {
        auto const& text = value.get_string();
        put_escaped(std::string_view(text.data(), text.size()));
        return;
      }
      case boost::json::kind::array: write_array(value.get_array(), depth); return;
      case boost::json::kind::object: write_object(value.get_object(), depth); return;
    }
  }

 private:
  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cursor_) < bytes) [[unlikely]]
      grow(bytes);
  }

  [[gnu::noinline]] void grow(std::size_t bytes) {
    std::size_t const used = static_cast<std::size_t>(cursor_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + bytes));
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  void put(std::string_view text) {
    room(text.size());
    std::memcpy(cursor_, text.data(), text.size());
    cursor_ += text.size();
  }

  void put_char(char c) {
    room(1);
    *cursor_++ = c;
  }

  template <class Integer>
  void put_integer(Integer value) {
    room(24);
    cursor_ = std::to_chars(cursor_, cursor_ + 24, value).ptr;
  }

  void put_double(double value) {
    if (!std::isfinite(value)) {
      put("null");
      return;
    }
    put(format_double(value));
  }

  // Long texts are escaped in pieces so the room kept for escapes stays small.
  void put_escaped(std::string_view text) {
    constexpr std::size_t piece = 4096;
    room(std::min(text.size(), piece) * 6 + kEscapeSlack + 2);
    *cursor_++ = '"';
    while (!text.empty()) {
      auto const part = text.substr(0, piece);
      text.remove_prefix(part.size());
      room(part.size() * 6 + kEscapeSlack + 1);
      cursor_ = write_escaped(cursor_, part);
    }
    room(1);
    *cursor_++ = '"';
  }

  void newline(std::size_t depth) {
    if (layout_ != Layout::pretty) return;
    if (depth < kIndentLevels) {
      put(std::string_view(indent_run.data(), 1 + 2 * depth));
      return;
    }
    put_char('\n');
    for (std::size_t i = 0; i < depth; ++i) put("  ");
  }

  void write_array(boost::json::array const& array, std::size_t depth) {
    put_char('[');
    bool first = true;
    for (auto const& element : array) {
      if (!first) put_char(',');
      first = false;
      newline(depth + 1);
      write(element, depth + 1);
    }
    if (!array.empty()) newline(depth);
    put_char(']');
  }

  void write_member(boost::json::key_value_pair const& member, std::size_t depth) {
    newline(depth + 1);
    put_escaped(std::string_view(member.key().data(), member.key().size()));
    layout_ == Layout::pretty ? put(": ") : put_char(':');
    write(member.value(), depth + 1);
  }

  void write_object(boost::json::object const& object, std::size_t depth) {
    put_char('{');
    std::size_t const count = object.size();
    auto const* const members = object.begin();
    // A value read from a written file holds its keys in order already: no sort then.
    bool in_order = true;
    if (order_ == KeyOrder::sorted)
      for (std::size_t i = 1; i < count && in_order; ++i) in_order = !key_less(members[i].key(), members[i - 1].key());
    if (in_order) {
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) put_char(',');
        write_member(members[i], depth);
      }
    } else {
      // Small objects (nearly all) sort on the stack. Each key's first 8 bytes, read as one
      // big-endian number (zeros after a shorter key), order most pairs without a byte compare.
      SortEntry inline_entries[32];
      std::vector<SortEntry> heap_entries;
      SortEntry* entries = inline_entries;
      if (count > std::size(inline_entries)) {
        heap_entries.resize(count);
        entries = heap_entries.data();
      }
      for (std::size_t i = 0; i < count; ++i) entries[i] = SortEntry{key_prefix(members[i].key()), &members[i]};
      std::sort(entries, entries + count, [](SortEntry const& a, SortEntry const& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return key_less(a.member->key(), b.member->key());
      });
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) put_char(',');
        write_member(*entries[i].member, depth);
      }
    }
    if (count > 0) newline(depth);
    put_char('}');
  }

  std::string& out_;
  Layout const layout_;
  KeyOrder const order_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

void write_value(std::string& out, boost::json::value const& value, Layout layout, KeyOrder order,
                 std::size_t depth) {
  TreeWriter(out, layout, order).write(value, depth);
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
