// The desktop shell through the headless bridge: the interface language with the tray's
// texts and the change event, close requests and focus changes of the windows, and the
// popup window laid over the main window.
#include "framework/unix_socket.hpp"
#include "integration/app_process.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The locale of the test's process plays no part: every locale variable is given.
std::vector<std::pair<std::string, std::string>> locale_environment(std::string lc_all, std::string lc_messages,
                                                                    std::string lang) {
  // An empty string is handed over as a pair like the others, so a case that wants LC_ALL unset in
  // effect still names it and the value of the test's own process cannot slip in.
  return {{"LC_ALL", std::move(lc_all)}, {"LC_MESSAGES", std::move(lc_messages)}, {"LANG", std::move(lang)}};
}

// With LC_ALL and LC_MESSAGES empty, LANG decides. The tests that launch with these options expect
// "C.UTF-8" to come out as "en-US" while the setting is "system".
LaunchOptions c_locale() {
  LaunchOptions options;
  options.environment = locale_environment("", "", "C.UTF-8");
  return options;
}

// The tray items' texts by id, and their check marks.
std::map<std::string, std::string> tray_texts(BridgeClient& client) {
  // Keyed by id, so a comparison with an expected map does not depend on the order of the tray's
  // items.
  std::map<std::string, std::string> out;
  auto tray = client.call("__shell.tray")["result"];
  // A failed call leaves no object here. The empty map then differs from each expected one, and
  // the test fails at its comparison instead of throwing.
  if (!tray.is_object()) return out;
  for (auto const& item : tray.as_object().at("items").as_array()) {
    auto const& entry = item.as_object();
    // Entries without an id are passed over; one that has an id must have a text too, since `at`
    // throws when it is missing.
    if (auto const* id = entry.if_contains("id")) out[std::string(id->as_string())] = std::string(entry.at("text").as_string());
  }
  return out;
}

// Compared as a whole map, so an additional item with an id or a missing one fails the test just
// as a wrong text does.
std::map<std::string, std::string> const english_tray = {
    {"open", "Open Quillop"}, {"settings", "Settings"}, {"force_wake_lock", "Prevent computer sleep"}, {"exit", "Quit"}};
// The ids are the same as in the English map; a language change may alter the texts but not the
// items.
std::map<std::string, std::string> const chinese_tray = {
    {"open", "打开 Quillop"}, {"settings", "设置"}, {"force_wake_lock", "阻止电脑睡眠"}, {"exit", "退出"}};

// Reads the file itself and not the bridge's answer, so it shows what was really stored. A file
// without the key gives nullopt. The file must hold a JSON object: text that does not parse, or
// another kind of root, throws.
std::optional<json::value> stored_language(TemporaryHome const& home) {
  auto root = json::parse(read_text(home.data() / "config.json"));
  if (auto const* value = root.as_object().if_contains("uiLanguage")) return *value;
  return std::nullopt;
}

// Folds the reply into one value: the result on success, otherwise an object with the error. A
// refused change therefore fails the caller's comparison with the error's text in the failure
// output.
json::value set_language(BridgeClient& client, std::string const& value) {
  auto answer = client.call("cmd_set_ui_language", json::object{{"value", value}});
  return answer["ok"] == true ? answer["result"] : json::value{{"error", answer["error"]}};
}

// A bridge connection that records the name, payload and target of the desktop shell's events
// (windows, popup, language), in order; other services' events pass by.
class EventTape {
  // Matches by prefix: three entries stand for families of events, such as "window:" for
  // "window:close-requested", while the last is the full name of one event.
  static bool is_shell_event(std::string_view name) {
    for (auto prefix : {"window:", "ui-popup:", "fb:", "ui-language-changed"})
      if (name.starts_with(prefix)) return true;
    return false;
  }

 public:
  // Opens a connection of its own, so what the tape reads is not taken from the test's client.
  // Build it before the actions whose events matter. If connecting fails, fd_ stays -1 and
  // connected() tells the test.
  explicit EventTape(TemporaryHome const& home) {
    auto fd = framework::unix_socket::connect_to(home.data() / "ipc.sock");
    if (fd) fd_ = *fd;
    // The connection counts once the bridge answers on it.
    if (fd_ >= 0 && framework::unix_socket::write_all(fd_, "{\"id\":1,\"cmd\":\"cmd_get_platform\"}\n")) {
      // Frames without an id that arrive ahead of the answer are dropped here, so the tape starts
      // after the reply to the request above.
      std::string line;
      while (framework::unix_socket::read_line(fd_, line, std::chrono::seconds(60)))
        if (json::parse(line).as_object().contains("id")) break;
    }
  }
  // The descriptor belongs to the tape, and -1 marks one that was never opened and must not be
  // closed.
  ~EventTape() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The events up to and with the first named `last`; empty when it does not come.
  std::vector<json::object> until(std::string_view last) {
    // Reading consumes the stream, so the next call goes on after the frame that ended this one.
    // Two calls with the same name split the events into two consecutive stretches.
    std::vector<json::object> out;
    std::string line;
    while (framework::unix_socket::read_line(fd_, line, std::chrono::seconds(60))) {
      auto frame = json::parse(line).as_object();
      auto const* name = frame.if_contains("event");
      // Replies have no "event" member, and events of other services fail the prefix check;
      // neither shows up in the lists the tests compare.
      if (!name || !is_shell_event(name->as_string())) continue;
      out.push_back(frame);
      if (name->as_string() == last) return out;
    }
    // Events gathered so far are thrown away when the awaited one does not come. An empty list
    // thus means one thing, since a successful one holds at least `last`.
    return {};
  }

 private:
  int fd_ = -1;
};

// Reduces the events to their names, so one comparison covers their number and their order
// together.
std::vector<std::string> names_of(std::vector<json::object> const& events) {
  std::vector<std::string> out;
  for (auto const& event : events) out.emplace_back(event.at("event").as_string());
  return out;
}

// The steps build on each other: the tray's language and config.json carry over from one to the
// next, so moving a step changes what the later ones may expect.
TEST(DesktopLanguage, the_setting_the_tray_and_the_event_move_together) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> connected;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, connected, c_locale()));
  // launch_app fills both optionals. The macro around it leaves the test on a fatal failure,
  // before this double dereference could meet an empty one.
  auto& client = **connected;

  // Without a file the system's locale counts, and the tray was built in it.
  EXPECT_EQ(json::serialize(client.call("cmd_get_ui_language_state")["result"]), R"({"uiLanguage":"system","locale":"en-US"})");
  EXPECT_EQ(tray_texts(client), english_tray);

  // The reply is kept because the event checked further down must carry the same value.
  auto chinese = set_language(client, "zh-CN");
  EXPECT_EQ(json::serialize(chinese), R"({"uiLanguage":"zh-CN","locale":"zh-CN"})");
  EXPECT_EQ(stored_language(home), json::value("zh-CN"));
  EXPECT_EQ(tray_texts(client), chinese_tray);
  auto english = set_language(client, "en-US");
  EXPECT_EQ(json::serialize(english), R"({"uiLanguage":"en-US","locale":"en-US"})");
  EXPECT_EQ(stored_language(home), json::value("en-US"));
  EXPECT_EQ(tray_texts(client), english_tray);
  // One event per change, each equal to its reply, in order.
  auto first = client.wait_for_event("ui-language-changed");
  // Fatal, because the next line dereferences the event.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["payload"], chinese);
  auto second = client.wait_for_event("ui-language-changed");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["payload"], english);

  // Another letter case is not a language: "system".
  EXPECT_EQ(json::serialize(set_language(client, "EN-us")), R"({"uiLanguage":"system","locale":"en-US"})");
  // The unknown value is not stored as given: the file gets "system", the same value the reply
  // names.
  EXPECT_EQ(stored_language(home), json::value("system"));
  // Takes the third event off the client's stream, matching the third successful change.
  auto third = client.wait_for_event("ui-language-changed");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(json::serialize((*third)["payload"]), R"({"uiLanguage":"system","locale":"en-US"})");

  // A file that predates the setting keeps the Chinese interface.
  home.write(".quillop/config.json", R"({"other":1})");
  // The answer follows the file's present content without a restart. Compare the start of the
  // test: no file at all means "system", while a file that lacks the key means "zh-CN".
  EXPECT_EQ(json::serialize(client.call("cmd_get_ui_language_state")["result"]), R"({"uiLanguage":"zh-CN","locale":"zh-CN"})");

  // A file that is not JSON: the configuration service's text, nothing stored, the tray as it was.
  home.write(".quillop/config.json", "{not json");
  // Called directly and not through set_language, because both the flag and the error text are
  // examined here.
  auto refused = client.call("cmd_set_ui_language", json::object{{"value", "zh-CN"}});
  EXPECT_EQ(refused["ok"], false);
  // Only the start is compared; what follows the colon is the detail of the parse failure.
  EXPECT_TRUE(refused["error"].as_string().starts_with("[config-io] Cannot parse config.json: ")) << json::serialize(refused);
  EXPECT_EQ(read_text(home.data() / "config.json"), "{not json");
  // The tray is still English from the "system" step. Neither reading the state, which answered
  // "zh-CN" above, nor the refused change has rebuilt it.
  EXPECT_EQ(tray_texts(client), english_tray);

  // A root that is not an object becomes one holding only the setting.
  home.write(".quillop/config.json", "[1,2]");
  EXPECT_EQ(json::serialize(set_language(client, "zh-CN")), R"({"uiLanguage":"zh-CN","locale":"zh-CN"})");
  auto replaced = json::parse(read_text(home.data() / "config.json"));
  // Fatal, since as_object below needs an object.
  ASSERT_TRUE(replaced.is_object());
  // The configuration service adds its theme keys to every object it writes.
  for (auto const* theme_key : {"appearanceMode", "themeId", "themeSelectionExplicit"}) replaced.as_object().erase(theme_key);
  // With the theme keys taken out, the text must match exactly, so anything left over from the
  // former array would show.
  EXPECT_EQ(json::serialize(replaced), R"({"uiLanguage":"zh-CN"})");

  // Another program's change reaches the tray at the next sync, with its event.
  home.write(".quillop/config.json", R"({"uiLanguage":"en-US"})");
  // The tray was Chinese after the previous step, so finding it English below is the work of this
  // sync.
  EXPECT_EQ(json::serialize(client.call("cmd_sync_ui_language_from_config")["result"]),
            R"({"uiLanguage":"en-US","locale":"en-US"})");
  EXPECT_EQ(tray_texts(client), english_tray);
  // An empty argument object is refused by name of the missing key, before any language is
  // considered.
  EXPECT_EQ(client.call("cmd_set_ui_language", json::object())["error"],
            "invalid args `value` for command `cmd_set_ui_language`: command cmd_set_ui_language missing required key value");
}

// Each case needs an application of its own, because the environment is given to the process when
// it is launched.
TEST(DesktopLanguage, the_system_setting_follows_the_first_locale_variable_that_is_set) {
  // The first three members are the values given to the variables; `locale` is what the
  // application has to report for them.
  struct Case {
    std::string lc_all, lc_messages, lang, locale;
  };
  // First case: LC_ALL is empty and is skipped, so LC_MESSAGES wins over LANG. Second: " zh "
  // counts without its spaces, and the bare language is enough. Third: "zhx" is set, so LANG's
  // zh_CN is not consulted, and a mere beginning of "zh" does not make it Chinese.
  std::vector<Case> const cases = {
      {"", "zh_CN.UTF-8", "C.UTF-8", "zh-CN"},
      {" zh ", "", "C.UTF-8", "zh-CN"},
      {"zhx", "", "zh_CN.UTF-8", "en-US"},
  };
  for (auto const& c : cases) {
    // A new home per case has no config.json, which is what makes the setting "system" here.
    TemporaryHome home;
    std::unique_ptr<AppProcess> app;
    std::optional<std::optional<BridgeClient>> connected;
    LaunchOptions options;
    options.environment = locale_environment(c.lc_all, c.lc_messages, c.lang);
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, connected, options));
    auto state = (**connected).call("cmd_get_ui_language_state")["result"];
    // The message names the variables, because the loop would otherwise not tell which case
    // failed.
    EXPECT_EQ(json::serialize(state), R"({"uiLanguage":"system","locale":")" + c.locale + R"("})")
        << "LC_ALL='" << c.lc_all << "' LC_MESSAGES='" << c.lc_messages << "'";
  }
}

// Which change wins is left open. The test asks only that the file, the tray and the later event
// name the same language.
TEST(DesktopLanguage, two_changes_at_once_end_with_the_file_the_tray_and_the_last_event_agreeing) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> connected;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, connected, c_locale()));
  auto& client = **connected;
  // Opened before the first round, so that both events of each round reach it.
  EventTape tape(home);
  ASSERT_TRUE(tape.connected());
  for (int round = 0; round < 3; ++round) {
    // Each thread gets its own connection, so the two requests can be under way at the same time.
    auto one = BridgeClient::connect(home.path);
    auto other = BridgeClient::connect(home.path);
    // Has to come before the threads are started: a failed ASSERT returns from the test, and
    // destroying a joinable std::thread terminates the process.
    ASSERT_TRUE(one && other);
    std::thread chinese([&] { set_language(*one, "zh-CN"); });
    std::thread english([&] { set_language(*other, "en-US"); });
    // Both replies are in after the joins, so the file and the tray are not read in the middle of
    // a change.
    chinese.join();
    english.join();
    // Two changes make two events. Taking both here leaves none behind to be mistaken for one of
    // the next round.
    auto events = tape.until("ui-language-changed");
    auto more = tape.until("ui-language-changed");
    ASSERT_FALSE(events.empty());
    ASSERT_FALSE(more.empty());
    // `more` was read second, so its last frame is the later of the two events.
    auto last = std::string(more.back().at("payload").as_object().at("uiLanguage").as_string());
    EXPECT_EQ(stored_language(home), json::value(last));
    EXPECT_EQ(tray_texts(client), last == "en-US" ? english_tray : chinese_tray) << last;
  }
}

TEST(DesktopWindows, close_requests_are_refused_but_a_popups_and_focus_reaches_the_companion) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> connected;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, connected, c_locale()));
  auto& client = **connected;
  // Opened before the windows are, so the lists below also prove that the steps with no expected
  // event sent none.
  EventTape tape(home);
  ASSERT_TRUE(tape.connected());
  // Fatal, because the close and focus steps below need all three windows.
  for (auto const* label : {"fb-x", "fb-companion", "ui-popup-0"})
    ASSERT_EQ(client.call("__shell.window_open", json::object{{"label", label}})["ok"], true) << label;
  EXPECT_EQ(client.call("__shell.window_open", json::object{{"label", "fb-x"}})["error"],
            "a window labelled `fb-x` already exists");

  // A popup's focus is not the interface's business: no line, no event.
  EXPECT_EQ(client.call("__shell.window_focus", json::object{{"label", "ui-popup-0"}, {"focused", true}})["ok"], true);
  // "ok" says that the request was delivered, not that the window went away: main and fb-x are
  // still listed at the end, the popup is not.
  for (auto const* label : {"main", "fb-x", "ui-popup-0"})
    EXPECT_EQ(client.call("__shell.window_close", json::object{{"label", label}})["ok"], true) << label;
  // The companion stands in the middle on purpose for the checks below: a native-focus event
  // caused by fb-x would come before its own, one caused by main after it.
  for (auto const* label : {"fb-x", "fb-companion", "main"})
    EXPECT_EQ(client.call("__shell.window_focus", json::object{{"label", label}, {"focused", true}})["ok"], true);
  // Makes the second native-focus event, with "focused" false, and so ends the second stretch read
  // from the tape.
  EXPECT_EQ(client.call("__shell.window_focus", json::object{{"label", "fb-companion"}, {"focused", false}})["ok"], true);
  EXPECT_EQ(client.call("__shell.window_focus", json::object{{"label", "nope"}, {"focused", true}})["error"],
            "no window labelled `nope`");

  // Stops at the companion gaining focus. The two close requests are those of main and fb-x, in
  // the order they were asked for.
  auto events = tape.until("fb:native-focus");
  auto more = tape.until("fb:native-focus");
  // The popup closed without a request to the interface; its end told the main window.
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"window:close-requested", "window:close-requested",
                                                        "ui-popup:closed", "fb:native-focus"}));
  // The comparison above does not stop the test, so this guards the indexing that follows.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].at("payload"), nullptr);
  EXPECT_EQ(events[2].at("payload"), "ui-popup-0");
  EXPECT_EQ(events[2].at("target"), "main");
  EXPECT_EQ(json::serialize(events[3].at("payload")), R"({"focused":true,"visible":true})");
  // A single name here shows that focusing main, which happened between the companion's two
  // events, sent none.
  EXPECT_EQ(names_of(more), (std::vector<std::string>{"fb:native-focus"}));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(json::serialize(more[0].at("payload")), R"({"focused":false,"visible":true})");

  std::vector<std::string> labels;
  // The reply is kept in a variable because the loop walks an array inside it; a temporary would
  // be gone before the first step.
  auto listed = client.call("__shell.windows");
  for (auto const& window : listed["result"].as_array())
    labels.emplace_back(window.as_object().at("label").as_string());
  // The two windows that refused to close remain, listed in the order they were opened, after
  // main.
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "fb-x", "fb-companion"}));
  // The tray brings the main window forward, with a line before and after.
  EXPECT_EQ(client.call("__shell.tray_click", json::object{{"id", "open"}})["ok"], true);
  EXPECT_EQ(client.call("__shell.quit")["ok"], true);
  // The output is read after the process has ended, so a line that is not found is really absent
  // and not merely late.
  EXPECT_EQ(app->wait_for_exit(), 0) << app->errors();
  auto log = app->output();
  EXPECT_NE(log.find("[App] WindowEvent::Focused label=fb-x focused=true visible=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] WindowEvent::Focused label=main focused=true visible=true"), std::string::npos) << log;
  // The counterpart to the missing event: the popup's focus leaves no log line either.
  EXPECT_EQ(log.find("WindowEvent::Focused label=ui-popup-0"), std::string::npos) << log;
  EXPECT_NE(log.find("[Tray] show_main_window begin visible=true focused=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[Tray] show_main_window end show_ok=true unminimize_ok=true focus_ok=true visible=true focused=true"),
            std::string::npos)
      << log;
}

// Returns a copy, or an empty object when no window has the label. Indexing an empty object with
// [] yields null, so the caller's comparison fails instead of throwing.
json::object window_named(BridgeClient& client, std::string const& label) {
  auto listed = client.call("__shell.windows");
  for (auto const& window : listed["result"].as_array())
    if (window.as_object().at("label") == json::value(label)) return window.as_object();
  return {};
}

// The same popup label is used from the first open to the close, so each position and size below
// depends on the steps before it.
TEST(DesktopPopup, opens_beside_the_main_frame_hands_over_the_last_spec_and_tells_main_when_closed) {
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> connected;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, connected, c_locale()));
  auto& client = **connected;
  EventTape tape(home);
  ASSERT_TRUE(tape.connected());
  // The anchor is relative to the main window; the spec is data that the popup collects later with
  // cmd_popup_take_spec.
  json::object const request{{"anchorX", 10}, {"anchorY", 20}, {"width", 320}, {"height", 240}, {"spec", {{"n", 1}}}};

  // Closing while there is no popup does nothing.
  EXPECT_EQ(client.call("cmd_popup_close")["result"], nullptr);
  // Headless, the main window's frame is not known until the display reports it.
  EXPECT_EQ(client.call("cmd_popup_open", request)["error"], "the outer position of window `main` is not known");
  // The refused open above left no spec behind to be collected.
  EXPECT_EQ(client.call("cmd_popup_take_spec")["result"], nullptr);

  // Fatal, because each open below computes the popup's place from this frame.
  ASSERT_EQ(client.call("__shell.window_geometry", json::object{{"label", "main"}, {"x", 200}, {"y", 100}, {"scale", 2}})["ok"],
            true);
  EXPECT_EQ(client.call("cmd_popup_open", request)["result"], "ui-popup-0");
  auto popup = window_named(client, "ui-popup-0");
  // The frame's position (200, 100) divided by the scale 2 gives (100, 50); adding the anchor (10,
  // 20) gives (110, 70).
  EXPECT_EQ(json::serialize(popup["position"]), R"({"x":110,"y":70})");
  // The size is taken as requested; the scale does not change it.
  EXPECT_EQ(json::serialize(popup["innerSize"]), R"({"width":320,"height":240})");
  EXPECT_EQ(popup["decorations"], false);
  EXPECT_EQ(popup["transparent"], true);
  EXPECT_EQ(popup["alwaysOnTop"], true);
  EXPECT_EQ(popup["resizable"], false);
  EXPECT_EQ(popup["shadow"], false);
  EXPECT_EQ(popup["visible"], true);
  EXPECT_EQ(popup["url"], "index.html");

  // Opens again while the popup exists, with another anchor and spec. Only x moves: 200 / 2 + 50 =
  // 150.
  auto second = request;
  second["spec"] = json::object{{"n", 2}};
  second["anchorX"] = 50;
  // The same label comes back, so the existing window is used again and no second popup appears.
  EXPECT_EQ(client.call("cmd_popup_open", second)["result"], "ui-popup-0");
  EXPECT_EQ(json::serialize(window_named(client, "ui-popup-0")["position"]), R"({"x":150,"y":70})");
  // The first spec was never collected, and the second has replaced it. Taking also empties the
  // slot, as the null on the next call shows.
  EXPECT_EQ(json::serialize(client.call("cmd_popup_take_spec")["result"]), R"({"n":2})");
  EXPECT_EQ(client.call("cmd_popup_take_spec")["result"], nullptr);

  // The popup sizes itself: the call names its window.
  // (BridgeClient sends no window member, so the main window would be resized; a raw request names the popup.)
  auto raw = framework::unix_socket::connect_to(home.data() / "ipc.sock");
  // Fatal, since the descriptor is dereferenced in the next statement.
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(framework::unix_socket::write_all(
      *raw, R"({"id":7,"cmd":"cmd_popup_fit","window":"ui-popup-0","args":{"width":200,"height":90}})"
            "\n"));
  // Events arrive on this connection as well, so frames are read until one has an id, or until no
  // line comes within the time limit.
  std::string line;
  std::optional<json::object> answer;
  while (!answer && framework::unix_socket::read_line(*raw, line, std::chrono::seconds(60))) {
    auto frame = json::parse(line).as_object();
    if (frame.contains("id")) answer = std::move(frame);
  }
  ::close(*raw);
  // Checked after the socket is closed, so a missing answer does not leave the descriptor open.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], true) << json::serialize(*answer);
  EXPECT_EQ(json::serialize(window_named(client, "ui-popup-0")["innerSize"]), R"({"width":200,"height":90})");
  // The main window keeps its size, which shows that the fit went to the window named in the
  // request.
  EXPECT_EQ(json::serialize(window_named(client, "main")["innerSize"]), R"({"width":1200,"height":800})");

  EXPECT_EQ(client.call("cmd_popup_close")["result"], nullptr);
  // The popup is still listed and merely hidden; for a window that is gone, the lookup would give
  // null and not false.
  EXPECT_EQ(window_named(client, "ui-popup-0")["visible"], false);

  // One "present" for each successful open. The close at the start, the refused open and the fit
  // sent nothing, or their events would stand in this list.
  auto events = tape.until("ui-popup:closed");
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"ui-popup:present", "ui-popup:present", "ui-popup:closed"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("payload"), nullptr);
  EXPECT_EQ(events[2].at("payload"), "ui-popup-0");
  EXPECT_EQ(events[2].at("target"), "main");
}

}  // namespace
}  // namespace quillop::integration
