/*
 * Downloads the pinned runtime, checks it and installs it while holding an install lock.
 * `download` takes the lock, `download_body` tidies the root and answers early when the runtime is
 * already installed, and `fetch_and_install` gets the signed manifest, then the archive, each over
 * the configured network path first and the direct one second. Transfer callbacks only fill memory
 * under a mutex; a coroutine drains it and sends file work to the blocking pool. Attempts share
 * one archive file, and a generation number keeps a late write of an abandoned attempt out of the
 * next one.
 */
#include "managed_codex/download.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "fs/file_lock.hpp"
#include "fs/unique_fd.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "managed_codex/auth_check.hpp"
#include "managed_codex/lookup.hpp"
#include "managed_codex/manifest.hpp"
#include "managed_codex/minisign.hpp"
#include "managed_codex/reclaim.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/status.hpp"
#include "net/http_client.hpp"
#include "net/proxy_config.hpp"
#include "net/redirects.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace quillop::managed_codex {

// Whole percent, rounded down and held at 100; no value when the total is unknown or zero. 50 of
// 200 bytes gives 25, 199 of 200 gives 99, and 300 of 200 gives 100, not 150.
std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  // The product is formed in 128 bits because `received * 100` can overflow 64 bits. The cap must
  // come before the narrowing cast, or a share of 256 would turn into 0.
  auto const share = static_cast<unsigned __int128>(received) * 100 / *total;
  return static_cast<std::uint8_t>(std::min<unsigned __int128>(share, 100));
}

// The start is always due, and so is a change of percent, including from unknown to known.
// Otherwise the interval decides, which keeps a download of unknown size reporting although its
// percent never changes.
bool download_progress_due(std::uint64_t received, std::optional<std::uint8_t> percent,
                           std::optional<std::uint8_t> last_percent, std::chrono::milliseconds since_last_write,
                           std::chrono::milliseconds interval) {
  return received == 0 || percent != last_percent || since_last_write >= interval;
}

DownloadSettings download_settings_from_environment() {
  DownloadSettings settings;
  // The name is copied into a `std::string` because `getenv` needs a terminated string, which a
  // string view does not promise. An unset variable leaves the default in place.
  if (char const* host = std::getenv(std::string(kDownloadHostVariable).c_str())) settings.host = host;
  if (char const* key = std::getenv(std::string(kPublicKeyVariable).c_str())) settings.public_key = key;
  settings.outside = net::outside_network_settings_from_environment();
  return settings;
}

// Everything a running download needs, held by shared pointer so that its tasks and callbacks can
// outlive the downloader object. `runtime` and `clock` are not owned and must outlive each
// download.
struct ManagedCodexDownloader::Shared {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  Timings timings{};
  std::shared_ptr<net::HttpClient> http;
  DownloadSettings settings;
  process::Timings process_timings{};

  RunContext context() const { return RunContext{.clock = clock, .timings = timings, .process_timings = process_timings}; }
};

namespace {

using Shared = ManagedCodexDownloader::Shared;
using std::chrono::milliseconds;

// Undrained bytes at which the transfer is paused: 1,048,576. The chunk that crosses the mark is
// still kept, so the buffer can exceed it by part of one chunk.
constexpr std::size_t kPauseAt = 1u << 20;

// The two paths differ in more than the proxy: `send` follows redirects on the configured one
// only.
enum class NetworkPath { configured, direct };

// One path's client: its settings and the bound of one attempt on it.
struct PathClient {
  NetworkPath path = NetworkPath::configured;
  net::ClientSettings settings{};
  milliseconds bound{};
  // The bound as its texts say it, unscaled.
  int bound_seconds = 0;
};

// Built only after the signature has matched the manifest's bytes. The signature text is kept
// because the installation needs it too.
struct VerifiedManifest {
  ManagedCodexManifest manifest;
  std::string signature;
};

// What was written to the file, not what the server announced; `sha256` is lower-case hexadecimal.
struct FetchedArchive {
  std::uint64_t bytes = 0;
  std::string sha256;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// No value when the header is missing, is not purely decimal or does not fit 64 bits: "1024" gives
// 1024, "1024x" gives nothing. Callers then depend on counting the bytes as they arrive.
std::optional<std::uint64_t> content_length(net::Response const& head) {
  auto const text = net::header_value(head, "Content-Length");
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sends `request` on the path: the configured path follows up to ten redirects, the direct
// path none (a redirect's own body is the content then).
boost::asio::awaitable<std::expected<net::Response, net::Failure>> send(std::shared_ptr<Shared> shared,
                                                                        NetworkPath path, net::Request request,
                                                                        std::function<void(std::string const&)> before_hop) {
  // `before_hop` is used on this branch only, since the direct path makes a single request.
  if (path == NetworkPath::configured) {
    net::RedirectPolicy policy{.max_redirects = 10, .before_hop = std::move(before_hop)};
    auto exchange = net::request_following_redirects(*shared->http, std::move(request), std::move(policy));
    auto answer = co_await std::move(exchange);
    co_return answer;
  }
  auto exchange = shared->http->request(std::move(request));
  auto answer = co_await std::move(exchange);
  co_return answer;
}

net::Request base_request(Shared const& shared, PathClient const& client, std::string const& url) {
  auto request = client.settings.request("GET", url);
  request.connect_timeout = shared.timings.download_connect_timeout;
  // Bodies are always handed to the callbacks, and the client's own limit is lifted because each
  // caller's chunk callback enforces its cap. A new caller must bring such a callback.
  request.read_body = net::Request::BodyReading::always;
  request.body_limit = std::numeric_limits<std::size_t>::max();
  return request;
}

// Runs `work` as a task of its own for at most `bound` on the clock; past it the task is
// aborted (its transfer removed) and waited for, and the answer is `timeout_text`.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> bounded(std::shared_ptr<Shared> shared, milliseconds bound,
                                                              boost::asio::awaitable<std::expected<T, std::string>> work,
                                                              std::string timeout_text) {
  // Taken before the task is spawned, so time spent waiting to be scheduled counts against the
  // bound.
  auto const deadline = shared->clock->now() + bound;
  auto task = shared->runtime->spawn(std::move(work));
  std::optional<std::expected<std::expected<T, std::string>, runtime::JoinError>> outcome;
  // Stores the join result through a reference, because `first_of` tells only which side ended
  // first. `task` and `outcome` live in this coroutine's frame and so outlast the helper.
  auto joined = [](runtime::JoinHandle<std::expected<T, std::string>>& handle,
                   std::optional<std::expected<std::expected<T, std::string>, runtime::JoinError>>& out)
      -> boost::asio::awaitable<void> { out = co_await handle.join(); };
  auto finish = joined(task, outcome);
  auto limit = shared->clock->sleep_until(deadline);
  auto const winner = co_await runtime::detail::first_of(std::move(finish), std::move(limit));
  // Side 1 is the time limit. If it wins, the attempt counts as timed out even when a result
  // arrived at the same moment; the second test guards the dereferences below.
  if (winner == 1 || !outcome) {
    // Joining after the abort makes sure the task has ended before the caller starts another
    // attempt. A step already running on the blocking pool may still finish later, which is what
    // `ArchiveFile::generation` is for.
    task.abort();
    (void)co_await task.join();
    co_return std::unexpected(std::move(timeout_text));
  }
  // The outer error means that the task itself broke off; the inner result, returned below, is the
  // work's own success or failure.
  if (!*outcome) co_return std::unexpected("[managed-codex] download step failed: " + outcome->error().message);
  co_return std::move(**outcome);
}

// A capped body gathered in memory.
struct LimitedBody {
  std::string label;
  std::uint64_t cap = 0;
  std::mutex mutex;
  // Guarded by mutex.
  std::string body;
  // Set by a callback that stops the transfer, and reported in preference to the transfer's own
  // failure.
  std::optional<std::string> refusal;
};

// Fetches a small document into memory, refusing more than `cap` bytes. The callbacks share
// `state` by shared pointer, so it stays alive for them even if this coroutine is aborted first.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_limited_bytes(std::shared_ptr<Shared> shared,
                                                                                    PathClient client, std::string url,
                                                                                    std::string label,
                                                                                    std::uint64_t cap) {
  QUILLOP_CO_TRY_VOID(validate_download_url(url, shared->settings.host));
  auto state = std::make_shared<LimitedBody>();
  state->label = label;
  state->cap = cap;
  auto request = base_request(*shared, client, url);
  request.on_head = [state](net::Response const& head) {
    std::lock_guard lock(state->mutex);
    // Each answer starts with an empty body, so bytes of an earlier one cannot end up in front of
    // the document.
    state->body.clear();
    if (head.status >= 400 && head.status <= 599) {
      state->refusal = fmt::format("[managed-codex] Failed to fetch {}: HTTP status {}", state->label,
                                   net::status_text(head.status));
      return false;
    }
    // An early refusal when the announced length is already too large. A missing or understated
    // length passes here and is caught by the running count below.
    if (auto length = content_length(head); length && *length > state->cap) {
      state->refusal = fmt::format("[managed-codex] {} exceeds max size: {} bytes", state->label, *length);
      return false;
    }
    return true;
  };
  request.on_body_chunk = [state](std::string_view chunk) {
    std::lock_guard lock(state->mutex);
    state->body.append(chunk);
    // Checked after the append, so the body can pass the cap by part of one chunk before the
    // transfer stops. With a cap of 100, exactly 100 bytes are accepted and 101 refused.
    if (state->body.size() > state->cap) {
      state->refusal = fmt::format("[managed-codex] {} exceeded max size", state->label);
      return net::ChunkAnswer::stop;
    }
    return net::ChunkAnswer::more;
  };
  // Drops the body of a redirect answer before the next request is made.
  auto hop = [state](std::string const&) {
    std::lock_guard lock(state->mutex);
    state->body.clear();
  };
  auto exchange = send(shared, client.path, std::move(request), std::move(hop));
  auto answer = co_await std::move(exchange);
  std::lock_guard lock(state->mutex);
  // Must come before the test of `answer`: a transfer stopped by a callback may also end as a
  // failure, whose text would hide the real reason.
  if (state->refusal) co_return std::unexpected(*state->refusal);
  if (!answer) {
    if (answer.error().stage == net::FailureStage::body)
      co_return std::unexpected(fmt::format("[managed-codex] Failed to read {}: {}", label, answer.error().message));
    co_return std::unexpected(fmt::format("[managed-codex] Failed to fetch {}: {}", label, answer.error().message));
  }
  co_return std::move(state->body);
}

// Fetches the manifest and then its signature over the same path. Parsing comes last, so JSON from
// the network is read only once its signature has matched.
boost::asio::awaitable<std::expected<VerifiedManifest, std::string>> fetch_verified_manifest(
    std::shared_ptr<Shared> shared, PathClient client) {
  auto const& host = shared->settings.host;
  auto manifest_fetch = fetch_limited_bytes(shared, client, manifest_url_for_platform(host, kPlatform), "manifest",
                                            kManifestCap);
  QUILLOP_CO_TRY(auto bytes, co_await std::move(manifest_fetch));
  auto signature_fetch = fetch_limited_bytes(shared, client, manifest_signature_url_for_platform(host, kPlatform),
                                             "manifest signature", kManifestSignatureCap);
  QUILLOP_CO_TRY(auto signature_bytes, co_await std::move(signature_fetch));
  if (auto fault = text::utf8_fault_text(signature_bytes))
    co_return std::unexpected("[managed-codex] Manifest signature is not UTF-8: " + *fault);
  // Surrounding white space is removed first, so a signature file holding only blank lines is
  // refused as missing.
  std::string signature(text::trim(signature_bytes));
  if (signature.empty())
    co_return std::unexpected(std::string("[managed-codex] Managed Codex manifest signature is required"));
  // The check covers the bytes exactly as received; parsing and writing the JSON out again
  // beforehand could change them.
  QUILLOP_CO_TRY_VOID(verify_minisign_bytes(bytes, signature, "manifest signature", shared->settings.public_key));
  auto manifest = json::from_text<ManagedCodexManifest>(bytes);
  if (!manifest) co_return std::unexpected("[managed-codex] Invalid manifest JSON: " + manifest.error().message());
  co_return VerifiedManifest{.manifest = std::move(*manifest), .signature = std::move(signature)};
}

// The archive file of one download, written by one attempt at a time. A new attempt takes a
// new generation; a write still running for an abandoned attempt sees it and writes nothing.
struct ArchiveFile {
  // OpenSSL contexts need their own release function, so a plain `delete` would be wrong here.
  struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::filesystem::path path;
  std::mutex mutex;
  // Guarded by mutex.
  std::uint64_t generation = 0;
  fs::UniqueFd fd;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
  // Counts only bytes that were written in full and hashed; the later size check compares this
  // number with the manifest's.
  std::uint64_t written = 0;
};

// What the download's progress writes remember, for the whole download. Touched only by the
// attempt in progress, one blocking step at a time.
struct ProgressThrottle {
  // The install state found before the download, from which each progress record takes the parts
  // that a download does not change.
  ManagedCodexRuntimeInstallState base;
  std::optional<std::uint8_t> last_percent;
  milliseconds last_write{};
};

std::optional<std::uint8_t> percent_of(std::uint64_t received, std::optional<std::uint64_t> total) {
  return download_percent(received, total);
}

// Usability, installed version and install time come from `base`, so a runtime that already works
// is still shown as usable while its replacement is downloading.
ManagedCodexRuntimeInstallState progress_state(ManagedCodexRuntimeInstallState const& base, std::uint64_t received,
                                               std::optional<std::uint64_t> total, runtime::Clock const& clock) {
  return ManagedCodexRuntimeInstallState{.status = "downloading",
                                         .usable = base.usable,
                                         .requiredVersion = std::string(kRequiredCodexVersion),
                                         .installedVersion = base.installedVersion,
                                         .platform = std::string(kPlatform),
                                         .installedAt = base.installedAt,
                                         .lastCheckedAt = now_iso(clock),
                                         .downloadedBytes = received,
                                         .totalBytes = total,
                                         .progressPercent = percent_of(received, total)};
}

// Blocking; never fails (a failure is a WARN line).
void persist_download_progress(Shared const& shared, ProgressThrottle& throttle, std::uint64_t received,
                               std::optional<std::uint64_t> total) {
  // Both marks are set before the write is tried, so a failing store is not tried again for each
  // following chunk.
  throttle.last_percent = percent_of(received, total);
  throttle.last_write = shared.clock->now();
  auto stored = persist_install_state(progress_state(throttle.base, received, total, *shared.clock), *shared.clock);
  if (!stored) log::unified_log(log::LogLevel::warn, "[managed-codex] failed to persist download progress: " + stored.error());
}

void report_progress(Shared const& shared, ProgressThrottle& throttle, std::uint64_t received,
                     std::optional<std::uint64_t> total) {
  // The elapsed time comes from the injected clock, as does `last_write`; mixing in another clock
  // would make the difference meaningless.
  if (!download_progress_due(received, percent_of(received, total), throttle.last_percent,
                             shared.clock->now() - throttle.last_write, shared.timings.progress_interval))
    return;
  persist_download_progress(shared, throttle, received, total);
}

// The archive response as the transfer's callbacks see it; the attempt drains it.
struct ArchiveSink {
  // The manifest's archive size when it gives one, otherwise the general maximum.
  std::uint64_t cap = 0;
  bool follows_redirects = false;
  // Lets the draining side restart a transfer that the chunk callback has paused.
  std::shared_ptr<net::BodyValve> valve = net::BodyValve::make();
  runtime::Notify wake;
  std::mutex mutex;
  // Guarded by mutex.
  bool discarding = false;
  // `head_ready` is set by the callback once an acceptable answer begins; `head_taken` is set by
  // the drain loop, so the file is opened once per attempt.
  bool head_ready = false;
  bool head_taken = false;
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;
  // Bytes received but not yet taken by the drain loop, in arrival order.
  std::string pending;
  bool paused = false;
  bool finished = false;
  std::optional<std::string> refusal;
  std::optional<net::Failure> failure;
};

// Runs the transfer as a task of its own, so that the attempt can write to disk meanwhile. The
// result is stored before the wake-up, so the woken side finds it.
boost::asio::awaitable<void> run_archive_exchange(std::shared_ptr<Shared> shared, NetworkPath path,
                                                  net::Request request, std::shared_ptr<ArchiveSink> sink) {
  auto exchange = send(shared, path, std::move(request), {});
  auto answer = co_await std::move(exchange);
  {
    std::lock_guard lock(sink->mutex);
    sink->finished = true;
    if (!answer) sink->failure = answer.error();
  }
  sink->wake.notify_one();
}

// Ends the transfer on every way out of the attempt, including early errors and the destruction of
// its coroutine by a time-out. The handle must be declared before this guard, so that it is still
// there when the guard runs.
struct AbortOnExit {
  runtime::JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

// One archive transfer: callbacks fill `sink`, the loop below empties it into the file and the
// hash, and the result is the byte count and digest. Every file step runs on the blocking pool and
// is awaited before the next, so bytes are written and hashed in the order they came.
boost::asio::awaitable<std::expected<FetchedArchive, std::string>> download_to_file_with_hash(
    std::shared_ptr<Shared> shared, PathClient client, ManagedCodexArtifact artifact, std::shared_ptr<ArchiveFile> file,
    std::shared_ptr<ProgressThrottle> throttle) {
  auto sink = std::make_shared<ArchiveSink>();
  sink->cap = artifact.archiveSizeBytes.value_or(kMaxArchiveBytes);
  sink->follows_redirects = client.path == NetworkPath::configured;
  auto request = base_request(*shared, client, artifact.url);
  request.body_valve = sink->valve;
  request.on_head = [sink](net::Response const& head) {
    {
      std::lock_guard lock(sink->mutex);
      // Worked out anew for each head, so the final answer after a redirect switches discarding
      // off again. A redirect without a Location, or any redirect on the direct path, counts as
      // content.
      sink->discarding = sink->follows_redirects && is_redirect(head.status) &&
                         !net::header_value(head, "Location").empty();
      if (sink->discarding) return true;
      if (head.status >= 400 && head.status <= 599) {
        sink->refusal = "[managed-codex] Failed to download artifact: HTTP status " + net::status_text(head.status);
      } else if (auto length = content_length(head); length && *length > sink->cap) {
        sink->refusal = fmt::format("[managed-codex] Artifact exceeds max size: {} bytes", *length);
      } else {
        // Only an accepted head sets `head_ready`; a refused one leaves no file opened by this
        // attempt.
        sink->content_length = content_length(head);
        sink->head_ready = true;
      }
    }
    sink->wake.notify_one();
    // The lock is taken again because it was released for the wake-up. False ends the transfer at
    // the head.
    std::lock_guard lock(sink->mutex);
    return !sink->refusal;
  };
  request.on_body_chunk = [sink](std::string_view chunk) {
    auto answer = net::ChunkAnswer::more;
    {
      std::lock_guard lock(sink->mutex);
      // The body of a redirect is let through unread and must not count towards the cap.
      if (sink->discarding) return net::ChunkAnswer::more;
      if (sink->refusal) return net::ChunkAnswer::stop;
      sink->received += chunk.size();
      if (sink->received > sink->cap) {
        sink->refusal = "[managed-codex] Artifact exceeded max size";
        answer = net::ChunkAnswer::stop;
      } else {
        sink->pending.append(chunk);
        // Pausing keeps a fast network and a slow disk from filling memory: the transfer waits
        // until the loop has written what is pending.
        if (sink->pending.size() >= kPauseAt) {
          sink->paused = true;
          answer = net::ChunkAnswer::pause;
        }
      }
    }
    // The wake-up is sent for a refusal too; otherwise the loop could go on waiting for data that
    // will not come.
    sink->wake.notify_one();
    return answer;
  };
  auto exchange = shared->runtime->spawn(run_archive_exchange(shared, client.path, std::move(request), sink));
  AbortOnExit const abort_exchange{exchange};

  std::uint64_t generation = 0;
  std::optional<std::uint64_t> total;
  // Each round takes a snapshot under the lock and does the slow work without it, so the callbacks
  // are not held up by the disk. All state is read again after each wake-up, so several
  // notifications may merge into one.
  for (;;) {
    bool start = false;
    bool resume = false;
    bool finished = false;
    std::string data;
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(sink->mutex);
      refusal = sink->refusal;
      if (sink->head_ready && !sink->head_taken) {
        start = true;
        sink->head_taken = true;
        // The manifest's size is preferred to the server's header; if neither exists, progress has
        // no percent.
        total = artifact.archiveSizeBytes ? artifact.archiveSizeBytes : sink->content_length;
      }
      // The swap and the reading of `finished` share one lock: when the transfer is finished and
      // nothing was pending, no byte can still be on its way.
      data.swap(sink->pending);
      resume = sink->paused;
      sink->paused = false;
      finished = sink->finished;
    }
    // A refusal wins over data taken in the same round, which is dropped because the attempt has
    // failed anyway.
    if (refusal) co_return std::unexpected(*refusal);
    // `finished` ends the loop only when there is nothing left to write, so a last chunk that
    // arrives together with the end is still stored.
    if (!start && data.empty()) {
      if (finished) break;
      co_await sink->wake.notified();
      continue;
    }
    // Runs even when no body has arrived yet, so an empty answer gives an empty file and zero
    // bytes rather than a missing file.
    if (start) {
      auto begin = shared->runtime->spawn_blocking([shared, file, throttle, total]() -> std::expected<std::uint64_t, std::string> {
        throttle->last_percent = percent_of(0, total);
        throttle->last_write = shared->clock->now();
        // Each attempt reports zero first, so a second attempt visibly starts over instead of
        // keeping the percent of the first.
        persist_download_progress(*shared, *throttle, 0, total);
        std::lock_guard lock(file->mutex);
        // From here on, writes still queued for an earlier attempt carry an old number and do
        // nothing.
        ++file->generation;
        // `O_TRUNC` matters for the second attempt, which uses the same path: without it, a longer
        // leftover from the first would remain behind the new bytes.
        file->fd = fs::UniqueFd(::open(file->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file->fd) return std::unexpected("[managed-codex] Failed to create artifact file: " + base::os_error_text(errno));
        // The hash starts afresh together with the file; carrying it over would mix the bytes of
        // two attempts.
        file->digest.reset(EVP_MD_CTX_new());
        if (!file->digest || EVP_DigestInit_ex(file->digest.get(), EVP_sha256(), nullptr) != 1)
          return std::unexpected(std::string("[managed-codex] Failed to create artifact file: cannot start SHA-256"));
        file->written = 0;
        return file->generation;
      });
      QUILLOP_CO_TRY(generation, co_await std::move(begin));
    }
    if (!data.empty()) {
      auto write = shared->runtime->spawn_blocking(
          [shared, file, throttle, total, generation, data = std::move(data)]() -> std::expected<void, std::string> {
            std::uint64_t written = 0;
            {
              std::lock_guard lock(file->mutex);
              // Success is the right answer for a superseded write, because the attempt that asked
              // for it has already been given up.
              if (file->generation != generation) return {};
              // `write` may take only part of the data: if it stores 4 of 10 bytes, the next round
              // offers the remaining 6. An interrupted call is simply repeated.
              for (std::string_view rest = data; !rest.empty();) {
                ssize_t const n = ::write(file->fd.get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected("[managed-codex] Failed to write artifact: " + base::os_error_text(errno));
                rest.remove_prefix(static_cast<std::size_t>(n));
              }
              // Hashed after the whole block is written, so digest, count and file describe the
              // same bytes.
              EVP_DigestUpdate(file->digest.get(), data.data(), data.size());
              file->written += data.size();
              written = file->written;
            }
            // Called after the file lock is released, since saving progress does disk work of its
            // own.
            report_progress(*shared, *throttle, written, total);
            return {};
          });
      // Waiting here keeps this attempt to one write at a time; parallel writes could reach the
      // file and the hash out of order.
      QUILLOP_CO_TRY_VOID(co_await std::move(write));
    }
    // Resumed only after the write has finished, so the disk sets the pace of the transfer.
    if (resume) sink->valve->resume();
  }
  std::optional<net::Failure> failure;
  bool head = false;
  {
    std::lock_guard lock(sink->mutex);
    failure = sink->failure;
    head = sink->head_taken;
  }
  if (failure) {
    // A break in the body counts as a read error only if an accepted head came first; all other
    // failures are told as a failed download.
    if (failure->stage == net::FailureStage::body && head)
      co_return std::unexpected("[managed-codex] Failed to read artifact: " + failure->message);
    co_return std::unexpected("[managed-codex] Failed to download artifact: " + failure->message);
  }
  if (!head) co_return std::unexpected(std::string("[managed-codex] Failed to download artifact: no answer"));
  auto finish = shared->runtime->spawn_blocking([file, generation]() -> std::expected<FetchedArchive, std::string> {
    std::lock_guard lock(file->mutex);
    // Protects against finishing a file that a newer attempt has since reopened.
    if (file->generation != generation) return std::unexpected(std::string("[managed-codex] Failed to write artifact: superseded"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(file->digest.get(), digest, &length);
    // Closes the file before the caller verifies and unpacks it by path.
    file->fd.reset();
    FetchedArchive out{.bytes = file->written, .sha256 = {}};
    // Two digits for each byte, so 10 becomes "0a"; the 32 bytes of SHA-256 give 64 characters.
    for (unsigned int i = 0; i < length; ++i) out.sha256 += fmt::format("{:02x}", digest[i]);
    return out;
  });
  auto fetched = co_await std::move(finish);
  co_return fetched;
}

// Compares the cheap size first, then the digest. The manifest's digest is normalised before the
// comparison, because `fetched.sha256` is plain lower-case hexadecimal.
std::expected<void, std::string> validate_downloaded_artifact_digest(ManagedCodexArtifact const& artifact,
                                                                     FetchedArchive const& fetched) {
  if (artifact.archiveSizeBytes && *artifact.archiveSizeBytes != fetched.bytes)
    return std::unexpected(fmt::format("[managed-codex] Artifact size mismatch: expected {}, got {}",
                                       *artifact.archiveSizeBytes, fetched.bytes));
  QUILLOP_TRY(auto expected_digest, normalize_sha256_hex(artifact.sha256));
  if (fetched.sha256 != expected_digest)
    return std::unexpected(fmt::format("[managed-codex] Artifact SHA-256 mismatch: expected {}, got {}", expected_digest,
                                       fetched.sha256));
  return {};
}

// One complete attempt on one path. Only the transfer is under the time limit; digest and
// signature checks run afterwards, so a slow disk cannot turn a finished transfer into a time-out.
boost::asio::awaitable<std::expected<FetchedArchive, std::string>> download_and_verify_artifact_attempt(
    std::shared_ptr<Shared> shared, PathClient client, ManagedCodexArtifact artifact, std::shared_ptr<ArchiveFile> file,
    std::shared_ptr<ProgressThrottle> throttle) {
  QUILLOP_CO_TRY_VOID(validate_download_url(artifact.url, shared->settings.host));
  auto transfer = bounded<FetchedArchive>(
      shared, client.bound, download_to_file_with_hash(shared, client, artifact, file, throttle),
      fmt::format("[managed-codex] Artifact download attempt exceeded {} seconds", client.bound_seconds));
  QUILLOP_CO_TRY(auto fetched, co_await std::move(transfer));
  auto check = shared->runtime->spawn_blocking(
      [shared, artifact, fetched, path = file->path]() -> std::expected<FetchedArchive, std::string> {
        QUILLOP_TRY_VOID(validate_downloaded_artifact_digest(artifact, fetched));
        // The signature is checked on the file on disk, the same one that is installed later. Both
        // this and the digest check must pass.
        QUILLOP_TRY_VOID(verify_minisign_file(path, artifact.signature, shared->settings.public_key));
        return fetched;
      });
  auto checked = co_await std::move(check);
  co_return checked;
}

// Tries the manifest and then the archive on both paths, installs the result and removes the
// temporary folder. The archive starts again on the configured path even when the manifest needed
// the direct one.
boost::asio::awaitable<std::expected<ManagedCodexStatus, std::string>> fetch_and_install(
    std::shared_ptr<Shared> shared, std::filesystem::path root, ManagedCodexRuntimeInstallState s0) {
  auto build = shared->runtime->spawn_blocking([shared]() -> std::expected<std::pair<PathClient, PathClient>, std::string> {
    auto const& timings = shared->timings;
    // The client's timeout is the attempt's bound plus the connect limit, so `bounded` normally
    // ends an attempt first and its text is the one reported. With 90 and 10 seconds, the client
    // would wait 100.
    auto configured = net::proxy_config::build_client_with_proxy(
        net::ClientSettings{.timeout = timings.configured_attempt + timings.download_connect_timeout});
    if (!configured) return std::unexpected("[managed-codex] Failed to build HTTP client: " + configured.error());
    shared->settings.outside.apply_to(*configured);
    net::ClientSettings direct{.proxy = net::ProxyMode::direct,
                               .timeout = timings.direct_attempt + timings.download_connect_timeout};
    shared->settings.outside.apply_to(direct);
    // These seconds appear only in messages and are not derived from `timings`. If the bounds
    // change, they and the two manifest time-out texts below must change with them.
    return std::pair{PathClient{.path = NetworkPath::configured, .settings = *configured, .bound = timings.configured_attempt,
                                .bound_seconds = 90},
                     PathClient{.path = NetworkPath::direct, .settings = direct, .bound = timings.direct_attempt,
                                .bound_seconds = 900}};
  });
  QUILLOP_CO_TRY(auto clients, co_await std::move(build));
  auto const& [configured, direct] = clients;

  auto first_manifest = bounded<VerifiedManifest>(shared, configured.bound, fetch_verified_manifest(shared, configured),
                                                  "[managed-codex] Manifest fetch attempt exceeded 90 seconds");
  auto manifest = co_await std::move(first_manifest);
  // Any failure leads to the direct path, including a bad signature or invalid JSON, not just a
  // network error.
  if (!manifest) {
    auto const first_error = manifest.error();
    log::unified_log(log::LogLevel::warn,
                     "[managed-codex] manifest fetch failed via configured network path; retrying first-party CDN "
                     "directly: " + first_error);
    auto second_manifest = bounded<VerifiedManifest>(shared, direct.bound, fetch_verified_manifest(shared, direct),
                                                     "[managed-codex] Manifest fetch attempt exceeded 900 seconds");
    manifest = co_await std::move(second_manifest);
    if (!manifest)
      co_return std::unexpected(fmt::format(
          "[managed-codex] Manifest fetch failed via configured network path ({}) and direct fallback ({})", first_error,
          manifest.error()));
  }
  // Moves only the manifest part out; the signature is a separate member and is still intact on
  // the next line.
  QUILLOP_CO_TRY(auto artifact, validate_manifest_for_platform(std::move(manifest->manifest), kPlatform,
                                                               shared->settings.host));
  auto const signature_text = manifest->signature;

  // The random part gives each download a folder of its own, so leftovers of an earlier run are
  // not mixed in.
  auto const folder = root / fmt::format(".download-{}-{}-{}", kRequiredCodexVersion, kPlatform, new_uuid());
  auto make_folder = shared->runtime->spawn_blocking([folder]() -> std::expected<void, std::string> {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("[managed-codex] Failed to create download temp dir: " + error.message());
    return {};
  });
  QUILLOP_CO_TRY_VOID(co_await std::move(make_folder));

  // Shared by both attempts: the file so that generations can tell them apart, the throttle so
  // that progress continues in one record.
  auto file = std::make_shared<ArchiveFile>();
  file->path = folder / "codex-runtime.zip";
  auto throttle = std::make_shared<ProgressThrottle>();
  throttle->base = s0;
  // A placeholder, replaced on both branches below before it is returned.
  std::expected<ManagedCodexStatus, std::string> outcome = std::unexpected(std::string());
  auto first_attempt = download_and_verify_artifact_attempt(shared, configured, artifact, file, throttle);
  auto fetched = co_await std::move(first_attempt);
  // A digest or signature mismatch also leads here, so an archive altered on the configured path
  // gets a second chance on the direct one.
  if (!fetched) {
    auto const first_error = fetched.error();
    log::unified_log(log::LogLevel::warn,
                     "[managed-codex] configured proxy/inherited network path failed; retrying first-party CDN "
                     "directly: " + first_error);
    auto second_attempt = download_and_verify_artifact_attempt(shared, direct, artifact, file, throttle);
    fetched = co_await std::move(second_attempt);
    if (!fetched)
      fetched = std::unexpected(fmt::format(
          "[managed-codex] Artifact download failed via configured network path ({}) and direct fallback ({})",
          first_error, fetched.error()));
  }
  if (!fetched) {
    outcome = std::unexpected(fetched.error());
  } else {
    // Verification has succeeded by now, and unpacking and the signature check of the installed
    // program block, so they run on the pool. The status is read back from disk afterwards and can
    // fail although the installation succeeded; `download_body` handles that case.
    auto install = shared->runtime->spawn_blocking(
        [shared, artifact, file, fetched = *fetched, signature_text]() -> std::expected<ManagedCodexStatus, std::string> {
          InstallContext const context{
              .signature_check = {.clock = shared->clock, .process_timings = shared->process_timings},
              .fault = shared->settings.install_fault};
          QUILLOP_TRY_VOID(install_verified_artifact(kPlatform, artifact, file->path, fetched.sha256, signature_text, context));
          log::unified_log(log::LogLevel::info,
                           fmt::format("[managed-codex] download installed runtime=codex runtimeSource=managed-provider "
                                       "version={} platform={} bytes={} sha256={}",
                                       kRequiredCodexVersion, kPlatform, fetched.bytes, fetched.sha256));
          return current_status_blocking(shared->context());
        });
    outcome = co_await std::move(install);
  }
  // Reached after success and failure alike. The result of the removal is ignored, so a folder
  // that cannot be deleted does not change the outcome.
  auto remove_folder = shared->runtime->spawn_blocking([folder] { (void)remove_path_entry(folder); });
  co_await std::move(remove_folder);
  co_return outcome;
}

// What the steps before any fetch found: the disk's state, and the answer when it is
// already installed.
struct Prepared {
  ManagedCodexRuntimeInstallState s0;
  std::optional<ManagedCodexStatus> answer;
};

// The work done under the install lock. Leftovers are cleared before the state is read, so `s0`
// describes the disk after the tidying.
boost::asio::awaitable<std::expected<ManagedCodexStatus, std::string>> download_body(std::shared_ptr<Shared> shared,
                                                                                     std::filesystem::path root) {
  log::unified_log(log::LogLevel::info,
                   fmt::format("[managed-codex] download requested runtime=codex runtimeSource=managed-provider "
                               "version={} platform={} manifest={}",
                               kRequiredCodexVersion, kPlatform, manifest_url_for_platform(shared->settings.host, kPlatform)));
  auto prepare = shared->runtime->spawn_blocking([shared, root]() -> std::expected<Prepared, std::string> {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return std::unexpected("[managed-codex] Failed to create runtime root: " + error.message());
    QUILLOP_TRY_VOID(cleanup_abandoned_download_dirs(root));
    QUILLOP_TRY_VOID(reclaim_interrupted_install_artifacts(root, kPlatform));
    auto& clock = *shared->clock;
    auto s0 = runtime_install_state(clock);
    auto auth = auth_state_from_login_status(shared->context());
    // Already installed: the state is saved and returned without any request to the download host.
    if (s0.status == "installed") {
      QUILLOP_TRY_VOID(persist_status(s0, auth, clock));
      return Prepared{.s0 = s0, .answer = status_view(s0, auth)};
    }
    auto first = progress_state(s0, 0, std::nullopt, clock);
    // With an unknown total the percent would be absent, so zero is set by hand to give the
    // interface a starting value.
    first.progressPercent = 0;
    QUILLOP_TRY_VOID(persist_status(first, auth, clock));
    return Prepared{.s0 = std::move(s0), .answer = std::nullopt};
  });
  QUILLOP_CO_TRY(auto prepared, co_await std::move(prepare));
  if (prepared.answer) co_return std::move(*prepared.answer);

  auto fetch = fetch_and_install(shared, root, prepared.s0);
  auto result = co_await std::move(fetch);
  if (result) co_return result;
  // Failure handling reads the disk again, because an error after the installation does not mean
  // that the runtime is missing.
  auto fail = shared->runtime->spawn_blocking(
      [shared, s0 = prepared.s0, error = result.error()]() -> std::expected<ManagedCodexStatus, std::string> {
        auto& clock = *shared->clock;
        auto s2 = runtime_install_state(clock);
        auto auth = auth_state_from_login_status(shared->context());
        // For example, the archive was installed but reading the status back failed. The download
        // then counts as a success, and the late error is only logged.
        if (s2.status == "installed") {
          if (auto stored = persist_status(s2, auth, clock); !stored)
            log::unified_log(log::LogLevel::warn,
                             "[managed-codex] runtime installed but final status persistence failed: " + stored.error());
          log::unified_log(log::LogLevel::warn,
                           "[managed-codex] runtime installation completed before a post-install status error: " + error);
          return status_view(s2, auth);
        }
        // Usability and version come from the state before the download, so a failed update does
        // not mark an older working runtime as unusable.
        ManagedCodexRuntimeInstallState const failed{.status = "error",
                                                     .usable = s0.usable,
                                                     .requiredVersion = std::string(kRequiredCodexVersion),
                                                     .installedVersion = s0.installedVersion,
                                                     .platform = std::string(kPlatform),
                                                     .installedAt = s0.installedAt,
                                                     .lastCheckedAt = now_iso(clock),
                                                     .error = error};
        QUILLOP_TRY_VOID(persist_status(failed, auth, clock));
        log::unified_log(log::LogLevel::error,
                         fmt::format("[managed-codex] download failed runtime=codex runtimeSource=managed-provider "
                                     "platform={} error={}",
                                     kPlatform, error));
        return std::unexpected(error);
      });
  auto failed = co_await std::move(fail);
  co_return failed;
}

}  // namespace

// Stores addresses only for `runtime` and `clock`; the caller keeps both alive.
ManagedCodexDownloader::ManagedCodexDownloader(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                                               std::shared_ptr<net::HttpClient> http, DownloadSettings settings,
                                               process::Timings process_timings)
    : shared_(std::make_shared<Shared>()) {
  shared_->runtime = &runtime;
  shared_->clock = &clock;
  shared_->timings = timings;
  shared_->http = std::move(http);
  shared_->settings = std::move(settings);
  shared_->process_timings = process_timings;
}

ManagedCodexDownloader::~ManagedCodexDownloader() = default;

// Serialises installations through a lock file in the runtime root, so processes sharing that root
// do not install at the same time.
boost::asio::awaitable<std::expected<ManagedCodexStatus, std::string>> ManagedCodexDownloader::download() {
  // A copy of the pointer, so that the coroutine no longer depends on this object once it has
  // started.
  auto shared = shared_;
  auto root = runtime_root();
  if (!root) co_return std::unexpected(root.error());
  auto const lock_path = *root / "install.lock";
  fs::file_lock::FileLockOptions const options{.timeout = shared->timings.install_lock_timeout,
                                               .stale_after = shared->timings.install_lock_stale,
                                               .poll = shared->timings.install_lock_poll};
  // Waiting for the lock may block up to its time-out, which must not hold up a runtime thread.
  auto acquire = shared->runtime->spawn_blocking(
      [lock_path, options] { return fs::file_lock::acquire_blocking(lock_path, options); });
  auto acquired = co_await std::move(acquire);
  if (!acquired) co_return std::unexpected(acquired.error().text());
  // Held across the awaits below; released on the blocking pool, where its file work belongs.
  auto held = std::make_shared<std::optional<fs::file_lock::HeldLock>>();
  held->emplace(std::move(*acquired));
  auto body = download_body(shared, *root);
  auto result = co_await std::move(body);
  // Released only after the body has ended, for errors as well as success, and awaited so that the
  // lock is free before the answer goes out.
  auto release = shared->runtime->spawn_blocking([held] { held->reset(); });
  co_await std::move(release);
  // The prefix goes on every error of the body; failures to find the root or to take the lock have
  // already returned without it.
  if (!result) co_return std::unexpected("[file-lock] I/O error: " + result.error());
  co_return result;
}

}  // namespace quillop::managed_codex
