#pragma once

// Child webviews: a webview laid over a rectangle of a window's content area, showing an
// outside page. Such a page gets no IPC rights: no bridge object, no script message handler,
// and the application's schemes answer it 403. The headless backend keeps the record of what
// each webview was asked to be and to do (bounds, user agent, scripts, evaluations, zoom) and
// draws nothing; a windowing backend attaches a `WebviewDriver` that carries the same calls
// out on the main thread. The interface carries no toolkit type.

#include "framework/window.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillop::framework {

// In logical (scale-independent) pixels, relative to the parent window's content area.
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(LogicalRect const&, LogicalRect const&) = default;
};

struct WebviewAttributes {
  // In the event-name alphabet, unique among windows and webviews.
  std::string label;
  // The first page: an absolute URL.
  std::string url;
  // None: the toolkit's own.
  std::optional<std::string> user_agent;
  // Run at document start in the top document of every page (not in its frames), in order.
  std::vector<std::string> page_start_scripts;
  // Called on the main thread at the start and the end of each page load.
  std::function<void(std::string const& label, PageLoadStage, std::string const& url)> on_page_load;
  // Called on the main thread before each navigation of the page and of its frames; false
  // blocks it.
  std::function<bool(std::string const& url)> on_navigation;
  // Called on the main thread when the page asks for a new window (a link with a target of
  // its own, `window.open`); no window is ever created.
  std::function<void(std::string const& url)> on_new_window;
};

using SnapshotDone = std::function<void(std::expected<std::vector<unsigned char>, std::string>)>;

// What a windowing backend does for a child webview's calls. Each is called on any thread,
// after the record has changed; the driver carries it out on the main thread. A call on a
// webview that is gone fails with its text.
class WebviewDriver {
 public:
  virtual ~WebviewDriver() = default;
  virtual std::expected<void, std::string> set_bounds(LogicalRect bounds) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  virtual std::expected<void, std::string> navigate(std::string url) = 0;
  virtual std::expected<void, std::string> reload() = 0;
  // The engine's own calls: a reload that bypasses the cache, stopping the load, and the
  // developer tools.
  virtual std::expected<void, std::string> reload_bypassing_cache() = 0;
  virtual std::expected<void, std::string> stop_loading() = 0;
  virtual std::expected<void, std::string> open_inspector() = 0;
  virtual std::expected<void, std::string> set_zoom(double factor) = 0;
  virtual std::expected<void, std::string> evaluate(std::string script) = 0;
  // The picture of what the webview shows now, as PNG bytes; answered from any thread.
  virtual void snapshot_png(SnapshotDone done) = 0;
};

// Thread-safe record of one child webview.
class Webview {
 public:
  Webview(std::string parent, WebviewAttributes attributes, LogicalRect bounds);

  std::string const& label() const { return attributes_.label; }
  // The label of the window it lies in.
  std::string const& parent() const { return parent_; }
  WebviewAttributes const& attributes() const { return attributes_; }

  // Each fails once the webview is closed, or when the windowing backend cannot carry it out.
  std::expected<void, std::string> set_bounds(LogicalRect bounds);
  std::expected<void, std::string> set_position(double x, double y);
  std::expected<void, std::string> set_size(double width, double height);
  std::expected<void, std::string> show();
  std::expected<void, std::string> hide();
  std::expected<void, std::string> navigate(std::string url);
  std::expected<void, std::string> reload();
  std::expected<void, std::string> reload_bypassing_cache();
  std::expected<void, std::string> stop_loading();
  std::expected<void, std::string> open_inspector();
  std::expected<void, std::string> set_zoom(double factor);
  // Hands `script` to the page; its result is not awaited.
  std::expected<void, std::string> evaluate_script(std::string script);
  // A PNG of what the webview shows. The headless backend draws nothing and fails.
  void snapshot_png(SnapshotDone done);

  struct State {
    LogicalRect bounds;
    bool visible = true;
    bool closed = false;
    double zoom = 1.0;
    // The page last asked for (the first page, then each navigation).
    std::string url;
    int page_loads = 0;
    int reloads = 0;
    int cache_bypassing_reloads = 0;
    int stops = 0;
    int inspector_opens = 0;
    // Headless only: the scripts handed over. A windowing backend runs each and keeps none.
    std::vector<std::string> evaluations;
  };
  State state() const;

  // For the framework and the backend.
  void attach_driver(std::shared_ptr<WebviewDriver> driver);
  int record_page_load();
  void mark_closed();

 private:
  std::expected<std::shared_ptr<WebviewDriver>, std::string> open_driver() const;

  std::string const parent_;
  WebviewAttributes const attributes_;
  mutable std::mutex mutex_;
  State state_;
  std::shared_ptr<WebviewDriver> driver_;  // guarded by mutex_
};

inline constexpr std::string_view headless_snapshot_error = "webview snapshot failed headless backend draws nothing";

}  // namespace quillop::framework
