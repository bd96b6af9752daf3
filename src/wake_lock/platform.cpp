/*
 * Takes an idle inhibition from logind over D-Bus and keeps it as an owned file descriptor.
 * Acquiring opens a private connection, makes one call, closes the connection and picks the
 * descriptor out of the answer. From then on the value alone owns that descriptor: moves hand it
 * over, leaving -1 behind, and destruction or assignment closes it through the same release step.
 */
#include "wake_lock/platform.hpp"

#include "log/logger.hpp"
#include "text/debug_escape.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <unistd.h>

namespace quillop::wake_lock {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Takes ownership of `error` and frees it after copying its text, so the caller must not use the
// pointer again. Null gives the fixed text.
std::string take_message(GError* error) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  return owned ? std::string(owned->message) : std::string("unknown D-Bus failure");
}

}  // namespace

std::expected<PlatformImpl, std::string> PlatformImpl::acquire(std::string reason) {
  // The reason is passed as a C string, which would end at the first NUL.
  std::erase(reason, '\0');
  GError* error = nullptr;
  std::unique_ptr<gchar, GFree> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!address) return std::unexpected(take_message(error));
  // The message-bus flag makes GIO send the Hello call that a bus requires before any other; the
  // client flag makes this side authenticate.
  std::unique_ptr<GDBusConnection, GObjectUnref> connection(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) return std::unexpected(take_message(error));
  // The constants are string views, which promise no terminating NUL; these copies supply one for
  // the C call.
  std::string const what(kInhibitWhat), who(kInhibitWho), mode(kInhibitMode);
  GUnixFDList* answered_fds = nullptr;
  // The descriptor does not travel in the reply's body: "h" is an index into the separate
  // descriptor list. The call takes over the floating argument tuple, so that needs no free here,
  // and a reply of another type than "(h)" comes back as an error.
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", what.c_str(), who.c_str(), reason.c_str(), mode.c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kInhibitCallTimeout.count()), nullptr,
      &answered_fds, nullptr, &error));
  // Owned before the reply is checked, so each return below frees the list.
  std::unique_ptr<GUnixFDList, GObjectUnref> fds(answered_fds);
  // The descriptor lives on without the connection.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return std::unexpected(take_message(error));
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  // The index comes from the other side and is checked against the list's length: with one
  // descriptor in the list only index 0 passes.
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return std::unexpected(std::string("logind answered Inhibit without a descriptor"));
  // Taken out of the list rather than duplicated: the reply message shares the list, and a
  // copy left in it would hold the inhibition until the message is freed.
  gint count = 0;
  // After the steal both the array and its descriptors belong to this function. The loop keeps the
  // one at `index` and closes the others, which would otherwise stay open for the life of the
  // process.
  gint* stolen = g_unix_fd_list_steal_fds(fds.get(), &count);
  int descriptor = -1;
  for (gint at = 0; at < count; ++at) {
    if (at == index) descriptor = stolen[at];
    else ::close(stolen[at]);
  }
  g_free(stolen);
  if (descriptor < 0) return std::unexpected(std::string("logind answered Inhibit without a descriptor"));
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  log::unified_log(log::LogLevel::debug, fmt::format("[wake-lock] logind inhibitor acquired: fd={} reason={}",
                                                     descriptor, text::quote_debug(reason)));
  return PlatformImpl(descriptor, std::move(reason));
}

PlatformImpl::PlatformImpl(PlatformImpl&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), reason_(std::move(other.reason_)) {}

PlatformImpl& PlatformImpl::operator=(PlatformImpl&& other) noexcept {
  // Without this test a self-move would release the very inhibition it is meant to keep.
  if (this != &other) {
    // The old inhibition is let go first; overwriting its descriptor would leave it open with no
    // owner.
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    reason_ = std::move(other.reason_);
  }
  return *this;
}

PlatformImpl::~PlatformImpl() { release(); }

void PlatformImpl::release() {
  // The field is cleared before the close, so a repeated release finds -1 and cannot close a
  // number the system has since given to another file.
  int const descriptor = std::exchange(descriptor_, -1);
  if (descriptor < 0) return;
  // close releases the descriptor even when it reports an error: never retried.
  if (::close(descriptor) != 0) {
    log::unified_log(log::LogLevel::warn, fmt::format("[wake-lock] logind inhibitor release failed: fd={} error={}",
                                                      descriptor, std::strerror(errno)));
    return;
  }
  log::unified_log(log::LogLevel::debug, fmt::format("[wake-lock] logind inhibitor released: fd={}", descriptor));
}

}  // namespace quillop::wake_lock
