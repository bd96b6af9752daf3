#include "desktop/global_shortcut.hpp"

#include "desktop/running_app.hpp"
#include "framework/accelerator.hpp"
#include "framework/recorded_plugins.hpp"
#include "identity/data_folder.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::desktop::global_shortcut {
namespace {

namespace fsys = std::filesystem;

struct ParseCase {
  std::string text;
  std::optional<ParsedShortcut> parsed;
  std::string error;
};

TEST(GlobalShortcutParse, reads_the_grammar_and_refuses_with_the_named_fault) {
  ParsedShortcut const command_shift_m{.command = true, .shift = true, .code = "KeyM"};
  std::vector<ParseCase> const cases{
      {"CmdOrCtrl+Shift+M", command_shift_m, ""},
      {"  cmdorctrl +  shift + m ", command_shift_m, ""},
      {"CMDORCTRL+SHIFT+M", command_shift_m, ""},
      {"\u3000Cmd+Shift+M\u00a0", command_shift_m, ""},
      {"Super+Win+Meta+Command+shift+m", command_shift_m, ""},
      {"Ctrl+Alt+K", ParsedShortcut{.control = true, .option = true, .code = "KeyK"}, ""},
      {"Opt+F12", ParsedShortcut{.option = true, .code = "F12"}, ""},
      {"F1", ParsedShortcut{.code = "F1"}, ""},
      {"Cmd+0", ParsedShortcut{.command = true, .code = "Digit0"}, ""},
      {"Cmd+Return", ParsedShortcut{.command = true, .code = "Enter"}, ""},
      {"Cmd+ArrowLeft", ParsedShortcut{.command = true, .code = "ArrowLeft"}, ""},
      {"Cmd+Esc", ParsedShortcut{.command = true, .code = "Escape"}, ""},
      {"Cmd+Del", ParsedShortcut{.command = true, .code = "Delete"}, ""},
      {"Cmd+.", ParsedShortcut{.command = true, .code = "Period"}, ""},
      {"Cmd+/", ParsedShortcut{.command = true, .code = "Slash"}, ""},
      {"Cmd+\\", ParsedShortcut{.command = true, .code = "Backslash"}, ""},
      {"Cmd+'", ParsedShortcut{.command = true, .code = "Quote"}, ""},
      {"Cmd+-", ParsedShortcut{.command = true, .code = "Minus"}, ""},
      {"Cmd+=", ParsedShortcut{.command = true, .code = "Equal"}, ""},
      {"Cmd+;", ParsedShortcut{.command = true, .code = "Semicolon"}, ""},
      {"Cmd+[", ParsedShortcut{.command = true, .code = "BracketLeft"}, ""},
      {"Cmd+BracketRight", ParsedShortcut{.command = true, .code = "BracketRight"}, ""},
      {"Cmd+Shift+Shift+Space", ParsedShortcut{.command = true, .shift = true, .code = "Space"}, ""},
      {"", std::nullopt, "[global-shortcut] empty accelerator"},
      {" \t ", std::nullopt, "[global-shortcut] empty accelerator"},
      {"Cmd++", std::nullopt, "[global-shortcut] malformed accelerator: 'Cmd++'"},
      {" Cmd+Shift+ ", std::nullopt, "[global-shortcut] malformed accelerator: 'Cmd+Shift+'"},
      {"+M", std::nullopt, "[global-shortcut] malformed accelerator: '+M'"},
      {"+", std::nullopt, "[global-shortcut] malformed accelerator: '+'"},
      {"Cmd+ +M", std::nullopt, "[global-shortcut] malformed accelerator: 'Cmd+ +M'"},
      {"Cmd+Home", std::nullopt, "[global-shortcut] unsupported key 'home'"},
      {"Cmd+HOME", std::nullopt, "[global-shortcut] unsupported key 'home'"},
      {"Cmd+,", std::nullopt, "[global-shortcut] unsupported key ','"},
      {"Cmd+`", std::nullopt, "[global-shortcut] unsupported key '`'"},
      {"Cmd+F13", std::nullopt, "[global-shortcut] unsupported key 'f13'"},
      {"Cmd+F0", std::nullopt, "[global-shortcut] unsupported key 'f0'"},
      {"Cmd+F01", std::nullopt, "[global-shortcut] unsupported key 'f01'"},
      {"Shift+Alt", std::nullopt, "[global-shortcut] missing main key in 'Shift+Alt'"},
      {"Cmd+A+B", std::nullopt, "[global-shortcut] multiple main keys in 'Cmd+A+B'"},
      // The second main key is refused before it is looked up.
      {"Cmd+A+Home", std::nullopt, "[global-shortcut] multiple main keys in 'Cmd+A+Home'"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_accelerator(c.text);
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(GlobalShortcutParse, hands_the_plugin_control_for_command_and_alt_for_option) {
  struct Case {
    std::string text;
    std::string plugin;
    framework::Accelerator grabbed;
  };
  std::vector<Case> const cases{
      {"CmdOrCtrl+Shift+M", "Ctrl+Shift+m", {.control = true, .shift = true, .key = "m"}},
      {"Cmd+Ctrl+K", "Ctrl+k", {.control = true, .key = "k"}},
      {"Ctrl+Alt+K", "Ctrl+Alt+k", {.control = true, .alt = true, .key = "k"}},
      {"Option+'", "Alt+apostrophe", {.alt = true, .key = "apostrophe"}},
      {"Cmd+[", "Ctrl+bracketleft", {.control = true, .key = "bracketleft"}},
      {"F5", "f5", {.key = "f5"}},
      {"Cmd+Up", "Ctrl+up", {.control = true, .key = "up"}},
      {"Cmd+7", "Ctrl+7", {.control = true, .key = "7"}},
  };
  for (auto const& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    auto text = plugin_accelerator(*parsed);
    EXPECT_EQ(text, c.plugin) << c.text;
    auto grabbed = framework::parse_accelerator(text);
    ASSERT_TRUE(grabbed.has_value()) << text << ": " << grabbed.error();
    EXPECT_EQ(*grabbed, c.grabbed) << text;
  }
}

class GlobalShortcutConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = config_path();
    ASSERT_TRUE(path.has_value());
    path_ = *path;
    fsys::create_directories(path_.parent_path());
    fsys::remove(path_);
  }
  void TearDown() override { fsys::remove(path_); }
  void write(std::string const& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  boost::json::value stored() {
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return boost::json::parse(text);
  }
  fsys::path path_;
};

TEST_F(GlobalShortcutConfig, loads_the_stored_setting_or_the_default_on_any_fault) {
  GlobalSummonConfig const fallback{};
  GlobalSummonConfig const off{.enabled = false, .accelerator = "Ctrl+Alt+K"};
  EXPECT_EQ(fallback, (GlobalSummonConfig{.enabled = true, .accelerator = "CmdOrCtrl+Shift+M"}));
  EXPECT_EQ(load_config(), fallback) << "no file";
  struct Case {
    std::string file;
    GlobalSummonConfig wanted;
  };
  std::vector<Case> const cases{
      {R"({"globalSummonShortcut":{"enabled":false,"accelerator":"Ctrl+Alt+K","extra":1},"other":[1]})", off},
      {"\xEF\xBB\xBF" R"({"globalSummonShortcut":{"enabled":false,"accelerator":"Ctrl+Alt+K"}})", off},
      {R"({"globalSummonShortcut":[false,"Ctrl+Alt+K"]})", off},
      {R"({"globalSummonShortcut":{"accelerator":"Ctrl+Alt+K"}})", fallback},
      {R"({"globalSummonShortcut":{"enabled":false}})", fallback},
      {R"({"globalSummonShortcut":{"enabled":false,"enabled":false,"accelerator":"Ctrl+Alt+K"}})", fallback},
      {R"({"globalSummonShortcut":{"enabled":"no","accelerator":"Ctrl+Alt+K"}})", fallback},
      {R"({"globalSummonShortcut":null})", fallback},
      {R"({"uiLanguage":"en-US"})", fallback},
      {"not json", fallback},
      {"[1,2]", fallback},
      {"", fallback},
  };
  for (auto const& c : cases) {
    write(c.file);
    EXPECT_EQ(load_config(), c.wanted) << c.file;
  }
}

TEST_F(GlobalShortcutConfig, saves_its_key_and_keeps_the_others) {
  write(R"({"uiLanguage":"en-US"})");
  ASSERT_TRUE(save_config({.enabled = false, .accelerator = "Ctrl+Alt+K"}).has_value());
  auto value = stored();
  EXPECT_EQ(value.at("uiLanguage"), "en-US");
  EXPECT_EQ(value.at("globalSummonShortcut"), (boost::json::object{{"enabled", false}, {"accelerator", "Ctrl+Alt+K"}}));
  EXPECT_EQ(load_config(), (GlobalSummonConfig{.enabled = false, .accelerator = "Ctrl+Alt+K"}));

  write("[1,2]");
  ASSERT_TRUE(save_config({}).has_value());
  // The root became an object; the writer's own normalisation may add its theme keys.
  EXPECT_EQ(stored().at("globalSummonShortcut"), (boost::json::object{{"enabled", true}, {"accelerator", "CmdOrCtrl+Shift+M"}}));

  // A file that does not parse is not overwritten.
  write("{broken");
  auto saved = save_config({});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("[config-io] Cannot parse config.json: ")) << saved.error();
}

TEST(GlobalShortcutConfigHome, has_no_data_dir_without_a_home_folder) {
  char const* home = std::getenv("HOME");
  std::string const kept = home ? home : "";
  ::unsetenv("HOME");
  auto saved = save_config({});
  auto loaded = load_config();
  ::setenv("HOME", kept.c_str(), 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "[global-shortcut] no data dir");
  EXPECT_EQ(loaded, GlobalSummonConfig{});
}

// The operating system's side, in memory: what is grabbed now, and refusals on demand.
class FakePlugin final : public ShortcutPlugin {
 public:
  std::expected<void, std::string> register_shortcut(ParsedShortcut const& shortcut) override {
    calls.push_back("register " + shortcut.code);
    if (refuse_register) return std::unexpected(std::string("taken by another program"));
    grabbed.insert(shortcut.code);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(ParsedShortcut const& shortcut) override {
    calls.push_back("unregister " + shortcut.code);
    if (refuse_unregister) return std::unexpected(std::string("still held"));
    if (!grabbed.erase(shortcut.code)) return std::unexpected(std::string("not registered"));
    return {};
  }
  std::set<std::string> grabbed;
  std::vector<std::string> calls;
  bool refuse_register = false;
  bool refuse_unregister = false;
};

TEST(SummonShortcut, registers_anew_the_same_text_and_keeps_the_old_one_when_the_new_is_refused) {
  test_support::LogCapture logs;
  auto plugin = std::make_shared<FakePlugin>();
  SummonShortcut summon(plugin);
  EXPECT_EQ(summon.current(), std::nullopt);

  ASSERT_TRUE(summon.register_shortcut("Ctrl+Alt+K").has_value());
  EXPECT_EQ(summon.current(), "Ctrl+Alt+K");
  EXPECT_EQ(logs.count(log::LogLevel::info, "[global-shortcut] registered 'Ctrl+Alt+K'"), 1u);

  ASSERT_TRUE(summon.register_shortcut("Ctrl+Alt+K").has_value());
  EXPECT_EQ(logs.count(log::LogLevel::info, "[global-shortcut] re-registered 'Ctrl+Alt+K'"), 1u);
  EXPECT_EQ(plugin->grabbed, (std::set<std::string>{"KeyK"}));

  // A new text: registered first, then the old one let go.
  plugin->calls.clear();
  ASSERT_TRUE(summon.register_shortcut("Cmd+Shift+M").has_value());
  EXPECT_EQ(plugin->calls, (std::vector<std::string>{"register KeyM", "unregister KeyK"}));
  EXPECT_EQ(plugin->grabbed, (std::set<std::string>{"KeyM"}));

  plugin->refuse_register = true;
  auto refused = summon.register_shortcut("Ctrl+J");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "注册失败: taken by another program");
  EXPECT_EQ(summon.current(), "Cmd+Shift+M");
  EXPECT_EQ(plugin->grabbed, (std::set<std::string>{"KeyM"}));

  auto bad = summon.register_shortcut("Cmd+Home");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "[global-shortcut] unsupported key 'home'");

  // The same text refused on its new registration: its grab is gone, so it is no longer current.
  auto again = summon.register_shortcut("Cmd+Shift+M");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "注册失败: taken by another program");
  EXPECT_EQ(summon.current(), std::nullopt);
  EXPECT_TRUE(plugin->grabbed.empty());
}

TEST(SummonShortcut, unregisters_the_current_text_and_keeps_it_when_the_plugin_refuses) {
  test_support::LogCapture logs;
  auto plugin = std::make_shared<FakePlugin>();
  SummonShortcut summon(plugin);
  ASSERT_TRUE(summon.unregister_shortcut().has_value());
  EXPECT_TRUE(plugin->calls.empty()) << "nothing registered, nothing asked";

  ASSERT_TRUE(summon.register_shortcut("Ctrl+Alt+K").has_value());
  plugin->refuse_unregister = true;
  auto refused = summon.unregister_shortcut();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "注销失败: still held");
  EXPECT_EQ(summon.current(), "Ctrl+Alt+K");

  plugin->refuse_unregister = false;
  ASSERT_TRUE(summon.unregister_shortcut().has_value());
  EXPECT_EQ(summon.current(), std::nullopt);
  EXPECT_TRUE(plugin->grabbed.empty());
  EXPECT_EQ(logs.count(log::LogLevel::info, "[global-shortcut] unregistered 'Ctrl+Alt+K'"), 1u);
}

TEST_F(GlobalShortcutConfig, startup_registers_the_stored_setting_unless_disabled_and_survives_a_refusal) {
  test_support::LogCapture logs;
  auto plugin = std::make_shared<FakePlugin>();
  {
    SummonShortcut summon(plugin);
    setup_on_startup(summon);
    EXPECT_EQ(summon.current(), "CmdOrCtrl+Shift+M") << "the default with no file";
  }
  plugin->grabbed.clear();
  write(R"({"globalSummonShortcut":{"enabled":false,"accelerator":"Ctrl+Alt+K"}})");
  {
    SummonShortcut summon(plugin);
    setup_on_startup(summon);
    EXPECT_EQ(summon.current(), std::nullopt);
    EXPECT_EQ(logs.count(log::LogLevel::info, "[global-shortcut] disabled in config, skipping registration"), 1u);
  }
  write(R"({"globalSummonShortcut":{"enabled":true,"accelerator":"Ctrl+Alt+K"}})");
  plugin->refuse_register = true;
  {
    SummonShortcut summon(plugin);
    setup_on_startup(summon);
    EXPECT_EQ(summon.current(), std::nullopt);
    EXPECT_EQ(logs.count(log::LogLevel::warn,
                         "[global-shortcut] startup registration of 'Ctrl+Alt+K' failed: 注册失败: taken by another "
                         "program — leaving inactive"),
              1u);
  }
}

class SummonPress : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillop-summon-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    app_ = std::make_unique<desktop_test::RunningApp>(runtime_, folder_);
    ASSERT_TRUE(app_->started());
  }
  void TearDown() override {
    app_.reset();
    runtime_.stop();
    fsys::remove_all(folder_);
  }
  framework::Window::State main_state() {
    framework::Window::State state;
    EXPECT_TRUE(app_->on_main_loop([&] { state = app_->handle().window("main")->state(); }));
    return state;
  }
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "summon-test"}};
  fsys::path folder_;
  std::unique_ptr<desktop_test::RunningApp> app_;
};

// Shows and focuses, as the tray's routine does.
void bring_up(framework::AppHandle const& app) {
  auto window = app.window("main");
  (void)window->show();
  (void)window->set_focus();
}

TEST_F(SummonPress, a_press_hides_the_visible_focused_window_and_the_next_brings_it_back) {
  test_support::LogCapture logs;
  auto app = app_->handle();
  auto shortcut = app.try_state<framework::GlobalShortcut>();
  ASSERT_NE(shortcut, nullptr);
  SummonShortcut summon(framework_plugin(app, shortcut, &bring_up));
  ASSERT_TRUE(summon.register_shortcut("Ctrl+Alt+K").has_value());
  EXPECT_EQ(shortcut->record().all().back().detail, "Ctrl+Alt+k");

  EXPECT_FALSE(shortcut->press("Ctrl+Alt+J").has_value()) << "only the registered combination fires";
  // Visible, not focused: brought to the front.
  ASSERT_TRUE(app_->on_main_loop([&] { ASSERT_TRUE(shortcut->press("Ctrl+Alt+K").has_value()); }));
  ASSERT_TRUE(app_->on_main_loop([] {}));
  EXPECT_EQ(logs.count("[global-shortcut] summon (visible=true, focused=false)"), 1u);
  auto state = main_state();
  EXPECT_TRUE(state.visible && state.focused);

  ASSERT_TRUE(app_->on_main_loop([&] { ASSERT_TRUE(shortcut->press("Ctrl+Alt+K").has_value()); }));
  ASSERT_TRUE(app_->on_main_loop([] {}));
  EXPECT_EQ(logs.count("[global-shortcut] hide (already visible+focused)"), 1u);
  EXPECT_FALSE(main_state().visible);

  ASSERT_TRUE(app_->on_main_loop([&] { ASSERT_TRUE(shortcut->press("CmdOrCtrl+Alt+K").has_value()); }));
  ASSERT_TRUE(app_->on_main_loop([] {}));
  EXPECT_EQ(logs.count("[global-shortcut] summon (visible=false, focused=false)"), 1u);
  state = main_state();
  EXPECT_TRUE(state.visible && state.focused);

  // Two texts of one combination: the change keeps it grabbed.
  ASSERT_TRUE(summon.register_shortcut("Cmd+Alt+K").has_value());
  ASSERT_TRUE(app_->on_main_loop([&] { EXPECT_TRUE(shortcut->press("Ctrl+Alt+K").has_value()); }));

  // Changing the combination lets the old one go.
  ASSERT_TRUE(summon.register_shortcut("Cmd+Shift+M").has_value());
  EXPECT_FALSE(shortcut->press("Ctrl+Alt+K").has_value());
  ASSERT_TRUE(summon.unregister_shortcut().has_value());
  auto gone = shortcut->press("Ctrl+Shift+M");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "the shortcut `Ctrl+Shift+M` is not registered");
}

TEST_F(SummonPress, a_press_without_a_main_window_is_ignored) {
  test_support::LogCapture logs;
  // An application whose only window is not "main".
  app_.reset();
  app_ = std::make_unique<desktop_test::RunningApp>(runtime_, folder_, "other");
  ASSERT_TRUE(app_->started());
  auto app = app_->handle();
  ASSERT_EQ(app.window("main"), nullptr);
  bool shown = false;
  ASSERT_TRUE(app_->on_main_loop([&] { on_summon_pressed(app, [&](framework::AppHandle const&) { shown = true; }); }));
  EXPECT_FALSE(shown);
  EXPECT_EQ(logs.count(log::LogLevel::warn, "[global-shortcut] no main window, ignoring"), 1u);
}

}  // namespace
}  // namespace quillop::desktop::global_shortcut
