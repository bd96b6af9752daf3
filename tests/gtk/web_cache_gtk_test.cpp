// The web cache's drop on the gtk backend, in this process: the web context's data manager
// clears its disk cache and says so; without the backend the drop is only recorded.

#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "framework/web_cache.hpp"
#include "gtk/display_session.hpp"
#include "integration/app_process.hpp"
#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quillop::gtk_test::web_cache_gtk_tests {
namespace {

// Upper bound for the whole run. It is far above what a page load needs, so reaching it means the
// answer is not coming, and the run then ends with code 1 instead of hanging.
constexpr auto kPatience = std::chrono::seconds(120);

TEST(GtkWebCache, the_drop_clears_the_disk_cache_through_the_web_context) {
  // Declared first and so destroyed last: the display session and the web storage both work in
  // folders below it.
  integration::TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  ::setenv("DISPLAY", display->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", display->bus_address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // GTK reads DISPLAY when it opens the display, so the variables above have to be set before this
  // call.
  auto opened = framework::open_gtk_display();
  ASSERT_TRUE(opened.has_value()) << opened.error();

  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "cache-test"});
  // The cache and the application context below get the same storage. Were they to differ, the
  // folder the cache reports would not be the one the web context fills.
  framework::WebStorage const storage{.data_folder = home.path / "web" / "data", .cache_folder = home.path / "web" / "cache"};
  auto cache = std::make_shared<framework::WebCache>(storage);
  EXPECT_EQ(cache->network_cache_folder(), home.path / "web" / "cache" / "WebKitCache");
  std::mutex mutex;
  // The _any variant is needed because the guard's wait takes a stop token, which
  // std::condition_variable does not accept.
  std::condition_variable_any settled;
  std::optional<std::expected<framework::WebCache::Drop, std::string>> outcome;
  // Declared after the mutex and the condition variable: if an assertion returns early, the
  // destructor stops and joins the thread while both still exist.
  std::jthread guard;

  framework::Builder builder;
  builder.plugin(cache);
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    std::optional<std::expected<framework::WebCache::Drop, std::string>> early;
    // No window exists yet, so the drop is refused. The callback runs before the call returns,
    // which is why the next line can read a local captured by reference.
    cache->drop_disk_cache([&](std::expected<framework::WebCache::Drop, std::string> dropped) { early = dropped; });
    EXPECT_EQ(early, (std::expected<framework::WebCache::Drop, std::string>(std::unexpect, "no webview has been opened yet")));
    // The drop comes once a webview has loaded its page, as the hourly check's does.
    framework::WindowAttributes attributes;
    attributes.label = "main";
    attributes.url = "index.html";
    // The handle is captured by value because the one in setup is gone when the page loads. What
    // is captured by reference lives in the test body, which outlasts the run.
    attributes.on_page_load = [&, handle](std::string const&, framework::PageLoadStage stage, std::string const&) {
      if (stage != framework::PageLoadStage::finished) return;
      cache->drop_disk_cache([&, handle](std::expected<framework::WebCache::Drop, std::string> dropped) {
        std::lock_guard lock(mutex);
        // Keeps the first answer, should the page report finished more than once.
        if (outcome) return;
        outcome = std::move(dropped);
        handle.request_exit(0);
      });
    };
    if (auto made = handle.create_window(attributes); !made) return std::unexpected(made.error());
    // Ends the run should the answer never come.
    guard = std::jthread([&, handle](std::stop_token stop) {
      std::unique_lock lock(mutex);
      if (!settled.wait_for(lock, stop, kPatience, [] { return false; })) handle.request_exit(1);
    });
    return {};
  });
  auto built = builder.build(framework::Context{.package = {"Quillop", "1", "test"},
                                                .bridge_folder = home.path,
                                                .log_folder = home.path / "logs",
                                                .runtime = &runtime,
                                                .backend = framework::BackendKind::gtk,
                                                .web = storage});
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = (*built)->run([](framework::AppHandle const&, framework::RunEvent&) {});
  // Comes after run has returned, so the exit code is already stored when the guard wakes.
  guard.request_stop();
  if (guard.joinable()) guard.join();
  EXPECT_EQ(code, 0);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    EXPECT_EQ(**outcome, framework::WebCache::Drop::dropped);
  }
  // Neither the refused drop in setup nor the performed one counts as recorded.
  EXPECT_EQ(cache->recorded_drops(), 0u);
  // The network process keeps its cache where the retention measures it.
  EXPECT_TRUE(std::filesystem::is_directory(*cache->network_cache_folder()));
  // Destroys the application while the test still holds the cache, which is how the cache comes to
  // outlive the backend.
  built->reset();
  // Once the backend is gone the drop is recorded, not performed.
  std::optional<framework::WebCache::Drop> after;
  cache->drop_disk_cache([&](std::expected<framework::WebCache::Drop, std::string> dropped) {
    if (dropped) after = *dropped;
  });
  EXPECT_EQ(after, framework::WebCache::Drop::recorded);
  EXPECT_EQ(cache->recorded_drops(), 1u);
  runtime.stop();
}

}  // namespace
}  // namespace quillop::gtk_test::web_cache_gtk_tests
