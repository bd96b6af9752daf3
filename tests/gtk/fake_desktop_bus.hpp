#pragma once

// What the desktop-bus tests run against: a private session bus of their own (a
// dbus-daemon started with its own configuration, ended by its pid), a thread that runs a
// GLib main context the way the gtk backend's main thread does, and a fake desktop on that
// bus: a status-notifier watcher and a notification server that record what they are
// asked, plus a client that calls and reads the application's objects and records every
// signal on the bus.

#include "support/dbus_daemon.hpp"
#include "support/scratch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

namespace quillop::test_support {

// An owned GVariant reference.
class Variant {
 public:
  Variant() = default;
  // Takes a reference (sinking a floating one).
  explicit Variant(GVariant* value)
      : value_(value ? g_variant_ref_sink(value) : nullptr, &g_variant_unref) {}
  GVariant* get() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }
  // GVariant's text form, with types ("@a(iiay) []" and the like).
  std::string print() const;
  // Child `index` of a tuple or array.
  Variant child(std::size_t index) const;

 private:
  std::shared_ptr<GVariant> value_;
};

class PrivateSessionBus {
 public:
  // Starts the daemon and waits for its address. Fails the test (ADD_FAILURE) and leaves an
  // empty address when it cannot start.
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(PrivateSessionBus const&) = delete;
  PrivateSessionBus& operator=(PrivateSessionBus const&) = delete;

  std::string const& address() const { return daemon_.address; }
  // A new connection to the bus; the caller unrefs it.
  GDBusConnection* connect() const;

 private:
  ScratchDir folder_;
  test_support::DbusDaemon daemon_;
};

// A thread iterating a GMainContext that is its default, as the main thread of the gtk
// backend does; `run` executes work there and waits for it.
class ContextThread {
 public:
  ContextThread();
  ~ContextThread();
  ContextThread(ContextThread const&) = delete;
  ContextThread& operator=(ContextThread const&) = delete;

  GMainContext* context() const { return context_; }
  void run(std::function<void()> work);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Waits up to `patience` (for deliveries over the bus, never for time under test) until
// `done` holds, checking whenever `changed` is notified and every 20 ms.
bool wait_until(std::function<bool()> const& done,
                std::chrono::milliseconds patience = std::chrono::seconds(10));

struct WatcherRegistration {
  std::string sender;   // the unique name of the caller
  std::string service;  // the argument
};

struct NotifyCall {
  std::string sender;
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  Variant hints;  // a{sv}
  std::int32_t expire_timeout = 0;
  std::uint32_t id = 0;  // 0 when not answered
};

struct BusSignal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Variant parameters;
};

enum class NotifyAnswer { with_id, never, with_error };

struct NotificationServerOptions {
  std::vector<std::string> capabilities = {"actions", "body"};
  NotifyAnswer answer = NotifyAnswer::with_id;
};

class FakeDesktopBus {
 public:
  explicit FakeDesktopBus(PrivateSessionBus const& bus);
  ~FakeDesktopBus();
  FakeDesktopBus(FakeDesktopBus const&) = delete;
  FakeDesktopBus& operator=(FakeDesktopBus const&) = delete;

  // Takes `org.kde.StatusNotifierWatcher` and serves it until `stop_watcher`; both wait until
  // the bus has made the change.
  void start_watcher();
  void stop_watcher();
  std::vector<WatcherRegistration> registrations() const;

  // Takes `org.freedesktop.Notifications`.
  void start_notification_server(NotificationServerOptions options = {});
  void stop_notification_server();
  std::vector<NotifyCall> notify_calls() const;
  std::size_t capability_queries() const;
  // Signals of the notification server, to everyone.
  void invoke_action(std::uint32_t id, std::string const& action);
  void close_notification(std::uint32_t id, std::uint32_t reason);

  // Every signal on the bus since the fake started.
  std::vector<BusSignal> signals() const;
  std::vector<BusSignal> signals_named(std::string const& member) const;

  // A method call from the fake's connection, waiting for the answer: the reply tuple or the
  // error's text.
  std::expected<Variant, std::string> call(std::string const& destination, std::string const& path,
                                           std::string const& interface, std::string const& method,
                                           GVariant* parameters);
  std::expected<Variant, std::string> get_property(std::string const& destination,
                                                   std::string const& path,
                                                   std::string const& interface,
                                                   std::string const& name);

  GDBusConnection* connection() const { return connection_; }

  struct State;

 private:
  ContextThread thread_;
  GDBusConnection* connection_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace quillop::test_support
