#pragma once

// The application as the framework runs it. A `Builder` collects the handlers, plugins and
// managed state; `build` makes the `App`; `App::run` runs the setup step and then the main
// loop on the calling thread until an exit request goes through. `AppHandle` is the
// thread-safe handle that commands, handlers and background work hold.
//
// Windows, tray and menu are kept as records in either backend. The headless backend stops
// there; the gtk backend (framework/gtk/) builds real windows from the records and mirrors
// their state back. Both talk to scripts and tests through the bridge (a Unix socket in the
// data folder, see bridge.hpp). Nothing here names a toolkit type.

#include "framework/backend_choice.hpp"
#include "framework/events.hpp"
#include "framework/ipc.hpp"
#include "framework/managed_state.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "framework/timings.hpp"
#include "framework/webview.hpp"
#include "framework/window.hpp"

#include <climits>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::runtime {
class Runtime;
class Clock;
}

namespace quillop::framework {

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The exit code that asks the framework to start the application again after it ends.
inline constexpr int restart_exit_code = INT_MAX;

struct RunEvent {
  enum class Kind { exit_requested, reopen, exit };
  Kind kind = Kind::exit_requested;
  std::optional<int> exit_code;
  // exit_requested only: set by the handler to keep the application running.
  bool prevent_exit = false;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused };
  std::string label;
  Kind kind = Kind::close_requested;
  // close_requested only: set by the handler to keep the window.
  bool prevent_close = false;
  // focused only: whether the window gained (true) or lost the focus.
  bool focused = false;
};

struct UriSchemeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> body;
  std::string webview_label;
};

struct UriSchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> body;
};

class AppCore;
class WeakAppHandle;
class RunningCommands;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  PackageInfo const& package_info() const;
  // The framework's per-application log folder.
  std::filesystem::path const& log_folder() const;

  // Events to the interface: to every window, or to the window `label`. False when the
  // name is not a valid event name.
  bool emit(std::string name, boost::json::value const& payload) const;
  bool emit_to(std::string label, std::string name, boost::json::value const& payload) const;
  // Events the interface sends to the native side; handlers run on the main thread.
  ListenerId listen(std::string name, std::function<void(boost::json::value const&)> handler) const;
  void unlisten(ListenerId id) const;
  EventHub& events() const;

  // Managed state by type (see ManagedState).
  template <typename T>
  bool manage(std::shared_ptr<T> value) const { return state().manage(std::move(value)); }
  template <typename T>
  std::shared_ptr<T> try_state() const { return state().try_get<T>(); }
  ManagedState& state() const;

  // Builds a window; its page loads on the main loop once the loop runs. Fails for an empty
  // label, one outside the event-name alphabet, or one already taken.
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowAttributes attributes) const;
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Loads the window's current page again (main loop). False when there is no such window.
  bool reload_window(std::string_view label) const;
  // A close request, as from the window's close button: the window-event handler may
  // refuse it; otherwise the window is destroyed. Runs on the main loop.
  void request_window_close(std::string label) const;
  // The window gained or lost the focus, as a windowing backend reports it: the record
  // follows and the window-event handler sees a focus event. Runs on the main loop.
  void report_window_focus(std::string label, bool focused) const;

  void set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  // Delivers a choice of the application menu's item `id` to the menu handler (main loop).
  void choose_menu_item(std::string id) const;

  std::expected<void, std::string> create_tray(TrayAttributes attributes) const;
  bool has_tray() const;
  std::optional<Menu> tray_menu() const;
  // Delivers a choice of the tray menu's item `id` to the tray's menu handler (main loop);
  // a check item's mark flips first, as the system does. False when there is no tray.
  bool choose_tray_item(std::string id) const;
  // The text beside the tray icon (the unread count); empty shows none. Fails when there is
  // no tray.
  std::expected<void, std::string> set_tray_title(std::string title) const;
  std::optional<std::string> tray_title() const;
  // The icon's PNG bytes as last set; none when there is no tray.
  std::optional<std::vector<unsigned char>> tray_icon_png() const;
  // A copy of the tray's record; none when there is no tray.
  std::optional<TrayIcon> tray_record() const;
  // Sets the tray icon's image again and whether it is a template image. Fails when there is
  // no tray or `png` is empty.
  std::expected<void, std::string> set_tray_icon(std::vector<unsigned char> png, bool is_template) const;

  // The IPC invoke path: runs on the main loop (a call the in-place handler takes is answered
  // on the calling thread instead); answers "Command <name> not found" when no handler takes
  // the name.
  void invoke(Invocation invocation) const;

  // A request of the webview for a URL of a custom scheme: runs the handler registered for
  // the URL's scheme (the text before its first ":", compared without regard to ASCII case),
  // which answers through `respond` exactly once, possibly later and from another thread.
  // Returns false, leaving `respond` uncalled, when no handler is registered for the scheme.
  // Call on the main loop, where the webview's requests arrive.
  bool handle_uri_scheme_request(UriSchemeRequest request, std::function<void(UriSchemeResponse)> respond) const;

  // Asks the application to exit with `code` (none: the framework's default, 0). The
  // run-event handler sees the request on the main loop and may prevent it.
  void request_exit(std::optional<int> code) const;
  void restart() const { request_exit(restart_exit_code); }

  // The application's asynchronous runtime.
  runtime::Runtime& runtime() const;
  // The clock and timings the framework and its plugins time their waits with.
  runtime::Clock& clock() const;
  Timings const& timings() const;
  BackendKind backend() const;

  // Runs `script`, the body of an async function, in the page of window `label` and answers
  // its result as JSON through `done` (from any thread). The headless backend runs no
  // scripts and answers an error. Any thread.
  void evaluate_script(std::string label, std::string script,
                       std::function<void(std::expected<boost::json::value, std::string>)> done) const;

  // Child webviews (framework/webview.hpp): a webview laid over `bounds` of window
  // `window_label`, its page loaded on the main loop. Fails for a label that is empty,
  // outside the event-name alphabet or taken by a window or webview, no such window, no
  // first page, or bounds that are not finite with a size above zero. Closing forgets the
  // webview (false when there is none); closing its window closes it too. Any thread.
  std::expected<std::shared_ptr<Webview>, std::string> add_child_webview(std::string const& window_label,
                                                                         WebviewAttributes attributes,
                                                                         LogicalRect bounds) const;
  std::shared_ptr<Webview> webview(std::string_view label) const;
  std::vector<std::shared_ptr<Webview>> webviews() const;
  bool close_webview(std::string_view label) const;
  // A PNG of what the window's own webview shows now (main loop). The headless backend draws
  // nothing and answers `headless_snapshot_error`; when the loop ends first, `done` is dropped
  // unanswered. Any thread.
  void snapshot_window_png(std::string label, SnapshotDone done) const;

  // The command bodies running now (see framework/command); the exit cancels them.
  RunningCommands& running_commands() const;

  // Runs `work` on the main loop.
  void run_on_main_thread(std::function<void()> work) const;
  bool is_main_thread() const;

  // A handle that does not keep the application alive, for holders that outlive it.
  WeakAppHandle downgrade() const;

 private:
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  // The application while it still exists.
  std::optional<AppHandle> lock() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppCore> core_;
};

// Where the gtk backend's web processes keep their data, and what their sandbox may see.
struct WebStorage {
  // The web data (local storage) and the disk cache; empty: the toolkit's defaults.
  std::filesystem::path data_folder = {};
  std::filesystem::path cache_folder = {};
  // Folders the sandboxed web process may read (the resources); the cache is writable.
  std::vector<std::filesystem::path> read_only_folders = {};
};

struct Context {
  PackageInfo package;
  // Where the bridge socket lives (the data folder).
  std::filesystem::path bridge_folder;
  std::filesystem::path log_folder;
  // The asynchronous runtime the bridge serves on and commands run on. Required; owned by
  // the caller, who keeps it alive until the application is gone and stops it first.
  runtime::Runtime* runtime = nullptr;
  // The clock the framework times its waits with; none: the system clock. Outlives the app.
  runtime::Clock* clock = nullptr;
  Timings timings = {};
  // Chosen with `choose_backend` before the context is built.
  BackendKind backend = BackendKind::headless;
  WebStorage web = {};
};

class App;

class Builder {
 public:
  using MenuHandler = std::function<void(AppHandle const&, std::string const& item_id)>;
  using WindowEventHandler = std::function<void(AppHandle const&, WindowEvent&)>;
  using SetupStep = std::function<std::expected<void, std::string>(App&)>;
  using UriSchemeHandler = std::function<void(AppHandle const&, UriSchemeRequest, std::function<void(UriSchemeResponse)>)>;
  using WebContentTerminated = std::function<void(AppHandle const&, std::string const& label)>;

  Builder& on_menu_event(MenuHandler handler);
  Builder& register_uri_scheme(std::string scheme, UriSchemeHandler handler);
  // Registers a plugin as managed state; plugins are reached by their type.
  template <typename T>
  Builder& plugin(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
    return *this;
  }
  Builder& on_web_content_terminated(WebContentTerminated handler);
  // Returns false, keeping the earlier value, when T is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) { return state_->manage(std::move(value)); }
  Builder& invoke_handler(InvokeHandler handler);
  // The calls answered where they arrive, without the hop to the main loop (see ipc.hpp).
  Builder& in_place_handler(InPlaceHandler handler);
  Builder& setup(SetupStep step);
  Builder& on_window_event(WindowEventHandler handler);

  std::expected<std::unique_ptr<App>, std::string> build(Context context);

 private:
  friend class App;
  MenuHandler menu_handler_;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes_;
  WebContentTerminated web_content_terminated_;
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  InvokeHandler invoke_handler_;
  InPlaceHandler in_place_handler_ = nullptr;
  SetupStep setup_;
  WindowEventHandler window_event_handler_;
};

class App {
 public:
  using RunEventHandler = std::function<void(AppHandle const&, RunEvent&)>;

  ~App();
  App(App const&) = delete;
  App& operator=(App const&) = delete;

  AppHandle handle() const;

  // Runs the setup step, opens the bridge, then the main loop on this thread until an exit
  // request goes through. Returns the exit code; a failed setup step or bridge is written to
  // standard error and returns 1.
  int run(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core, Builder::SetupStep setup);

  std::shared_ptr<AppCore> core_;
  Builder::SetupStep setup_;
};

}  // namespace quillop::framework
