// Browser panes of the staged application on the gtk backend under a virtual display: the
// chrome script and the page extractor in the real engine, on fixture pages a Node server
// serves, driven through the bridge as the interface drives them, their events read off the
// tap.

#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/node_fake.hpp"
#include "text/base64.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

class GtkBrowserPane : public ::testing::Test {
 protected:
  void SetUp() override {
    display = DisplaySession::start(home.path / "display");
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(pages.running());
    LaunchOptions options;
    options.home = home.path;
    options.environment = display->environment();
    options.environment.emplace_back("QUILLOP_BACKEND", "gtk");
    app = AppProcess::start(std::move(options));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->wait_for_bridge()) << app->errors();
    client.emplace(BridgeClient::connect(home.path));
    ASSERT_TRUE(client->has_value());
    tap.emplace(home.path);
    ASSERT_TRUE(tap->start_and_wait(**client));
  }

  std::string page(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(pages.port()) + path; }
  json::object call(std::string const& command, json::object args = {}) { return (*client)->call(command, args); }
  // Runs `script` (an async function's body) in the pane's page and answers its value.
  json::value in_pane(std::string const& script) {
    auto answer = call("__shell.eval", {{"label", "browser-t1"}, {"script", script}});
    // On a failure (the message is built only then), what the application wrote to standard
    // error tells a crash from a slow page.
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer) << "\n" << app->errors();
    return answer["result"];
  }
  // Loads `path` in the pane and waits until its load has finished.
  void load(std::string const& path) {
    auto const before = tap->payloads("browser:loading:t1").size();
    ASSERT_EQ(call("cmd_browser_navigate", {{"tabId", "t1"}, {"url", page(path)}})["ok"], true);
    ASSERT_TRUE(eventually([&] {
      auto loads = tap->payloads("browser:loading:t1");
      return loads.size() >= before + 2 && loads.back() == "false";
    })) << path << " after " << before << " loading events: "
        << json::serialize(json::value_from(tap->payloads("browser:loading:t1"))) << "\n"
        << app->errors();
    ASSERT_TRUE(eventually([&] { return in_pane("return location.pathname;") == json::value(path); }));
  }
  // The completion event of extraction `op_id`.
  json::object extract(std::string const& op_id) {
    EXPECT_EQ(call("cmd_browser_extract_page", {{"tabId", "t1"}, {"opId", op_id}})["result"], nullptr);
    json::object found;
    EXPECT_TRUE(eventually([&] {
      for (auto const& payload : tap->payload_values("browser:page-context:t1"))
        if (payload.is_object() && payload.as_object().contains("opId") && payload.as_object().at("opId") == json::value(op_id)) {
          found = payload.as_object();
          return true;
        }
      return false;
    })) << op_id;
    return found;
  }
  std::size_t page_contexts_of(std::string const& op_id) {
    std::size_t count = 0;
    for (auto const& payload : tap->payload_values("browser:page-context:t1"))
      if (payload.is_object() && payload.as_object().contains("opId") && payload.as_object().at("opId") == json::value(op_id)) ++count;
    return count;
  }

  TemporaryHome home;
  test_support::NodeFake pages{"fake_pages/fake_pages.js", {}, "fixture pages"};
  std::unique_ptr<DisplaySession> display;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::optional<integration::IpcEventTap> tap;
};

TEST_F(GtkBrowserPane, the_page_scripts_report_loads_extract_pages_forward_keys_find_and_take_pictures) {
  auto created = call("cmd_browser_create", {{"tabId", "t1"}, {"url", page("/article")}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);

  // The first load: loading true, loading false, then the final address, in that order.
  ASSERT_TRUE(eventually([&] { return tap->payloads("browser:loading:t1").size() >= 2; }));
  std::vector<std::string> order;
  ASSERT_TRUE(eventually([&] {
    order.clear();
    for (auto const& frame : tap->frames()) {
      auto const name = std::string(frame.at("event").as_string());
      if (name == "browser:loading:t1" || name == "browser:url-changed:t1")
        order.push_back(name + " " + json::serialize(frame.at("payload")));
    }
    auto start = std::find(order.begin(), order.end(), "browser:loading:t1 true");
    if (start == order.end()) return false;
    std::vector<std::string> const rest(start, order.end());
    return rest.size() >= 3 && rest[1] == "browser:loading:t1 false" &&
           rest[2] == "browser:url-changed:t1 " + json::serialize(json::value(page("/article")));
  })) << json::serialize(json::value_from(order));

  // No bridge in the pane's page.
  EXPECT_EQ(in_pane("return [typeof window.__QUILLOP_IPC__, typeof window.__quillopFind, typeof window.__quillopExtractPage];"),
            json::parse(R"(["undefined","function","function"])"));

  // The global sidecar answers on its port, but not the pane's page: it reads no answer.
  std::optional<std::uint16_t> sidecar_port;
  ASSERT_TRUE(eventually([&] { return (sidecar_port = integration::port_file(home)).has_value(); }));
  ASSERT_TRUE(eventually([&] {
    return integration::exchange_on_loopback(*sidecar_port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        .has_value();
  }));
  EXPECT_EQ(in_pane("try { const answer = await fetch('http://127.0.0.1:" + std::to_string(*sidecar_port) +
                    "/health'); return 'answered ' + answer.status; } catch (failure) { return 'no answer'; }"),
            json::value("no answer"));

  // The main of 700 characters wins over the article of 500; nav and footer text stay out, their
  // links come along.
  auto context = extract("op-article");
  EXPECT_EQ(context["ok"], true) << json::serialize(context);
  EXPECT_EQ(context["title"], "Fixture article");
  EXPECT_EQ(context["url"], json::value(page("/article")));
  EXPECT_EQ(context["description"], "An og description");
  std::string const text(context["text"].as_string());
  EXPECT_NE(text.find(std::string(700, 'm')), std::string::npos) << text;
  EXPECT_NE(text.find("## Heading"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(500, 'a')), std::string::npos);
  EXPECT_EQ(text.find("Navigation words"), std::string::npos);
  EXPECT_EQ(text.find("Footer words"), std::string::npos);
  std::vector<std::string> links;
  for (auto const& link : context["links"].as_array()) links.emplace_back(link.as_object().at("text").as_string());
  EXPECT_EQ(links, (std::vector<std::string>{"Nav link", "Main link", "Foot link"}));
  EXPECT_EQ(page_contexts_of("op-article"), 1U);

  // A payload over one frame's 8,000 characters arrives whole.
  ASSERT_NO_FATAL_FAILURE(load("/long"));
  auto long_context = extract("op-long");
  EXPECT_EQ(long_context["ok"], true);
  EXPECT_EQ(long_context["text"], json::value(std::string(9000, 'l')));

  // Emoji across the cut: one of the two pages has a frame end inside a pair; both complete.
  std::string emoji;
  for (int i = 0; i < 4500; ++i) emoji += "\xF0\x9F\x98\x80";
  for (auto const* path : {"/emoji-a", "/emoji-b"}) {
    ASSERT_NO_FATAL_FAILURE(load(path));
    auto emoji_context = extract(std::string("op") + (path + 1));
    EXPECT_EQ(emoji_context["ok"], true) << path << " " << json::serialize(emoji_context).substr(0, 200);
    EXPECT_EQ(emoji_context["text"], json::value(emoji)) << path;
  }

  // 8,000 characters of payload go in one frame, 8,001 in two: the page counts the frames
  // the extractor inserts.
  for (int const length : {8000, 8001}) {
    ASSERT_NO_FATAL_FAILURE(load("/blank"));
    auto base = in_pane(R"(window.__frames = [];
      const insert = Element.prototype.appendChild;
      Element.prototype.appendChild = function (child) {
        if (child && child.tagName === 'IFRAME' && String(child.src).startsWith('quillop-internal://page-context/'))
          window.__frames.push(String(child.src));
        return insert.call(this, child);
      };
      document.title = '';
      const base = JSON.stringify({ok: true, title: '', url: String(location.href), description: '', text: '', links: []}).length;
      document.body.innerHTML = '<p>' + 'x'.repeat()" + std::to_string(length) + R"( - base) + '</p>';
      return base;)");
    ASSERT_TRUE(base.is_number());
    std::string const op_id = "op-" + std::to_string(length);
    auto sized = extract(op_id);
    EXPECT_EQ(sized["ok"], true);
    EXPECT_EQ(sized["text"].as_string().size() + base.to_number<std::size_t>(), static_cast<std::size_t>(length));
    EXPECT_EQ(in_pane("return window.__frames.filter((src) => src.includes('/" + op_id + "?')).length;"),
              json::value(length == 8000 ? 1 : 2))
        << length;
  }

  // Ctrl-G in a text field sends nothing; elsewhere it sends "find-next".
  ASSERT_NO_FATAL_FAILURE(load("/keys"));
  in_pane(R"(const press = (target) => target.dispatchEvent(new KeyboardEvent('keydown', {key: 'g', ctrlKey: true, bubbles: true}));
             press(document.getElementById('field')); press(document.getElementById('text')); return true;)");
  ASSERT_TRUE(eventually([&] { return !tap->payloads("browser:chrome-key:t1").empty(); }));
  // A later message: by its arrival the field's key would have been posted before it.
  ASSERT_EQ(call("cmd_browser_page_op", {{"tabId", "t1"}, {"op", {{"find", {{"rid", 5}, {"query", "needle"}, {"forward", true}, {"reset", true}}}}}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return !tap->payloads("browser:find-result:t1").empty(); }));
  EXPECT_EQ(tap->payloads("browser:find-result:t1"), std::vector<std::string>{R"({"found":true,"rid":5,"total":3})"});
  EXPECT_EQ(tap->payloads("browser:chrome-key:t1"), std::vector<std::string>{"\"find-next\""});

  // A link with target "_blank" loads in the pane.
  ASSERT_NO_FATAL_FAILURE(load("/blank"));
  in_pane("document.getElementById('out').click(); return true;");
  EXPECT_TRUE(eventually([&] { return in_pane("return location.pathname;") == json::value("/article"); }));
  EXPECT_TRUE(eventually([&] {
    return integration::day_logs(home).find("[browser] on_new_window: " + page("/article")) != std::string::npos;
  }));

  // A screenshot's Base64 is its file; the main window's picture is a PNG.
  auto shot = call("cmd_browser_screenshot", {{"tabId", "t1"}});
  ASSERT_EQ(shot["ok"], true) << json::serialize(shot) << app->errors().substr(0, 6000);
  auto const& result = shot["result"].as_object();
  fs::path const path(std::string(result.at("path").as_string()));
  EXPECT_EQ(path.parent_path(), home.data() / "browser-screenshots");
  auto decoded = text::base64_decode(std::string(result.at("dataBase64").as_string()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, integration::read_text(path));
  EXPECT_TRUE(decoded->starts_with(kPngSignature));
  auto second = call("cmd_browser_screenshot", {{"tabId", "t1"}});
  ASSERT_EQ(second["ok"], true);
  EXPECT_NE(second["result"].as_object().at("path"), result.at("path"));

  auto window = call("cmd_quillop_capture_window_png");
  ASSERT_EQ(window["ok"], true) << json::serialize(window).substr(0, 300);
  auto window_png = text::base64_decode(std::string(window["result"].as_string()));
  ASSERT_TRUE(window_png.has_value());
  EXPECT_TRUE(window_png->starts_with(kPngSignature));

  EXPECT_EQ(call("cmd_browser_close", {{"tabId", "t1"}})["result"], nullptr);
}

// The extractor cuts texts in the page's 16-bit units, and a page's text may itself hold half
// of a pair. A lone half in the payload's JSON text is refused by the host's reader, and the
// whole extraction would come back as an error: a cut never ends between the halves of a pair,
// and each half on its own becomes U+FFFD.
TEST_F(GtkBrowserPane, cuts_and_lone_halves_of_surrogate_pairs_do_not_lose_the_extraction) {
  auto created = call("cmd_browser_create", {{"tabId", "t1"}, {"url", page("/blank")}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  ASSERT_NO_FATAL_FAILURE(load("/blank"));
  std::string const emoji = "\xF0\x9F\x98\x80";
  std::string const replacement = "\xEF\xBF\xBD";

  in_pane(R"(document.title = 't'.repeat(199) + '\u{1F600}' + 'tail';
    const meta = document.createElement('meta');
    meta.setAttribute('name', 'description');
    meta.setAttribute('content', 'd'.repeat(299) + '\u{1F600}');
    document.head.appendChild(meta);
    document.body.innerHTML = '<p id="lone"></p><a href="https://example.test/l">' + 'l'.repeat(79) + '\u{1F600}</a>';
    document.getElementById('lone').textContent = 'x \ud83d y \ude00 z';
    return true;)");
  auto cut = extract("op-cut");
  EXPECT_EQ(cut["ok"], true) << json::serialize(cut).substr(0, 300);
  EXPECT_EQ(cut["title"], json::value(std::string(199, 't')));
  EXPECT_EQ(cut["description"], json::value(std::string(299, 'd')));
  EXPECT_EQ(cut["text"], json::value("x " + replacement + " y " + replacement + " z\n" + std::string(79, 'l') + emoji));
  EXPECT_EQ(cut["links"], json::parse(R"([{"text": ")" + std::string(79, 'l') + R"(", "href": "https://example.test/l"}])"));

  in_pane("document.body.innerHTML = '<p>' + 'z'.repeat(39999) + '\\u{1F600}</p>'; return true;");
  auto long_cut = extract("op-long-cut");
  EXPECT_EQ(long_cut["ok"], true) << json::serialize(long_cut).substr(0, 300);
  // Compared as a whole, shown by its size: forty thousand letters make no readable message.
  EXPECT_TRUE(long_cut["text"] == json::value(std::string(39999, 'z')))
      << (long_cut["text"].is_string() ? long_cut["text"].as_string().size() : 0U);
}


// A page may replace JSON.stringify, encodeURIComponent or array methods after the extractor
// was installed at its document's start; the extraction must still come back whole.
TEST_F(GtkBrowserPane, a_page_that_replaced_json_uri_encoding_or_array_methods_is_still_extracted) {
  auto created = call("cmd_browser_create", {{"tabId", "t1"}, {"url", page("/blank")}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  struct Case {
    std::string name;
    std::string setup;
  };
  std::vector<Case> const cases = {
      {"encode", "window.encodeURIComponent = function () { return 'x'; };"},
      {"join", "Array.prototype.join = function () { return ''; };"},
      {"push", "Array.prototype.push = function () { return this.length; };"},
      {"stringify", "JSON.stringify = function () { return undefined; };"},
  };
  for (auto const& c : cases) {
    ASSERT_NO_FATAL_FAILURE(load("/blank"));
    in_pane(c.setup + "\nreturn true;");
    auto const found = extract("op-" + c.name);
    EXPECT_EQ(found.contains("ok") ? found.at("ok") : json::value(), json::value(true))
        << c.name << ": " << json::serialize(found);
    EXPECT_EQ(found.contains("title") ? found.at("title") : json::value(), json::value("Blank")) << c.name;
    EXPECT_EQ(found.contains("text") ? found.at("text") : json::value(), json::value("Open")) << c.name;
    EXPECT_EQ(found.contains("links") ? found.at("links") : json::value(),
              (json::array{json::object{{"href", page("/article")}, {"text", "Open"}}}))
        << c.name;
  }
}


// The chrome script posts its messages after the page's scripts have run; a page that
// replaced encodeURIComponent or array methods must still get its find results right.
TEST_F(GtkBrowserPane, a_page_that_replaced_uri_encoding_or_array_methods_still_gets_find_results) {
  auto created = call("cmd_browser_create", {{"tabId", "t1"}, {"url", page("/keys")}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  struct Case {
    std::string name;
    std::string setup;
    int rid;
  };
  std::vector<Case> const cases = {
      {"encode", "window.encodeURIComponent = function () { return ''; };", 11},
      {"join", "Array.prototype.join = function () { return ''; };", 12},
      {"push", "Array.prototype.push = function () { return this.length; };", 13},
  };
  for (auto const& c : cases) {
    ASSERT_NO_FATAL_FAILURE(load("/keys"));
    in_pane(c.setup + "\nreturn true;");
    ASSERT_EQ(call("cmd_browser_page_op", {{"tabId", "t1"}, {"op", {{"find", {{"rid", c.rid}, {"query", "needle"}, {"forward", true}, {"reset", true}}}}}})["ok"], true);
    json::value answer;
    ASSERT_TRUE(eventually([&] {
      for (auto const& payload : tap->payload_values("browser:find-result:t1"))
        if (payload.is_object() && payload.as_object().contains("rid") && payload.as_object().at("rid") == json::value(c.rid)) {
          answer = payload;
          return true;
        }
      return false;
    })) << c.name;
    EXPECT_EQ(answer, json::value(json::object{{"found", true}, {"rid", c.rid}, {"total", 3}})) << c.name;
  }
}


// A link that opens a new window may carry a sign-in code in its query: the pane loads the
// whole address, the log names it without the query.
TEST_F(GtkBrowserPane, the_new_window_line_names_the_address_without_its_query) {
  auto created = call("cmd_browser_create", {{"tabId", "t1"}, {"url", page("/blank")}, {"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  ASSERT_NO_FATAL_FAILURE(load("/blank"));
  in_pane("const out = document.getElementById('out');\n"
          "out.setAttribute('href', '/article?code=c0de5#t0k5');\nout.click();\nreturn true;");
  EXPECT_TRUE(eventually([&] { return in_pane("return location.search;") == json::value("?code=c0de5"); }));
  EXPECT_TRUE(eventually([&] {
    return integration::day_logs(home).find("[browser] on_new_window: " + page("/article") + " — redirecting") !=
           std::string::npos;
  }));
  auto const logs = integration::day_logs(home);
  EXPECT_EQ(logs.find("c0de5"), std::string::npos);
  EXPECT_EQ(logs.find("t0k5"), std::string::npos);
}

}  // namespace
}  // namespace quillop::gtk_test
