#pragma once

// Hands a URL to the desktop's opener (the shell plugin's `xdg-open`), without waiting for it.

#include "framework/app.hpp"

#include <string>

namespace quillop::desktop {

// Starts the opener with `url` as its one argument. A failure to start it (or an application
// without the shell plugin) is logged "[browser] spawn_external_open failed for <url>: <why>";
// the caller's checks of the scheme are the only filter. Any thread.
void spawn_external_open(framework::AppHandle const& app, std::string const& url);

}  // namespace quillop::desktop
