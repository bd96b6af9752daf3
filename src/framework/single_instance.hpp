#pragma once

// The single-instance plugin. One instance runs per data folder: the instance that holds the
// lock on "instance.lock" in the data folder is the primary and listens on "instance.sock"
// beside it; a later launch with the same data folder finds the lock held, hands its
// arguments and working folder to the primary through the socket and is told to end. The
// lock is the kernel's, so it goes away with a crashed primary and a stale socket file is
// replaced by the next primary. Different data folders never see each other.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillop::framework {

struct Activation {
  std::vector<std::string> arguments;
  std::string working_folder;
};

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Decides the role of this process for `data_folder` (created when missing). As the
  // primary the returned object holds the lock and the listening socket until destroyed;
  // as the secondary the activation has already been handed over (or the primary could
  // not be reached, which is logged to standard error) and the caller should end.
  // Fails only when the lock cannot be taken or tested at all.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> rendezvous(
      std::filesystem::path const& data_folder, Activation const& this_launch);

  ~SingleInstance();
  SingleInstance(SingleInstance const&) = delete;
  SingleInstance& operator=(SingleInstance const&) = delete;

  Role role() const { return role_; }

  // Primary only: starts delivering later launches to `callback`, on the plugin's own
  // thread, one at a time.
  void start_listening(std::function<void(Activation)> callback);

  // Hands `activation` to the listening callback as a later launch would (a click on one of
  // the application's notifications). Does nothing before `start_listening`. Any thread.
  void activate(Activation activation);

 private:
  SingleInstance(Role role, int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve(std::stop_token stop, std::function<void(Activation)> callback);

  Role const role_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::mutex callback_mutex_;
  std::function<void(Activation)> callback_;  // guarded by callback_mutex_
  std::jthread listener_;
};

}  // namespace quillop::framework
