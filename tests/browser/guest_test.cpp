// The pane's navigation guard and guest channel: each address's verdict, events, log line and
// what reaches the opener; the per-pane token that "open-external" needs.
#include "browser/guest.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace quillop::browser {
namespace {

namespace json = boost::json;

std::string const kToken = "0123456789abcdef0123456789abcdef";

struct Recorder {
  std::vector<std::string> events;  // "name payload"
  std::vector<std::string> opened;
  std::vector<std::string> page_context;
  PaneChannel channel() {
    PaneChannel pane;
    pane.tab_id = "t1";
    pane.open_token = kToken;
    pane.emit = [this](std::string name, json::value payload) { events.push_back(name + " " + json::serialize(payload)); };
    pane.open_external = [this](std::string const& url) { opened.push_back(url); };
    pane.page_context = [this](std::string_view url) { page_context.emplace_back(url); };
    return pane;
  }
};

struct Case {
  std::string url;
  bool allowed;
  std::vector<std::string> events;
  std::string log;  // a line that must be logged; empty: none of the guard's lines
};

TEST(PaneGuard, decides_each_address_with_its_events_and_log_line) {
  std::vector<Case> const cases = {
      {"javascript:void(0)", false, {}, "[browser] on_navigation BLOCKED: javascript:void(0) (scheme: javascript)"},
      {"JavaScript:alert(1)", false, {}, "(scheme: javascript)"},
      {"about:blank", true, {}, "[browser] on_navigation ALLOW (internal): about:blank (scheme: about)"},
      {"data:text/html,x", true, {}, "(scheme: data)"},
      {"https://example.test/frame",
       true,
       {R"(browser:url-changed:t1 "https://example.test/frame")", R"(browser:grab-cancel:t1 "navigation")"},
       "[browser] on_navigation ALLOW: https://example.test/frame"},
      {"file:///tmp/page.html",
       true,
       {R"(browser:url-changed:t1 "file:///tmp/page.html")", R"(browser:grab-cancel:t1 "navigation")"},
       "[browser] on_navigation ALLOW: file:///tmp/page.html"},
      {"quillop-internal://chrome-key/zoom-in", false, {R"(browser:chrome-key:t1 "zoom-in")"}, ""},
      {"quillop-internal://chrome-key/", false, {}, ""},
      {"quillop-internal://chrome-key", false, {}, ""},
      {"quillop-internal://chrome-find/7?total=3&ok=1", false,
       {R"(browser:find-result:t1 {"found":true,"rid":7,"total":3})"}, ""},
      {"quillop-internal://chrome-find/x?ok=true", false,
       {R"(browser:find-result:t1 {"found":false,"rid":0,"total":-1})"}, ""},
      {"quillop-internal://chrome-find/+4?total=-1&ok=0&ok=1", false,
       {R"(browser:find-result:t1 {"found":false,"rid":4,"total":-1})"}, ""},
      {"quillop-internal://something-else/x", true, {},
       "[browser] on_navigation ALLOW (internal): quillop-internal://something-else/x (scheme: quillop-internal)"},
      {"quillop-internal://grab-cancel/op?reason=user", false, {R"(browser:grab-cancel:t1 "user")"}, ""},
      {"quillop-internal://grab-result/op?d=x", false, {}, ""},
  };
  for (auto const& c : cases) {
    test_support::LogCapture log;
    Recorder recorder;
    auto const pane = recorder.channel();
    EXPECT_EQ(pane_navigation_guard(pane, c.url), c.allowed) << c.url;
    EXPECT_EQ(recorder.events, c.events) << c.url;
    if (c.log.empty()) {
      EXPECT_TRUE(log.starting_with("[browser] on_navigation").empty()) << c.url;
    } else {
      EXPECT_TRUE(log.contains(c.log)) << c.url;
    }
    EXPECT_TRUE(recorder.opened.empty());
  }
}

TEST(PaneGuard, hands_page_context_frames_to_the_collector_and_blocks_them) {
  Recorder recorder;
  auto const pane = recorder.channel();
  EXPECT_FALSE(pane_navigation_guard(pane, "quillop-internal://page-context/op?i=0&n=1&d=%7B%7D"));
  EXPECT_EQ(recorder.page_context, std::vector<std::string>{"quillop-internal://page-context/op?i=0&n=1&d=%7B%7D"});
  EXPECT_TRUE(recorder.events.empty());
}

TEST(PaneGuard, opens_only_web_and_mail_addresses_that_carry_the_panes_token) {
  struct OpenCase {
    std::string query;
    std::vector<std::string> opened;
    std::string log;
  };
  std::string const t = "&t=" + kToken;
  std::vector<OpenCase> const cases = {
      {"url=https%3A%2F%2Fexample.test%2Fa%3Fb%3D1" + t, {"https://example.test/a?b=1"},
       "[browser] open-external (modifier click): https://example.test/a"},
      {"url=mailto%3Asomeone%40example.test" + t, {"mailto:someone@example.test"}, "open-external (modifier click)"},
      {"url=ftp%3A%2F%2Fexample.test%2F" + t, {}, "[browser] open-external rejected non-allowlisted scheme: ftp"},
      {"url=file%3A%2F%2F%2Fetc%2Fpasswd" + t, {}, "rejected non-allowlisted scheme: file"},
      {"url=relative%2Fpath" + t, {}, ""},
      {t.substr(1), {}, ""},
      {"url=https%3A%2F%2Fexample.test%2F", {}, "[browser] open-external rejected: missing or wrong token"},
      {"url=https%3A%2F%2Fexample.test%2F&t=0123456789abcdef0123456789abcdee", {}, "missing or wrong token"},
      {"url=https%3A%2F%2Fexample.test%2F&t=", {}, "missing or wrong token"},
      {"url=https%3A%2F%2Fexample.test%2F&t=" + kToken + "0", {}, "missing or wrong token"},
  };
  for (auto const& c : cases) {
    test_support::LogCapture log;
    Recorder recorder;
    auto const pane = recorder.channel();
    std::string const url = "quillop-internal://open-external?" + c.query;
    EXPECT_FALSE(pane_navigation_guard(pane, url)) << url;
    EXPECT_EQ(recorder.opened, c.opened) << url;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << url;
    }
    EXPECT_FALSE(log.contains(kToken)) << "the token reached the log";
    EXPECT_TRUE(recorder.events.empty());
  }
}

// A link's address as the engine writes it keeps brackets, "|", "^" and braces as they are
// (query strings such as "ids[]=1" are common), and a query may even keep a backquote or a
// quote: such an address is still one to open. The desktop's opener is a script, so it gets
// the same address with those characters escaped, never a blank, a quote or a backquote.
TEST(PaneGuard, opens_web_addresses_as_the_engine_writes_them) {
  struct Case {
    std::string written;
    std::string opened;
  };
  std::vector<Case> const cases = {
      {"https://example.test/search?ids[]=1&f[type]=a|b", "https://example.test/search?ids%5B%5D=1&f%5Btype%5D=a%7Cb"},
      {"https://example.test/a{b}^c|d", "https://example.test/a%7Bb%7D%5Ec%7Cd"},
      {"https://example.test/list[1]#top", "https://example.test/list%5B1%5D#top"},
      {"http://[::1]:8080/x?y=[z]", "http://[::1]:8080/x?y=%5Bz%5D"},
      {"https://example.test/q?a=`id`&b=\"x\" y", "https://example.test/q?a=%60id%60&b=%22x%22%20y"},
      {"https://b\xC3\xBC" "cher.test/caf\xC3\xA9#a#b", "https://b%C3%BCcher.test/caf%C3%A9#a%23b"},
      {"mailto:a b@example.test?subject=50% off", "mailto:a%20b@example.test?subject=50%25%20off"},
  };
  for (auto const& [written, opened] : cases) {
    Recorder recorder;
    auto const pane = recorder.channel();
    std::string encoded;
    for (unsigned char const c : written) {
      bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      encoded += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    std::string const url = "quillop-internal://open-external?url=" + encoded + "&t=" + kToken;
    EXPECT_FALSE(pane_navigation_guard(pane, url)) << url;
    EXPECT_EQ(recorder.opened, std::vector<std::string>{opened}) << written;
  }
}

// Sign-in and share links carry codes and tokens in their query or fragment, and a user name
// with its password may precede the host: the log line names the address without any of
// those, while the opener still gets the whole address.
TEST(PaneGuard, logs_an_opened_address_without_its_query_fragment_or_user) {
  struct Case {
    std::string written;
    std::string logged;
    std::vector<std::string> secrets;
  };
  std::vector<Case> const cases = {
      {"https://example.test/cb?code=c0de42&state=st8#access_token=tok9", "https://example.test/cb",
       {"c0de42", "st8", "tok9"}},
      {"https://example.test/share#key=k3y7", "https://example.test/share", {"k3y7"}},
      {"https://user1:hunter2@example.test:8443/x?y=1", "https://example.test:8443/x", {"user1", "hunter2"}},
      {"http://example.test?invite=inv55", "http://example.test", {"inv55"}},
      {"mailto:someone@example.test?subject=reset&body=otp%20551234", "mailto:someone@example.test",
       {"reset", "551234"}},
      {"https://example.test/q?ids[]=1&a=`x`", "https://example.test/q", {"ids", "%60x"}},
  };
  for (auto const& c : cases) {
    test_support::LogCapture log;
    Recorder recorder;
    auto const pane = recorder.channel();
    std::string encoded;
    for (unsigned char const ch : c.written) {
      bool const plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      encoded += plain ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
    }
    EXPECT_FALSE(pane_navigation_guard(pane, "quillop-internal://open-external?url=" + encoded + "&t=" + kToken));
    ASSERT_EQ(recorder.opened.size(), 1U) << c.written;
    EXPECT_EQ(log.starting_with("[browser] open-external"),
              std::vector<std::string>{"[browser] open-external (modifier click): " + c.logged})
        << c.written;
    for (auto const& secret : c.secrets)
      for (auto const& line : log.lines()) EXPECT_EQ(line.second.find(secret), std::string::npos) << line.second;
  }
}

// A pane that signs in lands on addresses whose query or fragment carries the sign-in code or
// a token: the guard's and the page loads' log lines name them without query, fragment or
// user, while the events keep the whole address.
TEST(PaneGuard, navigation_and_page_load_lines_name_addresses_without_query_fragment_or_user) {
  struct Case {
    std::string url;
    std::string line;  // the one guard line
    std::vector<std::string> secrets;
  };
  std::vector<Case> const cases = {
      {"https://app.test/callback?code=c0de1&state=st4te#id_token=t0k3n",
       "[browser] on_navigation ALLOW: https://app.test/callback", {"c0de1", "st4te", "t0k3n"}},
      {"https://admin:hunter2@app.test:8443/x?y=1", "[browser] on_navigation ALLOW: https://app.test:8443/x",
       {"admin", "hunter2"}},
      {"file:///tmp/page.html?k=f1le#frag", "[browser] on_navigation ALLOW: file:///tmp/page.html", {"f1le", "frag"}},
      {"about:blank#t0k", "[browser] on_navigation ALLOW (internal): about:blank (scheme: about)", {"t0k"}},
      {"quillop-internal://something-else/x?secret=s3cr3t",
       "[browser] on_navigation ALLOW (internal): quillop-internal://something-else/x (scheme: quillop-internal)",
       {"s3cr3t"}},
      {"javascript:go()?token=j5tok", "[browser] on_navigation BLOCKED: javascript:go() (scheme: javascript)", {"j5tok"}},
  };
  for (auto const& c : cases) {
    test_support::LogCapture log;
    Recorder recorder;
    auto const pane = recorder.channel();
    pane_navigation_guard(pane, c.url);
    EXPECT_EQ(log.starting_with("[browser] on_navigation"), std::vector<std::string>{c.line}) << c.url;
    for (auto const& secret : c.secrets)
      for (auto const& line : log.lines()) EXPECT_EQ(line.second.find(secret), std::string::npos) << line.second;
  }
  test_support::LogCapture log;
  Recorder recorder;
  auto const pane = recorder.channel();
  pane_page_load(pane, false, "https://app.test/cb?code=c0de2");
  pane_page_load(pane, true, "https://u:pw2@app.test/done#access_token=t0k2");
  EXPECT_EQ(log.starting_with("[browser] on_page_load"),
            (std::vector<std::string>{"[browser] on_page_load STARTED: https://app.test/cb",
                                      "[browser] on_page_load FINISHED: https://app.test/done"}));
  EXPECT_EQ(recorder.events.back(), R"(browser:url-changed:t1 "https://u:pw2@app.test/done#access_token=t0k2")");
}

TEST(PaneGuard, a_pane_without_a_token_opens_nothing) {
  Recorder recorder;
  auto pane = recorder.channel();
  pane.open_token.clear();
  EXPECT_FALSE(pane_navigation_guard(pane, "quillop-internal://open-external?url=https%3A%2F%2Fa.test%2F&t="));
  EXPECT_TRUE(recorder.opened.empty());
}

TEST(PaneGuard, page_loads_report_loading_and_the_final_address) {
  test_support::LogCapture log;
  Recorder recorder;
  auto const pane = recorder.channel();
  pane_page_load(pane, false, "https://a.test/");
  pane_page_load(pane, true, "https://b.test/");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{R"(browser:loading:t1 true)", R"(browser:loading:t1 false)",
                                                        R"(browser:url-changed:t1 "https://b.test/")"}));
  EXPECT_TRUE(log.contains("[browser] on_page_load STARTED: https://a.test/"));
  EXPECT_TRUE(log.contains("[browser] on_page_load FINISHED: https://b.test/"));
}

TEST(PaneGuard, tokens_are_fresh_hex_and_compared_whole) {
  auto const a = new_open_token();
  auto const b = new_open_token();
  EXPECT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  EXPECT_FALSE(same_token(a.substr(0, 31), a));
  EXPECT_FALSE(same_token("", ""));
}

}  // namespace
}  // namespace quillop::browser
