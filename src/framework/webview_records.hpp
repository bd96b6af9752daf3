#pragma once

// The framework's own uses of the child-webview records. Internal to the framework.

#include <boost/json/value.hpp>

#include <string>

namespace quillop::framework {

class AppCore;
class AppHandle;

// The window `window_label` is gone: its child webviews are closed and forgotten with it.
void forget_child_webviews(AppCore& core, std::string const& window_label);

// `__shell.webviews`: each child webview's record.
boost::json::value webviews_json(AppHandle const& app);

}  // namespace quillop::framework
