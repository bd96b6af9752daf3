#include "runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/unix_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

namespace quillop::framework {
namespace {

namespace json = boost::json;

// A running application with one window, a tray and a menu, served over its bridge.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillop-bridge-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    Builder builder;
    builder.plugin(std::make_shared<Notifications>());
    builder.invoke_handler([](AppHandle const&, Invocation& invocation) {
      if (invocation.command == "bytes") {
        auto const* payload = std::get_if<json::value>(&invocation.payload);
        std::string const text = payload && payload->is_string() ? std::string(payload->as_string()) : std::string();
        invocation.resolver.resolve_bytes(RawBytes(text.begin(), text.end()));
        return true;
      }
      if (invocation.command != "echo") return false;
      auto const* payload = std::get_if<json::value>(&invocation.payload);
      invocation.resolver.resolve(payload ? *payload : json::value());
      return true;
    });
    builder.on_menu_event([](AppHandle const& app, std::string const& id) { app.emit("menu:" + id, nullptr); });
    builder.setup([](App& app) -> std::expected<void, std::string> {
      auto handle = app.handle();
      WindowAttributes attributes;
      attributes.label = "main";
      attributes.inner_size = {1200, 800};
      if (auto made = handle.create_window(attributes); !made) return std::unexpected(made.error());
      TrayAttributes tray;
      tray.menu.items = {MenuItem::item("exit", "Quit"), MenuItem::check("awake", "Awake", false)};
      tray.on_menu_event = [](AppHandle const& app, std::string const& id) { app.emit("tray:" + id, nullptr); };
      if (auto made = handle.create_tray(tray); !made) return std::unexpected(made.error());
      Menu menu;
      menu.submenus.push_back({"Window", {MenuItem::item("cmd-w-close", "Close Tab", "CmdOrCtrl+W")}, true});
      handle.set_menu(menu);
      handle.listen("ping", [handle](json::value const& payload) { handle.emit("pong", payload); });
      return {};
    });
    auto built = builder.build({.package = {"Quillop", "1.0", "test"}, .bridge_folder = folder_, .log_folder = {}, .runtime = &runtime_});
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    runner_ = std::thread([this] { exit_code_ = app_->run([](AppHandle const&, RunEvent&) {}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto fd = unix_socket::connect_to(folder_ / "ipc.sock")) {
        fd_ = *fd;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the bridge did not open";
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (runner_.joinable()) {
      app_->handle().request_exit(0);
      runner_.join();
    }
    app_.reset();
    std::filesystem::remove_all(folder_);
  }

  json::object next_frame() {
    std::string line;
    EXPECT_TRUE(unix_socket::read_line(fd_, line, std::chrono::seconds(10)));
    return json::parse(line).as_object();
  }

  json::object call(std::string const& line) {
    EXPECT_TRUE(unix_socket::write_all(fd_, line + "\n"));
    for (;;) {
      auto frame = next_frame();
      if (frame.contains("id")) return frame;
    }
  }

  std::filesystem::path folder_;
  runtime::Runtime runtime_;
  std::unique_ptr<App> app_;
  std::thread runner_;
  int exit_code_ = -1;
  int fd_ = -1;
};

TEST_F(BridgeTest, answers_requests_by_id_and_refuses_what_is_not_a_request) {
  EXPECT_EQ(json::serialize(call(R"({"id":7,"cmd":"echo","args":{"a":1}})")), R"({"id":7,"ok":true,"result":{"a":1}})");
  EXPECT_EQ(json::serialize(call(R"({"id":"s","cmd":"echo"})")), R"({"id":"s","ok":true,"result":{}})");
  EXPECT_EQ(json::serialize(call(R"({"id":8,"cmd":"ECHO"})")), R"({"id":8,"ok":false,"error":"Command ECHO not found"})");
  auto refused = call(R"({"id":9,"cmd":5})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["id"], 9);
  EXPECT_EQ(call("not json")["id"], nullptr);
}

TEST_F(BridgeTest, a_binary_answer_goes_out_as_base64_in_place_of_the_result) {
  struct Case {
    char const* args;
    char const* frame;
  };
  Case const cases[] = {
      {R"("")", R"({"id":1,"ok":true,"bytes":""})"},
      {R"("a")", R"({"id":1,"ok":true,"bytes":"YQ=="})"},
      {R"("line\n\u0000\u00ff")", R"({"id":1,"ok":true,"bytes":"bGluZQoAw78="})"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(json::serialize(call(std::string(R"({"id":1,"cmd":"bytes","args":)") + c.args + "}")), c.frame) << c.args;
}

TEST_F(BridgeTest, shell_controls_act_on_the_records_and_events_reach_every_client) {
  auto second = unix_socket::connect_to(folder_ / "ipc.sock");
  ASSERT_TRUE(second.has_value());
  // An answer proves the bridge has registered the connection for events.
  std::string answer;
  ASSERT_TRUE(unix_socket::write_all(*second, "{\"id\":0,\"cmd\":\"echo\"}\n"));
  ASSERT_TRUE(unix_socket::read_line(*second, answer, std::chrono::seconds(10)));
  auto windows = call(R"({"id":1,"cmd":"__shell.windows"})")["result"].as_array();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].as_object().at("label"), "main");
  EXPECT_EQ(json::serialize(windows[0].as_object().at("innerSize")), R"({"width":1200,"height":800})");

  EXPECT_EQ(call(R"({"id":2,"cmd":"__shell.tray_click","args":{"id":"exit"}})")["ok"], true);
  auto event = next_frame();
  EXPECT_EQ(json::serialize(event), R"({"event":"tray:exit","payload":null})");
  std::string line;
  ASSERT_TRUE(unix_socket::read_line(*second, line, std::chrono::seconds(10)));
  EXPECT_EQ(line, R"({"event":"tray:exit","payload":null})");
  ::close(*second);

  EXPECT_EQ(call(R"({"id":3,"cmd":"__shell.tray_click","args":{"id":"nope"}})")["error"], "the tray menu has no item `nope`");
  EXPECT_EQ(call(R"({"id":4,"cmd":"__shell.menu_click","args":{"id":"cmd-w-close"}})")["ok"], true);
  EXPECT_EQ(next_frame()["event"], "menu:cmd-w-close");
  EXPECT_EQ(call(R"({"id":5,"cmd":"__shell.listen_emit","args":{"event":"ping","payload":[1]}})")["result"],
            json::parse(R"({"listeners":1})"));
  EXPECT_EQ(json::serialize(next_frame()), R"({"event":"pong","payload":[1]})");
  EXPECT_EQ(call(R"({"id":6,"cmd":"__shell.window_close"})")["error"],
            "invalid args `label` for command `__shell.window_close`: command __shell.window_close missing required key label");
  EXPECT_EQ(call(R"({"id":7,"cmd":"__shell.notifications"})")["result"], json::array());
}

TEST_F(BridgeTest, a_check_item_flips_before_its_handler_runs_and_quit_ends_the_run) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"__shell.tray_click","args":{"id":"awake"}})")["ok"], true);
  EXPECT_EQ(next_frame()["event"], "tray:awake");
  EXPECT_TRUE(app_->handle().tray_menu()->find("awake")->checked());
  EXPECT_EQ(call(R"({"id":2,"cmd":"__shell.quit"})")["ok"], true);
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "ipc.sock"));
}

TEST_F(BridgeTest, closing_the_last_window_asks_to_exit) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"__shell.window_close","args":{"label":"main"}})")["ok"], true);
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_TRUE(app_->handle().windows().empty());
}

// The shut-down waits only a bounded time for the acceptor to close. With the runtime's one
// worker held busy, that wait gives up first and the closing work runs after the bridge is
// gone: whatever it touches then must still be its own.
TEST(BridgeShutdown, closing_work_that_runs_after_the_wait_gave_up_touches_nothing_freed) {
  char pattern[] = "/tmp/quillop-bridge-XXXXXX";
  std::filesystem::path const folder = ::mkdtemp(pattern);
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qbridge"});
  auto app = Builder().build({.package = {"Quillop", "1.0", "test"}, .bridge_folder = folder, .log_folder = {}, .runtime = &runtime});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto bridge = Bridge::open((*app)->handle(), folder / "ipc.sock", runtime);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();

  std::promise<void> worker_held;
  std::promise<void> let_go;
  boost::asio::post(runtime.io_context(), [&worker_held, released = let_go.get_future().share()] {
    worker_held.set_value();
    released.wait();
  });
  worker_held.get_future().wait();
  bridge->reset();
  EXPECT_FALSE(std::filesystem::exists(folder / "ipc.sock")) << "the shut-down ends even though its wait gave up";

  // The closing work was queued before this marker and the one worker runs them in turn.
  let_go.set_value();
  std::promise<void> drained;
  boost::asio::post(runtime.io_context(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  app->reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillop::framework
