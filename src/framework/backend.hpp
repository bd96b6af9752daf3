#pragma once

// What a backend does for the application: it drives the main loop and carries out what the
// records of windows ask. Internal to the framework; `App` owns one, chosen by the context's
// `BackendKind`. Everything here is called on the main thread unless it says otherwise.

#include "framework/app.hpp"
#include "framework/main_loop.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quillop::framework {

class AppCore;

class Backend {
 public:
  using Evaluated = std::function<void(std::expected<boost::json::value, std::string>)>;

  virtual ~Backend() = default;

  // Before the setup step: reads what windows will need (the appearance), hooks the event hub.
  virtual std::expected<void, std::string> start(AppHandle const& app) = 0;
  // Runs `loop` until it stops.
  virtual void run(MainLoop& loop) = 0;
  // After the loop: ends every toolkit object while the application still exists.
  virtual void finish() = 0;

  // Any thread, while the window record is built: attaches the window's driver and mirrors
  // what is known at once (the appearance).
  virtual void prepare_window(Window& window) = 0;
  // Builds the window and loads its page.
  virtual void open_window(std::shared_ptr<Window> const& window) = 0;
  // Loads the window's current page again.
  virtual void reload_window(std::shared_ptr<Window> const& window) = 0;
  // The window's record is gone (its close went through): ends the real window.
  virtual void close_window(std::string const& label) = 0;
  // The tray record was made, or its title changed: shows it (the gtk backend's panel icon).
  virtual void tray_created() = 0;
  virtual void tray_title_changed(std::string const& title) = 0;
  // Runs `script`, the body of an async function, in the window's page and answers its
  // result as JSON (any thread may answer).
  virtual void evaluate(std::string const& label, std::string const& script, Evaluated done) = 0;

  // Child webviews. The defaults are the headless backend's: records only, a page load that
  // starts and finishes at once, and a disk cache with nothing to drop.
  // Any thread, while the record is built: attaches the webview's driver.
  virtual void prepare_webview(Webview&) {}
  // Builds the webview in its parent window and loads its first page.
  virtual void open_webview(std::shared_ptr<Webview> const& webview);
  // The record is gone: ends the real webview.
  virtual void close_webview(std::string const&) {}
  // A PNG of the window's own webview, answered once from any thread. The headless backend
  // draws nothing and fails.
  virtual void snapshot_window(std::string const& label, SnapshotDone done);
};

std::unique_ptr<Backend> make_headless_backend(AppCore& core);

}  // namespace quillop::framework
