// The element picker of a browser pane in the real engine under a virtual display: armed
// through the bridge, driven by the pointer and key events a page dispatches on the overlay,
// its messages through the pane's guard, and the clamped events read off the tap.

#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/node_fake.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;

// Finds the element marked `name` and the point its pick uses: just inside its left edge, in
// the middle of its height, so that a child element in its middle is not what is hit.
std::string locate(std::string const& name) {
  return "const el = document.querySelector('[data-pick=\"" + name +
         "\"]');\n"
         "el.scrollIntoView({block: 'center'});\n"
         "const rect = el.getBoundingClientRect();\n"
         "const x = rect.left + 2, y = rect.top + rect.height / 2;\n"
         "const host = document.getElementById('__quillop-grab-host');\n";
}

// Counts the message frames the page inserts from now on (window.__posted).
constexpr std::string_view kCountPosts = R"(
  window.__posted = [];
  if (!window.__countingPosts) {
    window.__countingPosts = true;
    const insert = Element.prototype.appendChild;
    Element.prototype.appendChild = function (child) {
      if (child && child.tagName === 'IFRAME' && String(child.src).startsWith('quillop-internal://grab-'))
        window.__posted.push(String(child.src));
      return insert.call(this, child);
    };
  }
)";

constexpr std::string_view kAfterTwoFrames =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));\n";

class GtkBrowserGrab : public ::testing::Test {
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
    auto created = call("cmd_browser_create", {{"tabId", "t1"},
                                               {"url", page("/grab-plain")},
                                               {"x", 0},
                                               {"y", 0},
                                               {"width", 800},
                                               {"height", 600}});
    ASSERT_EQ(created["ok"], true) << json::serialize(created);
    ASSERT_TRUE(eventually([&] {
      auto loads = tap->payloads("browser:loading:t1");
      return loads.size() >= 2 && loads.back() == "false";
    }));
  }

  std::string page(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(pages.port()) + path;
  }
  json::object call(std::string const& command, json::object args = {}) {
    return (*client)->call(command, args);
  }
  json::value in_pane(std::string const& script) {
    auto answer = call("__shell.eval", {{"label", "browser-t1"}, {"script", script}});
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
    return answer["result"];
  }
  void load(std::string const& path) {
    auto const before = tap->payloads("browser:loading:t1").size();
    ASSERT_EQ(call("cmd_browser_navigate", {{"tabId", "t1"}, {"url", page(path)}})["ok"], true);
    ASSERT_TRUE(eventually([&] {
      auto loads = tap->payloads("browser:loading:t1");
      return loads.size() >= before + 2 && loads.back() == "false";
    }));
    ASSERT_TRUE(
        eventually([&] { return in_pane("return location.pathname;") == json::value(path); }));
  }
  std::size_t overlays() {
    auto count = in_pane("return document.querySelectorAll('#__quillop-grab-host').length;");
    return count.is_number() ? count.to_number<std::size_t>() : 0;
  }
  // Arms a picker and waits until the page shows its overlay.
  void start_grab(std::string const& op_id) {
    auto started = call("cmd_browser_grab_start", {{"tabId", "t1"}, {"opId", op_id}});
    ASSERT_EQ(started["ok"], true) << json::serialize(started);
    ASSERT_TRUE(eventually([&] { return overlays() == 1; })) << op_id;
  }
  void stop_grab() {
    ASSERT_EQ(call("cmd_browser_grab_stop", {{"tabId", "t1"}})["result"], nullptr);
    ASSERT_TRUE(eventually([&] { return overlays() == 0; }));
  }
  // Moves the pointer over the element marked `name`, lets the highlight follow, clicks.
  void pick(std::string const& name, std::string const& before_click = "") {
    auto clicked = in_pane(locate(name) +
                           "host.dispatchEvent(new MouseEvent('mousemove', {clientX: x, clientY: "
                           "y, bubbles: true}));\n" +
                           std::string(kAfterTwoFrames) + before_click +
                           "host.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: y, "
                           "bubbles: true, cancelable: true}));\n"
                           "return 'clicked';");
    ASSERT_EQ(clicked, "clicked") << name;
  }
  std::vector<json::object> results_of(std::string const& op_id) {
    std::vector<json::object> out;
    for (auto const& payload : tap->payload_values("browser:grab-result:t1"))
      if (payload.is_object() && payload.as_object().contains("opId") &&
          payload.as_object().at("opId") == json::value(op_id))
        out.push_back(payload.as_object());
    return out;
  }
  // The clamped payload of the one result of `op_id`.
  json::object result(std::string const& op_id) {
    EXPECT_TRUE(eventually([&] { return !results_of(op_id).empty(); })) << op_id;
    auto found = results_of(op_id);
    EXPECT_EQ(found.size(), 1U) << op_id;
    return found.empty() ? json::object{} : found.front().at("payload").as_object();
  }
  // Picks `name` under a fresh picker and answers the target of its result.
  json::object pick_target(std::string const& name) {
    json::object target;
    [&] {
      ASSERT_NO_FATAL_FAILURE(start_grab("op-" + name));
      ASSERT_NO_FATAL_FAILURE(pick(name));
      auto payload = result("op-" + name);
      ASSERT_TRUE(payload.contains("target")) << name;
      target = payload.at("target").as_object();
      ASSERT_NO_FATAL_FAILURE(stop_grab());
    }();
    return target;
  }
  // Whether `selector` matches exactly the element marked `name` in the page.
  bool selects_exactly(std::string const& selector, std::string const& name) {
    return in_pane("const found = document.querySelectorAll(" +
                   json::serialize(json::value(selector)) +
                   ");\nreturn found.length === 1 && found[0] === "
                   "document.querySelector('[data-pick=\"" +
                   name + "\"]');") == json::value(true);
  }
  std::vector<std::string> cancels() { return tap->payloads("browser:grab-cancel:t1"); }
  bool cancelled_with(std::size_t before, std::string const& reason) {
    return eventually([&] {
      auto now = cancels();
      return now.size() > before && now.back() == json::serialize(json::value(reason));
    });
  }

  TemporaryHome home;
  test_support::NodeFake pages{"fake_pages/fake_pages.js", {}, "fixture pages"};
  std::unique_ptr<DisplaySession> display;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::optional<integration::IpcEventTap> tap;
};

TEST_F(GtkBrowserGrab, a_pick_describes_the_element_with_stable_selectors_and_without_secrets) {
  ASSERT_NO_FATAL_FAILURE(load("/grab"));

  // Generated classes, a secret-looking id and an over-long class are never used to name it.
  auto button = pick_target("button");
  EXPECT_EQ(button["tagName"], "button");
  EXPECT_EQ(button["selector"], "button.primary-action");
  EXPECT_TRUE(selects_exactly(std::string(button["selector"].as_string()), "button"));
  EXPECT_EQ(button["elementPath"], "#app > .toolbar > .primary-action");
  EXPECT_EQ(button["fullPath"], "body > main#app > section.toolbar > button.primary-action");
  for (auto const* key : {"selector", "elementPath", "fullPath"}) {
    std::string const text(button[key].as_string());
    for (auto const* unwanted : {"Session", "css-1q2w3e", "AbCdEf123456", "kkkkk"})
      EXPECT_EQ(text.find(unwanted), std::string::npos) << key << ": " << text;
  }
  std::string const classes = "css-1q2w3e AbCdEf123456 " + std::string(61, 'k') + " primary-action";
  EXPECT_EQ(button["attributes"], (json::object{{"id", "[redacted]"}, {"class", classes}}));
  EXPECT_EQ(button["cssClasses"], json::value(classes));
  EXPECT_EQ(button["textSnippet"], "Save draft");
  EXPECT_EQ(button["accessibility"], (json::object{{"role", "button"},
                                                   {"accessibleName", "Save draft"},
                                                   {"ariaLabel", nullptr},
                                                   {"ariaLabelledBy", nullptr}}));
  EXPECT_EQ(button["reactComponents"], nullptr);
  EXPECT_EQ(button["sourceFile"], nullptr);
  EXPECT_EQ(button["isFixed"], false);
  EXPECT_EQ(button["computedStyles"].as_object().size(), 16U);
  EXPECT_NE(button["computedStyles"].at("display"), "");
  EXPECT_GT(button["rectViewport"].at("width").as_double(), 0.0);
  EXPECT_EQ(button["htmlSnippet"],
            json::value("<button id=\"[redacted]\" class=\"" + classes + "\">Save draft</button>"));

  // The link's tokens stay in the page: its address without query or fragment, the snippet's
  // attributes through the same rule.
  auto link = pick_target("link");
  EXPECT_EQ(link["attributes"], (json::object{{"href", "https://example.test:8443/path/page"}}));
  EXPECT_EQ(link["htmlSnippet"],
            "<a href=\"https://example.test:8443/path/page\">Read <span "
            "title=\"[redacted]\">more</span></a>");
  EXPECT_EQ(link["accessibility"].at("accessibleName"), "Read more");
  EXPECT_TRUE(selects_exactly(std::string(link["selector"].as_string()), "link"));
  EXPECT_EQ(json::serialize(link).find("tok-"), std::string::npos) << json::serialize(link);

  // A template's content is written out with the element but is none of its descendants: it
  // goes through the same rules, its script removed and its link's address cut.
  auto templated = pick_target("templated");
  EXPECT_EQ(templated["htmlSnippet"],
            "<div>Templated<template><a href=\"https://example.test/tpl\">In template</a></template></div>");

  // Labelled by two elements (one missing id between them), and by missing ids only.
  auto labelled = pick_target("labelled");
  EXPECT_EQ(labelled["accessibility"],
            (json::object{{"role", "button"},
                          {"accessibleName", "First label Second label"},
                          {"ariaLabel", nullptr},
                          {"ariaLabelledBy", "label-a  missing label-b"}}));
  auto unlabelled = pick_target("unlabelled");
  EXPECT_EQ(unlabelled["accessibility"].at("accessibleName"), nullptr);
  EXPECT_EQ(unlabelled["accessibility"].at("ariaLabelledBy"), "nope1 nope2");
  EXPECT_TRUE(selects_exactly(std::string(labelled["selector"].as_string()), "labelled"));
  EXPECT_TRUE(selects_exactly(std::string(unlabelled["selector"].as_string()), "unlabelled"));

  // Identical siblings are told apart by their position.
  auto first = pick_target("item1");
  auto second = pick_target("item2");
  EXPECT_EQ(first["selector"], "li:nth-of-type(1)");
  EXPECT_EQ(second["selector"], "li:nth-of-type(2)");
  EXPECT_TRUE(selects_exactly("li:nth-of-type(1)", "item1"));
  EXPECT_TRUE(selects_exactly("li:nth-of-type(2)", "item2"));
  EXPECT_EQ(first["nearbyElements"], json::value(json::array{"li \"Same\""}));

  // The fiber chain gives the components outermost first and the cleaned debug source.
  auto react = pick_target("react");
  EXPECT_EQ(react["reactComponents"], "<App> <Card>");
  EXPECT_EQ(react["sourceFile"], "src/App.tsx:12:3");
  EXPECT_EQ(react["selector"], "div#root > button");
  EXPECT_TRUE(selects_exactly("div#root > button", "react"));

  // A long paragraph is cut to 200 units plus the marker; a selection across two paragraphs
  // reads as their texts with one space between.
  ASSERT_NO_FATAL_FAILURE(start_grab("op-selected"));
  ASSERT_NO_FATAL_FAILURE(pick("long", R"(const range = document.createRange();
    range.setStart(document.getElementById('para-1').firstChild, 0);
    range.setEnd(document.getElementById('para-2').firstChild, 8);
    getSelection().removeAllRanges(); getSelection().addRange(range);
)"));
  auto selected = result("op-selected");
  ASSERT_TRUE(selected.contains("target"));
  EXPECT_EQ(selected["target"].at("selectedText"), "Para one Para two");
  EXPECT_EQ(selected["target"].at("textSnippet"),
            json::value(std::string(200, 'x') + " (truncated)"));
  EXPECT_EQ(selected["page"].at("sanitizedUrl"), json::value(page("/grab")));
  EXPECT_EQ(selected["page"].at("title"), "Grab fixture");
  EXPECT_TRUE(std::string(selected["page"].at("capturedAt").as_string()).ends_with("Z"))
      << json::serialize(selected["page"]);
  EXPECT_GT(selected["page"].at("viewportWidth").as_double(), 0.0);
  EXPECT_EQ(selected["screenshot"], nullptr);
  // Siblings nearest first, the earlier before the later at each distance, white space folded.
  EXPECT_EQ(
      selected["nearbyText"],
      json::value(json::array{"Para two", "Card action", "Para one",
                              json::value(std::string(199, 'y') + "  (truncated)"), "Same Same",
                              "Go", "Go", "Second label", "First label", "Read more"}));
  EXPECT_EQ(selected["ancestorPath"], json::value(json::array{"main", "body"}));
  ASSERT_NO_FATAL_FAILURE(stop_grab());

  // The page's cut at 200 units would fall between the halves of an emoji: it cuts before the
  // pair, so the message stays readable JSON and the grab arrives (the host then counts
  // characters and cuts once more).
  auto emoji = pick_target("emoji");
  EXPECT_EQ(emoji["textSnippet"], json::value(std::string(199, 'y') + "  (truncated)"));
  // White space folded away: the text read ends within the budget, so the read itself must not
  // stop between an emoji's halves either.
  auto spaced = pick_target("spaced");
  EXPECT_EQ(spaced["textSnippet"], "\U0001F600");

  // No fibers: no hints.
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  auto plain = pick_target("plain");
  EXPECT_EQ(plain["reactComponents"], nullptr);
  EXPECT_EQ(plain["sourceFile"], nullptr);
  EXPECT_EQ(plain["selector"], "button");

  // Inside SVG, ancestors are named as written: a lower-cased "foreignobject" matches nothing.
  ASSERT_NO_FATAL_FAILURE(load("/grab-svg"));
  auto in_svg = pick_target("in-svg");
  EXPECT_EQ(in_svg["tagName"], "div");
  EXPECT_EQ(in_svg["selector"], "foreignObject > div");
  EXPECT_TRUE(selects_exactly(std::string(in_svg["selector"].as_string()), "in-svg"));
  EXPECT_EQ(in_svg["fullPath"], "body > svg > foreignObject > div");
}

TEST_F(
    GtkBrowserGrab,
    escape_an_early_click_a_second_start_a_frozen_pick_and_a_navigation_end_the_grab_as_they_should) {
  ASSERT_NO_FATAL_FAILURE(load("/grab"));

  // Escape before a pick: "user", overlay and globals gone. While armed, the page global
  // holds the overlay, the teardown, the highlighted element (none yet) and the payload maker.
  ASSERT_NO_FATAL_FAILURE(start_grab("op-escape"));
  EXPECT_EQ(in_pane("const grab = window.__quillopGrab;\n"
                    "return [grab.host === document.getElementById('__quillop-grab-host'),\n"
                    "        typeof grab.cleanup, grab.getCurrentElement(), typeof grab.extractPayload];"),
            json::parse(R"([true,"function",null,"function"])"));
  auto before = cancels().size();
  in_pane(
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, "
      "cancelable: true})); return true;");
  EXPECT_TRUE(cancelled_with(before, "user"));
  EXPECT_EQ(overlays(), 0U);
  EXPECT_EQ(in_pane("return [typeof window.__quillopGrab, typeof window.__quillopGrabTeardown];"),
            json::parse(R"(["undefined","undefined"])"));

  // A click before the pointer ever moved: "injection-failed".
  ASSERT_NO_FATAL_FAILURE(start_grab("op-early"));
  before = cancels().size();
  in_pane(locate("button") +
          "host.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: y, bubbles: true, "
          "cancelable: true})); return true;");
  EXPECT_TRUE(cancelled_with(before, "injection-failed"));
  EXPECT_EQ(overlays(), 0U);

  // A second start replaces the first picker, which never answers.
  ASSERT_NO_FATAL_FAILURE(start_grab("op-first"));
  in_pane(
      "document.getElementById('__quillop-grab-host').setAttribute('data-first', '1'); return "
      "true;");
  before = cancels().size();
  ASSERT_EQ(call("cmd_browser_grab_start", {{"tabId", "t1"}, {"opId", "op-second"}})["ok"], true);
  ASSERT_TRUE(eventually([&] {
    return in_pane(
               "const hosts = document.querySelectorAll('#__quillop-grab-host');\n"
               "return hosts.length === 1 && !hosts[0].hasAttribute('data-first');") ==
           json::value(true);
  }));
  in_pane(std::string(kCountPosts) + "return true;");
  ASSERT_NO_FATAL_FAILURE(pick("button"));
  auto payload = result("op-second");
  EXPECT_EQ(payload["target"].at("selector"), "button.primary-action");
  EXPECT_TRUE(results_of("op-first").empty());
  EXPECT_EQ(cancels().size(), before);
  // The page saw exactly the one message.
  EXPECT_EQ(in_pane("return window.__posted.map((src) => src.split('?')[0]);"),
            json::parse(R"(["quillop-internal://grab-result/op-second"])"));

  // Frozen after the pick: the box stays, the pointer reaches the page, a second click on the
  // overlay posts nothing, and Escape removes it without a message.
  EXPECT_EQ(overlays(), 1U);
  EXPECT_EQ(in_pane(locate("button") + std::string(kCountPosts) +
                    "const reached = document.elementFromPoint(x, y) === el;\n"
                    "host.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: y, bubbles: "
                    "true, cancelable: true}));\n"
                    "const afterClick = window.__posted.length;\n"
                    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
                    "true, cancelable: true}));\n"
                    "return [reached, afterClick, window.__posted.length, "
                    "document.querySelectorAll('#__quillop-grab-host').length];"),
            json::parse("[true,0,0,0]"));
  EXPECT_EQ(results_of("op-second").size(), 1U);

  // Stop removes an armed picker; a stop with none armed answers null as well.
  ASSERT_NO_FATAL_FAILURE(start_grab("op-stopped"));
  ASSERT_NO_FATAL_FAILURE(stop_grab());
  EXPECT_EQ(call("cmd_browser_grab_stop", {{"tabId", "t1"}})["result"], nullptr);
  EXPECT_TRUE(eventually([&] {
    return integration::day_logs(home).find("[browser] grab torn down for tab t1") !=
           std::string::npos;
  }));

  // A page that defined the globals itself, with a teardown that throws, does not keep the
  // picker from arming.
  in_pane(
      "window.__quillopGrabTeardown = () => { throw new Error('page-owned'); };\n"
      "window.__quillopGrab = {cleanup() { throw new Error('page-owned'); }}; return true;");
  ASSERT_NO_FATAL_FAILURE(start_grab("op-over-page"));
  ASSERT_NO_FATAL_FAILURE(pick("item1"));
  EXPECT_EQ(result("op-over-page")["target"].at("selector"), "li:nth-of-type(1)");
  ASSERT_NO_FATAL_FAILURE(stop_grab());

  // A navigation ends the grab for the interface.
  ASSERT_NO_FATAL_FAILURE(start_grab("op-navigated"));
  before = cancels().size();
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  EXPECT_TRUE(cancelled_with(before, "navigation"));
  EXPECT_EQ(overlays(), 0U);
  EXPECT_TRUE(results_of("op-navigated").empty());
}

// A page's text may hold half of a surrogate pair (a script that cut a string between an
// emoji's halves, say). The payload's JSON text then carries a lone half, which no strict
// reader takes: each half on its own becomes U+FFFD, a whole pair stays, and the grab arrives.
TEST_F(GtkBrowserGrab, a_lone_half_of_a_surrogate_pair_in_the_page_does_not_lose_the_grab) {
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  in_pane(R"(
    document.title = 'Title \ude00 end';
    const add = (name, text, title) => {
      const el = document.createElement('p');
      el.setAttribute('data-pick', name);
      el.textContent = text;
      if (title) el.setAttribute('title', title);
      document.body.appendChild(el);
    };
    add('before', 'Before \ud83d');
    add('lone', 'High \ud83d low \ude00 pair \ud83d\ude00 end', 'Hint \udbff');
    return true;
  )");
  std::string const replacement = "\xEF\xBF\xBD";
  ASSERT_NO_FATAL_FAILURE(start_grab("op-lone"));
  ASSERT_NO_FATAL_FAILURE(pick("lone"));
  auto const payload = result("op-lone");
  ASSERT_TRUE(payload.contains("target")) << json::serialize(payload);
  auto const& target = payload.at("target").as_object();
  EXPECT_EQ(target.at("textSnippet"),
            json::value("High " + replacement + " low " + replacement + " pair \U0001F600 end"));
  EXPECT_EQ(target.at("attributes").at("title"), json::value("Hint " + replacement));
  EXPECT_EQ(target.at("accessibility").at("accessibleName"), json::value("Hint " + replacement));
  EXPECT_EQ(payload.at("page").at("title"), json::value("Title " + replacement + " end"));
  EXPECT_EQ(payload.at("nearbyText"), json::value(json::array{"Before " + replacement, "Plain"}));
  ASSERT_NO_FATAL_FAILURE(stop_grab());
}

// Pages exported from word processors and widget kits carry elements whose names hold a
// colon or a dot ("o:p", "fb:like"). A selector part must escape such a name like an id or a
// class, or every selector through that element is one the page refuses.
TEST_F(GtkBrowserGrab, selectors_through_elements_whose_names_need_escaping_stay_valid_and_unique) {
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  ASSERT_NO_FATAL_FAILURE(start_grab("op-names"));
  auto const found = in_pane(R"(
    const extract = window.__quillopGrab.extractPayload;
    const holder = document.createElement('div');
    holder.innerHTML = '<p>Intro<o:p>first</o:p><o:p>second</o:p></p>' +
      '<section><fb:like class="wide">like</fb:like></section><section><x.y><span>inner</span></x.y></section>' +
      '<section><span>other</span></section>';
    document.body.appendChild(holder);
    const picks = [holder.querySelectorAll('p > *')[1], holder.getElementsByTagName('fb:like')[0],
      holder.querySelector('span')];
    return picks.map((el) => {
      const target = extract(el).target;
      // The selector names the element alone; the full path need not, but must match it.
      const check = (selector) => {
        try {
          const all = Array.from(document.querySelectorAll(selector));
          if (all.length === 1 && all[0] === el) return 'unique';
          return all.includes(el) ? 'matches' : 'misses';
        } catch (failure) {
          return 'refused';
        }
      };
      return [el.localName, check(target.selector), check(target.fullPath)];
    });
  )");
  EXPECT_EQ(found, json::parse(R"([["o:p", "unique", "matches"], ["fb:like", "unique", "unique"],
    ["span", "unique", "unique"]])"));
  ASSERT_NO_FATAL_FAILURE(stop_grab());
}

// The page's own rules, read off `extractPayload` of elements made for each case, before the
// host sees anything: what the script sends must already be clean.
TEST_F(GtkBrowserGrab, the_page_applies_its_address_source_name_class_and_text_rules_itself) {
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  ASSERT_NO_FATAL_FAILURE(start_grab("op-rules"));
  auto const rules = in_pane(R"(
    const extract = window.__quillopGrab.extractPayload;
    const make = (html) => {
      const holder = document.createElement('div');
      holder.innerHTML = html;
      document.body.appendChild(holder);
      return holder.firstElementChild;
    };
    const link = make('<a>link</a>');
    const hrefs = ['docs/page.html', 'data:text/html,x', 'about:blank#top', 'about:blank', 'javascript:alert(1)',
      'https://u:p@Example.TEST:443/a/b?token=1#f', 'http://example.test:8080/x?q', 'file:///tmp/x?y',
      'https://example.test/?password=1'].map((href) => {
      link.setAttribute('href', href);
      return extract(link).target.attributes.href;
    });
    const fiber = (types, sources) => {
      let next = null;
      for (let i = types.length - 1; i >= 0; i--) next = {type: types[i], return: next, _debugSource: sources[i]};
      return next;
    };
    const named = (name) => { const f = function () {}; Object.defineProperty(f, 'name', {value: name}); return f; };
    const sourceOf = (fileName, lineNumber, columnNumber) => {
      const el = make('<span>s</span>');
      el['__reactFiber$abc'] = fiber(['span', named('Widget')], [undefined, {fileName, lineNumber, columnNumber}]);
      return extract(el).target.sourceFile;
    };
    const sources = [
      sourceOf('turbopack:///[project]/src/a.tsx', 1, 2), sourceOf('webpack-internal:///./src/b.tsx', 3),
      sourceOf('webpack-internal:///(app-pages-browser)/./src/c.tsx?x=1', 4, 5),
      sourceOf('https://localhost:3000/src/d.tsx#frag', 6, 7), sourceOf('file:///home/u/e.tsx', 8, 9),
      sourceOf('./f.tsx', 10, 0), sourceOf('src/secret/g.tsx', 11, 1), sourceOf('', 12, 1)];
    const components = (() => {
      const el = make('<span>c</span>');
      const types = ['span', named('Ab'), named('ErrorBoundary'), named('InnerPanel'), named('Suspense'),
        {render: named('Forwarded')}, {type: named('Memoised')}, {displayName: 'Shown', name: 'Hidden'},
        named('AppRouter'), named('Themed'), named('HotReload'), named('Themed'), named('Page'), named('Layout'),
        named('Extra'), named('App')];
      el['__reactInternalInstance$abc'] = fiber(types, types.map(() => undefined));
      return extract(el).target.reactComponents;
    })();
    const stranger = make('<span>x</span>');
    stranger['__reactFiber$abc'] = {type: 'span', get return() { throw new Error('hostile'); }};
    const hostile = extract(stranger).target;
    const classy = make('<b class="css-1q2w3e AbCdEf123456 abcdef123456 ABCDEFGHIJKL x-Session_Id ok">b</b>');
    const spaced = make('<p>\u00a0 one\u3000\u2003two \n\t three\ufeff</p>');
    const blank = make('<p> \u00a0\n </p>');
    const quoted = make('<div aria-label="say &quot;hi&quot;"><i>q</i></div>');
    return {hrefs, sources, components, hostile: [hostile.reactComponents, hostile.sourceFile],
      classy: [extract(classy).target.selector, extract(classy).target.elementPath],
      spaced: extract(spaced).target.textSnippet, blank: extract(blank).target.textSnippet,
      quotedPath: extract(quoted.firstElementChild).target.elementPath};
  )");
  ASSERT_TRUE(rules.is_object()) << json::serialize(rules);
  auto const& out = rules.as_object();
  EXPECT_EQ(out.at("hrefs"),
            json::parse(R"(["", "", "", "about:blank", "", "https://example.test/a/b",
      "http://example.test:8080/x", "file:///tmp/x", "[redacted]"])"));
  EXPECT_EQ(out.at("sources"),
            json::parse(R"(["src/a.tsx:1:2", "src/b.tsx:3", "src/c.tsx:4:5", "src/d.tsx:6:7",
      "/home/u/e.tsx:8:9", "f.tsx:10:0", null, null])"));
  // Host names, short names and the skipped families left out, duplicates once, six at most.
  EXPECT_EQ(out.at("components"), "<Layout> <Page> <Themed> <Shown> <Memoised> <Forwarded>");
  EXPECT_EQ(out.at("hostile"), json::parse("[null, null]"));
  EXPECT_EQ(out.at("classy"),
            json::parse(R"(["b.abcdef123456.ABCDEFGHIJKL", "div > .abcdef123456"])"));
  EXPECT_EQ(out.at("spaced"), "one two three");
  EXPECT_EQ(out.at("blank"), "");
  EXPECT_EQ(out.at("quotedPath"), R"(div > div[aria-label="say \"hi\""] > i)");
  ASSERT_NO_FATAL_FAILURE(stop_grab());
}

// What a pane is handed once (a picker of some 30 KB per start, a teardown, an extraction's
// trigger) has done its work when the page has run it: the pane keeps none of it, however many
// grabs and extractions it sees. The scripts that must run again on every new document still do.
TEST_F(GtkBrowserGrab, one_shot_scripts_are_not_kept_while_each_new_document_still_gets_the_start_scripts) {
  // The scripts the pane's record holds on to: how many, and their bytes.
  auto kept = [&] {
    std::pair<std::size_t, std::size_t> out{0, 0};
    auto listed = call("__shell.webviews");
    EXPECT_EQ(listed["ok"], true) << json::serialize(listed);
    if (!listed["result"].is_array()) return out;
    for (auto const& record : listed["result"].as_array()) {
      if (record.as_object().at("label") != "browser-t1") continue;
      for (auto const& script : record.as_object().at("evaluations").as_array()) {
        ++out.first;
        out.second += script.as_string().size();
      }
    }
    return out;
  };
  auto const before = kept();
  for (int round = 0; round < 4; ++round) {
    auto const op = "op-round-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(start_grab(op));
    ASSERT_NO_FATAL_FAILURE(stop_grab());
    ASSERT_EQ(call("cmd_browser_extract_page", {{"tabId", "t1"}, {"opId", op}})["result"], nullptr);
  }
  EXPECT_TRUE(eventually([&] { return tap->payload_values("browser:page-context:t1").size() >= 4; }));
  EXPECT_EQ(kept(), before);

  // A new document runs the chrome script and the page extractor at its start again, and a
  // picker and an extraction work on it.
  ASSERT_NO_FATAL_FAILURE(load("/grab"));
  EXPECT_EQ(in_pane("return [window.__quillopChromeInstalled === true, typeof window.__quillopFind,\n"
                    "        window.__quillopPageExtractorInstalled === true, typeof window.__quillopExtractPage];"),
            json::parse(R"([true, "function", true, "function"])"));
  auto const extractions = tap->payload_values("browser:page-context:t1").size();
  ASSERT_EQ(call("cmd_browser_extract_page", {{"tabId", "t1"}, {"opId", "op-after"}})["result"], nullptr);
  EXPECT_TRUE(eventually([&] { return tap->payload_values("browser:page-context:t1").size() > extractions; }));
  auto target = pick_target("button");
  EXPECT_EQ(target["selector"], "button.primary-action");
  EXPECT_EQ(kept(), before);
}

// A page may remove or replace `CSS.escape`; the picker's own escaping then has to give the
// same identifiers the engine's would, so that an id or class beginning with a digit, a "-" and
// a digit, a lone "-", control characters or characters beyond ASCII still names the element.
TEST_F(GtkBrowserGrab, without_the_pages_css_escape_selectors_of_awkward_ids_and_classes_still_match) {
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  ASSERT_NO_FATAL_FAILURE(start_grab("op-escape-fallback"));
  auto const found = in_pane(R"(
    const extract = window.__quillopGrab.extractPayload;
    const names = ['1st', '9', '-2nd', '-', '--', '-a', '_x', 'a1', 'a\u0001b', 'x\u001f', 'del\u007f', 'tab\u0009in',
      'a\u0080b', 'caf\u00e9', 'em\ud83d\ude00ji', 'a:b.c', 'a b', 'nul\u0000l'];
    const holder = document.createElement('div');
    document.body.appendChild(holder);
    const made = [];
    names.forEach((name, index) => {
      const byId = document.createElement('div');
      byId.setAttribute('id', name);
      holder.appendChild(byId);
      // classList splits on white space: a class holds none.
      const byClass = document.createElement('span');
      if (!/[\t\n\f\r ]/.test(name)) byClass.setAttribute('class', name);
      holder.appendChild(byClass);
      made.push([name, byId, byClass]);
    });
    const check = (selector, el) => {
      try {
        const all = document.querySelectorAll(selector);
        return all.length === 1 && all[0] === el ? 'unique' : 'misses';
      } catch (failure) {
        return 'refused';
      }
    };
    const selectors = () => made.map(([name, byId, byClass]) => {
      const out = [extract(byId).target.selector];
      if (byClass.hasAttribute('class')) out.push(extract(byClass).target.selector);
      return out;
    });
    const native = selectors();
    const escape = CSS.escape;
    delete CSS.escape;
    const removed = selectors();
    CSS.escape = 'not a function';
    const replaced = selectors();
    CSS.escape = escape;
    return made.map(([name, byId, byClass], index) => {
      const els = [byId, byClass];
      return [JSON.stringify(name), removed[index].map((selector, which) => check(selector, els[which])),
        removed[index].every((selector, which) => selector === native[index][which]),
        replaced[index].every((selector, which) => selector === native[index][which])];
    });
  )");
  ASSERT_TRUE(found.is_array()) << json::serialize(found);
  for (auto const& row : found.as_array()) {
    auto const& name = row.as_array().at(0).as_string();
    // The engine itself writes NUL as U+FFFD, which no id holding a NUL matches.
    if (name.find("\\u0000") == std::string::npos) {
      for (auto const& check : row.as_array().at(1).as_array()) EXPECT_EQ(check, json::value("unique")) << name;
    }
    EXPECT_EQ(row.as_array().at(2), true) << "removed, " << name;
    EXPECT_EQ(row.as_array().at(3), true) << "replaced, " << name;
  }
  EXPECT_EQ(found.as_array().size(), 18U);
  ASSERT_NO_FATAL_FAILURE(stop_grab());
}

// An aria attribute's name, like its value, may carry half of a surrogate pair on its own
// (markup a script cut between an emoji's halves). As a key of the payload's attributes it
// must become U+FFFD too, or the host refuses the whole payload and the grab never arrives.
TEST_F(GtkBrowserGrab, a_lone_half_of_a_surrogate_pair_in_an_aria_attribute_name_does_not_lose_the_grab) {
  ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
  auto const names = in_pane(R"(
    const holder = document.createElement('div');
    holder.innerHTML = '<p data-pick="lone-name" aria-hi\ud83d="1" aria-lo\ude00="2" aria-pair\ud83d\ude00="3">Lone</p>';
    document.body.appendChild(holder);
    return Array.from(holder.firstElementChild.attributes).map((a) => [a.name.charCodeAt(a.name.length - 2), a.name.charCodeAt(a.name.length - 1)]);
  )");
  // The markup reader keeps the halves as they are (as numbers: the answer is JSON too).
  ASSERT_EQ(names, json::parse("[[99, 107], [105, 55357], [111, 56832], [55357, 56832]]"));
  ASSERT_NO_FATAL_FAILURE(start_grab("op-lone-name"));
  ASSERT_NO_FATAL_FAILURE(pick("lone-name"));
  auto const payload = result("op-lone-name");
  ASSERT_TRUE(payload.contains("target")) << json::serialize(payload);
  std::string const replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(payload.at("target").at("attributes"),
            (json::object{{"aria-hi" + replacement, "1"}, {"aria-lo" + replacement, "2"}, {"aria-pair\U0001F600", "3"}}));
  ASSERT_NO_FATAL_FAILURE(stop_grab());
}


// A page may have replaced what a script would write its message with: its own JSON.stringify,
// an Array.prototype.toJSON that writes lists as strings (an old library's habit), array
// methods or encodeURIComponent. The pick still arrives whole, and a cancellation keeps its
// reason. Each message of the page is followed by a marker frame, so that what never comes
// is known once the marker has come.
TEST_F(GtkBrowserGrab, a_page_that_replaced_json_array_methods_or_uri_encoding_still_gets_its_pick_across) {
  struct Case {
    std::string name;
    std::string setup;
    bool lists_kept;  // whether the page's change leaves the payload's own lists alone
  };
  std::vector<Case> const cases = {
      {"stringify-undefined", "JSON.stringify = function () { return undefined; };", true},
      {"stringify-text", "JSON.stringify = function () { return 'not json'; };", true},
      {"array-to-json", "Array.prototype.toJSON = function () { return 'a list'; };", true},
      {"object-to-json",
       "Object.defineProperty(Object.prototype, 'toJSON', {value: function () { return 'an object'; }, "
       "configurable: true});",
       true},
      {"join", "Array.prototype.join = function () { return ''; };", false},
      {"push", "Array.prototype.push = function () { return this.length; };", false},
      {"encode", "window.encodeURIComponent = function () { return ''; };", true},
  };
  auto const marker = [&](std::string const& name) {
    in_pane("const frame = document.createElement('iframe');\n"
            "frame.style.display = 'none';\n"
            "frame.src = 'quillop-internal://grab-cancel/marker?reason=marker-" + name + "';\n"
            "document.documentElement.appendChild(frame);\nreturn true;");
    return cancelled_with(0, "marker-" + name);
  };
  for (auto const& c : cases) {
    ASSERT_NO_FATAL_FAILURE(load("/grab-plain"));
    in_pane("const victim = document.createElement('p');\n"
            "victim.setAttribute('data-pick', 'victim');\n"
            "victim.textContent = 'Victim text';\n"
            "document.body.appendChild(victim);\nreturn true;");
    std::string const op = "op-" + c.name;
    ASSERT_NO_FATAL_FAILURE(start_grab(op));
    in_pane(c.setup + "\nreturn true;");
    ASSERT_NO_FATAL_FAILURE(pick("victim"));
    ASSERT_TRUE(marker("pick-" + c.name)) << c.name;
    auto const found = results_of(op);
    EXPECT_EQ(found.size(), 1U) << c.name;
    if (found.size() == 1) {
      auto const& payload = found.front().at("payload").as_object();
      EXPECT_EQ(payload.at("target").at("tagName"), "p") << c.name;
      EXPECT_EQ(payload.at("target").at("textSnippet"), "Victim text") << c.name;
      if (c.lists_kept) {
        EXPECT_EQ(payload.at("nearbyText"), (json::array{"Plain"})) << c.name;
        EXPECT_EQ(payload.at("ancestorPath"), (json::array{"body"})) << c.name;
      }
    }
    ASSERT_NO_FATAL_FAILURE(stop_grab());

    // A click with nothing highlighted is still reported as the failed pick it is.
    ASSERT_NO_FATAL_FAILURE(start_grab(op + "-empty"));
    auto const before = cancels().size();
    in_pane("document.getElementById('__quillop-grab-host').dispatchEvent(new MouseEvent('click', "
            "{clientX: 1, clientY: 1, bubbles: true, cancelable: true}));\nreturn true;");
    ASSERT_TRUE(marker("empty-" + c.name)) << c.name;
    auto const now = cancels();
    ASSERT_GE(now.size(), before + 2) << c.name;
    EXPECT_EQ(now[now.size() - 2], "\"injection-failed\"") << c.name;
  }
}

}  // namespace
}  // namespace quillop::gtk_test
