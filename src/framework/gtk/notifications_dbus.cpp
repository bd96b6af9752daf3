#include "framework/gtk/notifications_dbus.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <gio/gio.h>

namespace quillop::framework::gtk {
namespace {

constexpr char const* server_name = "org.freedesktop.Notifications";
constexpr char const* server_path = "/org/freedesktop/Notifications";
constexpr char const* server_interface = "org.freedesktop.Notifications";
// Ids followed for their action and close signals; older ones are forgotten, which only
// means a click on a very old notification no longer activates.
constexpr std::size_t followed_limit = 64;

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string failure_text(GError* error) {
  if (!error) return "the notification server failed without a reason";
  if (g_dbus_error_is_remote_error(error)) {
    auto* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return no_notification_server_text;
    g_dbus_error_strip_remote_error(error);
    return fmt::format("the notification server refused the notification: {} ({})", error->message,
                       remote);
  }
  return fmt::format("the notification could not be sent: {}", error->message);
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct NotificationsDbus::State : std::enable_shared_from_this<NotificationsDbus::State> {
  struct Pending {
    DesktopNotification notification;
    std::function<void(NotificationOutcome)> done;
    GCancellable* cancellable = nullptr;
    runtime::JoinHandle<void> limit;
  };

  GDBusConnection* connection = nullptr;
  std::shared_ptr<GMainContext> context;
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  NotificationTimings timings;
  std::string app_name;
  Post post;
  std::function<void()> on_default_action;
  std::function<void(std::uint32_t, std::uint32_t)> on_closed;
  guint subscription = 0;

  // Context thread only.
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, Pending> pending;
  std::deque<std::uint32_t> followed;

  ~State() { g_object_unref(connection); }

  void deliver(std::function<void()> work) {
    if (post) post(std::move(work));
  }

  void resolve(std::uint64_t serial, NotificationOutcome outcome) {
    auto found = pending.find(serial);
    if (found == pending.end()) return;
    auto entry = std::move(found->second);
    pending.erase(found);
    entry.limit.abort();
    g_cancellable_cancel(entry.cancellable);
    g_object_unref(entry.cancellable);
    if (outcome) {
      followed.push_back(*outcome);
      if (followed.size() > followed_limit) followed.pop_front();
    }
    if (entry.done)
      deliver([done = std::move(entry.done), outcome = std::move(outcome)] { done(outcome); });
  }

  void expire(std::uint64_t serial) {
    resolve(serial, std::unexpected(fmt::format("the notification server did not answer within {}",
                                                limit_text(timings.answer_limit))));
  }

  // Boxed for a GIO callback: the state, if still there, and which show it is for.
  struct CallTag {
    std::weak_ptr<State> state;
    std::uint64_t serial;
  };

  void query_capabilities(std::uint64_t serial) {
    auto& entry = pending.at(serial);
    g_dbus_connection_call(
        connection, server_name, server_path, server_interface, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, entry.cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<CallTag> tag(static_cast<CallTag*>(data));
          GError* error = nullptr;
          auto* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto state = tag->state.lock();
          if (!state || !state->pending.contains(tag->serial)) {
            if (reply) g_variant_unref(reply);
            g_clear_error(&error);
            return;
          }
          if (!reply) {
            auto text = failure_text(error);
            g_clear_error(&error);
            return state->resolve(tag->serial, std::unexpected(std::move(text)));
          }
          bool markup = false;
          GVariantIter* capabilities = nullptr;
          g_variant_get(reply, "(as)", &capabilities);
          char const* capability = nullptr;
          while (g_variant_iter_loop(capabilities, "&s", &capability))
            if (std::string_view(capability) == "body-markup") markup = true;
          g_variant_iter_free(capabilities);
          g_variant_unref(reply);
          state->send(tag->serial, markup);
        },
        new CallTag{weak_from_this(), serial});
  }

  void send(std::uint64_t serial, bool markup) {
    auto& entry = pending.at(serial);
    auto const& notification = entry.notification;
    auto body = markup ? escape_notification_markup(notification.body) : notification.body;
    char const* actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.sound == DesktopNotification::Sound::silent)
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    else
      g_variant_builder_add(&hints, "{sv}", "sound-name",
                            g_variant_new_string("message-new-instant"));
    auto* parameters =
        g_variant_new("(susss^as@a{sv}i)", app_name.c_str(), 0u, "", notification.title.c_str(),
                      body.c_str(), actions, g_variant_builder_end(&hints), -1);
    g_dbus_connection_call(
        connection, server_name, server_path, server_interface, "Notify", parameters,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, entry.cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<CallTag> tag(static_cast<CallTag*>(data));
          GError* error = nullptr;
          auto* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto state = tag->state.lock();
          if (!state) {
            if (reply) g_variant_unref(reply);
            g_clear_error(&error);
            return;
          }
          if (!reply) {
            auto text = failure_text(error);
            g_clear_error(&error);
            return state->resolve(tag->serial, std::unexpected(std::move(text)));
          }
          std::uint32_t id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          state->resolve(tag->serial, id);
        },
        new CallTag{weak_from_this(), serial});
  }

  void start(DesktopNotification notification, std::function<void(NotificationOutcome)> done);

  bool is_followed(std::uint32_t id) const {
    return std::find(followed.begin(), followed.end(), id) != followed.end();
  }

  void on_signal(std::string_view member, GVariant* parameters) {
    if (member == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      std::uint32_t id = 0;
      char const* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (is_followed(id) && std::string_view(action) == "default" && on_default_action)
        deliver(on_default_action);
    } else if (member == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      std::uint32_t id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      if (!is_followed(id)) return;
      std::erase(followed, id);
      if (on_closed) deliver([handler = on_closed, id, reason] { handler(id, reason); });
    }
  }
};

namespace {

using State = NotificationsDbus::State;

boost::asio::awaitable<void> wait_out_limit(runtime::Clock& clock,
                                            std::chrono::milliseconds deadline,
                                            std::shared_ptr<GMainContext> context,
                                            std::weak_ptr<State> state, std::uint64_t serial) {
  try {
    co_await clock.sleep_until(deadline);
  } catch (...) {
    // Aborted: the answer came first, or the component is gone.
    co_return;
  }
  invoke_on_context(context.get(), [state, serial] {
    if (auto alive = state.lock()) alive->expire(serial);
  });
}

}  // namespace

void State::start(DesktopNotification notification, std::function<void(NotificationOutcome)> done) {
  auto serial = next_serial++;
  auto deadline = clock->now() + timings.answer_limit;
  auto& entry = pending[serial];
  entry.notification = std::move(notification);
  entry.done = std::move(done);
  entry.cancellable = g_cancellable_new();
  entry.limit = runtime->spawn(wait_out_limit(*clock, deadline, context, weak_from_this(), serial));
  query_capabilities(serial);
}

std::unique_ptr<NotificationsDbus> NotificationsDbus::create(NotificationsDbusOptions options) {
  auto state = std::make_shared<State>();
  state->connection = G_DBUS_CONNECTION(g_object_ref(options.connection));
  state->context =
      std::shared_ptr<GMainContext>(g_main_context_ref(options.context), &g_main_context_unref);
  state->runtime = options.runtime;
  state->clock = options.clock;
  state->timings = options.timings;
  state->app_name = std::move(options.app_name);
  state->post = std::move(options.post);
  state->on_default_action = std::move(options.on_default_action);
  state->on_closed = std::move(options.on_closed);
  state->subscription = g_dbus_connection_signal_subscribe(
      state->connection, server_name, server_interface, nullptr, server_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, char const*, char const*, char const*, char const* member,
         GVariant* parameters, gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock())
          state->on_signal(member, parameters);
      },
      new std::weak_ptr<State>(state),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  return std::unique_ptr<NotificationsDbus>(new NotificationsDbus(std::move(state)));
}

NotificationsDbus::~NotificationsDbus() {
  g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
  for (auto& [serial, entry] : state_->pending) {
    entry.limit.abort();
    g_cancellable_cancel(entry.cancellable);
    g_object_unref(entry.cancellable);
  }
  state_->pending.clear();
}

void NotificationsDbus::show(DesktopNotification notification,
                             std::function<void(NotificationOutcome)> done) {
  std::weak_ptr<State> weak = state_;
  invoke_on_context(state_->context.get(), [weak, notification = std::move(notification),
                                            done = std::move(done)]() mutable {
    if (auto state = weak.lock()) state->start(std::move(notification), std::move(done));
  });
}

}  // namespace quillop::framework::gtk
