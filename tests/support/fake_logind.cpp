/*
 * Runs a private message bus and, on a thread of its own, a service that answers Inhibit calls
 * with pipe descriptors. The bus must be up first, as the service connects to its address and
 * takes the logind name there. Each answered call leaves its arguments and the pipe's read end in
 * a shared State under a mutex, and the test's queries poll those read ends to see which callers
 * have let go.
 */
#include "support/fake_logind.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>


namespace quillop::test_support {
namespace {

// GDBus checks a call's arguments against this description before it calls the handler, which can
// therefore unpack four strings without a check of its own.
constexpr char const* manager_xml = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
  </interface>
</node>)xml";

// A zero timeout makes this a look at the present state, without waiting. A pipe's read end
// reports POLLHUP once no write end is open in any process, and poll reports it whether or not it
// was asked for.
bool hung_up(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
  // A session-type daemon: the code under test finds it only through DBUS_SYSTEM_BUS_ADDRESS,
  // and this type does not try to raise the process's descriptor limit as a system bus does.
  auto config = folder_ / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder_.path().string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  daemon_ = test_support::start_dbus_daemon(config);
}

// The body runs before the members are destroyed, so the daemon is stopped while its scratch
// folder, with the configuration file, still exists.
PrivateSystemBus::~PrivateSystemBus() { test_support::stop_dbus_daemon(daemon_); }

// Shared by the service thread and the test's thread. The context and loop are made before the
// thread starts; the connection and registration are touched by the service thread alone, so only
// the two lists need the mutex.
struct FakeLogind::State {
  mutable std::mutex mutex;
  std::vector<InhibitCall> calls;  // guarded by mutex
  std::vector<int> read_ends;      // guarded by mutex; one per call

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;

  ~State() {
    for (int fd : read_ends) ::close(fd);
  }
};

namespace {

// Runs on the service thread, from its main loop, so calls are handled one after another.
void handle_call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeLogind::State*>(data);
  if (std::strcmp(method, "Inhibit") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  gchar const *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  int ends[2];
  // Without O_CLOEXEC a child process started at the wrong moment would inherit the write end, and
  // the pipe would not hang up while that child lived.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  {
    // Recorded before the answer goes out, so a caller that has its descriptor is already in
    // `calls`. Both lists grow under one lock, which keeps an index valid for both.
    std::lock_guard lock(state->mutex);
    state->calls.push_back({what, who, why, mode});
    state->read_ends.push_back(ends[0]);
  }
  GUnixFDList* list = g_unix_fd_list_new();
  // The list takes a duplicate of the descriptor, so the original is closed here and the duplicate
  // goes with the list. A write end left open in this process would make `released` stay false for
  // good.
  g_unix_fd_list_append(list, ends[1], nullptr);
  ::close(ends[1]);
  // The "h" value is a position in the descriptor list, not a descriptor: 0 names the one entry
  // appended above.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
  g_object_unref(list);
}

GDBusInterfaceVTable const vtable = {handle_call, nullptr, nullptr, {nullptr}};

}  // namespace

FakeLogind::FakeLogind(std::string const& address) : state_(std::make_shared<State>()) {
  auto* state = state_.get();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  std::promise<std::string> started;
  auto ready = started.get_future();
  state->thread = std::thread([state, address, &started] {
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. Pushing this one first is what brings handle_call to this thread's loop.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (state->connection) {
      auto* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
      // Registered before the name is taken, so that no caller finds the name without it.
      state->registration = g_dbus_connection_register_object(
          state->connection, "/org/freedesktop/login1", node->interfaces[0], &vtable, state, nullptr, &error);
      g_dbus_node_info_unref(node);
      if (state->registration != 0) {
        GVariant* reply = g_dbus_connection_call_sync(
            state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60'000,
            nullptr, &error);
        if (reply) {
          guint32 answer = 0;
          g_variant_get(reply, "(u)", &answer);
          g_variant_unref(reply);
          if (answer != 1) failure = "the bus did not make the fake the name's owner";
        }
      }
    }
    // A GLib error can come from the connection, the registration or the name request; its text
    // becomes the one failure reported.
    if (error) {
      failure = error->message;
      g_error_free(error);
    }
    // Set after a failure too, as the constructor blocks on this value. The loop below also runs
    // in both cases, so the destructor can end the thread in one way.
    started.set_value(failure);
    g_main_loop_run(state->loop);
    if (state->connection) {
      if (state->registration) g_dbus_connection_unregister_object(state->connection, state->registration);
      g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
      g_object_unref(state->connection);
    }
    // Whatever is still queued (frees of finished calls) runs before the context goes.
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    g_main_context_pop_thread_default(state->context);
  });
  // Waiting here means that, on success, the name is owned when the constructor returns and the
  // code under test can call at once.
  if (auto failure = ready.get(); !failure.empty()) ADD_FAILURE() << "the fake logind cannot serve: " << failure;
}

FakeLogind::~FakeLogind() {
  // The thread uses the loop and context until its last step, so it is joined before the
  // references are dropped.
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::vector<InhibitCall> FakeLogind::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// An index whose call has not arrived yet gives false, so a test may poll this through wait_for
// before the call is made.
bool FakeLogind::released(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->read_ends.size() && hung_up(state_->read_ends[index]);
}

std::size_t FakeLogind::held() const {
  std::lock_guard lock(state_->mutex);
  std::size_t open = 0;
  for (int fd : state_->read_ends) open += hung_up(fd) ? 0 : 1;
  return open;
}

// The condition is asked before the clock, so one that already holds succeeds without a sleep, and
// it is asked once more after the last sleep before giving up.
bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds patience) {
  auto const give_up = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillop::test_support
