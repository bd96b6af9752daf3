/*
 * Decides whether a pane may load an address, and turns addresses that are really messages from
 * the page into events and actions. The guard refuses javascript first, then offers the address to
 * the message handler and the grab handler, and only after that treats it as a navigation. Results
 * leave through the callbacks of the PaneChannel, with the tab id ending each event name. The
 * token made here is the one compared later, before an external address is opened.
 */
#include "browser/guest.hpp"

#include "browser/grab/navigation.hpp"
#include "browser/url.hpp"
#include "log/logger.hpp"
#include "net/loggable_url.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <array>
#include <optional>

namespace quillop::browser {
namespace {

void log_info(std::string text) { log::unified_log(log::LogLevel::info, std::move(text)); }

// The form-decoded value of the first pair whose decoded key is `key`.
std::optional<std::string> query_value(boost::urls::url_view const& url, std::string_view key) {
  // A key written without "=" gives an empty text and an absent key gives nothing, so callers can
  // tell the two apart.
  for (auto const& param : url.params())
    if (param.key == key) return param.has_value ? std::string(param.value) : std::string();
  return std::nullopt;
}

// The token is checked before the address is read, so a message without the right one leaves
// nothing but a log line. The caller answers true whatever happens here, so a refused message is
// still blocked as a navigation.
void open_external(PaneChannel const& pane, boost::urls::url_view const& url) {
  auto token = query_value(url, "t");
  if (!token || !same_token(*token, pane.open_token)) {
    log_info("[browser] open-external rejected: missing or wrong token");
    return;
  }
  auto address = query_value(url, "url");
  if (!address) return;
  // As the engine wrote the link: brackets and the like stay as they are in it.
  auto target = parse_absolute_url(*address);
  if (!target) return;
  auto const scheme = scheme_of(*target);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    // Written with escapes: the opener is a script of the desktop's, which is no place for
    // blanks, quotes or backquotes out of a page.
    std::string const text = escaped_url(*target);
    log_info(fmt::format("[browser] open-external (modifier click): {}", net::loggable_url(text)));
    if (pane.open_external) pane.open_external(text);
  } else {
    log_info(fmt::format("[browser] open-external rejected non-allowlisted scheme: {}", scheme));
  }
}

}  // namespace

bool same_token(std::string_view given, std::string_view expected) {
  // An empty expected token matches nothing, not even an empty given one. The sizes must agree
  // first because the comparison reads expected.size() bytes from both texts.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string new_open_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may fill less than asked or fail, so each round goes on from what is there. The
  // fallback writes the entire array, hence the jump to full; if both fail, the loop tries again
  // rather than return a token with zero bytes.
  while (filled < bytes.size()) {
    auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    else if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) filled = bytes.size();
  }
  std::string hex;
  // The leading zero is kept, so 10 becomes "0a" and 16 bytes come to 32 digits.
  for (auto byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

namespace guest {

bool handle_internal_navigation(PaneChannel const& pane, std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "quillop-internal" || !parsed->has_authority() || parsed->encoded_host().empty())
    return false;
  auto const host = parsed->encoded_host();
  if (host == "chrome-key") {
    auto segments = parsed->encoded_segments();
    if (!segments.empty() && !(*segments.begin()).empty())
      pane.emit("browser:chrome-key:" + pane.tab_id, boost::json::value(std::string(*segments.begin())));
    return true;
  }
  if (host == "chrome-find") {
    std::uint64_t rid = 0;
    auto segments = parsed->encoded_segments();
    if (!segments.empty())
      if (auto read = parse_unsigned(std::string(*segments.begin()))) rid = *read;
    std::int64_t total = -1;
    if (auto value = query_value(*parsed, "total"))
      if (auto read = parse_signed(*value)) total = *read;
    auto ok = query_value(*parsed, "ok");
    pane.emit("browser:find-result:" + pane.tab_id,
              boost::json::object{{"found", ok && *ok == "1"}, {"rid", rid}, {"total", total}});
    return true;
  }
  if (host == "open-external") {
    open_external(pane, *parsed);
    return true;
  }
  return false;
}

}  // namespace guest

bool pane_navigation_guard(PaneChannel const& pane, std::string const& url) {
  auto const scheme = scheme_of(url);
  if (scheme == "javascript") {
    log_info(fmt::format("[browser] on_navigation BLOCKED: {} (scheme: javascript)", net::loggable_url(url)));
    return false;
  }
  // True from either handler means the address was a message and has been dealt with, so the pane
  // must not load it.
  if (guest::handle_internal_navigation(pane, url)) return false;
  if (browser_grab::navigation::handle_grab_navigation(pane, url)) return false;
  if (scheme == "http" || scheme == "https" || scheme == "file") {
    log_info(fmt::format("[browser] on_navigation ALLOW: {}", net::loggable_url(url)));
    pane.emit("browser:url-changed:" + pane.tab_id, boost::json::value(url));
    browser_grab::navigation::notify_navigation_cancelled(pane);
    return true;
  }
  if (scheme == "quillop-internal") {
    auto parsed = boost::urls::parse_uri(url);
    if (parsed && parsed->encoded_host() == "page-context") {
      // The frame is refused even when no hook is set to take it.
      if (pane.page_context) pane.page_context(url);
      return false;
    }
  }
  log_info(fmt::format("[browser] on_navigation ALLOW (internal): {} (scheme: {})", net::loggable_url(url), scheme));
  return true;
}

void pane_page_load(PaneChannel const& pane, bool finished, std::string const& url) {
  if (!finished) {
    log_info(fmt::format("[browser] on_page_load STARTED: {}", net::loggable_url(url)));
    pane.emit("browser:loading:" + pane.tab_id, boost::json::value(true));
    return;
  }
  log_info(fmt::format("[browser] on_page_load FINISHED: {}", net::loggable_url(url)));
  pane.emit("browser:loading:" + pane.tab_id, boost::json::value(false));
  pane.emit("browser:url-changed:" + pane.tab_id, boost::json::value(url));
}

}  // namespace quillop::browser
