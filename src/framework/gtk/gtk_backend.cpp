/*
 * Drives the application's windows with GTK 3 and WebKitGTK and joins its task loop to the GLib
 * main loop. `start` sets up the web context, the session-bus parts and the event sink, `run`
 * turns the loop, and `finish` takes things down in a set order. Calls on a window go through its
 * `Driver`, which posts them to the main thread, where the window is looked up by label; a window
 * that has closed by then is passed over. In the other direction, GTK and WebKit signals update
 * the window's record and reach the application through a weak handle. Page messages, scheme
 * requests and emitted events cross between page and application on the same loop. The window map
 * belongs to the main thread, while the driver map has its own mutex.
 */
#include "framework/gtk/gtk_backend.hpp"

#include "framework/accelerator.hpp"
#include "framework/app_core.hpp"
#include "framework/app_badge.hpp"
#include "framework/app_pages.hpp"
#include "framework/gtk/child_webviews.hpp"
#include "framework/gtk/key_grab.hpp"
#include "framework/gtk/launcher_badge.hpp"
#include "framework/gtk/notifications_dbus.hpp"
#include "framework/gtk/tray_sni.hpp"
#include "framework/gtk/x11_focus.hpp"
#include "framework/single_instance.hpp"
#include "framework/page_ipc.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/web_cache.hpp"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework::gtk {
namespace {

// Declared early because `NativeWindow` points back at its backend.
class GtkBackend;
// A declaration is enough for the `shared_ptr<Driver>` map inside `GtkBackend`. `prepare_window`
// and `destroy`, which use the driver's members, are therefore defined after the class body of
// `Driver`.
class Driver;

// One real window with its webview. Lives on the main thread, in the backend's map, from
// `open_window` until `close_window`.
struct NativeWindow {
  // The signal handlers get only a `NativeWindow*` as their data and reach the backend through
  // this pointer.
  GtkBackend* backend = nullptr;
  std::shared_ptr<Window> record;
  std::string label;
  // A toplevel is kept alive by GTK itself, so `destroy` ends it with `gtk_widget_destroy` and
  // drops no reference for it.
  GtkWidget* window = nullptr;
  // Held by a reference of its own, taken in `open_window`, so the view stays valid until
  // `destroy` drops it, even after the window around it is gone.
  WebKitWebView* view = nullptr;
  // The overlay the view lies in, under the window's child webviews.
  GtkWidget* layer = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Made by `apply_colors` when a window colour is first set; null until then.
  GtkCssProvider* background = nullptr;
  // Events waiting for the next delivery. `queue_event` fills the list and `deliver_events`
  // empties it with one script.
  std::vector<EmittedEvent> pending_events;
  // True while a `deliver_events` call is waiting in the loop, so a burst of events posts one
  // delivery and not one for each event.
  bool delivery_posted = false;
  // A focus-out that a key grab caused was passed over; the focus-in that ends it is too.
  bool focus_out_passed_over = false;
};

// GDK wants channels from 0 to 1, so 255 becomes 1.0 and 128 becomes about 0.502.
GdkRGBA rgba_of(Color color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

bool is_app_page(char const* uri) {
  if (!uri) return false;
  std::string_view const text(uri);
  return text.starts_with(app_page_origin) && text.substr(app_page_origin.size()).starts_with('/');
}

// The desktop portal's colour scheme (1 prefers dark, 2 prefers light), when a portal answers
// on the session bus within a short wait.
std::optional<Appearance> portal_appearance() {
  // Without a session bus GIO would start one for this process: no.
  char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  GError* error = nullptr;
  // Gives a new reference to the process's shared session connection, which is why each path after
  // a success has to drop it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Does not start a portal that is not running, and gives up after 1000 ms. The call blocks, so
  // it can hold up `start` for that long.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  g_variant_unref(reply);
  // The portal wraps the value once more.
  GVariant* value = outer;
  // Peels off variants until a plain value is left. A reply of `(<<uint32 1>>)` gives `outer` as
  // `<uint32 1>`, one turn of the loop makes it `uint32 1`, and the result is dark. Each unwrapped
  // value is a new reference, so the wrapper is released before moving on.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  // Stays empty for a value of another type or a number other than 1 and 2, and the caller then
  // falls back to the GTK setting.
  std::optional<Appearance> out;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    auto scheme = g_variant_get_uint32(value);
    if (scheme == 1) out = Appearance::dark;
    if (scheme == 2) out = Appearance::light;
  }
  if (value) g_variant_unref(value);
  return out;
}

// Asks the portal first and takes GTK's dark-theme preference only when the portal gives no answer
// or no preference. With neither, for instance when there are no default settings, the result is
// light.
Appearance read_appearance() {
  if (auto portal = portal_appearance()) return *portal;
  gboolean prefer_dark = FALSE;
  if (auto* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark ? Appearance::dark : Appearance::light;
}

// Turns a GDK key value into the lower-case name that `on_key` compares with parsed accelerators.
// Lowering the key value first makes Shift+A give `a`, as A alone does; lowering the text then
// turns names such as `Escape` into `escape`. `Return` becomes `enter`, but the keypad's key keeps
// its own name, `kp_enter`. A key value without a name gives an empty string.
std::string key_name(guint keyval) {
  guint lower = gdk_keyval_to_lower(keyval);
  char const* name = gdk_keyval_name(lower);
  if (!name) return {};
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out == "return") return "enter";
  return out;
}

// Answers a WebKit scheme request with a status, headers and a body. The body is copied into
// `bytes`, so `answer` may go away as soon as this returns. Runs on the main thread, like the
// other calls into WebKit here.
void finish_scheme_request(WebKitURISchemeRequest* request, UriSchemeResponse const& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto const& [name, value] : answer.headers) {
    // WebKit takes the bare media type separately, so `text/plain; charset=utf-8` is cut to
    // `text/plain`. Without a semicolon `find` gives `npos` and the whole value is used. The full
    // header is still appended below.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.substr(0, value.find(';')).c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over `headers`, so they are not released below with the other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

UriSchemeResponse status_response(int status, std::string_view text) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = {text.begin(), text.end()}};
}

// Its public methods run on the main thread, except `prepare_window`, which may be called from any
// thread.
class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(AppCore& core) : core_(core), token_(new_page_token()), children_(core) {}

  // The appearance is read before windows are prepared, because `prepare_window` copies it into
  // each record. The grabber and the dropper attached here call back into this object, so `finish`
  // detaches both.
  std::expected<void, std::string> start(AppHandle const& app) override {
    app_ = app.downgrade();
    appearance_ = read_appearance();
    create_web_context();
    if (auto shortcut = app.try_state<GlobalShortcut>()) shortcut->attach_grabber(make_key_grabber());
    if (auto cache = app.try_state<WebCache>())
      cache->attach_dropper([this](WebCache::Done done) { drop_disk_cache(std::move(done)); });
    start_desktop_bus(app);
    // The sink only posts a copy of the event: `queue_event` walks the window map and asks WebKit
    // for URIs, which has to happen on the main thread whatever thread the event was emitted on.
    core_.events.add_sink([this](EmittedEvent const& event) {
      core_.loop.post([this, event] { queue_event(event); });
    });
    return {};
  }

  // Lets GLib wait on the task loop's descriptor, so that posted work and GTK's own events are
  // served by one thread. Returns when `run_pending` reports that the loop has ended.
  void run(MainLoop& loop) override {
    int descriptor = loop.wakeup_descriptor();
    // Without a descriptor GLib cannot be woken for posted work, so the plain task loop runs
    // alone. The application's tasks still go through, but GTK events are not dispatched.
    if (descriptor < 0) {
      std::fprintf(stderr, "[App] no eventfd for the main loop; the windows will not update\n");
      loop.run();
      return;
    }
    // Must come before the loop turns: `on_message` asks `is_main_thread` to choose between
    // answering at once and posting the answer.
    loop.bind_main_thread();
    main_loop_ = g_main_loop_new(nullptr, FALSE);
    // Lives on this stack frame. That holds because the source using it is removed before `run`
    // returns.
    struct Drain {
      MainLoop* loop;
      GMainLoop* glib;
    } drain{&loop, main_loop_};
    guint source = g_unix_fd_add(
        descriptor, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* drain = static_cast<Drain*>(data);
          if (!drain->loop->run_pending()) g_main_loop_quit(drain->glib);
          // Keeps the watch in place for the next wakeup; the loop ends through
          // `g_main_loop_quit`, not by dropping the source.
          return G_SOURCE_CONTINUE;
        },
        &drain);
    g_main_loop_run(main_loop_);
    g_source_remove(source);
    g_main_loop_unref(main_loop_);
    main_loop_ = nullptr;
    loop.unbind_main_thread();
  }

  // Undoes `start` from the outside in. The callbacks other parts hold into this object go first,
  // then the bus parts, then the child webviews, then the windows, and last the web context that
  // the views were made with.
  void finish() override {
    if (auto app = this->app())
      if (auto shortcut = app->try_state<GlobalShortcut>()) shortcut->attach_grabber(nullptr);
    if (auto app = this->app())
      if (auto cache = app->try_state<WebCache>()) cache->attach_dropper(nullptr);
    stop_desktop_bus();
    children_.close_all();
    while (!windows_.empty()) destroy(windows_.begin()->first);
    // Null when `start` never made a context.
    if (context_) g_object_unref(context_);
    context_ = nullptr;
  }

  void prepare_window(Window& window) override;
  void open_window(std::shared_ptr<Window> const& record) override;

  // A view that has no URI yet has nothing to reload, so it gets the window's own page as in
  // `open_window`. An unknown label does nothing.
  void reload_window(std::shared_ptr<Window> const& record) override {
    auto* native = find(record->label());
    if (!native) return;
    if (webkit_web_view_get_uri(native->view))
      webkit_web_view_reload(native->view);
    else
      webkit_web_view_load_uri(native->view, app_page_url(record->attributes().url).c_str());
  }

  void close_window(std::string const& label) override { destroy(label); }
  void tray_created() override;
  // Without a tray item this does nothing here; `tray_created` reads the title in the core when it
  // makes the item.
  void tray_title_changed(std::string const& title) override {
    if (tray_) tray_->set_label(title);
  }

  void prepare_webview(Webview& webview) override { children_.prepare(webview); }
  // The child is laid over its parent's page in the parent's `layer`. If the parent is not open,
  // the layer passed on is null.
  void open_webview(std::shared_ptr<Webview> const& webview) override {
    auto* parent = find(webview->parent());
    children_.open(webview, parent ? parent->layer : nullptr);
  }
  void close_webview(std::string const& label) override { children_.close(label); }
  void snapshot_window(std::string const& label, SnapshotDone done) override {
    auto* native = find(label);
    if (!native || !native->view) {
      done(std::unexpected(fmt::format("no window labelled `{}`", label)));
      return;
    }
    snapshot_view_png(native->view, core_.runtime, label, std::move(done));
  }

  // Looks among the windows first and then among the child webviews, so a window wins if both have
  // the label. `script` is run as the body of an async function: `return 1 + 1` gives 2, while `1
  // + 1` alone gives undefined, which is reported as JSON null. A returned promise is awaited
  // before `done` is called.
  void evaluate(std::string const& label, std::string const& script, Evaluated done) override {
    auto* native = find(label);
    WebKitWebView* view = native ? native->view : children_.view(label);
    if (!view) {
      done(std::unexpected(fmt::format("no webview labelled `{}`", label)));
      return;
    }
    // The C callback can carry only a pointer, so `done` moves to the heap and the callback's
    // `unique_ptr` takes it back, which frees it on both the failing and the successful path.
    auto* pending = new Evaluated(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Evaluated> done(static_cast<Evaluated*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "the script failed";
            g_clear_error(&error);
            (*done)(std::unexpected(fmt::format("the script failed: {}", text)));
            return;
          }
          boost::json::value out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            // Null for values that have no JSON form, such as a function; `out` then stays null,
            // as it does when the text does not parse.
            if (json) {
              boost::system::error_code ec;
              out = boost::json::parse(json, ec);
              if (ec) out = nullptr;
              g_free(json);
            }
          }
          g_object_unref(value);
          (*done)(std::move(out));
        },
        pending);
  }

  // Drops the web context's disk cache alone; `done` answers on the main thread.
  void drop_disk_cache(WebCache::Done done) {
    // The manager belongs to the context and is not released here. After `finish` the context is
    // null and the caller gets an error.
    auto* manager = context_ ? webkit_web_context_get_website_data_manager(context_) : nullptr;
    if (!manager) {
      done(std::unexpected(std::string("the web context is gone")));
      return;
    }
    // The toolkit's data store is made with the first webview; a clear before it crashes.
    if (!webview_made_) {
      done(std::unexpected(std::string("no webview has been opened yet")));
      return;
    }
    // A time span of 0 clears the disk cache of every age.
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_DISK_CACHE, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the callback allocated for this call, so it is freed after either answer.
          std::unique_ptr<WebCache::Done> done(static_cast<WebCache::Done*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
            (*done)(WebCache::Drop::dropped);
            return;
          }
          std::string text = error ? error->message : "the toolkit did not say why";
          g_clear_error(&error);
          (*done)(std::unexpected(std::move(text)));
        },
        new WebCache::Done(std::move(done)));
  }

  // Main thread.
  NativeWindow* find(std::string const& label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }
  // A search through the open windows. Child webviews are not in this map, so they give null, and
  // `on_scheme_request` relies on that to turn them away.
  NativeWindow* find_view(WebKitWebView* view) {
    for (auto& [label, native] : windows_)
      if (native->view == view) return native.get();
    return nullptr;
  }
  // Locks the weak handle. It is empty once the application has ended, so callers must test it
  // before use.
  std::optional<AppHandle> app() const { return app_.lock(); }
  AppCore& core() { return core_; }
  void apply_colors(NativeWindow& native);

  // Signal handlers' work, main thread.
  void on_close_button(NativeWindow& native) {
    if (auto app = this->app()) app->request_window_close(native.label);
  }
  void on_focus(NativeWindow& native, bool focused) {
    // A key grab's passing focus notice changes nothing: the window kept the input focus, and
    // the notice of its return is passed over too.
    if (!focused && holds_x11_input_focus(native.window)) {
      // With a grab the order is: focus-out arrives while X still gives this window the input
      // focus, the flag is set and nothing is recorded; the focus-in that follows clears the flag
      // and, as the record still says focused, is dropped as well. The application sees neither.
      native.focus_out_passed_over = true;
      return;
    }
    // `std::exchange` clears the flag on the first focus-in, whatever the record says. If the
    // record has meanwhile become unfocused, the notice is real news and goes on.
    if (focused && std::exchange(native.focus_out_passed_over, false) && native.record->state().focused) return;
    // The record is updated before the handler is called, so a handler that reads the window's
    // state sees the new focus.
    native.record->mirror_focus(focused);
    auto app = this->app();
    if (!app || !core_.window_event_handler) return;
    WindowEvent event{native.label, WindowEvent::Kind::focused};
    event.focused = focused;
    core_.window_event_handler(*app, event);
  }
  void on_configure(NativeWindow& native) {
    GdkWindow* gdk = gtk_widget_get_window(native.window);
    // Null until GTK has realized the window.
    if (!gdk) return;
    GdkRectangle frame{};
    // The frame includes the window manager's border and title bar, so the position recorded is
    // that of the outer corner and not of the page.
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gtk_widget_get_scale_factor(native.window);
    // GDK reports logical pixels and the record gets physical ones: at scale 2 a frame at (100,
    // 50) is stored as (200, 100).
    native.record->mirror_geometry({frame.x * scale, frame.y * scale}, static_cast<double>(scale));
  }
  bool on_key(NativeWindow& native, GdkEventKey const& key);
  // Passes on the start and the end of a load and ignores redirects and commits. WebKit ends a
  // failed load with the finished event too, so that also counts here.
  void on_load(NativeWindow& native, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    char const* uri = webkit_web_view_get_uri(native.view);
    std::string url = uri ? uri : "";
    auto const& on_page_load = native.record->attributes().on_page_load;
    // Done before the hook is called, so the hook already finds this load in the record.
    if (event == WEBKIT_LOAD_FINISHED) native.record->record_page_load();
    if (on_page_load)
      on_page_load(native.label, event == WEBKIT_LOAD_STARTED ? PageLoadStage::started : PageLoadStage::finished, url);
  }
  // The window and its view stay as they are; what happens next is up to the application's hook.
  void on_web_process_terminated(NativeWindow& native) {
    auto app = this->app();
    if (app && core_.web_content_terminated) core_.web_content_terminated(*app, native.label);
  }
  // Returning true tells WebKit that the decision was made here. Returning false leaves it to
  // WebKit's default, which lets an ordinary navigation go ahead. Without an `on_navigation` hook,
  // navigations in the window take that default.
  bool on_policy(NativeWindow& native, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // New windows open nothing; the interface asks the native side for what it wants shown.
      webkit_policy_decision_ignore(decision);
      return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    auto const& hook = native.record->attributes().on_navigation;
    if (!hook) return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && !hook(uri)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }
  void on_message(NativeWindow& native, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request, std::string const& scheme);

 private:
  void start_desktop_bus(AppHandle const& app);
  void stop_desktop_bus();
  void create_web_context();
  void queue_event(EmittedEvent const& event);
  void deliver_events(std::string const& label);
  void destroy(std::string label);

  AppCore& core_;
  // Made once for the backend. `open_window` puts it into the page script and `on_message` hands
  // it to `read_page_message`, so both ends must use this same value.
  std::string const token_;
  // Weak, so that the backend does not keep the application alive; handlers that outlast it find
  // an empty handle.
  WeakAppHandle app_;
  // Written only in `start`, which is why `prepare_window` may read it on any thread without a
  // lock.
  Appearance appearance_ = Appearance::light;
  WebKitWebContext* context_ = nullptr;
  bool webview_made_ = false;
  GMainLoop* main_loop_ = nullptr;
  // Main thread only. The signal handlers keep raw pointers to these objects, and holding them by
  // `unique_ptr` keeps the address the same when `destroy` moves one out of the map.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  // Windows are prepared on any thread.
  std::mutex drivers_mutex_;
  // Lets `destroy` reach a window's driver and mark it closed, since holders of the window may
  // keep the driver longer than the window is open.
  std::map<std::string, std::shared_ptr<Driver>> drivers_;
  // The desktop-bus parts: the tray, the launcher count and notifications, on the session bus
  // when there is one.
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<StatusNotifierItem> tray_;
  std::unique_ptr<LauncherBadge> badge_;
  // Shared so that the notification sink can hold it weakly and notice when it has been released.
  std::shared_ptr<NotificationsDbus> notifications_;
  ChildWebviews children_;
  // The schemes' names outlive the web context that holds pointers to them.
  std::vector<std::unique_ptr<std::pair<GtkBackend*, std::string>>> scheme_names_;
};

// Carries a window's calls to the main thread. Fails once the window is closed.
class Driver final : public WindowDriver {
 public:
  Driver(GtkBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

  // Called by `destroy` on the main thread while other threads may be in `post`, hence the atomic
  // flag.
  void mark_closed() { closed_ = true; }

  std::expected<void, std::string> show() override {
    return post([](NativeWindow& native) {
      gtk_widget_show_all(native.window);
      // Recorded once the widget has been told, in the posted work, so the record changes on the
      // main thread and not when `show` returns.
      native.record->mirror_visible(true);
    });
  }
  void hide() override {
    (void)post([](NativeWindow& native) {
      gtk_widget_hide(native.window);
      native.record->mirror_visible(false);
    });
  }
  std::expected<void, std::string> unminimize() override {
    return post([](NativeWindow& native) { gtk_window_deiconify(GTK_WINDOW(native.window)); });
  }
  std::expected<void, std::string> set_focus() override {
    return post([](NativeWindow& native) { gtk_window_present(GTK_WINDOW(native.window)); });
  }
  std::expected<void, std::string> set_position(LogicalPosition position) override {
    // GTK 3 moves a toplevel in logical (scaled) pixels.
    return post([position](NativeWindow& native) {
      // The casts cut toward zero: 100.7 becomes 100.
      gtk_window_move(GTK_WINDOW(native.window), static_cast<int>(position.x), static_cast<int>(position.y));
    });
  }
  std::expected<void, std::string> set_size(LogicalSize size) override {
    return post([size](NativeWindow& native) {
      gtk_window_resize(GTK_WINDOW(native.window), static_cast<int>(size.width), static_cast<int>(size.height));
    });
  }
  // The colour is taken from the window's record when the posted work runs, not from the argument,
  // so the record must hold it by then.
  void set_background_color(Color) override {
    (void)post([](NativeWindow& native) { native.backend->apply_colors(native); });
  }
  void set_webview_background_color(Color) override {
    (void)post([](NativeWindow& native) { native.backend->apply_colors(native); });
  }

 private:
  // Success means only that the work was queued. The flag gives an early refusal, but the deciding
  // check is the lookup on the main thread: work for a window that is not open at that moment is
  // dropped without an error. The label is copied into the work because the driver itself may be
  // gone by the time it runs.
  std::expected<void, std::string> post(std::function<void(NativeWindow&)> work) {
    if (closed_) return std::unexpected(fmt::format("the window `{}` is closed", label_));
    auto* backend = &backend_;
    backend_.core().loop.post([backend, label = label_, work = std::move(work)] {
      if (auto* native = backend->find(label)) work(*native);
    });
    return {};
  }

  GtkBackend& backend_;
  std::string const label_;
  std::atomic<bool> closed_ = false;
};

void GtkBackend::start_desktop_bus(AppHandle const& app) {
  // Without a session bus GIO would start one for this process: no. The records stay.
  char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  GError* error = nullptr;
  // The connection is kept for the tray, the launcher count and the notifications, and is released
  // in `stop_desktop_bus` after all three.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    std::fprintf(stderr, "[App] no session bus for the tray and notifications: %s\n", error ? error->message : "unknown");
    g_clear_error(&error);
    return;
  }
  auto* core = &core_;
  Post post = [core](std::function<void()> work) { core->loop.post(std::move(work)); };
  if (auto badge = app.try_state<AppBadge>()) {
    auto made = LauncherBadge::create({.connection = bus_, .desktop_id = core_.package.identifier + ".desktop"});
    if (made) {
      badge_ = std::move(*made);
      auto* self = this;
      // The count may be set on any thread, so it is posted. `badge_` is tested inside the work
      // because `stop_desktop_bus` can release it between the posting and the running.
      badge->set_sink([core, self](std::optional<std::uint32_t> count) {
        core->loop.post([self, count] {
          if (self->badge_) self->badge_->set_count(count);
        });
      });
    } else {
      std::fprintf(stderr, "[App] the launcher count cannot be shown: %s\n", made.error().c_str());
    }
  }
  if (auto notifications = app.try_state<Notifications>()) {
    // The callback below is kept by the notification object, which would otherwise hold the
    // application alive.
    auto weak_app = app.downgrade();
    notifications_ = NotificationsDbus::create({
        .connection = bus_,
        .context = g_main_context_default(),
        .runtime = core_.runtime,
        .clock = core_.clock,
        .timings = {.answer_limit = core_.timings.notification_outcome_limit},
        .app_name = core_.package.product_name,
        .post = post,
        // A click on a notification takes the path of a second launch: the window comes up.
        .on_default_action =
            [weak_app] {
              auto app = weak_app.lock();
              if (!app) return;
              if (auto single = app->try_state<SingleInstance>()) single->activate(Activation{});
            },
        .on_closed = {},
    });
    // The sink holds no share in the service. Once `stop_desktop_bus` has released it, a request
    // that still gets here is answered with an error and not left waiting.
    std::weak_ptr<NotificationsDbus> weak = notifications_;
    notifications->set_sink([weak](NotificationRequest request, NotificationDone done) {
      auto shown = weak.lock();
      if (!shown) {
        if (done) done(std::unexpected(std::string("the notification service has stopped")));
        return;
      }
      // Anything but a silent request plays the desktop's default sound.
      auto sound = request.sound == NotificationRequest::Sound::silent ? DesktopNotification::Sound::silent
                                                                        : DesktopNotification::Sound::default_sound;
      shown->show({.title = std::move(request.title), .body = std::move(request.body), .sound = sound},
                  [done = std::move(done)](NotificationOutcome outcome) {
                    if (!done) return;
                    if (outcome) done({});
                    else done(std::unexpected(outcome.error()));
                  });
    });
  }
}

// The sinks are taken away first, so that no new requests come in while the objects behind them
// are released. The connection goes last because those objects were made with it.
void GtkBackend::stop_desktop_bus() {
  if (auto app = this->app()) {
    if (auto badge = app->try_state<AppBadge>()) badge->set_sink(nullptr);
    if (auto notifications = app->try_state<Notifications>()) notifications->set_sink(nullptr);
  }
  tray_.reset();
  badge_.reset();
  notifications_.reset();
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
}

void GtkBackend::tray_created() {
  // Does nothing without a session bus, and nothing when the item already exists, so a repeated
  // call makes no second icon.
  if (!bus_ || tray_) return;
  TrayAttributes attributes;
  std::string title;
  {
    // The lock covers only the copying. The item is made from the copies with the mutex free, as
    // that step talks to the bus.
    std::lock_guard lock(core_.mutex);
    if (!core_.tray) return;
    attributes = core_.tray->attributes;
    title = core_.tray->title;
  }
  auto* core = &core_;
  // The callbacks get a weak handle and a copy of the click hook, so the tray item neither holds
  // the application alive nor needs the core's attributes afterwards.
  auto weak_app = app_;
  auto on_icon_click = attributes.on_icon_click;
  auto made = StatusNotifierItem::create({
      .connection = bus_,
      .context = g_main_context_default(),
      .id = core_.package.product_name,
      .title = core_.package.product_name,
      .icon_png = attributes.icon_png,
      .tooltip = attributes.tooltip,
      .menu_on_left_click = attributes.menu_on_left_click,
      .menu = attributes.menu,
      .instance = 1,
      .post = [core](std::function<void()> work) { core->loop.post(std::move(work)); },
      .on_menu_item =
          [weak_app](std::string const& id) {
            if (auto app = weak_app.lock()) app->choose_tray_item(id);
          },
      .on_click =
          [weak_app, on_icon_click](TrayClick click) {
            auto app = weak_app.lock();
            if (app && on_icon_click) on_icon_click(*app, click);
          },
  });
  if (!made) {
    std::fprintf(stderr, "[App] the tray icon cannot be shown: %s\n", made.error().c_str());
    return;
  }
  tray_ = std::move(*made);
  // Brings over a title that was set before the item existed; later ones come through
  // `tray_title_changed`.
  if (!title.empty()) tray_->set_label(title);
}

// Must run before the first webview is made: the sandbox settings have to be in place before a web
// process starts, and the schemes before a page is loaded from them.
void GtkBackend::create_web_context() {
  auto const& web = core_.web;
  WebKitWebsiteDataManager* data = nullptr;
  std::error_code ec;
  // With either folder given, a data manager is built for it, and a folder left empty is passed as
  // null so that WebKit uses its own default there. With only a data folder, for example, the
  // cache stays in WebKit's usual place. With neither, the context makes its own manager.
  if (!web.data_folder.empty() || !web.cache_folder.empty()) {
    if (!web.data_folder.empty()) std::filesystem::create_directories(web.data_folder, ec);
    if (!web.cache_folder.empty()) std::filesystem::create_directories(web.cache_folder, ec);
    data = webkit_website_data_manager_new(
        "base-data-directory", web.data_folder.empty() ? nullptr : web.data_folder.c_str(),
        "base-cache-directory", web.cache_folder.empty() ? nullptr : web.cache_folder.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager.
    g_object_unref(data);
  } else {
    context_ = webkit_web_context_new();
  }
  // The web process runs in the toolkit's bubblewrap sandbox, which sees only these folders.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  // Folders that do not exist are skipped. The last argument means read-only: TRUE for these,
  // FALSE for the cache folder below, which the web process has to write to.
  for (auto const& folder : web.read_only_folders)
    if (std::filesystem::is_directory(folder, ec)) webkit_web_context_add_path_to_sandbox(context_, folder.c_str(), TRUE);
  if (!web.cache_folder.empty()) webkit_web_context_add_path_to_sandbox(context_, web.cache_folder.c_str(), FALSE);
  children_.set_context(context_);

  auto* security = webkit_web_context_get_security_manager(context_);
  // The application's own page scheme is registered in the same way as those the application adds;
  // `on_scheme_request` tells them apart by name.
  std::vector<std::string> schemes{std::string(app_page_scheme)};
  for (auto const& [scheme, handler] : core_.schemes) schemes.push_back(scheme);
  for (auto const& scheme : schemes) {
    // WebKit keeps the address of this pair as callback data. Each pair has its own allocation, so
    // the address holds when the vector grows with the next scheme.
    auto& name = *scheme_names_.emplace_back(std::make_unique<std::pair<GtkBackend*, std::string>>(this, scheme));
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* name = static_cast<std::pair<GtkBackend*, std::string>*>(data);
          name->first->on_scheme_request(request, name->second);
        },
        &name, nullptr);
    // Secure keeps pages of this scheme from being treated as insecure content, and CORS-enabled
    // lets pages make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

// Runs before the window exists and possibly on another thread, so it touches only the record, the
// driver map under its mutex, and the fixed appearance. Preparing a label again replaces the
// driver in the map.
void GtkBackend::prepare_window(Window& window) {
  window.mirror_appearance(appearance_);
  auto driver = std::make_shared<Driver>(*this, window.label());
  {
    std::lock_guard lock(drivers_mutex_);
    drivers_[window.label()] = driver;
  }
  window.attach_driver(std::move(driver));
}

// Builds the window in the order WebKit and GTK need: content manager with message handler and
// scripts, view, toplevel, signals, entry in the map, and only then the first load.
void GtkBackend::open_window(std::shared_ptr<Window> const& record) {
  auto const& attributes = record->attributes();
  auto owned = std::make_unique<NativeWindow>();
  auto* native = owned.get();
  native->backend = this;
  native->record = record;
  native->label = attributes.label;

  native->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(native->content, "quillop", nullptr);
  g_signal_connect(native->content, "script-message-with-reply-received::quillop",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_message(*native, value, reply);
                     // TRUE tells WebKit that the message has been taken and that the reply may
                     // come later.
                     return TRUE;
                   }),
                   native);
  // The messaging script goes first, so the window's own start scripts can already use it.
  std::vector<std::string> scripts{page_ipc_script(attributes.label, token_)};
  scripts.insert(scripts.end(), attributes.page_start_scripts.begin(), attributes.page_start_scripts.end());
  for (auto const& source : scripts) {
    // Top frame and document start: the scripts run before the page's own, and frames inside the
    // page do not get them, so the token is not put into those frames.
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(native->content, script);
    webkit_user_script_unref(script);
  }

  native->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", native->content, nullptr));
  // A new widget has a floating reference. Sinking it makes it the one `destroy` drops, separate
  // from the one the container takes.
  g_object_ref_sink(native->view);
  webview_made_ = true;

  native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(native->window);
  gtk_window_set_title(window, attributes.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(attributes.inner_size.width),
                              static_cast<int>(attributes.inner_size.height));
  // Only the minimum-size hint is switched on, so GTK ignores the zeroed rest of `geometry`.
  if (attributes.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(attributes.min_inner_size->width);
    geometry.min_height = static_cast<int>(attributes.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, attributes.resizable);
  gtk_window_set_decorated(window, attributes.decorations);
  if (attributes.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (attributes.position)
    gtk_window_move(window, static_cast<int>(attributes.position->x), static_cast<int>(attributes.position->y));
  gtk_window_set_keep_above(window, attributes.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, attributes.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, attributes.skip_taskbar);
  gtk_window_set_focus_on_map(window, attributes.focus_on_show);
  if (attributes.transparent) {
    // The visual has to be chosen before the window is realized. On a screen without an alpha
    // channel this is null and the window keeps its ordinary visual.
    if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(native->window)))
      gtk_widget_set_visual(native->window, visual);
    gtk_widget_set_app_paintable(native->window, TRUE);
  }
  if (attributes.fullscreen) gtk_window_fullscreen(window);
  native->layer = ChildWebviews::make_layer(GTK_WIDGET(native->view));
  gtk_container_add(GTK_CONTAINER(native->window), native->layer);
  // Needs both the view and the toplevel, since each has its own background.
  apply_colors(*native);

  g_signal_connect(native->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_close_button(*native);
                     // TRUE stops GTK's default, which would destroy the window at once and leave
                     // `native` with dead widgets.
                     return TRUE;
                   }),
                   native);
  g_signal_connect(native->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_focus(*native, true);
                     // FALSE lets GTK do its own focus handling as well.
                     return FALSE;
                   }),
                   native);
  g_signal_connect(native->window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_focus(*native, false);
                     return FALSE;
                   }),
                   native);
  g_signal_connect(native->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_configure(*native);
                     return FALSE;
                   }),
                   native);
  g_signal_connect(native->window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     // The window's handler runs before GTK passes the key to the focused widget,
                     // so menu accelerators come ahead of the page. A key that is not taken goes
                     // on to the webview.
                     return native->backend->on_key(*native, *key) ? TRUE : FALSE;
                   }),
                   native);
  g_signal_connect(native->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_load(*native, event);
                   }),
                   native);
  g_signal_connect(native->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* native = static_cast<NativeWindow*>(data);
                     native->backend->on_web_process_terminated(*native);
                   }),
                   native);
  g_signal_connect(native->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* native = static_cast<NativeWindow*>(data);
                     return native->backend->on_policy(*native, decision, type) ? TRUE : FALSE;
                   }),
                   native);

  // Must come before the load. The page is fetched through the application's scheme, and
  // `on_scheme_request` finds the window through this map; a view that is missing from it would
  // get 403 for its own page.
  windows_[native->label] = std::move(owned);
  webkit_web_view_load_uri(native->view, app_page_url(attributes.url).c_str());
  gtk_widget_show(GTK_WIDGET(native->view));
  // A window that starts hidden loads its page all the same and waits for the driver's `show`.
  if (record->state().visible) {
    gtk_widget_show_all(native->window);
    if (record->state().focused) gtk_window_present(window);
  }
}

// Applies the colours now in the record to the view and the window. A colour that is not set
// leaves the present one as it is.
void GtkBackend::apply_colors(NativeWindow& native) {
  auto state = native.record->state();
  if (state.webview_background_color) {
    auto color = rgba_of(*state.webview_background_color);
    webkit_web_view_set_background_color(native.view, &color);
  }
  if (state.background_color) {
    auto const& c = *state.background_color;
    // Red 255 with alpha 128 gives `rgba(255,0,0,0.502)`: CSS takes the colours from 0 to 255 but
    // the alpha from 0 to 1.
    auto css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.red, c.green, c.blue, c.alpha / 255.0);
    // One provider is made for each window and loaded again on later changes, so rules do not pile
    // up. It is attached to this window's style context and colours no other window.
    if (!native.background) {
      native.background = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(native.window), GTK_STYLE_PROVIDER(native.background),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(native.background, css.c_str(), -1, nullptr);
  }
}

// Matches a key press against the menu. True means the key was used and does not reach the page.
bool GtkBackend::on_key(NativeWindow&, GdkEventKey const& key) {
  // Drops lock states such as Caps Lock, which would otherwise sit in `key.state` beside the real
  // modifiers.
  auto modifiers = key.state & gtk_accelerator_get_default_mod_mask();
  Accelerator pressed{.control = (modifiers & GDK_CONTROL_MASK) != 0,
                      .shift = (modifiers & GDK_SHIFT_MASK) != 0,
                      .alt = (modifiers & GDK_MOD1_MASK) != 0,
                      .super = (modifiers & GDK_SUPER_MASK) != 0,
                      .key = key_name(key.keyval)};
  // Ordinary typing, with or without Shift, ends here without taking the lock. It also means that
  // a menu accelerator needs Control, Alt or Super to be matched.
  if (!pressed.control && !pressed.alt && !pressed.super) return false;
  auto app = this->app();
  if (!app) return false;
  std::string chosen;
  bool quit = false;
  {
    // Held only while the menu is searched. The result is kept in `chosen` and `quit`, and the
    // application is called after the lock is released.
    std::lock_guard lock(core_.mutex);
    if (!core_.menu) return false;
    for (auto const& submenu : core_.menu->submenus) {
      for (auto const& item : submenu.items) {
        if (item->predefined_item() == PredefinedItem::quit) {
          // The whole accelerator is compared, so Ctrl+Q matches and Ctrl+Shift+Q does not. Ctrl+Q
          // quits only if the menu has the quit item, and it wins over another item with the same
          // keys.
          if (pressed == Accelerator{.control = true, .key = "q"}) quit = true;
          continue;
        }
        if (!item->accelerator()) continue;
        auto accelerator = parse_accelerator(*item->accelerator());
        // The search goes on after a match, so of two items with the same accelerator the later
        // one is chosen. An accelerator that cannot be parsed matches nothing.
        if (accelerator && *accelerator == pressed) chosen = item->id();
      }
    }
  }
  if (quit) {
    app->request_exit(std::nullopt);
    return true;
  }
  if (chosen.empty()) return false;
  app->choose_menu_item(chosen);
  return true;
}

// Handles one message from a window's page: it is read and checked, then either delivered as an
// event and answered at once, or invoked as a command whose answer may come later from another
// thread.
void GtkBackend::on_message(NativeWindow& native, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  // A value that is not a string is passed on as an empty text.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  char const* uri = webkit_web_view_get_uri(native.view);
  // The URI comes from the view and not from the message, so the page does not get to name its own
  // address.
  auto message = read_page_message(text, uri ? uri : "", token_);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  auto app = this->app();
  if (!app) {
    webkit_script_message_reply_return_error_message(reply, "the application has ended");
    return;
  }
  if (message->kind == PageMessage::Kind::emit) {
    // Events have no result, so the page gets a successful reply with null as soon as the event
    // has been delivered.
    app->events().deliver_from_interface(message->name, std::get<boost::json::value>(message->payload));
    auto* context = jsc_value_get_context(value);
    auto* answer = jsc_value_new_string(context, page_reply(Answer{true, nullptr}).c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return;
  }
  // The reply and the context are only lent for the length of this handler. A command may be
  // answered after it returns, so both get a reference here.
  webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The reply is answered on the main thread, at once when the answer is made there.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // The deleter gives back the two references taken above when the last holder, be it the resolver
  // or a posted answer, lets go.
  auto pending = std::shared_ptr<Pending>(new Pending{reply, context}, [](Pending* pending) {
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  });
  auto answer_now = [](Pending& pending, std::string const& text) {
    auto* answer = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, answer);
    g_object_unref(answer);
  };
  auto* core = &core_;
  Resolver resolver([core, pending, answer_now](Answer answer) {
    auto text = page_reply(answer);
    // JavaScript values and replies belong to the main thread. An answer made elsewhere is turned
    // into text there and posted, with `pending` copied along to keep the reply alive until the
    // work has run.
    if (core->loop.is_main_thread()) {
      answer_now(*pending, text);
      return;
    }
    core->loop.post([pending, answer_now, text = std::move(text)] { answer_now(*pending, text); });
  });
  app->invoke(Invocation{std::move(message->name), std::move(message->payload), std::move(resolver), native.label});
}

// Serves the application's page scheme directly and hands the other schemes to the application.
// The answer may come after this returns, which is why the request is kept in `Pending`.
void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, std::string const& scheme) {
  char const* uri = webkit_uri_scheme_request_get_uri(request);
  std::string url = uri ? uri : "";
  auto* view = webkit_uri_scheme_request_get_web_view(request);
  NativeWindow* native = view ? find_view(view) : nullptr;
  // Only the application's own windows may use its schemes; any other webview (a browser
  // pane) has no IPC rights and gets 403.
  if (!native) {
    finish_scheme_request(request, status_response(403, "forbidden"));
    return;
  }
  // Pages are answered without the application handle, so they are served whether or not it can
  // still be locked.
  if (scheme == app_page_scheme) {
    finish_scheme_request(request, app_page_response(url));
    return;
  }
  auto app = this->app();
  if (!app) {
    finish_scheme_request(request, status_response(503, "the application has ended"));
    return;
  }
  UriSchemeRequest out;
  char const* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  out.url = url;
  // Taken from the window that was found, so the handler learns the real sender and not a name
  // given in the request.
  out.webview_label = native->label;
  if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](char const* name, char const* value, gpointer data) {
          // Repeated header names stay separate entries, in the order received.
          static_cast<UriSchemeRequest*>(data)->headers.emplace_back(name, value);
        },
        &out);
  }
  if (auto* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The body is gathered whole before the handler sees it, in reads of at most 16384 bytes:
    // 40000 bytes take at least three, such as 16384, 16384 and 7232. The reads block the main
    // thread.
    char buffer[16384];
    for (;;) {
      gssize got = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
      if (got <= 0) break;
      out.body.insert(out.body.end(), buffer, buffer + got);
    }
    g_object_unref(body);
  }
  // Answered exactly once: by the handler, from any thread, or with 500 when it drops the
  // responder unanswered.
  struct Pending {
    AppCore* core;
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered = false;
    void answer(UriSchemeResponse response) {
      // The first caller wins and later ones return without doing anything. After a handler has
      // sent 200, the 500 from the destructor is dropped here.
      if (answered.exchange(true)) return;
      auto* request = this->request;
      // The posted work needs a reference of its own, because this `Pending` may be destroyed and
      // drop its reference before the work runs.
      g_object_ref(request);
      core->loop.post([request, response = std::move(response)] {
        finish_scheme_request(request, response);
        g_object_unref(request);
      });
    }
    ~Pending() {
      // Has to come before the unref below, since `answer` still uses the request.
      answer(status_response(500, "the scheme handler dropped the request"));
      g_object_unref(request);
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->core = &core_;
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  bool handled = app->handle_uri_scheme_request(std::move(out), [pending](UriSchemeResponse response) {
    pending->answer(std::move(response));
  });
  // The local `pending` is still held at this point, so the 404 is sent before the destructor
  // could offer its 500.
  if (!handled) pending->answer(status_response(404, "not found"));
}


// Adds the event to the windows it is meant for; an empty target means all of them. A window that
// is not showing an app page at this moment is passed over, and the event is not kept for it.
void GtkBackend::queue_event(EmittedEvent const& event) {
  for (auto& [label, native] : windows_) {
    if (!event.target.empty() && event.target != label) continue;
    if (!is_app_page(webkit_web_view_get_uri(native->view))) continue;
    native->pending_events.push_back(event);
    // Three events queued before the loop comes round post one delivery, whose script carries all
    // three in the order they were queued.
    if (native->delivery_posted) continue;
    native->delivery_posted = true;
    // The label is copied and looked up again later, as the window may be closed before the
    // delivery runs.
    core_.loop.post([this, label = label] { deliver_events(label); });
  }
}

void GtkBackend::deliver_events(std::string const& label) {
  auto* native = find(label);
  if (!native) return;
  // Cleared before anything else, so that the next event posts a new delivery.
  native->delivery_posted = false;
  if (native->pending_events.empty()) return;
  auto script = event_delivery_script(native->pending_events);
  native->pending_events.clear();
  // The script's result is not asked for: no callback is given.
  webkit_web_view_evaluate_javascript(native->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// `label` is taken by value because `finish` passes the map's own key, which the erase below
// destroys. An unknown label does nothing, so closing a window twice is harmless.
void GtkBackend::destroy(std::string label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  auto native = std::move(found->second);
  // Taken out of the map before the teardown, so that from here on `find` gives null and posted
  // work for the label is skipped.
  windows_.erase(found);
  {
    std::lock_guard lock(drivers_mutex_);
    if (auto driver = drivers_.find(label); driver != drivers_.end()) {
      // Whoever still holds the window gets an error from its driver from now on, not a silent
      // drop.
      driver->second->mark_closed();
      drivers_.erase(driver);
    }
  }
  // The children lie in this window's layer, so they are closed while it still exists.
  children_.close_children_of(label);
  // Destroying a window can itself raise signals, such as a focus change. The handlers go first,
  // so none of them runs with a pointer to a window that is being taken apart.
  g_signal_handlers_disconnect_by_data(native->content, native.get());
  g_signal_handlers_disconnect_by_data(native->view, native.get());
  g_signal_handlers_disconnect_by_data(native->window, native.get());
  // Also takes down the layer and the view inside it; the references dropped below keep the view
  // and its content manager valid until then.
  gtk_widget_destroy(native->window);
  g_object_unref(native->view);
  g_object_unref(native->content);
  if (native->background) g_object_unref(native->background);
}

}  // namespace

// The backend keeps a reference to `core`, which must outlive it. `start` has to run before
// windows are opened, as it makes the web context their views need.
std::unique_ptr<Backend> make_gtk_backend(AppCore& core) { return std::make_unique<GtkBackend>(core); }

}  // namespace quillop::framework::gtk
