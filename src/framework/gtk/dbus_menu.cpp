/*
 * Serves a menu tree over D-Bus and reports chosen items back. State flattens a Menu into a vector
 * of entries whose index is the D-Bus id, and bus calls arrive through the vtable at handle_call,
 * which reads that vector and answers. Item changes travel the other way: a listener notes the id
 * under a mutex, an idle source on the context thread collects the noted ids and emits one signal.
 * Bus callbacks, item listeners and idle sources hold State weakly, so a late call finds it gone
 * and does nothing more than report that. The tree must be built before the object is registered,
 * and rebuilt before a new revision is announced.
 */
#include "framework/gtk/dbus_menu.hpp"

#include "framework/gtk/dbus_interface.hpp"
#include "framework/logging.hpp"
#include "framework/menu_observer.hpp"

#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

namespace quillop::framework::gtk {
namespace {

// Must stay equal to the interface name in the XML below: the object is registered from the XML,
// while signals are emitted under this constant.
constexpr char const* interface_name = "com.canonical.dbusmenu";

// GDBus checks a call's arguments against these signatures before the handler runs, so the
// g_variant_get and g_variant_new format strings in State must be changed together with them.
constexpr char const* introspection_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The parse happens once, on first use. first_interface_of never frees its node, so calling it for
// each registration would keep one more node in memory each time.
GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* const info = first_interface_of(introspection_xml);
  return info;
}

// The text is dropped when there is no general logger.
void log_warning(std::string const& text) {
  if (auto* logger = general_logger()) logger->log(LogLevel::warn, text);
}

// One row of the exported tree.
struct Entry {
  // Equals the entry's index in State::entries, which is what lets find and layout_of index
  // instead of search.
  std::int32_t id = 0;
  MenuItemHandle item;        // null for the root and submenu entries
  std::string submenu_title;  // submenu entries only
  bool is_submenu = false;
  std::vector<std::int32_t> children;
};

}  // namespace

// The part of the menu that callbacks can reach. It has to be owned by a shared_ptr before build
// runs, because build and note_changed call weak_from_this. A callback that has locked its weak
// pointer can keep the State alive a little past the DbusMenu.
struct DbusMenu::State : std::enable_shared_from_this<DbusMenu::State> {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  std::string object_path;
  Post post;
  std::function<void(std::string const&)> on_item_chosen;
  guint registration = 0;

  // Context thread only.
  std::vector<Entry> entries;  // index == id
  std::vector<std::pair<MenuItemHandle, std::uint64_t>>
      subscriptions;  // the item kept alive while observed
  // Sent with each GetLayout reply and with LayoutUpdated, so a host can tell which layout it has.
  // Changes to an item's properties leave it as it is.
  std::uint32_t revision = 1;

  // Filled from any thread by the items' listeners.
  std::mutex pending_mutex;
  // A set, so an item that changes several times before the flush is reported once.
  std::set<std::int32_t> pending;
  // True from the moment a flush is scheduled until flush_changes takes the pending ids. Guarded
  // by pending_mutex, like the set.
  bool flush_scheduled = false;

  // Unregisters before the connection reference is dropped, since the call needs the connection.
  // The id is already 0 when registration failed or when ~DbusMenu has done this. Items are not
  // unsubscribed here, so whoever lets go of the State calls unsubscribe_all first.
  ~State() {
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    g_object_unref(connection);
    g_main_context_unref(context);
  }

  void unsubscribe_all() {
    for (auto& [item, token] : subscriptions) stop_observing(token);
    subscriptions.clear();
  }

  // Numbers the tree in one pass. A menu with items A and B and one submenu holding C and D gives
  // root 0, A 1, B 2, the submenu 3, C 4 and D 5; the root's children are then 1, 2, 3 and the
  // submenu's are 4, 5. Ids restart from 0 at each build.
  void build(Menu const& menu) {
    // Comes first because the old listeners carry ids of the old numbering, which would point at
    // other entries in the new tree.
    unsubscribe_all();
    entries.clear();
    entries.push_back(
        Entry{.id = 0, .item = nullptr, .submenu_title = {}, .is_submenu = true, .children = {}});
    auto add_item = [&](std::int32_t parent, MenuItemHandle const& item) {
      auto id = static_cast<std::int32_t>(entries.size());
      entries.push_back(
          Entry{.id = id, .item = item, .submenu_title = {}, .is_submenu = false, .children = {}});
      // The parent is looked up by index after the push_back, which may have moved the vector's
      // storage; a reference taken earlier could dangle.
      entries[parent].children.push_back(id);
      // A weak pointer, so that a listener held by an item does not keep the State alive.
      std::weak_ptr<State> weak = weak_from_this();
      auto token = observe_menu_item(*item, [weak, id] {
        if (auto state = weak.lock()) state->note_changed(id);
      });
      subscriptions.emplace_back(item, token);
    };
    for (auto const& item : menu.items) add_item(0, item);
    for (auto const& submenu : menu.submenus) {
      auto id = static_cast<std::int32_t>(entries.size());
      entries.push_back(Entry{.id = id,
                              .item = nullptr,
                              .submenu_title = submenu.title,
                              .is_submenu = true,
                              .children = {}});
      entries[0].children.push_back(id);
      for (auto const& item : submenu.items) add_item(id, item);
    }
  }

  // Runs on whatever thread changed the item, so it touches only the pending set and the flag,
  // under the lock, and leaves entries to the context thread. The first change schedules a flush;
  // later ones just add their id until that flush has run.
  void note_changed(std::int32_t id) {
    {
      std::lock_guard lock(pending_mutex);
      pending.insert(id);
      if (flush_scheduled) return;
      flush_scheduled = true;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // From an idle source even on the context thread, so that a burst of changes in one
    // turn (a relabel of every item) goes out as one signal.
    auto* source = g_idle_source_new();
    // The weak pointer is boxed on the heap because a GSource carries one plain pointer. The
    // destroy notify frees it when the source is removed, whether or not the callback ran.
    auto* boxed = new std::weak_ptr<State>(weak);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->flush_changes();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    g_source_attach(source, context);
    // The context holds its own reference after the attach, so this drops only the local one.
    g_source_unref(source);
  }

  void flush_changes() {
    std::set<std::int32_t> changed;
    {
      // The ids are taken and the flag cleared under one lock: a change that comes later finds the
      // flag false and schedules a new flush, so it is not lost. The properties are read after the
      // lock is released.
      std::lock_guard lock(pending_mutex);
      changed.swap(pending);
      flush_scheduled = false;
    }
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (auto id : changed) {
      // An id may have been noted before the menu was replaced. With 5 pending and a new tree of
      // three entries, 5 is skipped; an id that still fits sends the properties of the new entry.
      if (id < 0 || static_cast<std::size_t>(id) >= entries.size()) continue;
      g_variant_builder_add(&updated, "(i@a{sv})", id, properties_of(entries[id], nullptr));
      any = true;
    }
    if (!any) {
      // An unfinished builder owns memory, and here no g_variant_new consumes it.
      g_variant_builder_clear(&updated);
      return;
    }
    // The signal's second argument, sent empty.
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    emit("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  }

  // Broadcasts to all listeners, as no destination is named. The floating `parameters` are
  // consumed by the call. A failure is logged and otherwise ignored.
  void emit(char const* signal, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, object_path.c_str(), interface_name,
                                       signal, parameters, &error)) {
      log_warning(fmt::format("[Tray] menu signal {} failed: {}", signal,
                              error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
  }

  // The entry's properties, all or only those named in `wanted` (a null-terminated list;
  // null or empty means all).
  GVariant* properties_of(Entry const& entry, char const* const* wanted) const {
    // The result is floating, so a caller has to hand it to a container with an `@` format or sink
    // it, as GetProperty does.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    auto want = [&](char const* name) {
      if (!wanted || !wanted[0]) return true;
      for (auto const* const* at = wanted; *at; ++at)
        if (std::string_view(*at) == name) return true;
      return false;
    };
    // The value is built before the filter is asked, so an unwanted one is still floating; sinking
    // and then unreferencing it frees it.
    auto add = [&](char const* name, GVariant* value) {
      if (want(name))
        g_variant_builder_add(&builder, "{sv}", name, value);
      else
        g_variant_unref(g_variant_ref_sink(value));
    };
    // The root has no label, just the mark that it has children. Submenu entries have no item
    // behind them, so this branch must return before `entry.item` is dereferenced.
    if (entry.is_submenu) {
      if (entry.id != 0)
        add("label", g_variant_new_string(dbusmenu_label(entry.submenu_title).c_str()));
      add("children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&builder);
    }
    auto const& item = *entry.item;
    switch (item.kind()) {
      case MenuItemKind::separator:
        add("type", g_variant_new_string("separator"));
        break;
      case MenuItemKind::check:
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(item.checked() ? 1 : 0));
        // A check item also has the label and enabled state of a plain one: when checked it yields
        // toggle-type "checkmark", toggle-state 1, label and enabled.
        [[fallthrough]];
      case MenuItemKind::item:
      case MenuItemKind::predefined:
        add("label", g_variant_new_string(dbusmenu_label(item.text()).c_str()));
        add("enabled", g_variant_new_boolean(item.enabled()));
        break;
    }
    return g_variant_builder_end(&builder);
  }

  // Builds the entry with its children nested below it. A negative depth descends without limit, 0
  // gives the entry with an empty child list, and a positive one counts down: depth 1 on the root
  // lists its children, with a submenu among them shown without its items. The `wanted` filter
  // applies at all levels.
  GVariant* layout_of(Entry const& entry, std::int32_t depth, char const* const* wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
      for (auto child : entry.children)
        g_variant_builder_add(&children, "v",
                              layout_of(entries[child], depth < 0 ? -1 : depth - 1, wanted));
    return g_variant_new("(i@a{sv}av)", entry.id, properties_of(entry, wanted), &children);
  }

  // Null for an id outside the tree, which a host may well send after the menu was replaced. The
  // pointer is good until the next build.
  Entry const* find(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= entries.size()) return nullptr;
    return &entries[id];
  }

  // True when the id names an item; "clicked" on a chooseable item goes to the handler.
  bool deliver_event(std::int32_t id, std::string_view event_id) {
    auto const* entry = find(id);
    if (!entry) return false;
    // Other events, and clicks on the root or a submenu, are accepted without effect, so the
    // caller gets a plain reply and not an error.
    if (event_id != "clicked" || !entry->item) return true;
    auto const& item = *entry->item;
    // The enabled state is checked at the time of the click, since the item may have been disabled
    // after the host drew it.
    if (item.kind() == MenuItemKind::separator || item.id().empty() || !item.enabled()) return true;
    // The posted closure carries its own copy of the handler, so it can run after the menu is gone
    // or replaced.
    if (post && on_item_chosen)
      post([handler = on_item_chosen, item_id = item.id()] { handler(item_id); });
    return true;
  }

  // Runs on the context thread. A path through here must answer the invocation exactly once, which
  // is why the error cases return straight after replying.
  void handle_call(char const* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string_view name = method;
    auto unknown_id = [&](std::int32_t id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item has the id %d", id);
    };
    if (name == "GetLayout") {
      std::int32_t parent = 0, depth = 0;
      char const** wanted = nullptr;
      // The `^a&s` format allocates the array but borrows the strings from `parameters`: g_free on
      // the array is enough, and the strings must not be used once the call has been answered.
      g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &wanted);
      auto const* entry = find(parent);
      if (!entry) {
        g_free(wanted);
        return unknown_id(parent);
      }
      auto* layout = layout_of(*entry, depth, wanted);
      g_free(wanted);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision, layout));
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      char const** wanted = nullptr;
      g_variant_get(parameters, "(@ai^a&s)", &ids, &wanted);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      auto const* list = static_cast<std::int32_t const*>(
          g_variant_get_fixed_array(ids, &count, sizeof(std::int32_t)));
      // An empty id list asks for the whole tree, root included. In a given list, unknown ids are
      // left out of the reply without an error.
      if (count == 0) {
        for (auto const& entry : entries)
          g_variant_builder_add(&out, "(i@a{sv})", entry.id, properties_of(entry, wanted));
      } else {
        for (gsize i = 0; i < count; ++i)
          if (auto const* entry = find(list[i]))
            g_variant_builder_add(&out, "(i@a{sv})", entry->id, properties_of(*entry, wanted));
      }
      // `list` points into `ids`, so the reference is dropped only after the loop.
      g_variant_unref(ids);
      g_free(wanted);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
      std::int32_t id = 0;
      char const* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      auto const* entry = find(id);
      if (!entry) return unknown_id(id);
      // A one-name filter reuses properties_of. A property the entry does not carry, such as the
      // root's label or a separator's enabled state, gives an empty dictionary and so the error
      // below.
      char const* wanted[] = {property, nullptr};
      auto* properties = g_variant_ref_sink(properties_of(*entry, wanted));
      // The lookup returns a reference of its own, so the value outlives the dictionary released
      // on the next line.
      auto* value = g_variant_lookup_value(properties, property, nullptr);
      g_variant_unref(properties);
      if (!value)
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "menu item %d has no property %s",
            id, property);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      std::int32_t id = 0;
      char const* event_id = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!deliver_event(id, event_id)) return unknown_id(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::int32_t id = 0;
      char const* event_id = nullptr;
      std::size_t total = 0, failed = 0;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        ++total;
        if (!deliver_event(id, event_id)) {
          ++failed;
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      // A partly bad group still succeeds: of three events with one unknown id, two are delivered
      // and the reply lists the third's id. The call fails only when no id is known; an empty
      // group gets an empty list.
      if (total > 0 && failed == total) {
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no event names a menu item");
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      std::int32_t id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!find(id)) return unknown_id(id);
      // No update is needed before showing: build has already filled the whole tree, and later
      // changes are announced by signals.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      gsize count = 0;
      auto const* list = static_cast<std::int32_t const*>(
          g_variant_get_fixed_array(ids, &count, sizeof(std::int32_t)));
      // `updates` stays empty for the same reason as in AboutToShow; unknown ids go into `errors`,
      // and the call itself succeeds.
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gsize i = 0; i < count; ++i)
        if (!find(list[i])) g_variant_builder_add(&errors, "i", list[i]);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  // Null for an unknown name, which on_get_property turns into a D-Bus error.
  GVariant* property(char const* name) const {
    std::string_view property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
};

namespace {

using State = DbusMenu::State;

// The strong reference keeps the State alive for the length of one callback; null means the menu
// has been destroyed.
std::shared_ptr<State> lock_state(gpointer user_data) {
  return static_cast<std::weak_ptr<State>*>(user_data)->lock();
}

void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto state = lock_state(user_data);
  // The invocation still needs an answer when the State is gone, or the caller would wait until
  // its timeout.
  if (!state)
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                 G_DBUS_ERROR_UNKNOWN_OBJECT, "the menu is gone");
  state->handle_call(method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, char const*, char const*, char const*, char const* name,
                          GError** error, gpointer user_data) {
  auto state = lock_state(user_data);
  auto* value = state ? state->property(name) : nullptr;
  // GDBus expects `error` to be set whenever null is returned, and this covers both a missing
  // State and an unknown property.
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// No setter, as the XML declares its properties read-only.
GDBusInterfaceVTable const vtable = {on_method_call, on_get_property, nullptr, {}};

}  // namespace

// Turns "save_as" into "save__as". Going byte by byte suits UTF-8, where an underscore byte never
// occurs inside a longer character.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::expected<std::unique_ptr<DbusMenu>, std::string> DbusMenu::create(DbusMenuOptions options,
                                                                       Menu menu) {
  auto state = std::make_shared<State>();
  // The State takes its own references, which ~State releases without a null check, so both are
  // set before anything here can fail.
  state->connection = G_DBUS_CONNECTION(g_object_ref(options.connection));
  state->context = g_main_context_ref(options.context);
  state->object_path = std::move(options.object_path);
  state->post = std::move(options.post);
  state->on_item_chosen = std::move(options.on_item_chosen);
  // Precedes the registration, so that the first GetLayout finds a finished tree.
  state->build(menu);
  GError* error = nullptr;
  state->registration = g_dbus_connection_register_object(
      state->connection, state->object_path.c_str(), interface_info(), &vtable,
      new std::weak_ptr<State>(state),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }, &error);
  if (state->registration == 0) {
    std::string text = fmt::format("cannot export the tray menu at {}: {}", state->object_path,
                                   error ? error->message : "unknown error");
    g_clear_error(&error);
    // ~State does not stop the observers, so the failure path has to.
    state->unsubscribe_all();
    return std::unexpected(std::move(text));
  }
  return std::unique_ptr<DbusMenu>(new DbusMenu(std::move(state)));
}

// Stops the listeners and the bus calls here, on the owner's thread, rather than leaving it to
// ~State, which may run later and on another thread if a listener still holds the State. Zeroing
// the id keeps ~State from unregistering a second time.
DbusMenu::~DbusMenu() {
  state_->unsubscribe_all();
  if (state_->registration != 0) {
    g_dbus_connection_unregister_object(state_->connection, state_->registration);
    state_->registration = 0;
  }
}

// The signal goes out last, so a host that reacts with GetLayout gets the new tree under the
// number it was told: the first replacement announces revision 2. Parent 0, the root, marks the
// whole layout as changed.
void DbusMenu::replace_menu(Menu menu) {
  state_->build(menu);
  ++state_->revision;
  state_->emit("LayoutUpdated", g_variant_new("(ui)", state_->revision, 0));
}

std::uint32_t DbusMenu::revision() const {
  return state_->revision;
}

std::string const& DbusMenu::object_path() const {
  return state_->object_path;
}

}  // namespace quillop::framework::gtk
