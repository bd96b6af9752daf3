#pragma once

// The page operations of a pane (`PageOp`, the "op" argument of `cmd_browser_page_op`) and
// the three routines that carry them out. An operation without data is its name as a JSON
// string (or an object with the name as its one key and null as value); one with data is an
// object with the name as its one key.

#include "framework/app.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quillop::browser::chrome {

struct FindRequest {
  std::uint64_t rid = 0;
  std::string query;
  bool forward = true;
  bool reset = false;
};

struct PageOp {
  enum class Kind { back, forward, reload, hard_reload, stop, set_zoom, find, find_clear, open_devtools, focus_host };
  Kind kind = Kind::back;
  double zoom = 1.0;
  FindRequest find;
};

// The operation, or the reader's text for a name not among the ten (they are listed in
// declaration order), a missing or mistyped datum.
std::expected<PageOp, std::string> read_page_op(boost::json::value const& value);

// "window.__quillopFind({"f":…,"q":…,"r":…,"rs":…})", the query JSON-escaped.
std::string find_script(FindRequest const& request);

// Hands `script` to the page: "<label> failed: <framework text>" when refused.
std::expected<void, std::string> eval_in_page(framework::Webview& webview, std::string script, std::string_view label);

// The engine's cache-bypassing reload or stop of the pane `label`; every failure is ignored.
enum class NativeOp { hard_reload, stop };
void run_native_op(framework::AppHandle const& app, std::string const& label, NativeOp op);

// Keyboard focus back to the main window's webview; every failure is ignored.
void focus_main_webview(framework::AppHandle const& app);

// Carries `op` out on `webview` (the pane `label`).
std::expected<void, std::string> run_page_op(framework::AppHandle const& app, framework::Webview& webview,
                                             PageOp const& op);

}  // namespace quillop::browser::chrome
