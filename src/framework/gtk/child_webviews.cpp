/*
 * Shows web pages as overlay children on top of a window's own view and steers them through their
 * `Webview` records. A record's driver does not touch GTK itself: it posts work to the
 * application's loop, and the work looks the child up by label when it runs, so work for a closed
 * child is dropped. `children_` owns the `Native` of each open child, while signal handlers and
 * widget data hold plain pointers to it, which `close` has to cut before the `Native` is freed.
 * Snapshots start on the loop and are encoded on the blocking pool.
 */
#include "framework/gtk/child_webviews.hpp"

#include "framework/app_core.hpp"
#include "runtime/runtime.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>

#include <fmt/format.h>

namespace quillop::framework::gtk {

// The state of one open child. It holds one reference to `view` and one to `content`, both given
// back by `close`; `layer` is borrowed, so a window's children have to be closed before its layer
// is destroyed.
struct ChildWebviews::Native {
  ChildWebviews* owner = nullptr;
  std::shared_ptr<Webview> record;
  std::string label;
  GtkWidget* layer = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

namespace {

using Native = ChildWebviews::Native;

std::string closed_text(std::string const& label) { return fmt::format("the webview `{}` is closed", label); }

// The rectangle in whole logical pixels; a size below one pixel still shows one.
GdkRectangle allocation_of(LogicalRect const& bounds) {
  // Position and size are rounded separately, halves away from zero: x 10.5 with width 20.5 gives
  // 11 and 21. A width of 0.3 rounds to 0 and is raised to 1.
  return GdkRectangle{static_cast<int>(std::lround(bounds.x)), static_cast<int>(std::lround(bounds.y)),
                      std::max(1, static_cast<int>(std::lround(bounds.width))),
                      std::max(1, static_cast<int>(std::lround(bounds.height)))};
}

// Answers a snapshot exactly once: with the picture, or, when the work is dropped unrun (the
// webview or the loop went first), with the closed text.
struct SnapshotOnce {
  SnapshotDone done;
  std::string label;
  std::atomic<bool> answered = false;
  void answer(std::expected<std::vector<unsigned char>, std::string> result) {
    // The exchange lets the first caller through and turns back later ones, among them the
    // destructor after a normal answer.
    if (answered.exchange(true)) return;
    done(std::move(result));
  }
  // Runs when the last shared owner lets go, on whichever thread that happens, so `done` must not
  // count on a particular thread.
  ~SnapshotOnce() { answer(std::unexpected(closed_text(label))); }
};

// Filled on the pool thread. Plain members, not an `expected` returned by value: g++ 12 at -O3
// misreads the latter's destruction inside the pool's result slot as a free of a non-heap object.
struct Encoded {
  std::vector<unsigned char> png;
  std::string error;
};

// Cairo hands the PNG over in pieces, which are appended through the closure. After a failure
// `png` may hold the pieces written so far, so `error` has to be checked first.
void encode_png(cairo_surface_t* surface, Encoded& out) {
  auto status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, unsigned char const* data, unsigned int length) -> cairo_status_t {
        auto* png = static_cast<std::vector<unsigned char>*>(closure);
        png->insert(png->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out.png);
  if (status != CAIRO_STATUS_SUCCESS) out.error = "PNG encoding failed";
}

// The PNG encoding of a whole picture takes milliseconds: never on the main thread.
boost::asio::awaitable<void> encode_on_pool(runtime::Runtime* runtime, std::shared_ptr<cairo_surface_t> surface,
                                            std::shared_ptr<SnapshotOnce> once) {
  // The pool job shares ownership of the result and the surface, so both stay valid for it even if
  // this coroutine is destroyed while the job is running.
  auto encoded = std::make_shared<Encoded>();
  try {
    auto work = runtime->spawn_blocking([surface, encoded] { encode_png(surface.get(), *encoded); });
    co_await std::move(work);
  } catch (std::exception const& failure) {
    encoded->error = "PNG encoding failed";
  }
  if (!encoded->error.empty())
    once->answer(std::unexpected(std::move(encoded->error)));
  else
    once->answer(std::move(encoded->png));
}

// The visible region through the engine's own snapshot; the PNG is encoded on the pool.
void start_snapshot(WebKitWebView* view, runtime::Runtime* runtime, std::shared_ptr<SnapshotOnce> once) {
  // The C callback takes a single pointer, so what it needs travels in a heap object that the
  // callback takes back into a `unique_ptr` and frees on every path.
  struct Pending {
    std::shared_ptr<SnapshotOnce> once;
    runtime::Runtime* runtime;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "";
          g_clear_error(&error);
          pending->once->answer(std::unexpected(fmt::format("webview snapshot failed {}", text)));
          return;
        }
        // The finish call hands over a reference to the surface, which is released with Cairo's
        // own function once the last owner, here or on the pool, is done.
        std::shared_ptr<cairo_surface_t> owned(surface, cairo_surface_destroy);
        pending->runtime->spawn(encode_on_pool(pending->runtime, std::move(owned), pending->once));
      },
      new Pending{std::move(once), runtime});
}

class ChildDriver final : public WebviewDriver {
 public:
  ChildDriver(ChildWebviews& owner, AppCore& core, std::string label)
      : owner_(owner), core_(core), label_(std::move(label)) {}

  // The rectangle is not used here: `child_position` reads the bounds from the record's state.
  // This only asks the overlay for a new layout, so the record must hold the new bounds before
  // that layout runs.
  std::expected<void, std::string> set_bounds(LogicalRect) override {
    return post([](Native& native) {
      if (native.layer) gtk_widget_queue_resize(native.layer);
    });
  }
  std::expected<void, std::string> set_visible(bool visible) override {
    return post([visible](Native& native) { gtk_widget_set_visible(GTK_WIDGET(native.view), visible); });
  }
  std::expected<void, std::string> navigate(std::string url) override {
    return post([url = std::move(url)](Native& native) { webkit_web_view_load_uri(native.view, url.c_str()); });
  }
  std::expected<void, std::string> reload() override {
    return post([](Native& native) { webkit_web_view_reload(native.view); });
  }
  std::expected<void, std::string> set_zoom(double factor) override {
    return post([factor](Native& native) { webkit_web_view_set_zoom_level(native.view, factor); });
  }
  std::expected<void, std::string> evaluate(std::string script) override {
    return post([script = std::move(script)](Native& native) {
      // No callback is given, so the script's result and its errors are dropped. The explicit
      // length passes the whole text, not just the part up to a first zero byte.
      webkit_web_view_evaluate_javascript(native.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::expected<void, std::string> reload_bypassing_cache() override {
    return post([](Native& native) { webkit_web_view_reload_bypass_cache(native.view); });
  }
  std::expected<void, std::string> stop_loading() override {
    return post([](Native& native) { webkit_web_view_stop_loading(native.view); });
  }
  std::expected<void, std::string> open_inspector() override {
    return post([](Native& native) {
      // The inspector needs developer extras, which are switched on at the first request and stay
      // on. The settings belong to this view alone, so other views are unaffected.
      WebKitSettings* settings = webkit_web_view_get_settings(native.view);
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(native.view));
    });
  }
  // The posted work shares `once`. If the child is gone by the time it runs, or the loop drops it
  // unrun, the last reference goes and the destructor answers with the closed text, so the caller
  // is not left waiting.
  void snapshot_png(SnapshotDone done) override {
    auto once = std::make_shared<SnapshotOnce>();
    once->done = std::move(done);
    once->label = label_;
    auto* runtime = core_.runtime;
    auto posted = post([once, runtime](Native& native) { start_snapshot(native.view, runtime, once); });
    if (!posted) once->answer(std::unexpected(posted.error()));
  }

 private:
  std::expected<void, std::string> post(std::function<void(Native&)> work);

  ChildWebviews& owner_;
  AppCore& core_;
  std::string const label_;
};

}  // namespace

// Reaches the private map for the drivers' posted work.
struct ChildDriverAccess {
  static Native* find(ChildWebviews& owner, std::string const& label) {
    auto found = owner.children_.find(label);
    return found == owner.children_.end() ? nullptr : found->second.get();
  }
};

namespace {

// The label is copied because the driver may be gone when the work runs, and the child is looked
// up then because `close` may have freed its `Native`. Success means the work was queued, not that
// it was done. The owner is captured as a plain pointer and has to outlive the work the loop still
// runs.
std::expected<void, std::string> ChildDriver::post(std::function<void(Native&)> work) {
  auto* owner = &owner_;
  core_.loop.post([owner, label = label_, work = std::move(work)] {
    if (auto* native = ChildDriverAccess::find(*owner, label)) work(*native);
  });
  return {};
}

// True tells WebKit that the decision has been made here; false leaves it to WebKit's default
// handling. Decisions about responses, and navigations when there is no hook, take the second way.
bool on_policy(Native& native, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  auto const& attributes = native.record->attributes();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // No window is ever created; the hook decides what the page gets instead.
    webkit_policy_decision_ignore(decision);
    if (attributes.on_new_window) attributes.on_new_window(uri ? uri : "");
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  if (!attributes.on_navigation) return false;
  // Asked for the page's own navigations and for those of its frames alike.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!attributes.on_navigation(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

// Redirects and commits are passed over. A finish also comes after a failed load, so it is
// recorded as a page load too. The record is updated before the hook runs, so the hook sees the
// new state.
void on_load(Native& native, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  char const* uri = webkit_web_view_get_uri(native.view);
  if (event == WEBKIT_LOAD_FINISHED) native.record->record_page_load();
  auto const& on_page_load = native.record->attributes().on_page_load;
  if (on_page_load)
    on_page_load(native.label, event == WEBKIT_LOAD_STARTED ? PageLoadStage::started : PageLoadStage::finished,
                 uri ? uri : "");
}

// Where the overlay lays a child: the record's rectangle; the window's own view fills the rest.
gboolean child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  auto* native = static_cast<Native*>(g_object_get_data(G_OBJECT(widget), "quillop-child-webview"));
  // Widgets without the data were not set up by `open` or are being closed; FALSE leaves their
  // place to the overlay's default.
  if (!native) return FALSE;
  *allocation = allocation_of(native->record->state().bounds);
  return TRUE;
}

}  // namespace

ChildWebviews::ChildWebviews(AppCore& core) : core_(core) {}

ChildWebviews::~ChildWebviews() { close_all(); }

// One handler serves all children of the layer, telling them apart by the data on their widgets.
// The layer is returned with its floating reference, for the container it is put into.
GtkWidget* ChildWebviews::make_layer(GtkWidget* main_view) {
  GtkWidget* layer = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layer), main_view);
  g_signal_connect(layer, "get-child-position", G_CALLBACK(child_position), nullptr);
  gtk_widget_show(layer);
  return layer;
}

// Work posted through this driver finds no child until `open` has run. What the record's state
// holds by then is not lost, since `open` takes the URL, zoom and visibility from it, and the
// layout takes the bounds.
void ChildWebviews::prepare(Webview& record) {
  record.attach_driver(std::make_shared<ChildDriver>(*this, core_, record.label()));
}

void ChildWebviews::open(std::shared_ptr<Webview> const& record, GtkWidget* layer) {
  auto const& attributes = record->attributes();
  // A label already in use leaves the existing child as it is and closes the new record instead,
  // so a caller learns of the refusal from the record.
  if (!layer || !context_ || children_.contains(attributes.label)) {
    record->mark_closed();
    return;
  }
  auto owned = std::make_unique<Native>();
  auto* native = owned.get();
  native->owner = this;
  native->record = record;
  native->label = attributes.label;
  native->layer = layer;

  // A content manager of its own, without the script message handler the windows' pages post
  // to: the page cannot reach the native side.
  native->content = webkit_user_content_manager_new();
  for (auto const& source : attributes.page_start_scripts) {
    // The scripts go into the top frame only, before the page's own scripts run; the null lists
    // mean no limit by address. The manager keeps its own reference, so ours is dropped right
    // after adding.
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(native->content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (attributes.user_agent) webkit_settings_set_user_agent(settings, attributes.user_agent->c_str());
  // Every request for a new window reaches the new-window hook, which opens none.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The context and the content manager can be set only while the view is being constructed, hence
  // `g_object_new` with properties. The last null ends the property list.
  native->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              native->content, "settings", settings, nullptr));
  g_object_unref(settings);
  // Takes over the floating reference as our own, so that the view outlives its removal from the
  // overlay in `close` until the unref there.
  g_object_ref_sink(native->view);
  auto* widget = GTK_WIDGET(native->view);
  g_object_set_data(G_OBJECT(widget), "quillop-child-webview", native);
  // The window's show-all must not show a hidden child.
  gtk_widget_set_no_show_all(widget, TRUE);

  // The handlers get the plain `Native` pointer as their data, and `close` disconnects them by
  // that same pointer; a handler connected with other data would stay connected.
  g_signal_connect(native->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     on_load(*static_cast<Native*>(data), event);
                   }),
                   native);
  // `window.open` asks for the new view here rather than through a policy decision.
  g_signal_connect(native->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                     auto const& hook = static_cast<Native*>(data)->record->attributes().on_new_window;
                     char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (hook) hook(uri ? uri : "");
                     return nullptr;
                   }),
                   native);
  g_signal_connect(native->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return on_policy(*static_cast<Native*>(data), decision, type) ? TRUE : FALSE;
                   }),
                   native);

  // Moving the owner does not move the object, so `native` and the handlers' pointers stay valid.
  // The child is stored before it joins the overlay and starts to load, so that a hook called from
  // there already finds it by label.
  children_[native->label] = std::move(owned);
  gtk_overlay_add_overlay(GTK_OVERLAY(layer), widget);
  auto state = record->state();
  gtk_widget_set_visible(widget, state.visible);
  if (state.zoom != 1.0) webkit_web_view_set_zoom_level(native->view, state.zoom);
  // Loading comes last, when the handlers, scripts and zoom are in place for the first page.
  webkit_web_view_load_uri(native->view, state.url.c_str());
}

void ChildWebviews::close(std::string const& label) {
  auto found = children_.find(label);
  if (found == children_.end()) return;
  // The entry leaves the map before anything else happens, so a second `close` during the teardown
  // finds nothing. `label` may be the map's own key, as when `close_all` calls, and must not be
  // read after the erase.
  auto native = std::move(found->second);
  children_.erase(found);
  native->record->mark_closed();
  // Handlers and widget data are cut first, because removing and releasing the view may still
  // cause signals or a layout, which would otherwise reach the `Native` about to be freed.
  g_signal_handlers_disconnect_by_data(native->view, native.get());
  auto* widget = GTK_WIDGET(native->view);
  g_object_set_data(G_OBJECT(widget), "quillop-child-webview", nullptr);
  if (native->layer) gtk_container_remove(GTK_CONTAINER(native->layer), widget);
  // The overlay dropped its reference at the removal; these two are our own, from the sink and
  // from the creation of the manager.
  g_object_unref(native->view);
  g_object_unref(native->content);
}

void ChildWebviews::close_children_of(std::string const& window_label) {
  // The labels are gathered first because `close` erases from `children_`, which would invalidate
  // the iterator of a loop over it.
  std::vector<std::string> labels;
  for (auto const& [label, native] : children_)
    if (native->record->parent() == window_label) labels.push_back(label);
  for (auto const& label : labels) close(label);
}

// Starts again from the first entry each time, so it holds no iterator across a `close`.
void ChildWebviews::close_all() {
  while (!children_.empty()) close(children_.begin()->first);
}

// Gives a borrowed pointer, null when no such child is open; a caller that keeps it past `close`
// needs a reference of its own.
WebKitWebView* ChildWebviews::view(std::string const& label) const {
  auto found = children_.find(label);
  return found == children_.end() ? nullptr : found->second->view;
}

// Starts the snapshot at once instead of posting it, so it has to be called on GTK's thread with a
// live view. The label serves only for the closed text.
void snapshot_view_png(WebKitWebView* view, runtime::Runtime* runtime, std::string label, SnapshotDone done) {
  auto once = std::make_shared<SnapshotOnce>();
  once->done = std::move(done);
  once->label = std::move(label);
  start_snapshot(view, runtime, std::move(once));
}

}  // namespace quillop::framework::gtk
