/*
 * Puts a tray icon on the session bus as a StatusNotifierItem object, with its menu served by a
 * DbusMenu, and announces it to the watcher. Creation exports the object, then requests a bus name
 * and watches for the watcher; registration is sent once the name is held and a watcher is
 * present, and again when a watcher reappears. Property reads are answered from a shared State,
 * and setters change that State before emitting the signal that makes hosts read again. GIO
 * callbacks hold weak references to it, so they find nothing once the item is gone.
 */
#include "framework/gtk/tray_sni.hpp"

#include "framework/gtk/dbus_interface.hpp"
#include "framework/gtk/png_pixmap.hpp"
#include "framework/logging.hpp"

#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

namespace quillop::framework::gtk {
namespace {

constexpr char const* item_interface = "org.kde.StatusNotifierItem";
constexpr char const* item_path = "/StatusNotifierItem";
// Used both for creating the DbusMenu and as the value of the `Menu` property, so the two cannot
// drift apart.
constexpr char const* menu_path = "/MenuBar";
constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* watcher_path = "/StatusNotifierWatcher";

// GDBus checks incoming requests against this description and rejects members not listed, so a new
// property or method needs an entry here as well as a branch in property() or handle_call(). The
// variant types built in property() and the signal arguments given to emit() must agree with the
// signatures here.
constexpr char const* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg type="s" name="token" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s" name="label"/><arg type="s" name="guide"/></signal>
  </interface>
</node>)xml";

// The static local is parsed on the first call, and later calls get the same pointer.
GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* const info = first_interface_of(introspection_xml);
  return info;
}

// There may be no general logger, in which case the line is dropped.
void log_line(LogLevel level, std::string const& text) {
  if (auto* logger = general_logger()) logger->log(level, text);
}

}  // namespace

// Everything the bus callbacks need, held by shared_ptr so that a callback which has locked it can
// finish while the item is being destroyed. It must always live in a shared_ptr, because
// register_with_watcher() calls weak_from_this().
struct StatusNotifierItem::State : std::enable_shared_from_this<StatusNotifierItem::State> {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  std::string bus_name;
  std::string id;
  std::string title;
  std::string tooltip;
  std::string label;
  bool menu_on_left_click = true;
  // Empty when there is no icon or its image could not be decoded; hosts then get an empty pixmap
  // list.
  std::optional<ArgbPixmap> pixmap;
  Post post;
  std::function<void(TrayClick)> on_click;
  std::unique_ptr<DbusMenu> menu;

  // In these three ids 0 means not set up, which the item's destructor tests before undoing each.
  guint registration = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  // Registration needs both flags, and their callbacks may come in either order.
  bool name_owned = false;
  bool watcher_present = false;
  // Counts registrations the watcher accepted, not attempts.
  std::size_t registrations = 0;

  // Gives back the references create() took on the connection and the context.
  ~State() {
    g_object_unref(connection);
    g_main_context_unref(context);
  }

  // Builds the list of icon sizes, here with one entry at most. A 22x22 icon becomes (22, 22, 1936
  // bytes). The result is a floating reference that the receiver takes over.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (pixmap) {
      auto* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(),
                                              pixmap->argb.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", pixmap->width, pixmap->height, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  // The element type is spelled out because an empty array has no children to infer it from.
  GVariant* no_pixmaps() const { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // Returns a new floating variant, or null for an unknown name, which on_get_property() turns
  // into a bus error.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id.c_str());
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName" || name == "XAyatanaLabelGuide")
      return g_variant_new_string("");
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
    // True asks the host to open the menu on a left click rather than call `Activate`.
    if (name == "ItemIsMenu") return g_variant_new_boolean(menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    if (name == "XAyatanaLabel") return g_variant_new_string(label.c_str());
    if (name == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    return nullptr;
  }

  // Broadcasts to all listeners, as the destination is null. Floating `parameters` are consumed by
  // the call. A failure is logged and not returned, so a setter has already changed the state by
  // then.
  void emit(char const* signal, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, item_path, item_interface, signal,
                                       parameters, &error)) {
      log_line(LogLevel::warn, fmt::format("[Tray] signal {} failed: {}", signal,
                                           error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
  }

  void handle_call(std::string_view method, GDBusMethodInvocation* invocation) {
    if (method == "Activate" || method == "SecondaryActivate") {
      auto click = method == "Activate" ? TrayClick::left_release : TrayClick::other;
      // The handler is copied into the posted call, which can therefore run after this State is
      // gone. The bus reply below does not wait for it.
      if (post && on_click) post([handler = on_click, click] { handler(click); });
    }
    // ContextMenu, Scroll and the activation token ask nothing of us: the host draws the
    // menu from `Menu` itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Called from both the name and the watcher callbacks; whichever comes second gets past this
  // test. If the watcher restarts, its flag goes false and then true, and the item is registered
  // again, taking `registrations` from 1 to 2.
  void register_with_watcher() {
    if (!name_owned || !watcher_present) return;
    // The reply may arrive after the item is destroyed, so the call carries a weak reference of
    // its own on the heap.
    auto* weak = new std::weak_ptr<State>(weak_from_this());
    g_dbus_connection_call(
        connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership first, so the box is freed whether the call succeeded or failed.
          std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
          GError* error = nullptr;
          auto* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto state = weak->lock();
          if (reply) {
            g_variant_unref(reply);
            if (state) ++state->registrations;
            log_line(LogLevel::info, "[Tray] registered with the status notifier watcher");
          } else {
            log_line(LogLevel::warn,
                     fmt::format("[Tray] status notifier watcher refused the item: {}",
                                 error ? error->message : "unknown error"));
            g_clear_error(&error);
          }
        },
        weak);
  }
};

namespace {

using State = StatusNotifierItem::State;

// Gives each GIO registration its own weak reference, freed through unbox() as its destroy
// notification. A shared one would keep State alive for as long as the registration exists.
std::weak_ptr<State>* box(std::shared_ptr<State> const& state) {
  return new std::weak_ptr<State>(state);
}
void unbox(gpointer data) {
  delete static_cast<std::weak_ptr<State>*>(data);
}
// The returned pointer keeps State alive for the rest of the callback; it is null once the item is
// gone.
std::shared_ptr<State> lock_state(gpointer data) {
  return static_cast<std::weak_ptr<State>*>(data)->lock();
}

void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto state = lock_state(user_data);
  // An invocation must be answered exactly once: here with an error, or otherwise by
  // handle_call().
  if (!state)
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                 G_DBUS_ERROR_UNKNOWN_OBJECT, "the item is gone");
  state->handle_call(method, invocation);
}

GVariant* on_get_property(GDBusConnection*, char const*, char const*, char const*, char const* name,
                          GError** error, gpointer user_data) {
  auto state = lock_state(user_data);
  auto* value = state ? state->property(name) : nullptr;
  // GDBus expects either a value or an error, so a vanished item and an unknown name both set one.
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// The third entry, the property setter, stays null because the interface declares its properties
// read-only.
GDBusInterfaceVTable const vtable = {on_method_call, on_get_property, nullptr, {}};

}  // namespace

// The order matters: the state is filled and the menu created before the object is exported, and
// the object is exported before the name is requested, so a host that learns of the item finds it
// ready to answer. Failing to create the menu or export the object fails the whole call; a name or
// watcher problem shows up later in the callbacks.
std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    StatusNotifierItemOptions options) {
  auto state = std::make_shared<State>();
  state->connection = G_DBUS_CONNECTION(g_object_ref(options.connection));
  state->context = g_main_context_ref(options.context);
  // The process id and instance number keep several icons apart: process 4321 with instance 1 gets
  // org.kde.StatusNotifierItem-4321-1.
  state->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), options.instance);
  state->id = std::move(options.id);
  state->title = std::move(options.title);
  state->tooltip = std::move(options.tooltip);
  state->menu_on_left_click = options.menu_on_left_click;
  // Copied, not moved, because the menu below needs `options.post` too.
  state->post = options.post;
  state->on_click = std::move(options.on_click);
  // A bad image costs the icon but not the item, which is still created and can get another
  // through set_icon_png().
  if (!options.icon_png.empty()) {
    auto decoded = decode_png_to_argb(options.icon_png);
    if (decoded)
      state->pixmap = std::move(*decoded);
    else
      log_line(LogLevel::warn,
               fmt::format("[Tray] tray icon image not shown: {}", decoded.error()));
  }

  auto menu = DbusMenu::create({.connection = options.connection,
                                .context = options.context,
                                .object_path = menu_path,
                                .post = options.post,
                                .on_item_chosen = std::move(options.on_menu_item)},
                               std::move(options.menu));
  if (!menu) return std::unexpected(menu.error());
  state->menu = std::move(*menu);

  GError* error = nullptr;
  state->registration = g_dbus_connection_register_object(
      state->connection, item_path, interface_info(), &vtable, box(state), unbox, &error);
  if (state->registration == 0) {
    std::string text = fmt::format("cannot export the tray icon at {}: {}", item_path,
                                   error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }

  // DO_NOT_QUEUE makes a name held by someone else count as lost at once instead of waiting for
  // it. Registration passes this name to the watcher, so it has to be held first.
  state->owner_id = g_bus_own_name_on_connection(
      state->connection, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, char const*, gpointer data) {
        if (auto state = lock_state(data)) {
          state->name_owned = true;
          state->register_with_watcher();
        }
      },
      [](GDBusConnection*, char const* name, gpointer data) {
        if (auto state = lock_state(data)) {
          // Blocks further registrations, since the watcher would be given a name that does not
          // lead here.
          state->name_owned = false;
          log_line(LogLevel::warn, fmt::format("[Tray] the bus name {} could not be kept", name));
        }
      },
      box(state), unbox);
  // Also reports a watcher that is already running, so startup and a later restart take the same
  // path.
  state->watch_id = g_bus_watch_name_on_connection(
      state->connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, char const*, char const*, gpointer data) {
        if (auto state = lock_state(data)) {
          state->watcher_present = true;
          state->register_with_watcher();
        }
      },
      [](GDBusConnection*, char const*, gpointer data) {
        if (auto state = lock_state(data)) state->watcher_present = false;
      },
      box(state), unbox);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

// Stops the watch and the name first, so that neither can start another registration while the
// object is withdrawn. The menu is dropped explicitly because a callback holding State could
// otherwise prolong its life.
StatusNotifierItem::~StatusNotifierItem() {
  if (state_->watch_id != 0) g_bus_unwatch_name(state_->watch_id);
  if (state_->owner_id != 0) g_bus_unown_name(state_->owner_id);
  if (state_->registration != 0)
    g_dbus_connection_unregister_object(state_->connection, state_->registration);
  state_->menu.reset();
}

// An undecodable image removes the previous icon rather than keeping it. The signal goes out in
// both cases, so hosts refresh to the empty list too, and the error is returned afterwards.
std::expected<void, std::string> StatusNotifierItem::set_icon_png(std::vector<unsigned char> png) {
  auto decoded = decode_png_to_argb(png);
  if (decoded)
    state_->pixmap = std::move(*decoded);
  else
    state_->pixmap.reset();
  state_->emit("NewIcon", nullptr);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
  state_->tooltip = std::move(tooltip);
  // The signal carries no text; hosts read `ToolTip` again, which is why the state is changed
  // first.
  state_->emit("NewToolTip", nullptr);
}

void StatusNotifierItem::set_label(std::string label) {
  state_->label = std::move(label);
  // Unlike the other setters' signals, this one carries the new value itself, with an empty guide
  // that matches the `XAyatanaLabelGuide` property.
  state_->emit("XAyatanaNewLabel", g_variant_new("(ss)", state_->label.c_str(), ""));
}

void StatusNotifierItem::replace_menu(Menu menu) {
  // The menu pointer is set here, as create() returns no item without one.
  state_->menu->replace_menu(std::move(menu));
}

// The name asked for at creation, whether or not it is currently held. The reference is valid
// while the item lives.
std::string const& StatusNotifierItem::bus_name() const {
  return state_->bus_name;
}

std::size_t StatusNotifierItem::registrations() const {
  return state_->registrations;
}

}  // namespace quillop::framework::gtk
