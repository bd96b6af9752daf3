/*
 * Runs classify_navigation over a table of addresses and compares each answer with the wanted
 * outcome. A row's address goes through Boost.URL first; the parsed URL and the base URL, still
 * plain text, then go to the function under test. The rows are grouped by what decides them: the
 * scheme, then the host, then the exact path of the sign-in callback. Rows share nothing, so their
 * order does not matter.
 */
#include "desktop/nav_guard.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::desktop {
namespace {

// `base_url` stays unparsed because a base that does not parse is itself a tested case ("not a
// url" and the empty text). `url` must be a full URI with a scheme.
struct Case {
  std::string url;
  std::string base_url;
  NavigationOutcome expected;
};

// Gives words for an outcome, so that a failed comparison prints "stay" or "block" in place of a
// raw enum value. A value outside the three cases leaves the switch and becomes "?".
std::string name_of(NavigationOutcome outcome) {
  switch (outcome) {
    case NavigationOutcome::stay: return "stay";
    case NavigationOutcome::system_browser: return "system browser";
    case NavigationOutcome::block: return "block";
  }
  return "?";
}

// The callback rows pin three things. The port is not compared, so 8443 stays like the default
// port. The path is compared whole, so `/callback/more` and `/v1/auth/wechat` both leave for the
// system browser. The host is compared whole too, so `sub.account.example.test` leaves although
// its path is right.
TEST(NavGuard, classifies_by_scheme_then_by_host_and_path) {
  std::string const account = "https://account.example.test";
  std::vector<Case> const cases = {
      // The program's own schemes stay; the opener's schemes leave; anything else is refused.
      {"quillop-app://localhost/index.html", account, NavigationOutcome::stay},
      {"about:blank", account, NavigationOutcome::stay},
      {"ipc://localhost/cmd", account, NavigationOutcome::stay},
      {"asset://localhost/x.png", account, NavigationOutcome::stay},
      {"quillop://open", account, NavigationOutcome::stay},
      {"quillop-internal://grab", account, NavigationOutcome::stay},
      {"mailto:someone@example.com", account, NavigationOutcome::system_browser},
      {"tel:+4912345", account, NavigationOutcome::system_browser},
      {"javascript:alert(1)", account, NavigationOutcome::block},
      {"data:text/html,%3Cp%3Ex", account, NavigationOutcome::block},
      {"file:///etc/passwd", account, NavigationOutcome::block},
      {"ftp://example.com/", account, NavigationOutcome::block},
      // Loopback and application hosts, any port, either scheme.
      {"http://localhost:5173/", account, NavigationOutcome::stay},
      {"https://localhost/", account, NavigationOutcome::stay},
      {"http://127.0.0.1:9/x", account, NavigationOutcome::stay},
      {"https://127.0.0.1/", account, NavigationOutcome::stay},
      {"http://ipc.localhost/", account, NavigationOutcome::stay},
      {"http://quillop-app.localhost/", account, NavigationOutcome::stay},
      // No subdomain or suffix matching.
      {"http://evil.localhost/", account, NavigationOutcome::system_browser},
      {"http://127.0.0.2/", account, NavigationOutcome::system_browser},
      {"https://example.com/page", account, NavigationOutcome::system_browser},
      // The social sign-in host stays whole.
      {"https://open.weixin.qq.com/connect/qrconnect?x=1", account, NavigationOutcome::stay},
      // The callback path, exactly, on an allowed host.
      {"https://account.example.test/v1/auth/wechat/callback?code=1", account, NavigationOutcome::stay},
      {"https://account.example.test:8443/v1/auth/wechat/callback", account, NavigationOutcome::stay},
      {"https://account.example.test/v1/auth/wechat/callback/more", account, NavigationOutcome::system_browser},
      {"https://account.example.test/v1/auth/wechat", account, NavigationOutcome::system_browser},
      {"https://account.example.test/", account, NavigationOutcome::system_browser},
      {"https://elsewhere.test/v1/auth/wechat/callback", account, NavigationOutcome::system_browser},
      {"https://sub.account.example.test/v1/auth/wechat/callback", account, NavigationOutcome::system_browser},
      {"https://quillop.invalid/v1/auth/wechat/callback", account, NavigationOutcome::stay},
      {"https://api.quillop.invalid/v1/auth/wechat/callback", account, NavigationOutcome::stay},
      // A base URL that does not parse still leaves the built-in hosts.
      {"https://quillop.invalid/v1/auth/wechat/callback", "not a url", NavigationOutcome::stay},
      {"https://account.example.test/v1/auth/wechat/callback", "not a url", NavigationOutcome::system_browser},
      {"https://account.example.test/v1/auth/wechat/callback", "", NavigationOutcome::system_browser},
  };
  for (auto const& c : cases) {
    // The result is a view into `c.url` and owns no characters; the row outlives it here.
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(name_of(classify_navigation(*parsed, c.base_url)), name_of(c.expected)) << c.url << " with base " << c.base_url;
  }
}

}  // namespace
}  // namespace quillop::desktop
