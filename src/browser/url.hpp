#pragma once

// The addresses a browser pane is given and the texts its log lines carry: an absolute URL or
// an absolute path, the scheme the guard decides by, and numbers in their shortest form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::browser {

// An absolute path (beginning "/") becomes its "file://" URL, each character outside the path
// alphabet percent-encoded; a path that cannot be one (it holds a NUL) fails with "Invalid file
// path: <text>". Any other text must be an absolute URL: "Invalid URL: <parser message>"
// otherwise. Answers the URL's text.
std::expected<std::string, std::string> parse_url_or_path(std::string_view text);

// `text` when it is an absolute URL by the URL Standard's rules (the engine's), handed on as
// written; "Invalid URL: <parser message>" otherwise.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text);

// `text` with what the URL Standard takes and RFC 3986 does not written as escapes: bytes
// above 127 in the host; in the rest those bytes, blanks, quotes, "<>", "`", braces, "|", "^",
// brackets, a "%" that starts no escape and every "#" after the first. For an address that
// `parse_absolute_url` took, an ASCII text without blanks or quotes that the URL Standard reads
// as the same address: the form handed to another program.
std::string escaped_url(std::string_view text);

// The text before the first ":", in lower case (all of it when there is none).
std::string scheme_of(std::string_view url);

// Plain decimal with the fewest digits that give the value back; whole numbers without a
// fractional part.
std::string format_number(double value);

// A decimal integer with an optional leading "+" (and, for the signed form, "-"); none for an
// empty text, any other character or a value outside the 64-bit range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);

// The port a URL's port digits name, leading zeros allowed; none above 65535, the URL
// Standard's largest (RFC 3986 takes any run of digits).
std::optional<std::uint16_t> port_number(std::string_view digits);

// The event-name alphabet: letters, digits, "-", "_".
bool is_operation_id(std::string_view text);

}  // namespace quillop::browser
