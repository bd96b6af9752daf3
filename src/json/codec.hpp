#pragma once

// How one C++ type is read and written: `Codec<T>::read(Decoder&, T&)` and
// `Codec<T>::write(Encoder&, T const&)`. Provided here for texts, booleans, integers
// (their range is checked: "invalid value: integer `-1`, expected u32"), doubles, held JSON
// values, vectors, optionals (null reads as absent) and maps from text keys (a repeated key
// keeps its last value). Records, enums and untagged unions get theirs from their
// descriptions (record.hpp). A type with wholly its own rules specialises Codec itself.
// Only a forward declaration of boost::json::value is pulled in: a record holding one
// includes <boost/json/value.hpp> itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/decoder.hpp"
#include "json/encoder.hpp"

namespace quillop::json {

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view wanted = "a string";
  static Result<void> read(Decoder& in, std::string& out);
  static void write(Encoder& out, std::string const& value) { out.string(value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view wanted = "a boolean";
  static Result<void> read(Decoder& in, bool& out);
  static void write(Encoder& out, bool value) { out.boolean(value); }
};

// Integers: "a number written with a fraction or an exponent" is a wrong type, an integer
// outside the range a wrong value. {wanted} is the type's short name (u32, i64, ...).
Result<std::int64_t> read_integer(Decoder& in, std::int64_t min, std::int64_t max, std::string_view wanted);
Result<std::uint64_t> read_unsigned(Decoder& in, std::uint64_t max, std::string_view wanted);

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view wanted = "i64";
  static Result<void> read(Decoder& in, std::int64_t& out);
  static void write(Encoder& out, std::int64_t value) { out.signed_integer(value); }
};
template <>
struct Codec<std::int32_t> {
  static constexpr std::string_view wanted = "i32";
  static Result<void> read(Decoder& in, std::int32_t& out);
  static void write(Encoder& out, std::int32_t value) { out.signed_integer(value); }
};
template <>
struct Codec<std::uint64_t> {
  static constexpr std::string_view wanted = "u64";
  static Result<void> read(Decoder& in, std::uint64_t& out);
  static void write(Encoder& out, std::uint64_t value) { out.unsigned_integer(value); }
};
template <>
struct Codec<std::uint32_t> {
  static constexpr std::string_view wanted = "u32";
  static Result<void> read(Decoder& in, std::uint32_t& out);
  static void write(Encoder& out, std::uint32_t value) { out.unsigned_integer(value); }
};
template <>
struct Codec<std::uint16_t> {
  static constexpr std::string_view wanted = "u16";
  static Result<void> read(Decoder& in, std::uint16_t& out);
  static void write(Encoder& out, std::uint16_t value) { out.unsigned_integer(value); }
};
template <>
struct Codec<std::uint8_t> {
  static constexpr std::string_view wanted = "u8";
  static Result<void> read(Decoder& in, std::uint8_t& out);
  static void write(Encoder& out, std::uint8_t value) { out.unsigned_integer(value); }
};

// Any JSON number; integers convert to double.
template <>
struct Codec<double> {
  static constexpr std::string_view wanted = "f64";
  static Result<void> read(Decoder& in, double& out);
  static void write(Encoder& out, double value) { out.floating(value); }
};

// Any JSON value, held as it was given.
template <>
struct Codec<boost::json::value> {
  static Result<void> read(Decoder& in, boost::json::value& out) { return in.read_value(out); }
  static void write(Encoder& out, boost::json::value const& value) { out.value(value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(Decoder& in, std::optional<T>& out) {
    auto next = in.peek();
    if (!next) return std::unexpected(std::move(next).error());
    if (*next == Next::null) {
      out.reset();
      return in.read_null();
    }
    T value{};
    auto result = Codec<T>::read(in, value);
    if (!result) return result;
    out = std::move(value);
    return {};
  }
  static void write(Encoder& out, std::optional<T> const& value) {
    if (value)
      Codec<T>::write(out, *value);
    else
      out.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view wanted = "a sequence";
  static Result<void> read(Decoder& in, std::vector<T>& out) {
    auto kind = in.begin_container(Accept::array, wanted);
    if (!kind) return std::unexpected(std::move(kind).error());
    out.clear();
    for (std::size_t index = 0;; ++index) {
      auto more = in.next_element();
      if (!more) return std::unexpected(in.fail_container(std::move(more).error()));
      if (!*more) break;
      in.push_index(index);
      T element{};
      auto result = Codec<T>::read(in, element);
      in.pop_path();
      if (!result) return std::unexpected(in.fail_container(std::move(result).error()));
      out.push_back(std::move(element));
    }
    return in.end_container();
  }
  static void write(Encoder& out, std::vector<T> const& values) {
    out.begin_array();
    for (auto const& value : values) Codec<T>::write(out, value);
    out.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view wanted = "a map";
  static Result<void> read(Decoder& in, std::map<std::string, T>& out) {
    auto kind = in.begin_container(Accept::object, wanted);
    if (!kind) return std::unexpected(std::move(kind).error());
    out.clear();
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(in.fail_container(std::move(key).error()));
      if (!*key) break;
      std::string name(**key);
      in.push_key(name);
      T element{};
      auto result = Codec<T>::read(in, element);
      in.pop_path();
      if (!result) return std::unexpected(in.fail_container(std::move(result).error()));
      out.insert_or_assign(std::move(name), std::move(element));
    }
    return in.end_container();
  }
  // Keys come out in ascending byte order.
  static void write(Encoder& out, std::map<std::string, T> const& values) {
    out.begin_object();
    for (auto const& [key, value] : values) {
      out.key(key);
      Codec<T>::write(out, value);
    }
    out.end_object();
  }
};

// Reads one value of type T through `in`, with T's codec.
template <class T>
Result<void> decode(Decoder& in, T& out) {
  return Codec<T>::read(in, out);
}

template <class T>
void encode(Encoder& out, T const& value) {
  Codec<T>::write(out, value);
}

}  // namespace quillop::json
