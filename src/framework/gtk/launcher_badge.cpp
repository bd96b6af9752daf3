#include "framework/gtk/launcher_badge.hpp"

#include "framework/gtk/dbus_interface.hpp"
#include "framework/logging.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace quillop::framework::gtk {
namespace {

constexpr char const* entry_interface = "com.canonical.Unity.LauncherEntry";

constexpr char const* introspection_xml = R"xml(<node>
  <interface name="com.canonical.Unity.LauncherEntry">
    <method name="Query">
      <arg type="s" name="app_uri" direction="out"/>
      <arg type="a{sv}" name="properties" direction="out"/>
    </method>
    <signal name="Update">
      <arg type="s" name="app_uri"/>
      <arg type="a{sv}" name="properties"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* const info = first_interface_of(introspection_xml);
  return info;
}

}  // namespace

struct LauncherBadge::State {
  GDBusConnection* connection = nullptr;
  std::string app_uri;
  std::string object_path;
  std::uint32_t count = 0;
  guint registration = 0;

  ~State() { g_object_unref(connection); }

  GVariant* properties() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&builder, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    return g_variant_builder_end(&builder);
  }
};

namespace {

using State = LauncherBadge::State;

void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto state = static_cast<std::weak_ptr<State>*>(user_data)->lock();
  if (!state || std::string_view(method) != "Query")
    return g_dbus_method_invocation_return_error(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(s@a{sv})", state->app_uri.c_str(), state->properties()));
}

GDBusInterfaceVTable const vtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

std::expected<std::unique_ptr<LauncherBadge>, std::string> LauncherBadge::create(
    LauncherBadgeOptions options) {
  auto state = std::make_shared<State>();
  state->connection = G_DBUS_CONNECTION(g_object_ref(options.connection));
  state->app_uri = "application://" + options.desktop_id;
  // One path per application, as docks expect of an entry; the hash keeps it a valid path
  // whatever the desktop id holds.
  state->object_path =
      fmt::format("/com/canonical/unity/launcherentry/{}", g_str_hash(state->app_uri.c_str()));
  GError* error = nullptr;
  state->registration = g_dbus_connection_register_object(
      state->connection, state->object_path.c_str(), interface_info(), &vtable,
      new std::weak_ptr<State>(state),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }, &error);
  if (state->registration == 0) {
    std::string text = fmt::format("cannot export the launcher entry at {}: {}", state->object_path,
                                   error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return std::unique_ptr<LauncherBadge>(new LauncherBadge(std::move(state)));
}

LauncherBadge::~LauncherBadge() {
  if (state_->registration != 0)
    g_dbus_connection_unregister_object(state_->connection, state_->registration);
}

void LauncherBadge::set_count(std::optional<std::uint32_t> count) {
  state_->count = count.value_or(0);
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(
          state_->connection, nullptr, state_->object_path.c_str(), entry_interface, "Update",
          g_variant_new("(s@a{sv})", state_->app_uri.c_str(), state_->properties()), &error)) {
    if (auto* logger = general_logger())
      logger->log(LogLevel::warn, fmt::format("[NotificationBadge] launcher count not sent: {}",
                                              error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
}

std::string const& LauncherBadge::app_uri() const {
  return state_->app_uri;
}

std::string const& LauncherBadge::object_path() const {
  return state_->object_path;
}

}  // namespace quillop::framework::gtk
