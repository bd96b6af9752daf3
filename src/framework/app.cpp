#include "framework/app.hpp"

#include "framework/app_core.hpp"
#include "framework/bridge.hpp"
#include "framework/gtk_module.hpp"
#include "framework/logging.hpp"
#include "framework/outflow.hpp"
#include "framework/shell_controls.hpp"
#include "framework/webview_records.hpp"
#include "runtime/clock.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

// The headless backend has no page to fetch: a load starts and finishes at once.
void load_page(std::shared_ptr<Window> const& window) {
  window->record_page_load();
  auto const& attributes = window->attributes();
  if (attributes.on_page_load) {
    attributes.on_page_load(attributes.label, PageLoadStage::started, attributes.url);
    attributes.on_page_load(attributes.label, PageLoadStage::finished, attributes.url);
  }
}

class HeadlessBackend final : public Backend {
 public:
  std::expected<void, std::string> start(AppHandle const&) override { return {}; }
  void run(MainLoop& loop) override { loop.run(); }
  void finish() override {}
  void prepare_window(Window&) override {}
  void open_window(std::shared_ptr<Window> const& window) override { load_page(window); }
  void reload_window(std::shared_ptr<Window> const& window) override { load_page(window); }
  void close_window(std::string const&) override {}
  void tray_created() override {}
  void tray_title_changed(std::string const&) override {}
  void evaluate(std::string const&, std::string const&, Evaluated done) override {
    done(std::unexpected(std::string("the headless backend runs no scripts")));
  }
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend(AppCore&) { return std::make_unique<HeadlessBackend>(); }

PackageInfo const& AppHandle::package_info() const { return core_->package; }
std::filesystem::path const& AppHandle::log_folder() const { return core_->log_folder; }

bool AppHandle::emit(std::string name, boost::json::value const& payload) const {
  return core_->events.emit(EmittedEvent{std::move(name), payload, {}});
}

bool AppHandle::emit_to(std::string label, std::string name, boost::json::value const& payload) const {
  return core_->events.emit(EmittedEvent{std::move(name), payload, std::move(label)});
}

ListenerId AppHandle::listen(std::string name, std::function<void(boost::json::value const&)> handler) const {
  // The interface's events reach native handlers on the main thread, as a webview delivers them.
  std::weak_ptr<AppCore> weak_core = core_;
  return core_->events.listen(std::move(name), [weak_core, handler = std::move(handler)](boost::json::value const& payload) {
    if (auto core = weak_core.lock()) core->loop.post([handler, payload] { handler(payload); });
  });
}

void AppHandle::unlisten(ListenerId id) const { core_->events.unlisten(id); }
EventHub& AppHandle::events() const { return core_->events; }
ManagedState& AppHandle::state() const { return *core_->state; }

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(WindowAttributes attributes) const {
  if (attributes.label.empty()) return std::unexpected(std::string("a window needs a label"));
  // Labels name event targets, so they keep to the event names' alphabet.
  if (!EventHub::is_valid_event_name(attributes.label))
    return std::unexpected(fmt::format("the window label `{}` has characters outside [A-Za-z0-9-/:_]", attributes.label));
  auto window = std::make_shared<Window>(std::move(attributes));
  {
    std::lock_guard lock(core_->mutex);
    for (auto const& existing : core_->windows)
      if (existing->label() == window->label())
        return std::unexpected(fmt::format("a window labelled `{}` already exists", window->label()));
    for (auto const& existing : core_->webviews)
      if (existing->label() == window->label())
        return std::unexpected(fmt::format("a webview labelled `{}` already exists", window->label()));
    core_->windows.push_back(window);
  }
  core_->backend->prepare_window(*window);
  // Weak: work queued on the core's own loop must not keep the core alive.
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, window] {
    if (auto core = weak.lock()) core->backend->open_window(window);
  });
  return window;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (auto const& window : core_->windows)
    if (window->label() == label) return window;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  return core_->windows;
}

bool AppHandle::reload_window(std::string_view label) const {
  auto found = window(label);
  if (!found) return false;
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, found] {
    if (auto core = weak.lock()) core->backend->reload_window(found);
  });
  return true;
}

void AppHandle::request_window_close(std::string label) const {
  auto app = *this;
  core_->loop.post([app, label = std::move(label)] {
    auto& core = *app.core_;
    if (!app.window(label)) return;
    WindowEvent close{label, WindowEvent::Kind::close_requested};
    if (core.window_event_handler) core.window_event_handler(app, close);
    if (close.prevent_close) return;
    bool last = false;
    {
      std::lock_guard lock(core.mutex);
      std::erase_if(core.windows, [&](auto const& window) { return window->label() == label; });
      last = core.windows.empty();
    }
    forget_child_webviews(core, label);
    core.backend->close_window(label);
    WindowEvent destroyed{label, WindowEvent::Kind::destroyed};
    if (core.window_event_handler) core.window_event_handler(app, destroyed);
    // With its last window gone the application asks to exit, as a windowed one does.
    if (last) app.request_exit(std::nullopt);
  });
}

void AppHandle::report_window_focus(std::string label, bool focused) const {
  auto app = *this;
  core_->loop.post([app, label = std::move(label), focused] {
    auto window = app.window(label);
    if (!window) return;
    window->mirror_focus(focused);
    WindowEvent event{label, WindowEvent::Kind::focused};
    event.focused = focused;
    if (app.core_->window_event_handler) app.core_->window_event_handler(app, event);
  });
}

void AppHandle::set_menu(Menu menu) const {
  std::lock_guard lock(core_->mutex);
  core_->menu = std::move(menu);
}

std::optional<Menu> AppHandle::menu() const {
  std::lock_guard lock(core_->mutex);
  return core_->menu;
}

void AppHandle::choose_menu_item(std::string id) const {
  auto app = *this;
  core_->loop.post([app, id = std::move(id)] {
    if (app.core_->menu_handler) app.core_->menu_handler(app, id);
  });
}

std::expected<void, std::string> AppHandle::create_tray(TrayAttributes attributes) const {
  std::lock_guard lock(core_->mutex);
  if (core_->tray) return std::unexpected(fmt::format("a tray icon `{}` already exists", core_->tray->attributes.id));
  core_->tray = TrayIcon{std::move(attributes), {}};
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak] {
    if (auto core = weak.lock()) core->backend->tray_created();
  });
  return {};
}

bool AppHandle::has_tray() const {
  std::lock_guard lock(core_->mutex);
  return core_->tray.has_value();
}

std::optional<Menu> AppHandle::tray_menu() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->tray) return std::nullopt;
  return core_->tray->attributes.menu;
}

bool AppHandle::choose_tray_item(std::string id) const {
  std::function<void(AppHandle const&, std::string const&)> handler;
  MenuItemHandle item;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->tray) return false;
    handler = core_->tray->attributes.on_menu_event;
    item = core_->tray->attributes.menu.find(id);
  }
  auto app = *this;
  core_->loop.post([app, handler, item, id = std::move(id)] {
    if (item && item->kind() == MenuItemKind::check) item->set_checked(!item->checked());
    if (handler) handler(app, id);
  });
  return true;
}

std::expected<void, std::string> AppHandle::set_tray_title(std::string title) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->tray) return std::unexpected(std::string("there is no tray"));
  core_->tray->title = title;
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, title = std::move(title)] {
    if (auto core = weak.lock()) core->backend->tray_title_changed(title);
  });
  return {};
}

std::optional<std::string> AppHandle::tray_title() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->tray) return std::nullopt;
  return core_->tray->title;
}

std::optional<std::vector<unsigned char>> AppHandle::tray_icon_png() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->tray) return std::nullopt;
  return core_->tray->attributes.icon_png;
}

std::optional<TrayIcon> AppHandle::tray_record() const {
  std::lock_guard lock(core_->mutex);
  return core_->tray;
}

std::expected<void, std::string> AppHandle::set_tray_icon(std::vector<unsigned char> png, bool is_template) const {
  if (png.empty()) return std::unexpected(std::string("the tray icon image is empty"));
  std::lock_guard lock(core_->mutex);
  if (!core_->tray) return std::unexpected(std::string("there is no tray"));
  // The status-notifier item keeps the image it was made with; the record follows the call.
  core_->tray->attributes.icon_png = std::move(png);
  core_->tray->attributes.icon_is_template = is_template;
  ++core_->tray->icon_applications;
  return {};
}

void AppHandle::invoke(Invocation invocation) const {
  if (core_->in_place_handler && !is_shell_control(invocation.command) && core_->in_place_handler(*this, invocation))
    return;
  auto app = *this;
  core_->loop.post([app, invocation = std::move(invocation)]() mutable {
    if (handle_shell_control(app, invocation)) return;
    auto const& handler = app.core_->invoke_handler;
    if (handler && handler(app, invocation)) return;
    invocation.resolver.reject(boost::json::value(fmt::format("Command {} not found", invocation.command)));
  });
}

bool AppHandle::handle_uri_scheme_request(UriSchemeRequest request, std::function<void(UriSchemeResponse)> respond) const {
  auto colon = request.url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string_view scheme(request.url.data(), colon);
  auto same_scheme = [scheme](std::string const& registered) {
    return registered.size() == scheme.size() &&
           std::equal(registered.begin(), registered.end(), scheme.begin(), [](char a, char b) {
             auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return lower(a) == lower(b);
           });
  };
  for (auto const& [registered, handler] : core_->schemes) {
    if (!same_scheme(registered) || !handler) continue;
    handler(*this, std::move(request), std::move(respond));
    return true;
  }
  return false;
}

void AppHandle::request_exit(std::optional<int> code) const {
  auto app = *this;
  core_->loop.post([app, code] {
    auto& core = *app.core_;
    {
      std::lock_guard lock(core.mutex);
      if (core.exit_accepted) return;
    }
    RunEvent event{RunEvent::Kind::exit_requested, code};
    if (core.run_event_handler) core.run_event_handler(app, event);
    if (event.prevent_exit) return;
    {
      std::lock_guard lock(core.mutex);
      core.exit_accepted = true;
      core.exit_code = code.value_or(0);
    }
    core.loop.stop();
  });
}

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(core_); }

runtime::Runtime& AppHandle::runtime() const { return *core_->runtime; }
runtime::Clock& AppHandle::clock() const { return *core_->clock; }
Timings const& AppHandle::timings() const { return core_->timings; }
BackendKind AppHandle::backend() const { return core_->backend_kind; }

void AppHandle::evaluate_script(std::string label, std::string script,
                                std::function<void(std::expected<boost::json::value, std::string>)> done) const {
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    if (auto core = weak.lock()) core->backend->evaluate(label, script, std::move(done));
  });
}
RunningCommands& AppHandle::running_commands() const { return core_->commands; }

void AppHandle::run_on_main_thread(std::function<void()> work) const { core_->loop.post(std::move(work)); }
bool AppHandle::is_main_thread() const { return core_->loop.is_main_thread(); }

Builder& Builder::on_menu_event(MenuHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, UriSchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::on_web_content_terminated(WebContentTerminated handler) {
  web_content_terminated_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::in_place_handler(InPlaceHandler handler) {
  in_place_handler_ = handler;
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
  if (context.package.product_name.empty()) return std::unexpected(std::string("the context names no product"));
  auto core = std::make_shared<AppCore>();
  core->package = std::move(context.package);
  core->log_folder = std::move(context.log_folder);
  core->bridge_folder = std::move(context.bridge_folder);
  if (!context.runtime) return std::unexpected(std::string("the context has no runtime"));
  core->runtime = context.runtime;
  core->clock = context.clock ? context.clock : &runtime::system_clock();
  core->timings = context.timings;
  core->backend_kind = context.backend;
  core->web = std::move(context.web);
  core->backend = context.backend == BackendKind::gtk ? make_gtk_backend(*core) : make_headless_backend(*core);
  // One outflow per application: the bridge's clients report their congestion on it and the
  // event streams wait on it.
  state_->manage(std::make_shared<Outflow>());
  core->state = state_;
  core->menu_handler = std::move(menu_handler_);
  core->window_event_handler = std::move(window_event_handler_);
  core->web_content_terminated = std::move(web_content_terminated_);
  core->invoke_handler = std::move(invoke_handler_);
  core->in_place_handler = in_place_handler_;
  core->schemes = std::move(schemes_);
  return std::unique_ptr<App>(new App(std::move(core), std::move(setup_)));
}

App::App(std::shared_ptr<AppCore> core, Builder::SetupStep setup) : core_(std::move(core)), setup_(std::move(setup)) {}

App::~App() = default;

AppHandle App::handle() const { return AppHandle(core_); }

int App::run(RunEventHandler handler) {
  core_->run_event_handler = std::move(handler);
  if (auto started = core_->backend->start(handle()); !started) {
    std::fprintf(stderr, "[App] the %s backend cannot start: %s\n", std::string(backend_name(core_->backend_kind)).c_str(),
                 started.error().c_str());
    return 1;
  }
  if (setup_) {
    auto done = setup_(*this);
    if (!done) {
      std::fprintf(stderr, "[App] setup failed: %s\n", done.error().c_str());
      return 1;
    }
  }
  auto const bridge_clock = handle().try_state<BridgeClock>();
  auto bridge = Bridge::open(handle(), core_->bridge_folder / "ipc.sock", bridge_clock ? bridge_clock->clock : *core_->clock);
  if (!bridge) {
    std::fprintf(stderr, "[App] cannot open the interface bridge: %s\n", bridge.error().c_str());
    return 1;
  }
  core_->backend->run(core_->loop);
  bridge->reset();
  core_->backend->finish();
  RunEvent exit{RunEvent::Kind::exit, core_->exit_code};
  if (core_->run_event_handler) core_->run_event_handler(handle(), exit);
  // Handlers and state may hold handles of the application; dropping them here ends the
  // application's objects with the run instead of leaving them in a cycle.
  core_->run_event_handler = nullptr;
  core_->invoke_handler = nullptr;
  core_->menu_handler = nullptr;
  core_->window_event_handler = nullptr;
  core_->web_content_terminated = nullptr;
  core_->schemes.clear();
  core_->state->clear();
  core_->events.clear();
  std::lock_guard lock(core_->mutex);
  core_->windows.clear();
  core_->webviews.clear();
  core_->tray.reset();
  return core_->exit_code;
}

}  // namespace quillop::framework
