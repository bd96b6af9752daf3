#include "identity/data_folder.hpp"
#include "app/main_window.hpp"

#include "app/app_lock.hpp"
#include "app/config_snapshot.hpp"
#include "config/config_io.hpp"
#include "desktop/nav_guard.hpp"
#include "desktop/window_fixes.hpp"
#include "log/logger.hpp"
#include "app/theme_bootstrap.hpp"

#include <uuid/uuid.h>

#include <fmt/format.h>

namespace quillop::app {
namespace {

std::string new_run_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

framework::Color building_color(std::string_view appearance_mode) {
  return appearance_mode == "dark" ? dark_startup_color : light_startup_color;
}

std::expected<std::shared_ptr<framework::Window>, std::string> create_main_window(
    framework::AppHandle const& app, std::function<void(framework::AppHandle const&)> on_page_loaded) {
  std::string mode = "system";
  if (auto data = identity::quillop_data_dir()) mode = config::config_io::read_theme_bootstrap_selection(*data / "config.json");
  bool follows_system = mode != "light" && mode != "dark";
  auto color = building_color(mode);
  static std::string const run_id = new_run_id();

  framework::WindowAttributes attributes;
  attributes.label = "main";
  attributes.url = "index.html";
  attributes.title = "Quillop";
  attributes.inner_size = {1200, 800};
  attributes.min_inner_size = framework::LogicalSize{800, 600};
  attributes.resizable = true;
  attributes.fullscreen = false;
  attributes.visible = false;
  attributes.decorations = true;
  attributes.centered = true;
  attributes.background_color = color;
  attributes.page_start_scripts.push_back(theme_bootstrap::theme_bootstrap_script(mode, run_id, "main"));
  attributes.on_page_load = [app, on_page_loaded](std::string const& label, framework::PageLoadStage stage,
                                                  std::string const& url) {
    bool finished = stage == framework::PageLoadStage::finished;
    log::unified_log(log::LogLevel::info, fmt::format("[boot] stage={} window={} url={}",
                                         finished ? "native-page-load-finished" : "native-page-load-started", label, url));
    if (finished && on_page_loaded) on_page_loaded(app);
  };

  // Outside links go to the system browser; the window keeps to the program's own pages.
  attributes.on_navigation = [app](std::string const& url) { return desktop::guard_main_window_navigation(app, url); };

  auto built = app.create_window(std::move(attributes));
  if (!built) {
    log::unified_log(log::LogLevel::error, fmt::format("[App] Failed to build main window: {}", built.error()));
    return std::unexpected(built.error());
  }
  auto window = *built;
  if (auto installed = desktop::install_native_layout_owner(app, *window, desktop::main_window_button_inset_x,
                                                            desktop::main_window_button_inset_y);
      !installed)
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[main-window] Failed to install traffic-light layout owner: {}", installed.error()));
  desktop::install_arrow_filter(app, *window);
  if (follows_system)
    color = window->appearance() == framework::Appearance::dark ? dark_startup_color : light_startup_color;
  window->set_background_color(color);
  window->set_webview_background_color(color);
  if (auto shown = window->show(); !shown) {
    log::unified_log(log::LogLevel::error, fmt::format("[App] Failed to show main window: {}", shown.error()));
    return std::unexpected(shown.error());
  }
  if (auto focused = window->set_focus(); !focused)
    log::unified_log(log::LogLevel::warn, fmt::format("[App] Failed to focus main window: {}", focused.error()));
  return window;
}

}  // namespace quillop::app
