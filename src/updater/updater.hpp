#pragma once

// The updater: asks the feed whether a newer build exists for this platform, downloads it
// with progress, checks its signature against the configured key and installs it in place of
// the running tree, then tells the interface a restart brings it in. One run at a time; the
// version installed by this process is remembered so it is never downloaded twice.
//
// The feed is a GET of the endpoint with "{target}" replaced: 204 means no update; 200 a JSON
// object {"version","url","signature","notes"?} whose signature is the package's ".minisig"
// text; any other status is an error. The package is a gzip-compressed tar of `bin/` and
// `Resources/`.

#include "log/logger.hpp"
#include "runtime/join_handle.hpp"
#include "updater/progress.hpp"
#include "updater/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillop::net {
class HttpClient;
}
namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::updater {

inline constexpr std::string_view kTarget = "linux-x86_64";

struct Settings {
  std::string endpoint;     // a URL with "{target}"; empty: not configured
  std::string public_key;   // the Base64 line of the signing key; empty: not configured
  std::string current_version;
  std::filesystem::path install_root;  // the running tree: `bin/` and `Resources/`
  Timings timings{};
};

// The endpoint and key settings from the environment (`QUILLOP_UPDATE_ENDPOINT`,
// `QUILLOP_UPDATE_PUBLIC_KEY`), else the build's values; the timings scaled by
// `QUILLOP_UPDATER_TIMING_SCALE`. Read once, at the root.
Settings settings_from_environment(std::string current_version, std::filesystem::path install_root);

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes{};
};

// A failed feed request: the text the user sees and its detailed form for the log.
struct FeedError {
  std::string display;
  std::string debug;
};

struct ManualUpdateCheckResult {
  std::string status;  // "updateAvailable" or "upToDate"
  std::optional<std::string> version{};
};

// Thread-safety: every member may be called from any thread; the awaitables run on the
// runtime. Owned by the composition root; `stop` ends its tasks.
class UpdaterService : public std::enable_shared_from_this<UpdaterService> {
 public:
  UpdaterService(Settings settings, std::shared_ptr<net::HttpClient> http, runtime::Clock& clock,
                 runtime::Runtime& runtime, std::shared_ptr<log::EventSink> events);
  ~UpdaterService();

  // One silent run: the announced version once it is installed (or re-announced), none when
  // there is nothing to do (or another run is under way), or the run's error text.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> check_and_download_silently();

  // Asks the feed once and, when a newer version is announced, hands a silent run off to a
  // task of its own without waiting for it.
  boost::asio::awaitable<std::expected<ManualUpdateCheckResult, std::string>> check_for_update_manually();

  // The start-up task: once, the start-up delay after it is started.
  void start_startup_check();

  // Aborts every task the service started; idempotent.
  void stop();

  bool run_in_progress() const { return in_progress_.load(); }

 private:
  struct Built;
  std::expected<Built, std::string> build_updater_with_proxy();
  boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, FeedError>> check_feed(Built const& built);
  boost::asio::awaitable<std::expected<void, std::string>> download_and_install(Built const& built,
                                                                                  UpdateInfo const& update);
  void emit_update_ready(std::string const& version);
  void emit(std::string_view event, std::string payload_json);
  void log(log::LogLevel level, std::string message);
  void keep(runtime::JoinHandle<void> task);

  Settings const settings_;
  std::shared_ptr<net::HttpClient> const http_;
  runtime::Clock& clock_;
  runtime::Runtime& runtime_;
  std::shared_ptr<log::EventSink> const events_;

  std::atomic<bool> in_progress_{false};
  std::mutex downloaded_mutex_;
  std::optional<std::string> downloaded_version_;  // guarded by downloaded_mutex_
  std::mutex tasks_mutex_;
  std::vector<runtime::JoinHandle<void>> tasks_;  // guarded by tasks_mutex_
  bool stopped_ = false;                          // guarded by tasks_mutex_
};

}  // namespace quillop::updater
