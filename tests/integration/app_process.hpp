#pragma once

// Starts the staged executable with a temporary HOME, talks to it through its bridge
// socket, and always ends it (SIGTERM, then SIGKILL) when the test is done with it.

#include "support/port_band.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quillop::integration {

struct TemporaryHome {
  TemporaryHome();
  ~TemporaryHome();
  std::filesystem::path data() const { return path / ".quillop"; }
  void write(std::filesystem::path const& relative, std::string_view text) const;
  std::filesystem::path path;
};

std::string read_text(std::filesystem::path const& path);

// The lines of `text` that hold something, in order.
std::vector<std::string> nonempty_lines(std::string const& text);

// The text of every day log in the home's data folder; empty before the first is written.
std::string day_logs(TemporaryHome const& home);

// One HTTP answer read off the loopback.
struct LoopbackReply {
  unsigned status = 0;
  std::string body;
  std::string cache_control;
};

// Sends `bytes` as they are on a connection of its own to 127.0.0.1:`port` and reads one
// answer, whatever its size; none when the connection, the write or the read fails.
std::optional<LoopbackReply> exchange_on_loopback(std::uint16_t port, std::string const& bytes);

struct LaunchOptions {
  std::filesystem::path home;
  std::filesystem::path executable = std::filesystem::path(QUILLOP_APP_DIR) / "bin" / "quillop";
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  // Output files; default to stdout.log and stderr.log in the home folder.
  std::string output_prefix = "";
  // `launch_app` also waits until this launch's start-up recovery of the task center has
  // ended: the scheduler takes checks, tests and runs only from then on, a moment after the
  // bridge is up.
  bool await_task_center = false;
};

class AppProcess {
 public:
  static std::unique_ptr<AppProcess> start(LaunchOptions options);
  ~AppProcess();

  pid_t pid() const { return pid_; }
  // Waits until the bridge accepts a connection.
  bool wait_for_bridge(std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
  // The exit status (or 128 + the signal) once the process has ended within `patience`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds patience = std::chrono::seconds(60));
  // SIGTERM, a bounded wait, then SIGKILL; the status as `wait_for_exit` gives it.
  std::optional<int> stop();
  std::string output() const;  // what it wrote to standard output
  std::string errors() const;  // and to standard error

 private:
  AppProcess(pid_t pid, LaunchOptions options, test_support::PortBand ports)
      : ports_(std::move(ports)), pid_(pid), options_(std::move(options)) {}
  // The band its sidecars use, of its own, so that apps (and sidecar tests) running side by
  // side never probe the same port; released after the process has been stopped.
  test_support::PortBand ports_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  LaunchOptions options_;
};

// Puts the staged executable at `target` (its folder made): a hard link, or a copy across file
// systems. The executable is hundreds of megabytes under the sanitizers, and a dozen tests at
// once each copying it could fill the disk.
void place_staged_executable(std::filesystem::path const& target);

// The staged executable under `home`/app (see `place_staged_executable`) whose Resources are
// `resources` (the fake sidecar's, say), so that the application runs another server script.
// Made on first use and reused after.
std::filesystem::path app_tree_with_resources(std::filesystem::path const& home,
                                              std::filesystem::path const& resources);

// How long, in milliseconds, a fake sidecar holds an answer that a test needs held for the
// whole test: past every guard of these helpers (a call's, an event's, a wait's), so that a
// caller that waited for the answer fails by its guard instead of passing late.
inline constexpr std::int64_t kHeldPastEveryGuard = 600'000;

// One bridge connection.
class BridgeClient {
 public:
  static std::optional<BridgeClient> connect(std::filesystem::path const& home);
  BridgeClient(BridgeClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~BridgeClient();

  // Sends a request and returns its answer frame, skipping events.
  boost::json::object call(std::string const& command,
                           boost::json::value const& args = boost::json::object());
  // The next event frame named `name` within `patience`.
  std::optional<boost::json::object> wait_for_event(
      std::string const& name, std::chrono::milliseconds patience = std::chrono::seconds(60));

 private:
  explicit BridgeClient(int fd) : fd_(fd) {}
  std::optional<boost::json::object> next_frame(std::chrono::milliseconds patience);
  int fd_ = -1;
  int next_id_ = 1;
  std::vector<boost::json::object> held_events_;
};

// Starts the app from `options` with its home at `home` and waits for its bridge: a fatal
// failure (with what the app wrote to standard error) when either fails. `app` holds the
// process either way, so that it is stopped with the test.
void launch_app(TemporaryHome const& home, std::unique_ptr<AppProcess>& app,
                LaunchOptions options = {});
// The same, then one bridge connection into `client`.
void launch_app(TemporaryHome const& home, std::unique_ptr<AppProcess>& app,
                std::optional<std::optional<BridgeClient>>& client, LaunchOptions options = {});

}  // namespace quillop::integration
