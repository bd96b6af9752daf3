/*
 * Checks an update feed, downloads a newer signed package and installs it, reporting through log
 * lines and events. The silent run takes the whole path: it prepares key, feed address and proxy,
 * asks the feed, compares versions, streams the package to a temporary file beside the install
 * folder, then verifies and installs it on a blocking thread. The manual check asks the feed and
 * leaves the rest to a spawned silent run. An atomic flag admits one silent run at a time; one
 * mutex guards the version already installed, another the spawned tasks, which stop() aborts.
 */
#include "updater/updater.hpp"

#include "fs/unique_fd.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "net/http_client.hpp"
#include "net/proxy_config.hpp"
#include "net/redirects.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing_scale.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#ifndef QUILLOP_UPDATE_ENDPOINT_DEFAULT
#define QUILLOP_UPDATE_ENDPOINT_DEFAULT ""
#endif
#ifndef QUILLOP_UPDATE_PUBLIC_KEY_DEFAULT
#define QUILLOP_UPDATE_PUBLIC_KEY_DEFAULT ""
#endif

namespace quillop::updater {

json::Record<UpdateInfo> const& json_record(std::type_identity<UpdateInfo>) {
  static auto const record = json::Record<UpdateInfo>("UpdateInfo", json::UnknownKeys::refuse)
                                 .required("version", &UpdateInfo::version)
                                 .required("url", &UpdateInfo::url)
                                 .required("signature", &UpdateInfo::signature)
                                 .optional("notes", &UpdateInfo::notes);
  return record;
}

// Skip::never keeps the total and percent keys in the event even when the size is unknown, so a
// listener sees the same keys each time.
json::Record<DownloadProgress> const& json_record(std::type_identity<DownloadProgress>) {
  static auto const record = json::Record<DownloadProgress>("DownloadProgress")
                                 .required("downloaded", &DownloadProgress::downloaded)
                                 .optional("total", &DownloadProgress::total, json::Skip::never)
                                 .optional("percent", &DownloadProgress::percent, json::Skip::never);
  return record;
}

namespace {

// A variable that is set but empty still wins over the fallback; build_updater_with_proxy then
// refuses the empty endpoint or key.
std::string environment_or(char const* name, std::string_view fallback) {
  char const* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

std::string json_string(std::string_view text) { return json::to_text(std::string(text)); }

// Removes the downloaded package on every way out of a download.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// Clears the run flag on every way out of a run, a dropped task's included.
struct RunFlag {
  std::atomic<bool>& flag;
  ~RunFlag() { flag.store(false); }
};

// Replaces each placeholder, so a/{target}/{target} has both filled in. The search resumes where
// the replacement was put, so kTarget itself must not contain the placeholder, or the loop would
// not end.
std::string fill_target(std::string endpoint) {
  constexpr std::string_view placeholder = "{target}";
  for (auto at = endpoint.find(placeholder); at != std::string::npos; at = endpoint.find(placeholder, at))
    endpoint.replace(at, placeholder.size(), kTarget);
  return endpoint;
}

std::string_view stage_name(net::FailureStage stage) {
  switch (stage) {
    case net::FailureStage::connect: return "connect";
    case net::FailureStage::exchange: return "exchange";
    case net::FailureStage::body: return "body";
  }
  return "exchange";
}

bool is_http_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// The user's proxy for general requests, else what the environment says.
void apply_proxy(net::Request& request, std::optional<std::string> const& proxy_url) {
  if (proxy_url) {
    request.proxy = net::ProxyMode::explicit_url;
    request.proxy_url = *proxy_url;
    request.no_proxy = std::string(net::proxy_config::localhost_list);
  } else {
    request.proxy = net::ProxyMode::environment;
  }
}

std::uint64_t stamp_now(runtime::Clock& clock) { return static_cast<std::uint64_t>(clock.system_now().count()); }

}  // namespace

Settings settings_from_environment(std::string current_version, std::filesystem::path install_root) {
  Settings settings{.endpoint = environment_or("QUILLOP_UPDATE_ENDPOINT", QUILLOP_UPDATE_ENDPOINT_DEFAULT),
                    .public_key = environment_or("QUILLOP_UPDATE_PUBLIC_KEY", QUILLOP_UPDATE_PUBLIC_KEY_DEFAULT),
                    .current_version = std::move(current_version),
                    .install_root = std::move(install_root)};
  // The scale applies to the default timings: a factor of 0.5 gives a 30-second start delay and a
  // 7.5-second request timeout. Text that parse_timing_scale refuses leaves the defaults in place.
  if (char const* scale = std::getenv("QUILLOP_UPDATER_TIMING_SCALE"))
    if (auto factor = runtime::parse_timing_scale(scale)) settings.timings = Timings{}.scaled(*factor);
  return settings;
}

struct UpdaterService::Built {
  minisign::PublicKey key;
  std::string feed_url;
  std::optional<std::string> proxy_url;
};

UpdaterService::UpdaterService(Settings settings, std::shared_ptr<net::HttpClient> http, runtime::Clock& clock,
                               runtime::Runtime& runtime, std::shared_ptr<log::EventSink> events)
    : settings_(std::move(settings)), http_(std::move(http)), clock_(clock), runtime_(runtime), events_(std::move(events)) {}

// Both spawned tasks hold a shared_ptr to the service, so this runs only after they have let go of
// it. To cut off a check that is still waiting or downloading, stop() has to be called directly.
UpdaterService::~UpdaterService() { stop(); }

void UpdaterService::log(log::LogLevel level, std::string message) { log::emit_log(*events_, level, std::move(message)); }

void UpdaterService::emit(std::string_view event, std::string payload_json) {
  (void)events_->emit(event, payload_json);
}

// Holds the handle so stop() can abort the task. stopped_ is read under the same mutex that stop()
// sets it under, so a task is either in the list when stop() empties it or aborted here. Finished
// handles are dropped on the way, which keeps the list from growing.
void UpdaterService::keep(runtime::JoinHandle<void> task) {
  std::lock_guard lock(tasks_mutex_);
  if (stopped_) {
    task.abort();
    return;
  }
  std::erase_if(tasks_, [](auto const& held) { return held.is_finished(); });
  tasks_.push_back(std::move(task));
}

void UpdaterService::stop() {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.abort();
}

// Reads the proxy setting anew for each check, so a change applies to the next one. Having no
// setting is not an error, but one that yields no usable URL fails the check instead of going out
// without the proxy. Problems with the key or endpoint surface here too, before any request is
// sent.
std::expected<UpdaterService::Built, std::string> UpdaterService::build_updater_with_proxy() {
  Built built;
  std::optional<std::string> proxy_url;
  auto proxy = net::proxy_config::read_proxy_settings_for_general_requests();
  if (!proxy) {
    log(log::LogLevel::info, "[Updater] General requests inherit system network behavior");
  } else {
    auto url = net::proxy_config::get_proxy_url(*proxy);
    if (!url) return std::unexpected(url.error());
    log(log::LogLevel::info, "[Updater] Using proxy for update requests: " + *url);
    if (auto parsed = boost::urls::parse_absolute_uri(*url); !parsed)
      return std::unexpected("Invalid proxy URL '" + *url + "': " + parsed.error().message());
    built.proxy_url = *url;
  }
  if (settings_.public_key.empty())
    return std::unexpected(std::string("Failed to build updater: no update public key configured"));
  auto key = minisign::parse_public_key(settings_.public_key);
  if (!key) return std::unexpected("Failed to build updater: " + key.error());
  if (settings_.endpoint.empty())
    return std::unexpected(std::string("Failed to build updater: no update endpoint configured"));
  if (!is_http_url(settings_.endpoint))
    return std::unexpected("Failed to build updater: the update endpoint is not an http or https URL: " +
                           settings_.endpoint);
  built.key = *key;
  built.feed_url = fill_target(settings_.endpoint);
  return built;
}

// Has three outcomes: an update for status 200, no value for 204, and a FeedError for anything
// else. The built reference is used across the request, so callers keep the object in their own
// frame until the co_await returns.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, FeedError>> UpdaterService::check_feed(
    Built const& built) {
  net::Request request{.url = built.feed_url, .deadline = settings_.timings.request_timeout};
  request.headers.push_back("Accept: application/json");
  request.body_limit = 1u << 20;
  apply_proxy(request, built.proxy_url);
  auto answer = co_await http_->request(std::move(request));
  if (!answer)
    co_return std::unexpected(FeedError{
        .display = answer.error().message,
        .debug = fmt::format("Network {{ stage: {}, message: {:?} }}", stage_name(answer.error().stage), answer.error().message)});
  if (answer->status == 204) co_return std::nullopt;
  if (answer->status != 200)
    co_return std::unexpected(FeedError{.display = fmt::format("feed answered {}", answer->status),
                                        .debug = fmt::format("Status {{ status: {} }}", answer->status)});
  auto info = json::from_text<UpdateInfo>(answer->body);
  if (!info)
    co_return std::unexpected(FeedError{.display = "the feed's answer is not an update: " + info.error().message(),
                                        .debug = fmt::format("Decode {{ message: {:?} }}", info.error().message())});
  if (!is_http_url(info->url))
    co_return std::unexpected(FeedError{.display = "the feed's package address is not http or https: " + info->url,
                                        .debug = fmt::format("Url {{ url: {:?} }}", info->url)});
  co_return std::move(*info);
}

boost::asio::awaitable<std::expected<void, std::string>> UpdaterService::download_and_install(
    Built const& built, UpdateInfo const& update) {
  // Parsed before anything is fetched, so an unreadable signature costs no download.
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) co_return std::unexpected("the package signature cannot be read: " + signature.error());

  std::uint64_t const stamp = stamp_now(clock_);
  std::error_code error;
  // The canonical path has links resolved and no trailing slash, so the suffix names a sibling of
  // the real folder: /opt/app with stamp 7 gives /opt/app.download-7. Added to /opt/app/ it would
  // name a file inside the tree.
  auto const root = std::filesystem::canonical(settings_.install_root, error);
  if (error) co_return std::unexpected("cannot resolve the install folder: " + error.message());
  auto const temporary = std::filesystem::path(root.string() + fmt::format(".download-{}", stamp));
  fs::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) co_return std::unexpected(fmt::format("cannot create {}: {}", temporary.string(), std::strerror(errno)));
  // Comes after the successful open, so a file that was there before and made the open fail is not
  // deleted.
  RemoveOnExit remove_temporary{temporary};

  // These are shared because the handlers move into the request with their own pointers, while
  // this coroutine still reads the hash and the write error afterwards.
  auto throttle = std::make_shared<ProgressThrottle>();
  auto hash = std::make_shared<minisign::Prehash>();
  auto content_length = std::make_shared<std::optional<std::uint64_t>>();
  auto write_error = std::make_shared<std::string>();
  int const fd = file.get();

  net::Request request{.url = update.url, .deadline = net::Request::no_deadline};
  request.connect_timeout = settings_.timings.request_timeout;
  request.idle_limit = settings_.timings.request_timeout;
  request.body_limit = std::numeric_limits<std::size_t>::max();
  request.read_body = net::Request::BodyReading::only_on_success;
  apply_proxy(request, built.proxy_url);
  request.on_head = [content_length](net::Response const& head) {
    auto length = net::header_value(head, "Content-Length");
    std::uint64_t value = 0;
    if (!length.empty()) {
      // The whole header value has to be a number other than 0: 1048576 is taken, 1048576x is not.
      // Otherwise the length stays unknown and the throttle reports by bytes instead of percent.
      auto [end, code] = std::from_chars(length.data(), length.data() + length.size(), value);
      if (code == std::errc{} && end == length.data() + length.size() && value != 0) *content_length = value;
    }
    return head.status >= 200 && head.status < 300;
  };
  request.on_body_chunk = [this, self = shared_from_this(), throttle, hash, content_length, write_error,
                           fd](std::string_view chunk) {
    // write may take only part of a chunk, so the remainder goes round again: 10 bytes with 4
    // written leaves 6. rest shrinks while chunk stays whole for the hash.
    for (std::string_view rest = chunk; !rest.empty();) {
      ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        *write_error = fmt::format("cannot write the package: {}", std::strerror(errno));
        return net::ChunkAnswer::stop;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Hashed only after the full chunk was written, and in the same order, so the digest matches
    // the bytes sent to the file.
    hash->update(chunk);
    if (auto report = throttle->on_chunk(chunk.size(), *content_length)) {
      emit("updater:download-progress", json::to_text(report->progress));
      // percent can be read without a test because on_chunk sets log_line only when the size is
      // known, and then it fills in percent too.
      if (report->log_line) log(log::LogLevel::info, fmt::format("[Updater] Download progress: {}%", *report->progress.percent));
    }
    return net::ChunkAnswer::more;
  };
  auto answer = co_await http_->request(std::move(request));
  // Looked at before the answer, because a write error makes the handler stop the download, and
  // the disk error is the cause worth reporting.
  if (!write_error->empty()) co_return std::unexpected(*write_error);
  if (!answer) co_return std::unexpected("the download failed: " + answer.error().message);
  if (answer->status < 200 || answer->status >= 300)
    co_return std::unexpected(fmt::format("the download answered {}", answer->status));
  auto digest = hash->finish();

  // A named function object: g++ 12 destroys the captures of a temporary one inside a
  // co_await expression twice.
  auto verify_and_install = [path = temporary, key = built.key, signature = *signature, digest, root, stamp,
                             fd]() -> std::expected<void, std::string> {
    if (::fsync(fd) != 0) return std::unexpected(fmt::format("cannot flush the package: {}", std::strerror(errno)));
    // The digest taken during the download saves a second read of the file for a prehashed
    // signature. A legacy signature covers the file itself, so no digest is passed and verify_file
    // loads the file from disk.
    auto verified = minisign::verify_file(path, key, signature,
                                          signature.algorithm == minisign::Algorithm::prehashed ? &digest : nullptr);
    if (!verified) return verified;
    return install_package(path, root, stamp);
  };
  std::expected<void, std::string> checked = co_await runtime_.spawn_blocking(std::move(verify_and_install));
  co_return checked;
}

// Called both after a fresh install and when the announced version is already in place, so a
// listener may hear of the same version more than once. A failed emit is logged and does not fail
// the run.
void UpdaterService::emit_update_ready(std::string const& version) {
  log(log::LogLevel::info, "[Updater] Update v" + version + " is ready; notifying frontend");
  if (auto sent = events_->emit("updater:ready-to-restart", fmt::format("{{\"version\":{}}}", json_string(version)));
      !sent)
    log(log::LogLevel::error, "[Updater] Failed to emit ready event: " + sent.error());
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
UpdaterService::check_and_download_silently() {
  // exchange returns the old value, so just one caller sees false and goes on. A skipped caller
  // returns before RunFlag exists and so leaves the running caller's flag set.
  if (in_progress_.exchange(true)) {
    log(log::LogLevel::info, "[Updater] Update check already in progress, skipping");
    co_return std::nullopt;
  }
  RunFlag flag{in_progress_};
  auto const& current = settings_.current_version;
  auto built = build_updater_with_proxy();
  if (!built) co_return std::unexpected(built.error());
  log(log::LogLevel::info, "[Updater] Checking for updates... Current: v" + current + ", Target: " +
                               std::string(kTarget) + ", Endpoint: " + built->feed_url);
  auto feed = co_await check_feed(*built);
  if (!feed) {
    log(log::LogLevel::error,
        "[Updater] Check failed!\n  Display: " + feed.error().display + "\n  Debug: " + feed.error().debug);
    co_return std::unexpected("Update check failed: " + feed.error().display);
  }
  if (!*feed) {
    log(log::LogLevel::info, "[Updater] Server returned no update (current version is latest or newer)");
    co_return std::nullopt;
  }
  UpdateInfo const& update = **feed;
  std::string const& announced = update.version;
  if (!is_version_greater(announced, current)) {
    log(log::LogLevel::info,
        "[Updater] Ignoring stale update v" + announced + " (current v" + current + " is same or newer)");
    co_return std::nullopt;
  }
  {
    // current stays at the running version until a restart, so the version already installed is
    // compared as well. Running 1.0.0 with 1.2.0 installed, a feed naming 1.2.0 is reported ready
    // again, 1.1.0 is ignored and 1.3.0 is downloaded. Each path unlocks before it logs or emits,
    // and the lock is gone before the co_await below.
    std::unique_lock lock(downloaded_mutex_);
    if (downloaded_version_) {
      std::string const held = *downloaded_version_;
      if (held == announced) {
        lock.unlock();
        log(log::LogLevel::info, "[Updater] v" + announced + " already downloaded, skipping re-download");
        emit_update_ready(announced);
        co_return announced;
      }
      if (!is_version_greater(announced, held)) {
        lock.unlock();
        log(log::LogLevel::info,
            "[Updater] v" + announced + " not newer than already downloaded v" + held + ", skipping");
        co_return std::nullopt;
      }
      lock.unlock();
      log(log::LogLevel::info, "[Updater] Newer v" + announced + " available (replacing downloaded v" + held + ")");
    }
  }
  log(log::LogLevel::info, "[Updater] Found update v" + announced + ", starting silent download...");
  emit("updater:download-started", json_string(announced));
  auto installed = co_await download_and_install(*built, update);
  if (!installed) {
    emit("updater:download-failed", json_string(announced));
    co_return std::unexpected("Silent download failed: " + installed.error());
  }
  {
    std::lock_guard lock(downloaded_mutex_);
    // Recorded only once the install succeeded, so after a failure the next check tries the same
    // version again.
    downloaded_version_ = announced;
  }
  emit_update_ready(announced);
  co_return announced;
}

// Answers as soon as the feed has been read, without waiting for the package. It does not take
// in_progress_, so it can answer during a silent run, and the run it spawns asks the feed a second
// time before downloading.
boost::asio::awaitable<std::expected<ManualUpdateCheckResult, std::string>>
UpdaterService::check_for_update_manually() {
  auto const& current = settings_.current_version;
  auto built = build_updater_with_proxy();
  if (!built) co_return std::unexpected(built.error());
  auto feed = co_await check_feed(*built);
  if (!feed) {
    log(log::LogLevel::error, "[Updater] Manual check failed: " + feed.error().display);
    co_return std::unexpected("Update check failed: " + feed.error().display);
  }
  if (!*feed) {
    log(log::LogLevel::info, "[Updater] Manual check: v" + current + " is the latest");
    co_return ManualUpdateCheckResult{.status = "upToDate"};
  }
  std::string const announced = (*feed)->version;
  if (!is_version_greater(announced, current)) {
    log(log::LogLevel::info,
        "[Updater] Manual check: ignoring stale announcement v" + announced + " (current v" + current + ")");
    co_return ManualUpdateCheckResult{.status = "upToDate"};
  }
  log(log::LogLevel::info, "[Updater] Manual check: v" + announced + " available, handing off to silent download");
  // This lambda has no captures on purpose: coroutine parameters are stored in the coroutine's
  // frame, while captures would live in the lambda object, which is gone once this method returns.
  // self keeps the service alive while the task exists.
  auto hand_off = [](std::shared_ptr<UpdaterService> self, std::string announced) -> boost::asio::awaitable<void> {
    auto outcome = co_await self->check_and_download_silently();
    if (outcome && *outcome) {
      self->log(log::LogLevel::info, "[Updater] Manual: v" + **outcome + " ready to install");
      co_return;
    }
    std::string detail = outcome ? std::string("Ok(None)") : fmt::format("Err({:?})", outcome.error());
    self->log(log::LogLevel::info, "[Updater] Manual: committed nothing, outcome " + detail);
    self->emit("updater:download-failed", json_string(announced));
  };
  keep(runtime_.spawn(hand_off(shared_from_this(), announced)));
  co_return ManualUpdateCheckResult{.status = "updateAvailable", .version = announced};
}

// Makes one check per call, not a repeating one. The service must already be owned by a
// shared_ptr, since shared_from_this throws otherwise.
void UpdaterService::start_startup_check() {
  auto task = [](std::shared_ptr<UpdaterService> self) -> boost::asio::awaitable<void> {
    self->log(log::LogLevel::info,
              "[App] Background update task started, waiting 60 seconds before stale Windows updater temp "
              "cleanup and update check...");
    co_await self->clock_.sleep_for(self->settings_.timings.startup_delay);
    // What an earlier install or a cut-off download left beside the tree.
    auto clear = [root = self->settings_.install_root] { remove_install_leftovers(root); };
    // Awaited, so the cleanup is over before the check below can create a download file of its
    // own.
    co_await self->runtime_.spawn_blocking(std::move(clear));
    self->log(log::LogLevel::info, "[Updater] Starting background update check...");
    auto outcome = co_await self->check_and_download_silently();
    if (!outcome)
      self->log(log::LogLevel::error, "[Updater] Background update failed: " + outcome.error());
    else if (!*outcome)
      self->log(log::LogLevel::info, "[Updater] No update available, already on latest version");
    else
      self->log(log::LogLevel::info, "[Updater] Update v" + **outcome + " ready to install");
    self->log(log::LogLevel::info, "[App] Background update task completed");
  };
  keep(runtime_.spawn(task(shared_from_this())));
}

}  // namespace quillop::updater
