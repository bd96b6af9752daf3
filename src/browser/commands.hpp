#pragma once
// The IPC commands of the browser panes (create, close, navigate, show, hide, resize, page
// operations, screenshot, page extraction) and the main window's picture for the feedback
// form. Each runs as a task on the runtime; the pane commands find the `BrowserManager` the
// application keeps as managed state.
#include "framework/command.hpp"

#include <span>

namespace quillop::browser {

std::span<framework::Command const> commands();

}  // namespace quillop::browser
