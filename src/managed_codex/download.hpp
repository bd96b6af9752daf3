#pragma once

// The one way the managed runtime gets onto the machine: under the runtime install lock the
// leftovers of earlier attempts are reclaimed, an installed runtime ends the download at once,
// else the signed manifest is fetched and checked, the platform's archive streams into a
// private download folder with progress in the stored install state, its size, SHA-256 and
// minisign signature are verified, and the installation swaps it in.
//
// Every fetch tries the configured path first (the user's proxy for general requests, else
// the proxies the environment names; redirects followed up to 10) and, only when that fails,
// a direct path that bypasses every proxy and follows no redirect.
//
// The download is a coroutine on the runtime that holds no thread while it waits on the
// network: the lock, the reclaim, every store, each chunk written to disk with its digest,
// the signature check and the installation are steps on the blocking pool. The lock is held
// across the awaits and released on the pool. Progress throttling and every attempt's bound
// run on the downloader's clock.
//
// Thread-safety: `download` may be called from any task, any number at once (the lock
// serialises them, across processes too). Requires: the runtime, the clock and the HTTP client
// outlive the downloader and its downloads.

#include "managed_codex/install.hpp"
#include "managed_codex/records.hpp"
#include "managed_codex/timings.hpp"
#include "net/outside_network.hpp"
#include "process/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace quillop::net {
class HttpClient;
}

namespace quillop::runtime {
class Runtime;
class Clock;
}  // namespace quillop::runtime

namespace quillop::managed_codex {

inline constexpr std::string_view kDownloadHostVariable = "QUILLOP_MANAGED_CODEX_HOST";
inline constexpr std::string_view kPublicKeyVariable = "QUILLOP_MANAGED_CODEX_PUBLIC_KEY";

inline constexpr std::uint64_t kManifestCap = 262'144;
inline constexpr std::uint64_t kManifestSignatureCap = 16'384;

struct DownloadSettings {
  // The download host's name; empty (the default until one is named) matches no URL.
  std::string host{};
  // The minisign public key file as standard base64; empty refuses every signature.
  std::string public_key{};
  net::OutsideNetworkSettings outside{};
  // Where a test makes the installation's swap fail.
  InstallFault install_fault{};
};

// The received share in whole percent, rounded down, at most 100; nothing without a total.
std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// Whether a progress write is due after a chunk: the first (nothing received yet), a change
// of the whole percent, or `interval` since the last write.
bool download_progress_due(std::uint64_t received, std::optional<std::uint8_t> percent,
                           std::optional<std::uint8_t> last_percent, std::chrono::milliseconds since_last_write,
                           std::chrono::milliseconds interval);

// Both settings from the environment (unset: empty), and the shared outside-network ones.
DownloadSettings download_settings_from_environment();

class ManagedCodexDownloader {
 public:
  ManagedCodexDownloader(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                         std::shared_ptr<net::HttpClient> http, DownloadSettings settings,
                         process::Timings process_timings = {});
  ~ManagedCodexDownloader();
  ManagedCodexDownloader(ManagedCodexDownloader const&) = delete;
  ManagedCodexDownloader& operator=(ManagedCodexDownloader const&) = delete;

  // The whole download and installation. Answers the status view, or: the home's text; the
  // lock's busy text; "[file-lock] I/O error: " and the body's text for every failure inside
  // the lock (after a fetch, the install state stores "error" with that text).
  boost::asio::awaitable<std::expected<ManagedCodexStatus, std::string>> download();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillop::managed_codex
