/*
 * Checks and normalises the addresses a pane is given, and parses the numbers and ids that come
 * with them. Text starting with "/" becomes a file URL; anything else must parse as an absolute
 * URL, tested on a copy whose loosely typed characters are escaped first. The number parsers build
 * on `parse_unsigned`, which takes decimal digits only and answers nothing on overflow.
 */
#include "browser/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quillop::browser {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters the URL Standard writes as escapes in a path, query or fragment where
// RFC 3986 refuses them outright, as people type addresses and pages link them.
bool escaped_in_tail(char c) {
  return static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view(" \"<>`{}|^[]").find(c) != std::string_view::npos;
}

}  // namespace

// Bytes above 127 in a host are escaped too: that standard maps them to the host's ASCII form,
// which the check cannot. A space or a control in a host, a backslash or a control anywhere
// stay, and the check refuses them as that standard does.
std::string escaped_url(std::string_view text) {
  auto const colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t tail = colon + 1;
  if (text.substr(colon + 1).starts_with("//")) {
    tail = text.find_first_of("/?#", colon + 3);
    if (tail == std::string_view::npos) tail = text.size();
  }
  std::string out;
  auto const escape = [&](char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); };
  for (std::size_t at = 0; at < tail; ++at) {
    // Bytes up to the colon are copied as they are, so a scheme outside ASCII still fails the
    // parse.
    if (at > colon && static_cast<unsigned char>(text[at]) >= 0x80)
      escape(text[at]);
    else
      out += text[at];
  }
  bool in_fragment = false;
  for (std::size_t at = tail; at < text.size(); ++at) {
    char const c = text[at];
    // A "%" without two hex digits after it is literal and becomes "%25", so "%4" turns into
    // "%254", while "%20" is left alone and not escaped twice.
    bool const lone_percent = c == '%' && !(at + 2 < text.size() && is_hex_digit(text[at + 1]) &&
                                            is_hex_digit(text[at + 2]));
    // Only the first "#" opens the fragment; later ones are escaped: "/a#b#c" becomes "/a#b%23c".
    if (escaped_in_tail(c) || lone_percent || (c == '#' && in_fragment)) {
      escape(c);
      continue;
    }
    if (c == '#') in_fragment = true;
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> parse_url_or_path(std::string_view text) {
  if (text.starts_with("/")) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(fmt::format("Invalid file path: {}", text));
    boost::urls::url url;
    url.set_scheme_id(boost::urls::scheme::file);
    url.set_encoded_host("");
    // Encodes what the path alphabet does not hold ("%", "?", "#", spaces, bytes above 127).
    url.set_path(text);
    return std::string(url.buffer());
  }
  return parse_absolute_url(text);
}

// The escaped copy serves the check only; on success the caller gets its own text back unchanged.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text) {
  auto const checked = escaped_url(text);
  auto parsed = boost::urls::parse_uri(checked);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  if (parsed->has_port() && !parsed->port().empty() && !port_number(parsed->port()))
    return std::unexpected(std::string("Invalid URL: invalid port number"));
  return std::string(text);
}

std::string scheme_of(std::string_view url) {
  auto const end = url.find(':');
  std::string scheme(url.substr(0, end));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

// Writes the shortest digits that read back as the same double, so 0.1 gives "0.1".
std::string format_number(double value) { return fmt::format("{}", value); }

// One leading "+" is allowed: "+5" is 5, but "+" and "++5" are refused. The digit loop also keeps
// out signs and spaces, leaving overflow as the case for `from_chars` to report.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  auto const value = parse_unsigned(digits);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with("-")) {
    negative = true;
    text.remove_prefix(1);
    // `parse_unsigned` would strip this plus and let "-+5" through as -5.
    if (text.starts_with("+")) return std::nullopt;
  }
  auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > most) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > most + 1) return std::nullopt;
  // The lowest value has a magnitude of 9223372036854775808, one more than the type can hold as a
  // positive number, so it is answered directly instead of by negating.
  if (*magnitude == most + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

// Accepts 1 to 64 characters of the set that `filtered_op_id` keeps, but refuses the whole id
// where that one strips.
bool is_operation_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillop::browser
