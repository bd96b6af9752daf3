#include "json/codec.hpp"

#include "base/try.hpp"

namespace quillop::json {

Result<void> Codec<std::string>::read(Decoder& in, std::string& out) {
  QUILLOP_TRY(auto text, in.read_string(wanted));
  out.assign(text);
  return {};
}

Result<void> Codec<bool>::read(Decoder& in, bool& out) {
  QUILLOP_TRY(out, in.read_bool(wanted));
  return {};
}

Result<std::int64_t> read_integer(Decoder& in, std::int64_t min, std::int64_t max, std::string_view wanted) {
  QUILLOP_TRY(auto number, in.read_number(wanted));
  switch (number.kind) {
    case Number::Kind::floating:
      return std::unexpected(in.locate(invalid_type(found_floating(number.floating_value), wanted)));
    case Number::Kind::unsigned_integer:
      if (number.unsigned_value > static_cast<std::uint64_t>(max))
        return std::unexpected(in.locate(invalid_value(found_unsigned(number.unsigned_value), wanted)));
      return static_cast<std::int64_t>(number.unsigned_value);
    case Number::Kind::signed_integer:
      if (number.signed_value < min)
        return std::unexpected(in.locate(invalid_value(found_integer(number.signed_value), wanted)));
      return number.signed_value;
  }
  return 0;
}

Result<std::uint64_t> read_unsigned(Decoder& in, std::uint64_t max, std::string_view wanted) {
  QUILLOP_TRY(auto number, in.read_number(wanted));
  switch (number.kind) {
    case Number::Kind::floating:
      return std::unexpected(in.locate(invalid_type(found_floating(number.floating_value), wanted)));
    case Number::Kind::signed_integer:
      return std::unexpected(in.locate(invalid_value(found_integer(number.signed_value), wanted)));
    case Number::Kind::unsigned_integer:
      if (number.unsigned_value > max)
        return std::unexpected(in.locate(invalid_value(found_unsigned(number.unsigned_value), wanted)));
      return number.unsigned_value;
  }
  return 0;
}

Result<void> Codec<std::int64_t>::read(Decoder& in, std::int64_t& out) {
  QUILLOP_TRY(out, read_integer(in, INT64_MIN, INT64_MAX, wanted));
  return {};
}
Result<void> Codec<std::int32_t>::read(Decoder& in, std::int32_t& out) {
  QUILLOP_TRY(auto value, read_integer(in, INT32_MIN, INT32_MAX, wanted));
  out = static_cast<std::int32_t>(value);
  return {};
}
Result<void> Codec<std::uint64_t>::read(Decoder& in, std::uint64_t& out) {
  QUILLOP_TRY(out, read_unsigned(in, UINT64_MAX, wanted));
  return {};
}
Result<void> Codec<std::uint32_t>::read(Decoder& in, std::uint32_t& out) {
  QUILLOP_TRY(auto value, read_unsigned(in, UINT32_MAX, wanted));
  out = static_cast<std::uint32_t>(value);
  return {};
}
Result<void> Codec<std::uint16_t>::read(Decoder& in, std::uint16_t& out) {
  QUILLOP_TRY(auto value, read_unsigned(in, UINT16_MAX, wanted));
  out = static_cast<std::uint16_t>(value);
  return {};
}

Result<void> Codec<std::uint8_t>::read(Decoder& in, std::uint8_t& out) {
  QUILLOP_TRY(auto value, read_unsigned(in, UINT8_MAX, wanted));
  out = static_cast<std::uint8_t>(value);
  return {};
}

Result<void> Codec<double>::read(Decoder& in, double& out) {
  QUILLOP_TRY(auto number, in.read_number(wanted));
  switch (number.kind) {
    case Number::Kind::floating: out = number.floating_value; break;
    case Number::Kind::unsigned_integer: out = static_cast<double>(number.unsigned_value); break;
    case Number::Kind::signed_integer: out = static_cast<double>(number.signed_value); break;
  }
  return {};
}

}  // namespace quillop::json
