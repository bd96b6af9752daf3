/*
 * Uses a file lock to decide which process serves a data folder, and a Unix socket to pass later
 * launches to it. `rendezvous` takes the lock and binds the socket, or sends this launch as one
 * JSON line to the process that holds the lock. The primary then needs `start_listening`, whose
 * thread runs `serve` to accept clients one by one and pass each parsed line to the callback.
 * `activate` reaches the same callback from inside the process, on the caller's thread, so the two
 * can overlap.
 */
#include "framework/single_instance.hpp"

#include "framework/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

constexpr auto connect_patience = std::chrono::seconds(3);
constexpr auto poll_interval_ms = 100;

// Serializing escapes newlines inside arguments, so the final "\n" is the only one and ends the
// message. Arguments `a`, `b` in `/tmp` give `{"arguments":["a","b"],"workingFolder":"/tmp"}`.
std::string activation_line(Activation const& activation) {
  boost::json::object out;
  boost::json::array arguments;
  for (auto const& argument : activation.arguments) arguments.emplace_back(argument);
  out["arguments"] = std::move(arguments);
  out["workingFolder"] = activation.working_folder;
  return boost::json::serialize(out) + "\n";
}

// Lenient about fields: a missing or mistyped one stays empty and non-string arguments are
// dropped, so `{"arguments":["a",1]}` yields just `a`. Only invalid JSON or a non-object gives
// nullopt.
std::optional<Activation> parse_activation(std::string const& line) {
  boost::system::error_code ec;
  auto value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return std::nullopt;
  Activation activation;
  if (auto* arguments = value.as_object().if_contains("arguments"); arguments && arguments->is_array())
    for (auto const& argument : arguments->as_array())
      if (argument.is_string()) activation.arguments.emplace_back(argument.as_string());
  if (auto* folder = value.as_object().if_contains("workingFolder"); folder && folder->is_string())
    activation.working_folder = folder->as_string();
  return activation;
}

// Hands the activation to the primary; waits a bounded time for it to bind.
bool hand_over(std::filesystem::path const& socket_path, Activation const& activation) {
  // The primary takes the lock before it binds, so an early connect can fail although a primary is
  // starting.
  auto deadline = std::chrono::steady_clock::now() + connect_patience;
  for (;;) {
    auto connected = unix_socket::connect_to(socket_path);
    if (connected) {
      int fd = *connected;
      auto line = activation_line(activation);
      bool sent = unix_socket::write_all(fd, line);
      std::string reply;
      // Waits for the acknowledgement but ignores its outcome: a line that was written counts as
      // handed over.
      if (sent) unix_socket::read_line(fd, reply, connect_patience);
      ::close(fd);
      return sent;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(20'000);
  }
}

}  // namespace

SingleInstance::SingleInstance(Role role, int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : role_(role), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  // The thread polls `listen_fd_`, so it must end before the descriptor is closed. For the same
  // reason the callback must not destroy this object: the thread would join itself.
  if (listener_.joinable()) {
    listener_.request_stop();
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ignored;
    // Removed while the lock is still held; after its release the path could already belong to the
    // next primary.
    std::filesystem::remove(socket_path_, ignored);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::rendezvous(
    std::filesystem::path const& data_folder, Activation const& this_launch) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  auto lock_path = data_folder / "instance.lock";
  auto socket_path = data_folder / "instance.sock";
  // With O_CLOEXEC, programs this process executes don't inherit the descriptor, which would keep
  // the lock held after the primary ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(fmt::format("{}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since `close` may overwrite errno.
    int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return std::unexpected(fmt::format("{}: {}", lock_path.string(), std::strerror(error)));
    if (!hand_over(socket_path, this_launch))
      std::fprintf(stderr, "[single-instance] another instance holds %s but could not be reached\n", lock_path.c_str());
    // The -1 descriptors make the destructor leave the primary's socket file and lock alone.
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::secondary, -1, -1, socket_path));
  }
  // Holding the lock makes any socket file a leftover of a dead primary.
  std::filesystem::remove(socket_path, ec);
  auto listening = unix_socket::listen_private(socket_path);
  if (!listening) {
    ::close(lock_fd);
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(Role::primary, lock_fd, *listening, socket_path));
}

void SingleInstance::start_listening(std::function<void(Activation)> callback) {
  if (role_ != Role::primary || listener_.joinable()) return;
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = callback;
  }
  listener_ = std::jthread([this, callback = std::move(callback)](std::stop_token stop) { serve(stop, callback); });
  pthread_setname_np(listener_.native_handle(), "single-instance");
}

void SingleInstance::activate(Activation activation) {
  std::function<void(Activation)> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // Copied so the callback runs without the mutex and may itself call `activate`.
    callback = callback_;
  }
  if (callback) callback(std::move(activation));
}

void SingleInstance::serve(std::stop_token stop, std::function<void(Activation)> callback) {
  while (!stop.stop_requested()) {
    pollfd entry{listen_fd_, POLLIN, 0};
    // The timeout lets a stop request be noticed within about 100 ms when no client connects.
    int ready = ::poll(&entry, 1, poll_interval_ms);
    if (ready <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (unix_socket::peer_is_same_user(client)) {
      std::string line;
      if (unix_socket::read_line(client, line, connect_patience)) {
        // Acknowledged before parsing and before the callback, so a slow callback doesn't delay
        // the sender; "ok" means received, not valid.
        unix_socket::write_all(client, "ok\n");
        if (auto activation = parse_activation(line)) callback(std::move(*activation));
      }
    }
    ::close(client);
  }
}

}  // namespace quillop::framework
