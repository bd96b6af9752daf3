#pragma once

// The browser panes: one child webview of the main window per interface tab, labelled
// "browser-<tab>", and the operations the interface drives them with. `BrowserManager` is the
// registry (tab id to `BrowserSession`, behind a fair asynchronous lock) and the page-context
// collector (behind a short blocking lock); the two locks are never held together. A session
// keeps the label only: every operation looks the webview up through the framework again.
//
// Creation takes an update spawn permit first and holds it until it answers, so an update
// shutdown waits for a pane being built and refuses new ones. The lock is held for the
// duplicate check and for the insertion, not while the webview is built.
//
// Thread-safety: every member may be called from any thread or task at once. Requires: the
// clock and the update gate outlive the manager.

#include "browser/page_context.hpp"
#include "framework/app.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillop::runtime {
class Clock;
}

namespace quillop::sidecar::shutdown {
class UpdateGate;
}

namespace quillop::browser {

inline constexpr std::string_view kPaneUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/147.0.0.0 "
    "Safari/537.36";

struct BrowserSession {
  std::string label;
  std::string tab_id;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
};

struct PaneBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// Not a finite size above zero in both directions.
bool degenerate(PaneBounds const& bounds);

std::string pane_label(std::string const& tab_id);

struct BrowserScreenshot {
  std::string path;
  std::string data_base64;
};

class BrowserManager : public std::enable_shared_from_this<BrowserManager> {
 public:
  BrowserManager(runtime::Clock& clock, sidecar::shutdown::UpdateGate& update_gate);
  BrowserManager(BrowserManager const&) = delete;
  BrowserManager& operator=(BrowserManager const&) = delete;

  // The pane of `tab_id` over `bounds` of the main window, showing `url` (an absolute URL or
  // path). Fails with the permit's refusal, "Browser already exists for tab <tab>", "Invalid
  // file path: …", "Invalid URL: …", "Main window not found" or "Failed to create browser
  // webview: <framework text>"; nothing is registered then.
  boost::asio::awaitable<std::expected<void, std::string>> create(framework::AppHandle app, std::string tab_id,
                                                                  std::string url, PaneBounds bounds);
  // Removes the pane and closes its webview; a tab without one is a silent success.
  boost::asio::awaitable<void> close(framework::AppHandle app, std::string tab_id);
  // Takes every pane out and closes its webview ("[browser] Closed <n> browser(s) on
  // shutdown" when there was one). Holds the registry lock throughout; needs no main loop.
  boost::asio::awaitable<void> close_all(framework::AppHandle app);

  boost::asio::awaitable<std::expected<void, std::string>> navigate(framework::AppHandle app, std::string tab_id,
                                                                    std::string url);
  boost::asio::awaitable<std::expected<void, std::string>> show(framework::AppHandle app, std::string tab_id);
  boost::asio::awaitable<std::expected<void, std::string>> hide(framework::AppHandle app, std::string tab_id);
  boost::asio::awaitable<std::expected<void, std::string>> resize(framework::AppHandle app, std::string tab_id,
                                                                  PaneBounds bounds);
  // The pane's live webview after a look-up under the lock (released before the answer):
  // "No browser for tab <tab>" or "Webview not found".
  boost::asio::awaitable<std::expected<std::shared_ptr<framework::Webview>, std::string>> find_webview(
      framework::AppHandle app, std::string tab_id);

  // A picture of the pane, saved in `folder` ("browser-screenshots" of the data folder) and
  // answered with its Base64. Errors as `capture_png`'s, "screenshot produced no data", the
  // folder's and the write's.
  boost::asio::awaitable<std::expected<BrowserScreenshot, std::string>> screenshot(
      framework::AppHandle app, std::string tab_id, std::optional<std::filesystem::path> folder);

  // Begins the extraction `op_id` and starts the page's extractor: "extract trigger failed:
  // <why>" when the script cannot be handed to the page.
  boost::asio::awaitable<std::expected<void, std::string>> extract_page(framework::AppHandle app, std::string tab_id,
                                                                        std::string op_id);

  // One page-context frame of a pane's guard, under the collector's lock.
  void page_context_frame(EmitEvent const& emit, std::string_view url);

  // The registered tabs (tests, diagnostics).
  boost::asio::awaitable<std::vector<BrowserSession>> sessions();

 private:
  runtime::Clock& clock_;
  sidecar::shutdown::UpdateGate& update_gate_;

  runtime::Mutex registry_lock_;
  std::unordered_map<std::string, BrowserSession> sessions_;  // guarded by registry_lock_

  std::mutex collector_mutex_;
  PageContextCollector collector_;  // guarded by collector_mutex_
};

// Closes every pane of `manager`; the exit's step runs it on the main thread.
boost::asio::awaitable<void> close_all_browsers(framework::AppHandle app, std::shared_ptr<BrowserManager> manager);

}  // namespace quillop::browser
