#pragma once

// The JSON text forms of `config.json`, over the shared reader and writer of src/json: a
// reader that keeps 64-bit integers exact and reports where it failed, and the written form
// (two-space pretty printing, keys in ascending byte order at every level, no final line
// feed, UTF-8 unescaped). The byte-order mark is the caller's to strip.

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quillop::config::config_io {

// Parses one JSON value from the whole text; a repeated key keeps its last value. On
// failure the text is the reader's message with its position,
// "{what} at line {line} column {column}".
std::expected<boost::json::value, std::string> parse_config_text(std::string_view text);

// The same, the value allocated from `storage`.
std::expected<boost::json::value, std::string> parse_config_text(std::string_view text, boost::json::storage_ptr storage);

// The written form of `value`. Integers are exact; other numbers take their shortest
// round-trip form, with ".0" kept on whole values so they read back as non-integers;
// a non-finite number (never produced by the reader) is written as null.
std::string write_config_text(boost::json::value const& value);

}  // namespace quillop::config::config_io
