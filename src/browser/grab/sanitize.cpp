#include "browser/grab/sanitize.hpp"

#include "browser/url.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <optional>

namespace quillop::browser_grab::sanitize {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What RFC 3986 takes in a path besides escapes: unreserved, sub-delims, ":", "@" and "/".
bool is_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// An address that RFC 3986 refuses although the URL Standard takes it, as pages write them:
// the query and fragment cut off (they are dropped anyway), the path escaped to parse, and
// the path to give back, as that standard writes it ("|", "[", "]", "^" and a "%" that starts
// no escape as they are; controls, spaces, quotes, angle brackets, "`", braces and bytes
// above 127 escaped). The scheme and authority are left to the parser as they are.
struct Repaired {
  std::string parsable;
  std::string path;
};

std::optional<Repaired> repaired(std::string_view text) {
  auto const head = text.substr(0, text.find_first_of("?#"));
  // A backslash is a slash to that standard, in the authority too: never guessed at here.
  if (head.find('\\') != std::string_view::npos) return std::nullopt;
  auto const slashes = head.find("://");
  if (slashes == std::string_view::npos) return std::nullopt;
  auto path_at = head.find('/', slashes + 3);
  if (path_at == std::string_view::npos) path_at = head.size();
  Repaired out{std::string(head.substr(0, path_at)), {}};
  for (std::size_t at = path_at; at < head.size(); ++at) {
    char const c = head[at];
    bool const escape =
        c == '%' && at + 2 < head.size() && is_hex(head[at + 1]) && is_hex(head[at + 2]);
    if (is_path_char(c) || escape) {
      out.parsable += c;
      out.path += c;
      continue;
    }
    auto const escaped = fmt::format("%{:02X}", static_cast<unsigned char>(c));
    out.parsable += escaped;
    bool const kept = c == '|' || c == '[' || c == ']' || c == '^' || c == '%';
    out.path += kept ? std::string(1, c) : escaped;
  }
  return out;
}

}  // namespace

bool contains_secret(std::string_view text) {
  auto const lower = text::to_lower(text);
  return std::ranges::any_of(kSecretFragments, [&](std::string_view fragment) {
    return lower.find(fragment) != std::string::npos;
  });
}

std::string sanitize_grab_url(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = boost::urls::parse_uri(text);
  std::optional<Repaired> repair;
  if (!parsed) {
    repair = repaired(text);
    if (!repair) return {};
    parsed = boost::urls::parse_uri(repair->parsable);
    if (!parsed) return {};
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  auto const scheme = url.scheme();
  if (scheme == "about")
    return url.buffer() == "about:blank" ? std::string("about:blank") : std::string();
  bool const http = scheme == "http";
  bool const web = http || scheme == "https";
  if (!web && scheme != "file") return {};
  // A web address has a host to name; without one there is no page to keep.
  if (web && (!url.has_authority() || url.encoded_host().empty())) return {};
  url.remove_query();
  url.remove_fragment();
  url.remove_userinfo();
  if (!url.has_authority()) url.set_encoded_host("");
  url.set_encoded_host(text::to_ascii_lower(url.encoded_host()));
  if (url.has_port()) {
    // A file address has no port; a web address's is a number, its scheme's own left out
    // however it is written.
    if (!web) return {};
    std::optional<std::uint16_t> number;
    if (!url.port().empty()) {
      number = browser::port_number(url.port());
      if (!number) return {};
    }
    // `scheme` looks into the buffer the edits above may have moved: the flags decide here.
    if (!number || *number == (http ? 80 : 443))
      url.remove_port();
    else
      url.set_port_number(*number);
  }
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  std::string out(url.buffer());
  if (repair && !repair->path.empty()) {
    out.resize(out.size() - url.encoded_path().size());
    out += repair->path;
  }
  return out;
}

bool is_safe_attribute_name(std::string_view name) {
  if (name.size() >= 5 && name.starts_with("aria-")) return true;
  return std::ranges::find(kSafeAttributeNames, name) != std::end(kSafeAttributeNames);
}

std::string clamp_text(std::string_view text, std::size_t budget) {
  // A JSON string is well-formed UTF-8, so each character begins at a byte that is not a
  // continuation byte. The scan stops at the first character past the budget: a hostile
  // megabyte is read only as far as its cut.
  if (text.size() <= budget) return std::string(text);
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == budget) {
      std::string out(text.substr(0, at));
      out += kTruncatedMarker;
      return out;
    }
  }
  return std::string(text);
}

std::string clamp_str(boost::json::value const& value, std::size_t budget) {
  if (!value.is_string()) return {};
  auto const& text = value.get_string();
  return clamp_text(std::string_view(text.data(), text.size()), budget);
}

std::string sanitize_attribute(std::string_view name, std::string_view cut,
                               boost::json::value const& received) {
  if (contains_secret(cut)) return std::string(kRedacted);
  if (name == "href" || name == "src" || name == "action")
    return cut.empty() ? std::string() : sanitize_grab_url(cut);
  if (name == "class") return clamp_str(received, 200);
  return std::string(cut);
}

}  // namespace quillop::browser_grab::sanitize
