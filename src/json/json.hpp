#pragma once

// Reading and writing whole values: the entry points most callers need.
//
//   QUILLOP_TRY(auto task, json::from_text<Task>(line));           // a line of a stored file
//   auto input = json::from_value<TaskCreateDirectInput>(args);    // an IPC argument
//   if (!input) return input.error().render(json::Rendering::message_only);
//   std::string line = json::to_text(task);                        // declaration order, compact
//   std::string config = json::serialize(value, json::Layout::pretty);  // sorted keys
//
// Nothing here throws.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "json/encoder.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/text_decoder.hpp"
#include "json/value_decoder.hpp"
#include "json/written_json.hpp"

namespace quillop::json {

// Reads one JSON value from the whole text (white space may surround it). Numbers: integers
// that fit 64 bits stay exact (non-negative ones as int64 when they fit, else uint64),
// others are doubles. A repeated key keeps its last value unless options say refuse.
Result<boost::json::value> parse(std::string_view text, ReadOptions const& options = {});

// The same, the value allocated from `storage` (an arena, say, that frees it at once).
Result<boost::json::value> parse(std::string_view text, boost::json::storage_ptr storage, ReadOptions const& options = {});

// The value `parse(serialize(value, layout, KeyOrder::sorted), options)` gives, made from
// `value` without the text: objects hold their keys in ascending byte order, non-negative
// integers that fit 64 signed bits are int64, non-finite numbers are null; allocated from
// `storage`. Nothing when that text would not read back: a string or key that is not UTF-8,
// or containers nested deeper than `options` allow.
std::optional<boost::json::value> read_back_value(boost::json::value const& value, boost::json::storage_ptr storage,
                                                  ReadOptions const& options = {});

// Reads a T from the whole text; failures carry position and path.
template <class T>
Result<T> from_text(std::string_view text, ReadOptions const& options = {}) {
  TextDecoder in(text, options);
  T out{};
  if (auto read = Codec<T>::read(in, out); !read) return std::unexpected(std::move(read).error());
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end).error());
  return out;
}

// Reads a T from a parsed value; members in ascending key order; failures carry a path and
// no position.
template <class T>
Result<T> from_value(boost::json::value const& value, MemberOrder order = MemberOrder::sorted) {
  ValueDecoder in(value, order);
  T out{};
  if (auto read = Codec<T>::read(in, out); !read) return std::unexpected(std::move(read).error());
  return out;
}

// T as JSON text, members in declaration order.
template <class T>
std::string to_text(T const& value, Layout layout = Layout::compact) {
  std::string out;
  out.reserve(256);
  TextEncoder encoder(out, layout);
  Codec<T>::write(encoder, value);
  return out;
}

// T as compact JSON text that may be sent on unread: the value `to_value` gives, written in
// the order it holds (members in declaration order, held values' keys as held).
template <class T>
WrittenJson write_json(T const& value) {
  std::string out;
  out.reserve(256);
  TextEncoder encoder(out, Layout::compact, KeyOrder::as_given);
  Codec<T>::write(encoder, value);
  return WrittenJson(std::move(out));
}

// T as a JSON value (written out later with sorted keys).
template <class T>
boost::json::value to_value(T const& value) {
  ValueEncoder encoder;
  Codec<T>::write(encoder, value);
  return encoder.take();
}

// A JSON value as text: compact or 2-space pretty, keys sorted at every level (or as held),
// exact 64-bit integers, doubles in their shortest form that reads back (keeping ".0").
std::string serialize(boost::json::value const& value, Layout layout = Layout::compact,
                      KeyOrder order = KeyOrder::sorted);
void serialize_to(std::string& out, boost::json::value const& value, Layout layout = Layout::compact,
                  KeyOrder order = KeyOrder::sorted);

// The shortest decimal form of `value` that reads back as the same double: "1.5", "60.0",
// "1e20", "1.5e-7". Requires: value is finite.
std::string format_double(double value);

}  // namespace quillop::json
