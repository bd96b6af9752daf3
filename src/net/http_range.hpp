#pragma once

// One byte range of a "Range" request header, as the attachment scheme answers it. Only the
// plainest request is answered partially: "bytes=" followed by one range that lies (at least
// by its start) inside the body. Everything else, several ranges, another unit, a malformed
// or unsatisfiable range, is answered with the whole body and 200, never with 416: a webview
// that asked oddly still gets the file.
//
// Pure functions: no state, no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::net::http_range {

// The bytes from `start` to `end`, both included.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t length() const { return end - start + 1; }
  friend bool operator==(ByteRange const&, ByteRange const&) = default;
};

// The range to answer for the header value `range` of a body of `body_length` bytes, or
// nothing when the whole body is to be answered (no value, a zero-byte body, or anything that
// is not one satisfiable range). The value is trimmed of white space, and so are both sides
// of its "-"; numbers are decimal with an optional leading "+". An end past the body is cut
// to the last byte; a suffix "-N" is the last N bytes (all of them when N exceeds the body).
std::optional<ByteRange> satisfiable_range(std::optional<std::string_view> range, std::uint64_t body_length);

// The "Content-Range" value of `range` in a body of `body_length` bytes: "bytes 0-3/10".
std::string content_range(ByteRange range, std::uint64_t body_length);

}  // namespace quillop::net::http_range
