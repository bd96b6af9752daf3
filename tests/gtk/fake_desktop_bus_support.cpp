#include "gtk/fake_desktop_bus.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <utility>


namespace quillop::test_support {
namespace {

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types before the handler sees them. The handler unpacks arguments by fixed format
// strings, so a signature changed here must change there too.
constexpr char const* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The input arguments of Notify form the signature susssasa{sv}i, which the format string in
// `handle` mirrors item by item. Replies must likewise match the "out" arguments.
constexpr char const* notifications_xml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/><arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/><arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
</node>)xml";

// Malformed XML aborts the test program, as the descriptions are constants and not input. The
// caller owns the returned node.
GDBusNodeInfo* parse(char const* xml) {
  GError* error = nullptr;
  auto* node = g_dbus_node_info_new_for_xml(xml, &error);
  g_assert_no_error(error);
  return node;
}

// Owns a name and waits for the bus's verdict.
struct OwnedName {
  // Zero in either field means there is nothing to release.
  guint owner_id = 0;
  guint registration = 0;
};

}  // namespace

std::string Variant::print() const {
  if (!value_) return "<none>";
  // TRUE asks for type annotations. The text is allocated by GLib, hence the copy and the g_free.
  auto* text = g_variant_print(value_.get(), TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

Variant Variant::child(std::size_t index) const {
  // An empty value or an index past the end gives an empty Variant: for a tuple of two, index 2 is
  // already out.
  if (!value_ || index >= g_variant_n_children(value_.get())) return Variant();
  auto* raw = g_variant_get_child_value(value_.get(), index);
  // g_variant_get_child_value hands over a reference and Variant takes another, so the first is
  // dropped and `out` holds the only one added here.
  Variant out(raw);
  g_variant_unref(raw);
  return out;
}

PrivateSessionBus::PrivateSessionBus() {
  auto config = folder_ / "bus.conf";
  // The stream is a temporary, so the configuration is flushed and closed before the daemon is
  // started on it. The socket is placed in the same folder.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
      << folder_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  daemon_ = test_support::start_dbus_daemon(config);
}

// The daemon is stopped in the body, before the members are destroyed, so `folder_` with its
// configuration and socket is still there while it shuts down.
PrivateSessionBus::~PrivateSessionBus() { test_support::stop_dbus_daemon(daemon_); }

GDBusConnection* PrivateSessionBus::connect() const {
  GError* error = nullptr;
  // Opens a separate connection instead of GLib's shared one, so a test can have several clients
  // with different unique names. The message-bus flag makes GLib say Hello to the daemon, which
  // assigns that name.
  auto* connection = g_dbus_connection_new_for_address_sync(
      daemon_.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Reports a test failure without ending the test, so callers have to cope with null.
  if (!connection) {
    ADD_FAILURE() << "cannot connect to the private bus: " << (error ? error->message : "?");
    g_clear_error(&error);
  }
  return connection;
}

ContextThread::ContextThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // The constructor returns only once the context is the new thread's default. `started` lives on
  // this stack frame, which the wait below keeps in place.
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value();
    g_main_loop_run(loop_);
    // Whatever is still queued (frees of finished calls) runs before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  ready.wait();
}

ContextThread::~ContextThread() {
  // Quitting from inside the context matters: the constructor may return before g_main_loop_run
  // has begun, and a quit made directly at that moment would be lost. Queued work runs only when
  // the loop does.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Called from another thread, this queues the work and blocks until it has run. Called on the
// context's own thread, GLib invokes it at once, so nesting does not deadlock. A caller must not
// hold the state's mutex if the work takes it.
void ContextThread::run(std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Boxed on the heap because GLib carries a single pointer; the destroy callback below deletes
  // it. The captured locals stay valid because this function waits for the work.
  auto* boxed = new std::function<void()>([&] {
    work();
    done.set_value();
  });
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one pass; otherwise the work would run again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  finished.wait();
}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  // Polls every 5 ms on the calling thread. `done` is checked before the deadline, so a condition
  // that already holds succeeds even with zero patience.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Shared by the test thread and the context thread. The mutex guards the recorded lists, the
// counters and the server options. The two owned names and the subscription id are changed only in
// work run on the context thread.
struct FakeDesktopBus::State {
  GDBusConnection* connection = nullptr;
  mutable std::mutex mutex;
  std::vector<WatcherRegistration> registrations;
  std::vector<NotifyCall> notify_calls;
  std::vector<BusSignal> signals;
  // Calls deliberately left unanswered, each with an extra reference, until the fake is destroyed.
  std::vector<GDBusMethodInvocation*> held;
  std::size_t capability_queries = 0;
  // Starts at 1 so that 0 can mean "not answered" in a recorded call.
  std::uint32_t next_id = 1;
  NotificationServerOptions server_options;
  OwnedName watcher;
  OwnedName server;
  bool name_state_known = false;
  guint signal_subscription = 0;

  // Runs on the context thread. An invocation must be answered exactly once, since answering gives
  // up the handler's reference; the one exception is a notification that is to stay unanswered.
  void handle(std::string_view interface, std::string_view method, char const* sender,
              GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (interface == "org.kde.StatusNotifierWatcher") {
      char const* service = nullptr;
      // "&s" borrows the text from `parameters`; storing it in a registration makes the copy.
      g_variant_get(parameters, "(&s)", &service);
      if (method == "RegisterStatusNotifierItem") {
        // Recorded before the reply goes out, so a caller that has its answer finds the
        // registration in the list. Registering a host is acknowledged but not recorded.
        std::lock_guard lock(mutex);
        registrations.push_back({sender, service});
      }
      // Null parameters send an empty reply.
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (method == "GetCapabilities") {
      std::vector<char const*> list;
      {
        std::lock_guard lock(mutex);
        ++capability_queries;
        for (auto const& capability : server_options.capabilities)
          list.push_back(capability.c_str());
        // The terminator is not part of the capabilities, so the length passed on is one less: two
        // capabilities make a list of three and a length of 2.
        list.push_back(nullptr);
        // Built under the lock: the texts belong to the options.
        return g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@as)",
                          g_variant_new_strv(list.data(), static_cast<gssize>(list.size() - 1))));
      }
    }
    if (method == "GetServerInformation")
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    // Only acknowledged: no NotificationClosed signal follows unless the test emits one through
    // `close_notification`.
    if (method == "CloseNotification")
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "Notify") {
      NotifyCall call;
      call.sender = sender;
      char const *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
      char const** actions = nullptr;
      GVariant* hints = nullptr;
      // The strings are borrowed. "^a&s" allocates just the array around borrowed strings, so a
      // single g_free releases it, and "@a{sv}" returns a new reference to the hints.
      g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app_name, &call.replaces_id, &app_icon,
                    &summary, &body, &actions, &hints, &call.expire_timeout);
      call.app_name = app_name;
      call.app_icon = app_icon;
      call.summary = summary;
      call.body = body;
      for (auto const* const* at = actions; at && *at; ++at) call.actions.emplace_back(*at);
      g_free(actions);
      // The record takes its own reference, so the one from unpacking is released next. This keeps
      // the hints readable after the call has ended.
      call.hints = Variant(hints);
      g_variant_unref(hints);
      // Held from the reply until the call is recorded. A test that reacts to the reply and asks
      // for `notify_calls` waits here and then sees the entry.
      std::lock_guard lock(mutex);
      switch (server_options.answer) {
        case NotifyAnswer::with_id:
          // Only answered calls use up an id. If the server answers once, is restarted to stay
          // silent for one call, and then restarted to answer again, the recorded ids are 1, 0 and
          // 2.
          call.id = next_id++;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
          break;
        case NotifyAnswer::never:
          // Keeps the invocation alive with no reply sent, so the application's call stays
          // pending.
          held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
          break;
        case NotifyAnswer::with_error:
          g_dbus_method_invocation_return_dbus_error(invocation,
                                                     "org.freedesktop.Notifications.Error.Refused",
                                                     "the fake server refuses every notification");
          break;
      }
      // Refused and unanswered calls are recorded as well, with id 0.
      notify_calls.push_back(std::move(call));
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method");
  }
};

namespace {

// Adapts GDBus's C callback to the handler; `data` is the State given at registration.
void on_call(GDBusConnection*, char const* sender, char const*, char const* interface,
             char const* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
  static_cast<FakeDesktopBus::State*>(data)->handle(interface, method, sender, parameters,
                                                    invocation);
}

// Reads of the watcher's properties end here; the notification interface declares none. GDBus
// takes over the returned floating value.
GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const* name,
                      GError**, gpointer data) {
  auto* state = static_cast<FakeDesktopBus::State*>(data);
  std::string_view property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems, built from the services recorded so far, in
  // order of arrival and with repeats kept.
  std::lock_guard lock(state->mutex);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (auto const& registration : state->registrations)
    g_variant_builder_add(&items, "s", registration.service.c_str());
  return g_variant_builder_end(&items);
}

// There is no setter, as the declared properties are read-only. Both interfaces share this table.
GDBusInterfaceVTable const fake_vtable = {on_call, on_property, nullptr, {}};

// Serves `xml`'s interface at `path` under `name`, waiting until the bus has given the name.
void own(FakeDesktopBus::State* state, ContextThread& thread, OwnedName& owned, char const* name,
         char const* path, char const* xml) {
  // Fulfilled by the name callback on the context thread while the test thread waits below.
  std::promise<bool> acquired;
  auto verdict = acquired.get_future();
  thread.run([&] {
    // Never destroyed: registered objects keep pointing into the parsed interfaces.
    static auto* nodes = new std::map<std::string, GDBusNodeInfo*>;
    // Keyed by the XML text, so each description is parsed once and reused when a service is
    // restarted or another fake is made.
    auto& node = (*nodes)[xml];
    if (!node) node = parse(xml);
    GError* error = nullptr;
    // The object is exported before the name is requested, so a client that sees the name appear
    // can call it straight away. Only the first interface of the description is served, and
    // `state` is passed as a bare pointer, which is why it must be unregistered before the state
    // goes.
    owned.registration = g_dbus_connection_register_object(
        state->connection, path, node->interfaces[0], &fake_vtable, state, nullptr, &error);
    g_assert_no_error(error);
    owned.owner_id = g_bus_own_name_on_connection(
        state->connection, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, char const*, gpointer data) {
          // The box is emptied on first use. Should the name be acquired again later, the callback
          // finds null and leaves alone a promise that lived on this function's stack.
          if (auto* promise = static_cast<std::promise<bool>*>(
                  std::exchange(*static_cast<void**>(data), nullptr)))
            promise->set_value(true);
        },
        nullptr, new void*(&acquired), [](gpointer data) { delete static_cast<void**>(data); });
  });
  EXPECT_TRUE(verdict.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      << "the bus did not give " << name;
}

void disown(FakeDesktopBus::State* state, ContextThread& thread, OwnedName& owned,
            char const* name) {
  thread.run([&] {
    // Either id may be zero if the service was not started. Clearing both afterwards lets the
    // destructor skip what is already released.
    if (owned.owner_id) g_bus_unown_name(owned.owner_id);
    if (owned.registration)
      g_dbus_connection_unregister_object(state->connection, owned.registration);
    owned = {};
  });
  // The release is a message of its own: wait until the bus says the name has no owner.
  wait_until([&] {
    GError* error = nullptr;
    // Asks from the calling thread, so the context thread stays free to carry on. A failed query
    // counts as "not yet" and is repeated.
    auto* reply = g_dbus_connection_call_sync(
        state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    gboolean has = TRUE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return !has;
  });
}

}  // namespace

// With no connection the fake stays inert: nothing is subscribed, and the destructor has nothing
// to undo.
FakeDesktopBus::FakeDesktopBus(PrivateSessionBus const& bus)
    : connection_(bus.connect()), state_(std::make_shared<State>()) {
  state_->connection = connection_;
  if (!connection_) return;
  thread_.run([this] {
    // The null filters match any sender, interface, member, path and first argument. GDBus
    // delivers to the default context of the subscribing thread, so this has to run on the worker.
    state_->signal_subscription = g_dbus_connection_signal_subscribe(
        connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, char const* sender, char const* path, char const* interface,
           char const* member, GVariant* parameters, gpointer data) {
          auto* state = static_cast<State*>(data);
          std::lock_guard lock(state->mutex);
          // The callback only borrows `parameters`; Variant adds the reference that keeps them for
          // later reading. A missing sender becomes an empty string.
          state->signals.push_back(
              {sender ? sender : "", path, interface, member, Variant(parameters)});
        },
        state_.get(), nullptr);
  });
}

FakeDesktopBus::~FakeDesktopBus() {
  if (!connection_) return;
  // Done on the thread that runs the callbacks, so none of them can be halfway through using the
  // state.
  thread_.run([this] {
    g_dbus_connection_signal_unsubscribe(connection_, state_->signal_subscription);
    std::lock_guard lock(state_->mutex);
    for (auto* invocation : state_->held) {
      // Answering consumes the handler's original reference, and the unref after it drops the
      // extra one taken when the call was held. The caller gets an error instead of waiting for
      // its timeout.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                 "the fake is gone");
      g_object_unref(invocation);
    }
    state_->held.clear();
    // Unlike `disown`, this does not wait for the bus to confirm, since the connection is about to
    // close and the bus then drops its names.
    if (state_->watcher.owner_id) g_bus_unown_name(state_->watcher.owner_id);
    if (state_->watcher.registration)
      g_dbus_connection_unregister_object(connection_, state_->watcher.registration);
    if (state_->server.owner_id) g_bus_unown_name(state_->server.owner_id);
    if (state_->server.registration)
      g_dbus_connection_unregister_object(connection_, state_->server.registration);
  });
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  // Empty work that returns only after the context has taken a turn, giving callbacks queued
  // during teardown a chance to run while the state still exists.
  thread_.run([] {});
  g_object_unref(connection_);
}

// Stop the watcher before starting it again: exporting the same interface twice at one path is an
// error, and `own` aborts on it.
void FakeDesktopBus::start_watcher() {
  own(state_.get(), thread_, state_->watcher, "org.kde.StatusNotifierWatcher",
      "/StatusNotifierWatcher", watcher_xml);
}

void FakeDesktopBus::stop_watcher() {
  disown(state_.get(), thread_, state_->watcher, "org.kde.StatusNotifierWatcher");
}

// Stopping the watcher does not clear the list, so it covers every start of this fake.
std::vector<WatcherRegistration> FakeDesktopBus::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

void FakeDesktopBus::start_notification_server(NotificationServerOptions options) {
  {
    // Set before the name is taken, so the first call already meets the new options. The lock is
    // released before `own`, whose work runs on the thread that also serves calls. Ids and
    // recorded calls carry on from an earlier start.
    std::lock_guard lock(state_->mutex);
    state_->server_options = std::move(options);
  }
  own(state_.get(), thread_, state_->server, "org.freedesktop.Notifications",
      "/org/freedesktop/Notifications", notifications_xml);
}

void FakeDesktopBus::stop_notification_server() {
  disown(state_.get(), thread_, state_->server, "org.freedesktop.Notifications");
}

std::vector<NotifyCall> FakeDesktopBus::notify_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->notify_calls;
}

std::size_t FakeDesktopBus::capability_queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->capability_queries;
}

void FakeDesktopBus::invoke_action(std::uint32_t id, std::string const& action) {
  // A null destination broadcasts the signal. The id is not checked against notifications that
  // were handed out, so a test can also send unknown ones.
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  // Waits until the signal has been written to the bus, not until a client has handled it.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void FakeDesktopBus::close_notification(std::uint32_t id, std::uint32_t reason) {
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "NotificationClosed",
                                g_variant_new("(uu)", id, reason), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

std::vector<BusSignal> FakeDesktopBus::signals() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals;
}

std::vector<BusSignal> FakeDesktopBus::signals_named(std::string const& member) const {
  std::vector<BusSignal> out;
  // `signals` returns a copy, so moving entries out leaves the recorded list untouched.
  for (auto& signal : signals())
    if (signal.member == member) out.push_back(std::move(signal));
  return out;
}

std::expected<Variant, std::string> FakeDesktopBus::call(std::string const& destination,
                                                         std::string const& path,
                                                         std::string const& interface,
                                                         std::string const& method,
                                                         GVariant* parameters) {
  GError* error = nullptr;
  // Blocks the calling thread for up to ten seconds. A floating `parameters` is consumed by the
  // call, and the null reply type accepts any answer.
  auto* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(),
                                            interface.c_str(), method.c_str(), parameters, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Variant adds its own reference, so the one returned by the call is released.
  Variant out(reply);
  g_variant_unref(reply);
  return out;
}

std::expected<Variant, std::string> FakeDesktopBus::get_property(std::string const& destination,
                                                                 std::string const& path,
                                                                 std::string const& interface,
                                                                 std::string const& name) {
  auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface.c_str(), name.c_str()));
  // A failed call passes its error text on unchanged.
  if (!reply) return reply;
  // Get answers with a tuple holding one boxed value, so two layers come off: for the fake's
  // ProtocolVersion, (<0>,) becomes <0> and then 0.
  auto boxed = reply->child(0);
  auto* inner = g_variant_get_variant(boxed.get());
  Variant out(inner);
  g_variant_unref(inner);
  return out;
}

}  // namespace quillop::test_support
