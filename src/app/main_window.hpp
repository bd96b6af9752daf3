#pragma once

// The application's one main window, "main": built hidden in the colour of the stored
// appearance (so no light flash shows before the interface draws), then coloured, shown and
// focused. Its page load stands in for the interface's start.

#include "framework/app.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quillop::app {

inline constexpr framework::Color light_startup_color{244, 245, 247, 255};
inline constexpr framework::Color dark_startup_color{23, 24, 27, 255};

// The colour the window is built in for a stored appearance mode; "system" and anything not
// exactly "light" or "dark" build light and follow the system once the window exists.
framework::Color building_color(std::string_view appearance_mode);

// Builds, colours, shows and focuses "main". Fails only when the window cannot be built or
// shown; every other failure is logged. `on_page_loaded` runs on the main thread after each
// load of the window's page.
std::expected<std::shared_ptr<framework::Window>, std::string> create_main_window(
    framework::AppHandle const& app, std::function<void(framework::AppHandle const&)> on_page_loaded);

}  // namespace quillop::app
