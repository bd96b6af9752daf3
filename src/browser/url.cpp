#include "browser/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quillop::browser {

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
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  return std::string(parsed->buffer());
}

std::string scheme_of(std::string_view url) {
  auto const end = url.find(':');
  std::string scheme(url.substr(0, end));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

std::string format_number(double value) { return fmt::format("{}", value); }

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

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with("-")) {
    negative = true;
    text.remove_prefix(1);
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
  if (*magnitude == most + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

bool is_operation_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillop::browser
