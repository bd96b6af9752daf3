/*
 * Reads JSON text in one forward pass, building a tree only when `read_value` asks for one. Value
 * readers begin with `peek`, which first takes the colon left over from `next_key`, then shows
 * what comes next. Containers are walked with `begin_container`, `next_key` or `next_element`,
 * then `end_container`, or `fail_container` on an error; `frames_` and `remaining_depth_` follow
 * the open ones. `index_` is the next unread byte and, with `line_` and `line_start_`, yields the
 * position in errors. Strings come back as views into the text or into `scratch_`, which the next
 * string may overwrite.
 */
#include "json/text_decoder.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <cmath>
#include <system_error>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "base/try.hpp"

namespace quillop::json {

namespace {

// The mark is removed before any counting, so columns start after it. When it is not skipped, its
// first byte reaches `peek`, which answers Next::other and leads to an "expected value" failure.
std::string_view without_mark(std::string_view text, ByteOrderMark mark) {
  if (mark == ByteOrderMark::skip && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Whether none of the 8 bytes of `word` ends or escapes a string or needs UTF-8 checks:
// all are 0x20..0x7F and none is '"' or '\\'.
bool word_is_plain_ascii(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto const has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // The subtraction sets a byte's high bit when the byte is below 0x20: 0x0A - 0x20 gives 0xEA,
  // flagged, while 0x41 - 0x20 gives 0x21, not flagged. XOR with a repeated character turns
  // matching bytes into zero for `has_zero_byte`. A borrow can mark a neighbour wrongly, but only
  // when a real hit lies below it, so comparing the whole with 0 is exact.
  std::uint64_t const special = ((word - ones * 0x20) & ~word & highs) | (word & highs) |
                                has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'));
  return special == 0;
}

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Requires a code point that is not half of a surrogate pair; `parse_string` refuses or joins
// those first. For 0x20AC the third branch gives 0xE2, 0x82, 0xAC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `at` (whose first byte is >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto const lead = byte(at);
  std::size_t length = 0;
  // Only the second byte has a range that depends on the lead byte; the narrowed bounds shut out
  // overlong forms (0xE0, 0xF0), surrogates (0xED) and code points above 0x10FFFF (0xF4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and the bytes below may be
  // indexed only after this check.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

std::string describe_number(Number const& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return found_unsigned(number.unsigned_value);
    case Number::Kind::signed_integer: return found_integer(number.signed_value);
    case Number::Kind::floating: return found_floating(number.floating_value);
  }
  return {};
}

}  // namespace

TextDecoder::TextDecoder(std::string_view text, ReadOptions const& options)
    : text_(without_mark(text, options.byte_order_mark)),
      options_(options),
      remaining_depth_(options.depth_allowance) {
  frames_.reserve(16);
}

// The column is the number of bytes taken on the current line, not of characters.
TextPosition TextDecoder::position() const { return TextPosition{line_, index_ - line_start_}; }

// The one place where lines are counted. That suffices because a raw line feed inside a string is
// refused as a control character, so no other reader steps over one and succeeds.
void TextDecoder::skip_whitespace() {
  while (index_ < text_.size()) {
    char const c = text_[index_];
    if (!is_whitespace(c)) return;
    ++index_;
    if (c == '\n') {
      ++line_;
      line_start_ = index_;
    }
  }
}

// For a byte looked at but not yet taken: the column counts it as taken. With `index_` 4 and
// `line_start_` 0 it reports 5, the same as `syntax_here` after `++index_`. At the end of the text
// there is no such byte, and nothing is added.
Error TextDecoder::syntax_at_peek(std::string_view message) const {
  auto error = Error::syntax(std::string(message));
  std::size_t const point = index_ < text_.size() ? index_ + 1 : text_.size();
  error.set_position(TextPosition{line_, point - line_start_});
  error.set_path(current_path());
  return error;
}

Error TextDecoder::syntax_here(std::string_view message) const {
  auto error = Error::syntax(std::string(message));
  error.set_position(position());
  error.set_path(current_path());
  return error;
}

// Gives a failure about a value's kind or content the place where reading stands now, so it must
// be called before the path is popped.
Error TextDecoder::locate(Error error) {
  error.set_path(current_path());
  error.set_position(position());
  return error;
}

// The colon is left until a value is wanted, so a failure about the key itself is placed before
// the colon. A reader that did without `peek` would find the colon in its way.
Result<void> TextDecoder::take_pending_colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing an object"));
  if (text_[index_] != ':') return std::unexpected(syntax_at_peek("expected `:`"));
  ++index_;
  return {};
}

// Looks without consuming the value's first byte, though a pending colon and whitespace are taken.
// `Next::end` is an answer, not a failure: the callers word the error themselves.
Result<Next> TextDecoder::peek() {
  QUILLOP_TRY_VOID(take_pending_colon());
  skip_whitespace();
  if (index_ >= text_.size()) return Next::end;
  switch (text_[index_]) {
    case 'n': return Next::null;
    case 't':
    case 'f': return Next::boolean;
    case '"': return Next::string;
    case '[': return Next::array;
    case '{': return Next::object;
    case '-': return Next::number;
    default: return is_digit(text_[index_]) ? Next::number : Next::other;
  }
}

// An allowance of 3 goes 2, 1, 0, and the third level fails; so one level fewer than the allowance
// can be open at a time. `end_container` and `fail_container` give a level back.
Result<void> TextDecoder::enter_level() {
  if (--remaining_depth_ == 0) return std::unexpected(syntax_at_peek("recursion limit exceeded"));
  return {};
}

Result<void> TextDecoder::read_literal(std::string_view rest) {
  ++index_;  // the first letter, already looked at
  for (char const expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a value"));
    if (text_[index_++] != expected) return std::unexpected(syntax_here("expected ident"));
  }
  return {};
}

// Called with `index_` on the opening quote. A result that came through `scratch_` is valid only
// until the next string is parsed; callers that need it longer copy it.
Result<std::string_view> TextDecoder::parse_string() {
  ++index_;  // the opening quote
  std::size_t const start = index_;
  // Most texts hold no escape: answer a view into the input.
  while (index_ < text_.size()) {
    // Step over 8 plain ASCII bytes at a time.
    while (index_ + 8 <= text_.size()) {
      // memcpy reads the 8 bytes without an alignment requirement; the test treats all bytes
      // alike, so byte order does not matter.
      std::uint64_t word;
      std::memcpy(&word, text_.data() + index_, 8);
      if (!word_is_plain_ascii(word)) break;
      index_ += 8;
    }
    if (index_ >= text_.size()) break;
    auto const byte = static_cast<unsigned char>(text_[index_]);
    if (byte == '"') {
      ++index_;
      return text_.substr(start, index_ - 1 - start);
    }
    if (byte == '\\' || byte < 0x20) break;
    if (byte >= 0x80) {
      auto const length = utf8_sequence_length(text_, index_);
      if (length == 0) {
        ++index_;
        return std::unexpected(syntax_here("invalid unicode code point"));
      }
      index_ += length;
    } else {
      ++index_;
    }
  }
  // An escape, a control character or the end of the text stopped the first loop. What was read so
  // far is kept and the second loop goes on byte by byte: for `ab\n` the buffer starts as `ab`.
  scratch_.assign(text_.data() + start, index_ - start);
  while (true) {
    if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
    auto const byte = static_cast<unsigned char>(text_[index_]);
    if (byte == '"') {
      ++index_;
      return std::string_view(scratch_);
    }
    if (byte < 0x20) {
      ++index_;
      return std::unexpected(syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (byte >= 0x80) {
      auto const length = utf8_sequence_length(text_, index_);
      if (length == 0) {
        ++index_;
        return std::unexpected(syntax_here("invalid unicode code point"));
      }
      scratch_.append(text_.data() + index_, length);
      index_ += length;
      continue;
    }
    if (byte != '\\') {
      scratch_ += static_cast<char>(byte);
      ++index_;
      continue;
    }
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
    char const escape = text_[index_++];
    switch (escape) {
      case '"': scratch_ += '"'; continue;
      case '\\': scratch_ += '\\'; continue;
      case '/': scratch_ += '/'; continue;
      case 'b': scratch_ += '\b'; continue;
      case 'f': scratch_ += '\f'; continue;
      case 'n': scratch_ += '\n'; continue;
      case 'r': scratch_ += '\r'; continue;
      case 't': scratch_ += '\t'; continue;
      case 'u': break;
      default: return std::unexpected(syntax_here("invalid escape"));
    }
    auto hex4 = [this]() -> Result<std::uint32_t> {
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
        int const digit = hex_value(text_[index_++]);
        if (digit < 0) return std::unexpected(syntax_here("invalid escape"));
        value = value * 16 + static_cast<std::uint32_t>(digit);
      }
      return value;
    };
    QUILLOP_TRY(std::uint32_t code_point, hex4());
    // A low half can only follow a high half, and the next branch reads such a pair together.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF)
      return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
      if (text_[index_] != '\\') {
        ++index_;
        return std::unexpected(syntax_here("unexpected end of hex escape"));
      }
      ++index_;
      if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
      if (text_[index_] != 'u') {
        ++index_;
        return std::unexpected(syntax_here("unexpected end of hex escape"));
      }
      ++index_;
      QUILLOP_TRY(std::uint32_t low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, code_point);
  }
}

// Walks the literal by the JSON grammar, gathering the integer part as it goes, and leaves
// `index_` on the first byte after it. Integers become unsigned_integer or signed_integer when
// they fit; a fraction, an exponent or too many digits makes the number floating, converted from
// the whole literal by from_chars.
Result<Number> TextDecoder::parse_number() {
  std::size_t const start = index_;
  bool const negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a value"));
  char const first = text_[index_++];
  if (!is_digit(first)) return std::unexpected(syntax_here("invalid number"));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: `01` is refused, `0` and `0.5` are not.
    if (index_ < text_.size() && is_digit(text_[index_])) return std::unexpected(syntax_at_peek("invalid number"));
  } else {
    while (index_ < text_.size() && is_digit(text_[index_])) {
      auto const digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying. With 1844674407370955161 gathered, a digit 5 still fits and
      // gives UINT64_MAX, while a digit 6 overflows. The remaining digits are then only stepped
      // over, and the number becomes floating.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10))
        overflow = true;
      else if (!overflow)
        significand = significand * 10 + digit;
      ++index_;
    }
  }
  bool floating = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    floating = true;
    ++index_;
    std::size_t const digits_start = index_;
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    if (index_ == digits_start) {
      if (index_ < text_.size()) return std::unexpected(syntax_at_peek("invalid number"));
      return std::unexpected(syntax_at_peek("EOF while parsing a value"));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    floating = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing a value"));
    if (!is_digit(text_[index_++])) return std::unexpected(syntax_here("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  Number number;
  if (!floating) {
    if (!negative) {
      number.kind = Number::Kind::unsigned_integer;
      number.unsigned_value = significand;
      return number;
    }
    // "-0" and integers below the signed range are doubles, as the stored files expect.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      number.kind = Number::Kind::signed_integer;
      // Negated in unsigned arithmetic, which wraps, so that 9223372036854775808 becomes INT64_MIN
      // without a signed overflow.
      number.signed_value = static_cast<std::int64_t>(0 - significand);
      return number;
    }
  }
  number.kind = Number::Kind::floating;
  // Includes the minus sign, which from_chars accepts. The grammar has been checked above, so only
  // the range can fail.
  auto const literal = text_.substr(start, index_ - start);
  auto const [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), number.floating_value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow by the decimal magnitude of the literal.
    long magnitude = 0;
    // `magnitude` becomes the power of ten for the value written as 0.d...: `123.4` gives 3,
    // `0.0012` gives -2. It is needed because from_chars reports both directions with the same
    // error.
    std::size_t i = negative ? 1 : 0;
    bool seen_nonzero = false, after_point = false;
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
      if (literal[i] == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero && literal[i] == '0') {
        if (after_point) --magnitude;
        continue;
      }
      seen_nonzero = true;
      if (!after_point) ++magnitude;
    }
    if (i < literal.size()) {
      long exponent = 0;
      auto exponent_text = literal.substr(i + 1);
      // from_chars takes a minus but no plus sign.
      if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
      auto const parsed = std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
      if (parsed.ec == std::errc::result_out_of_range) exponent = exponent_text.starts_with('-') ? -100000 : 100000;
      magnitude += exponent;
    }
    // `1e400` gives 1 + 400 = 401 and fails; `1e-400` gives -399 and becomes zero with the
    // literal's sign. Zero must be set here, since from_chars does not store a result that is out
    // of range.
    if (magnitude > 0) return std::unexpected(syntax_here("number out of range"));
    number.floating_value = negative ? -0.0 : 0.0;
  }
  return number;
}

// Requires that `peek` has just answered something other than Next::end. A scalar is consumed, so
// the type failure is placed after it and a malformed one fails with its own syntax error instead;
// a container is named from its bracket alone and stays unread.
Result<std::string> TextDecoder::describe_wrong_kind() {
  switch (text_[index_]) {
    case 'n': QUILLOP_TRY_VOID(read_literal("ull")); return found_null();
    case 't': QUILLOP_TRY_VOID(read_literal("rue")); return found_boolean(true);
    case 'f': QUILLOP_TRY_VOID(read_literal("alse")); return found_boolean(false);
    case '"': {
      QUILLOP_TRY(auto text, parse_string());
      return found_string(text);
    }
    case '[': return found_sequence();
    case '{': return found_map();
    default: break;
  }
  if (text_[index_] == '-' || is_digit(text_[index_])) {
    QUILLOP_TRY(auto number, parse_number());
    return describe_number(number);
  }
  return std::unexpected(syntax_at_peek("expected value"));
}

Result<std::string_view> TextDecoder::read_string(std::string_view wanted) {
  QUILLOP_TRY(Next next, peek());
  if (next == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (next == Next::string) {
    auto text = parse_string();
    if (!text) return std::unexpected(std::move(text).error());
    return *text;
  }
  QUILLOP_TRY(auto found, describe_wrong_kind());
  return std::unexpected(locate(invalid_type(found, wanted)));
}

Result<bool> TextDecoder::read_bool(std::string_view wanted) {
  QUILLOP_TRY(Next next, peek());
  if (next == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (next == Next::boolean) {
    bool const value = text_[index_] == 't';
    QUILLOP_TRY_VOID(read_literal(value ? "rue" : "alse"));
    return value;
  }
  QUILLOP_TRY(auto found, describe_wrong_kind());
  return std::unexpected(locate(invalid_type(found, wanted)));
}

Result<Number> TextDecoder::read_number(std::string_view wanted) {
  QUILLOP_TRY(Next next, peek());
  if (next == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (next == Next::number) return parse_number();
  QUILLOP_TRY(auto found, describe_wrong_kind());
  return std::unexpected(locate(invalid_type(found, wanted)));
}

Result<void> TextDecoder::read_null() {
  QUILLOP_TRY(Next next, peek());
  if (next != Next::null) return std::unexpected(syntax_at_peek("expected value"));
  return read_literal("ull");
}

// Values are built bottom-up on a value stack, which makes each object once its members
// are known (and keeps the last of a repeated key).
Result<void> TextDecoder::read_value_into(boost::json::value_stack& stack) {
  QUILLOP_TRY(Next next, peek());
  switch (next) {
    case Next::end: return std::unexpected(syntax_at_peek("EOF while parsing a value"));
    case Next::other: return std::unexpected(syntax_at_peek("expected value"));
    case Next::null:
      QUILLOP_TRY_VOID(read_literal("ull"));
      stack.push_null();
      return {};
    case Next::boolean: {
      bool const value = text_[index_] == 't';
      QUILLOP_TRY_VOID(read_literal(value ? "rue" : "alse"));
      stack.push_bool(value);
      return {};
    }
    case Next::number: {
      QUILLOP_TRY(auto number, parse_number());
      switch (number.kind) {
        case Number::Kind::unsigned_integer:
          // Up to INT64_MAX an integer is stored as int64, so a small number has the same kind
          // whether or not it is negative; uint64 is left for larger ones.
          if (number.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX))
            stack.push_int64(static_cast<std::int64_t>(number.unsigned_value));
          else
            stack.push_uint64(number.unsigned_value);
          break;
        case Number::Kind::signed_integer: stack.push_int64(number.signed_value); break;
        case Number::Kind::floating: stack.push_double(number.floating_value); break;
      }
      return {};
    }
    case Next::string: {
      QUILLOP_TRY(auto text, parse_string());
      stack.push_string(boost::json::string_view(text.data(), text.size()));
      return {};
    }
    case Next::array: {
      QUILLOP_TRY_VOID(begin_container(Accept::array, "any value"));
      std::size_t count = 0;
      for (;; ++count) {
        QUILLOP_TRY(bool more, next_element());
        if (!more) break;
        push_index(count);
        auto read = read_value_into(stack);
        pop_path();
        if (!read) return read;
      }
      QUILLOP_TRY_VOID(end_container());
      stack.push_array(count);
      return {};
    }
    case Next::object: {
      QUILLOP_TRY_VOID(begin_container(Accept::object, "any value"));
      std::size_t count = 0;
      // Local to this object, so a nested object may use the same key. Owned copies, because a key
      // view may point into `scratch_`.
      std::vector<std::string> seen_keys;
      for (;; ++count) {
        QUILLOP_TRY(auto key, next_key());
        if (!key) break;
        if (options_.duplicate_keys == DuplicateKeys::refuse) {
          for (auto const& seen : seen_keys)
            if (seen == *key) return std::unexpected(locate(duplicate_field(*key)));
          seen_keys.emplace_back(*key);
        }
        // Handed over before the value is read, which may overwrite `scratch_` under the key.
        stack.push_key(boost::json::string_view(key->data(), key->size()));
        // A key read without escapes is a view into the text, which outlives the read.
        if (!std::less<>{}(key->data(), text_.data()) && !std::less<>{}(text_.data() + text_.size(), key->data()))
          push_key(*key);
        else
          push_key_copy(*key);
        auto read = read_value_into(stack);
        pop_path();
        if (!read) return read;
      }
      QUILLOP_TRY_VOID(end_container());
      stack.push_object(count);
      return {};
    }
  }
  return {};
}

Result<void> TextDecoder::read_value(boost::json::value& out) {
  boost::json::value_stack stack;
  // Builds with the storage of `out`, so the assignment can move rather than copy. `out` is
  // assigned only after a whole value was read.
  stack.reset(out.storage());
  QUILLOP_TRY_VOID(read_value_into(stack));
  out = stack.release();
  return {};
}

// Strings, numbers and nesting are checked as in a read, but repeated keys are not looked for.
// Members inside a skipped container add nothing to the path.
Result<void> TextDecoder::skip() {
  QUILLOP_TRY(Next next, peek());
  switch (next) {
    case Next::end: return std::unexpected(syntax_at_peek("EOF while parsing a value"));
    case Next::other: return std::unexpected(syntax_at_peek("expected value"));
    case Next::null: return read_literal("ull");
    case Next::boolean: return read_literal(text_[index_] == 't' ? "rue" : "alse");
    case Next::number: {
      QUILLOP_TRY_VOID(parse_number());
      return {};
    }
    case Next::string: {
      QUILLOP_TRY_VOID(parse_string());
      return {};
    }
    case Next::array: {
      QUILLOP_TRY_VOID(begin_container(Accept::array, "any value"));
      for (;;) {
        QUILLOP_TRY(bool more, next_element());
        if (!more) break;
        QUILLOP_TRY_VOID(skip());
      }
      return end_container();
    }
    case Next::object: {
      QUILLOP_TRY_VOID(begin_container(Accept::object, "any value"));
      for (;;) {
        QUILLOP_TRY(auto key, next_key());
        if (!key) break;
        QUILLOP_TRY_VOID(skip());
      }
      return end_container();
    }
  }
  return {};
}

// Takes `"plain"` or `{"plain":null}`. The object form is read by hand, with no entry in
// `frames_`, and allows exactly one member.
Result<std::size_t> TextDecoder::read_enum(std::string_view const* spellings, std::size_t count,
                                           std::string_view expected_list) {
  auto match = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (spellings[i] == text) return i;
    return std::nullopt;
  };
  QUILLOP_TRY(Next next, peek());
  if (next == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (next == Next::string) {
    QUILLOP_TRY(auto text, parse_string());
    if (auto index = match(text)) return *index;
    return std::unexpected(locate(unknown_variant(text, expected_list)));
  }
  if (next != Next::object) return std::unexpected(syntax_at_peek("expected value"));
  // The braces count as a level, given back once the closing one is read.
  QUILLOP_TRY_VOID(enter_level());
  ++index_;
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (text_[index_] == '}') return std::unexpected(syntax_at_peek("expected value"));
  if (text_[index_] != '"') return std::unexpected(syntax_at_peek("key must be a string"));
  QUILLOP_TRY(auto key, parse_string());
  auto const index = match(key);
  if (!index) return std::unexpected(locate(unknown_variant(key, expected_list)));
  // The matched spelling, not `key`: the key may lie in `scratch_`, which a wrong string value
  // would overwrite while the path still uses it.
  push_key(spellings[*index]);
  colon_pending_ = true;
  // A lambda run at once, so that `pop_path` follows whether or not the value was null.
  auto unit = [&]() -> Result<void> {
    QUILLOP_TRY(Next value, peek());
    if (value == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
    if (value == Next::null) return read_literal("ull");
    QUILLOP_TRY(auto found, describe_wrong_kind());
    return std::unexpected(locate(invalid_type(found, "unit")));
  }();
  pop_path();
  if (!unit) return std::unexpected(std::move(unit).error());
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_here("EOF while parsing an object"));
  if (text_[index_] != '}') return std::unexpected(syntax_here("expected value"));
  ++index_;
  ++remaining_depth_;
  return *index;
}

Result<ContainerKind> TextDecoder::begin_container(Accept accept, std::string_view wanted) {
  QUILLOP_TRY(Next next, peek());
  if (next == Next::end) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  bool const object = next == Next::object && accept != Accept::array;
  bool const array = next == Next::array && accept != Accept::object;
  if (!object && !array) {
    QUILLOP_TRY(auto found, describe_wrong_kind());
    return std::unexpected(locate(invalid_type(found, wanted)));
  }
  // The limit is tested before the bracket is taken and the frame pushed, so after a failure no
  // frame is open for this container and the caller must not call `fail_container` for it.
  QUILLOP_TRY_VOID(enter_level());
  ++index_;
  auto const kind = object ? ContainerKind::object : ContainerKind::array;
  frames_.push_back(Frame{kind});
  return kind;
}

// A closing brace is only looked at: no key is answered, and `end_container` takes it. The first
// key needs no comma, later ones need one, and a comma before `}` fails.
Result<std::optional<std::string_view>> TextDecoder::next_key() {
  auto& frame = frames_.back();
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing an object"));
  char const c = text_[index_];
  if (c == '}') return std::optional<std::string_view>();
  if (frame.first) {
    frame.first = false;
    if (c != '"') return std::unexpected(syntax_at_peek("key must be a string"));
  } else if (c == ',') {
    ++index_;
    skip_whitespace();
    if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
    if (text_[index_] == '}') return std::unexpected(syntax_at_peek("trailing comma"));
    if (text_[index_] != '"') return std::unexpected(syntax_at_peek("key must be a string"));
  } else {
    return std::unexpected(syntax_at_peek("expected `,` or `}`"));
  }
  QUILLOP_TRY(auto key, parse_string());
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

// Answers whether an element follows, leaving `index_` on it; `]` stays for `end_container`.
Result<bool> TextDecoder::next_element() {
  auto& frame = frames_.back();
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing a list"));
  char const c = text_[index_];
  if (c == ']') return false;
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (c != ',') return std::unexpected(syntax_at_peek("expected `,` or `]`"));
  ++index_;
  skip_whitespace();
  if (index_ >= text_.size()) return std::unexpected(syntax_at_peek("EOF while parsing a value"));
  if (text_[index_] == ']') return std::unexpected(syntax_at_peek("trailing comma"));
  return true;
}

Result<void> TextDecoder::end_container() {
  auto const kind = frames_.back().kind;
  // The frame goes first, so whatever this returns, the container has been left; passing its
  // failure to `fail_container` would pop the parent.
  frames_.pop_back();
  ++remaining_depth_;
  skip_whitespace();
  char const close = kind == ContainerKind::object ? '}' : ']';
  if (index_ >= text_.size())
    return std::unexpected(
        syntax_at_peek(kind == ContainerKind::object ? "EOF while parsing an object" : "EOF while parsing a list"));
  if (text_[index_] == close) {
    ++index_;
    return {};
  }
  // A reader that takes a fixed number of elements can stop with some left: for `[1,2,3]` read as
  // two values the comma is passed and the failure, "trailing characters", is placed at the 3.
  if (text_[index_] == ',') {
    if (kind == ContainerKind::object) return std::unexpected(syntax_at_peek("trailing comma"));
    ++index_;
    skip_whitespace();
    if (index_ < text_.size() && text_[index_] == ']') return std::unexpected(syntax_at_peek("trailing comma"));
  }
  return std::unexpected(syntax_at_peek("trailing characters"));
}

Error TextDecoder::fail_container(Error error) {
  auto const kind = frames_.empty() ? ContainerKind::object : frames_.back().kind;
  if (!frames_.empty()) {
    frames_.pop_back();
    ++remaining_depth_;
  }
  error.set_path(current_path());
  // A failure placed where it arose keeps that position; the rest is for failures about the
  // container as a whole, such as a missing key.
  if (error.position()) return error;
  // The point the failure reports is where reading of the container stops: after its
  // closing bracket when that comes next.
  colon_pending_ = false;
  skip_whitespace();
  if (index_ < text_.size()) {
    char const c = text_[index_];
    if (c == (kind == ContainerKind::object ? '}' : ']')) {
      // For `{"a":1}` without a required `b`, reading stopped before `}` and the column reported
      // is 7.
      ++index_;
    } else if (c == ',' && kind == ContainerKind::array) {
      ++index_;
      skip_whitespace();
    }
  }
  error.set_position(position());
  return error;
}

// For use after the top-level value: only whitespace may follow it.
Result<void> TextDecoder::finish() {
  skip_whitespace();
  if (index_ < text_.size()) return std::unexpected(syntax_at_peek("trailing characters"));
  return {};
}

}  // namespace quillop::json
