/*
 * Finds a command's arguments in its payload and words the errors for those that are missing or of
 * the wrong shape. `lookup` answers a pointer into the payload, not a copy, so it is good only as
 * long as the payload lives. The decoders answer nothing on success and a bare description on
 * failure, and leave `out` untouched when they fail. `frame` puts the key and the command around
 * such a description.
 */
#include "framework/command_args.hpp"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

// fmt writes 3.0 as "3", which would read like an integer, so ".0" is added to give "3.0". A text
// that already has a point or an exponent stays as it is, and the finite check keeps "inf" from
// becoming "inf.0".
std::string float_text(double value) {
  auto text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// How the JSON reader names a value it did not expect.
std::string unexpected_text(boost::json::value const& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_: return fmt::format("floating point `{}`", float_text(value.get_double()));
    // Serializing adds the quotes and escapes the content, so quotes or line breaks in the value
    // cannot break up the message.
    case boost::json::kind::string: return fmt::format("string {}", boost::json::serialize(value));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(boost::json::value const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

template <typename Integer>
std::optional<std::string> decode_integer(boost::json::value const& value, Integer& out, std::string_view name) {
  // The JSON parser stores an integer as int64 when it fits and as uint64 only above that range,
  // so both kinds are tried. `std::in_range` compares by value: -1 for a u32 is refused rather
  // than wrapped to 4294967295, and 70000 for a u16 gives "invalid value: integer `70000`,
  // expected u16".
  if (value.is_int64()) {
    auto given = value.get_int64();
    if (std::in_range<Integer>(given)) {
      out = static_cast<Integer>(given);
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected {}", given, name);
  }
  if (value.is_uint64()) {
    auto given = value.get_uint64();
    if (std::in_range<Integer>(given)) {
      out = static_cast<Integer>(given);
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected {}", given, name);
  }
  // A double ends here even when it is whole: 3.0 for an i32 gives "invalid type: floating point
  // `3.0`, expected i32".
  return invalid_type(value, name);
}

}  // namespace

std::expected<boost::json::value const*, std::string> CommandArgs::lookup(std::string_view key) const {
  auto const* json = std::get_if<boost::json::value>(&payload_);
  if (!json)
    return std::unexpected(frame(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  if (!json->is_object()) return static_cast<boost::json::value const*>(nullptr);
  // A member that is present but null gives a pointer to a null value, not a null pointer;
  // `optional` has to test for both.
  return json->as_object().if_contains(key);
}

std::string CommandArgs::frame(std::string_view key, std::string_view inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

std::string CommandArgs::missing_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_string();
  return std::nullopt;
}

std::optional<std::string> CommandArgs::decode(boost::json::value const& value, bool& out) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  out = value.get_bool();
  return std::nullopt;
}

std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::int64_t& out) {
  return decode_integer(value, out, "i64");
}
std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::uint64_t& out) {
  return decode_integer(value, out, "u64");
}
std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::int32_t& out) {
  return decode_integer(value, out, "i32");
}
std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::uint32_t& out) {
  return decode_integer(value, out, "u32");
}
std::optional<std::string> CommandArgs::decode(boost::json::value const& value, std::uint16_t& out) {
  return decode_integer(value, out, "u16");
}

std::optional<std::string> CommandArgs::decode(boost::json::value const& value, double& out) {
  // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (value.is_double()) out = value.get_double();
  else if (value.is_int64()) out = static_cast<double>(value.get_int64());
  else if (value.is_uint64()) out = static_cast<double>(value.get_uint64());
  else return invalid_type(value, "f64");
  return std::nullopt;
}

std::optional<std::string> CommandArgs::decode(boost::json::value const& value, boost::json::value& out) {
  out = value;
  return std::nullopt;
}

}  // namespace quillop::framework
