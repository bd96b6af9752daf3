/*
 * Builds an application with two plugins and one window, runs its loop on a second thread and ends
 * both in the destructor. started() turns true once an empty piece of work has come back from the
 * loop, so from then on work can be posted and waited for. If the build fails, `app_` stays null,
 * and handle() and on_main_loop() may not be called.
 */
#include "desktop/running_app.hpp"

#include "framework/recorded_plugins.hpp"
#include "framework/web_cache.hpp"

#include <chrono>
#include <future>

namespace quillop::desktop_test {

RunningApp::RunningApp(runtime::Runtime& runtime, std::filesystem::path const& folder, std::string window) {
  framework::Builder builder;
  builder.plugin(std::make_shared<framework::GlobalShortcut>());
  framework::WebStorage const storage{.data_folder = folder / "data", .cache_folder = folder / "cache"};
  builder.plugin(std::make_shared<framework::WebCache>(storage));
  builder.setup([window](framework::App& app) -> std::expected<void, std::string> {
    framework::WindowAttributes attributes;
    attributes.label = window;
    attributes.inner_size = {1200, 800};
    if (auto made = app.handle().create_window(attributes); !made) return std::unexpected(made.error());
    return {};
  });
  auto built = builder.build({.package = {"Quillop", "1.0", "test"},
                              .bridge_folder = folder,
                              .log_folder = {},
                              .runtime = &runtime,
                              .web = storage});
  if (!built) return;
  app_ = std::move(*built);
  runner_ = std::thread([this] { app_->run([](framework::AppHandle const&, framework::RunEvent&) {}); });
  started_ = on_main_loop([] {});
}

RunningApp::~RunningApp() {
  if (!app_) return;
  // The exit request comes before the join: the thread returns when the loop ends, so joining
  // first would wait forever.
  app_->handle().request_exit(0);
  if (runner_.joinable()) runner_.join();
  app_.reset();
}

bool RunningApp::on_main_loop(std::function<void()> work) const {
  // Shared with the posted work because the wait below can give up first; work that runs later
  // still finds a live promise.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app_->handle().run_on_main_thread([done, work = std::move(work)] {
    work();
    done->set_value();
  });
  return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace quillop::desktop_test
