#pragma once
// A local copy of the public model-price and context-window table: downloaded shortly after
// start-up and then once a day into `cache` in the data folder, with a small metadata file
// beside it (the entity tag of the cached body and the time of the last attempt). A
// conditional request spares an unchanged table, and a one-hour throttle spares restarts in
// quick succession. Nothing in this program reads the table back.
//
// Both files are replaced by writing a temporary sibling and renaming it, so a reader in
// another process sees the old or the new file, never part of one. Neither is forced to
// stable storage: losing a day's copy costs one download.
#include "net/http_client.hpp"
#include "net/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

namespace quillop::net::litellm_cache {

inline constexpr std::string_view kDataFileName = "litellm_model_prices.json";
inline constexpr std::string_view kMetaFileName = "litellm_model_prices.json.meta";
inline constexpr std::size_t kMaxBodyBytes = 25'165'824;  // 24 MiB
// A refresh within this many seconds of the last attempt, either side, downloads nothing.
inline constexpr std::uint64_t kThrottleSeconds = 3'600;

enum class RefreshOutcome { Disabled, Throttled, NotModified, Updated };
std::string_view outcome_name(RefreshOutcome outcome);

struct CacheMeta {
  std::optional<std::string> etag;    // as the server sent it, quotes and weak prefix included
  std::uint64_t fetched_at_secs = 0;  // the last attempt; 0 for never
  bool operator==(CacheMeta const&) const = default;
};

// What a refresh works with. The client and clock must outlive every call.
struct CacheContext {
  HttpClient& client;
  runtime::Clock& clock;  // wall-clock seconds for the metadata, sleeps for the task
  Timings timings;
  std::string url;  // the table's address
  // The home folder the data folder is in; nothing when none is known.
  std::optional<std::filesystem::path> home;
  // Sets the proxy of a general request as the stored settings say, or their error text.
  std::function<std::expected<void, std::string>(Request&)> general_proxy;
};

// Whether `config.json` text leaves the refresh on: only "liteLLMModelDataRefresh": false
// turns it off; text that does not read (a repeated member, a value of another type
// included) leaves it on.
bool parse_enabled_flag(std::string_view config_text);

// `parse_enabled_flag` over `config.json` in the data folder of `home`; on without a home or a
// readable file.
bool is_enabled(std::optional<std::filesystem::path> const& home);

// `cache` in the data folder of `home`, or "Cannot determine home directory".
std::expected<std::filesystem::path, std::string> cache_dir(
    std::optional<std::filesystem::path> const& home);

// The metadata at `path`; nothing when the file is missing or does not read. Accepts the
// object in any member order and the two values as an array; refuses a repeated member.
std::optional<CacheMeta> read_meta(std::filesystem::path const& path);
// {"etag":…,"fetched_at_secs":…}, compact, the tag null when absent.
std::string meta_text(CacheMeta const& meta);
std::expected<void, std::string> write_meta(std::filesystem::path const& path,
                                            CacheMeta const& meta);

// Replaces `path` through the sibling whose last extension is "tmp" ("a.json" -> "a.tmp"):
// "write tmp failed: …" or "rename failed: …" (the temporary removed).
std::expected<void, std::string> write_atomic(std::filesystem::path const& path,
                                              std::string_view bytes);

// One download into `data_path`, conditional on `previous_etag` when the data file exists.
// Runs its file work on the calling task: the files are small next to the exchange.
boost::asio::awaitable<std::expected<RefreshOutcome, std::string>> fetch_and_store(
    CacheContext const& context, std::filesystem::path data_path, std::filesystem::path meta_path,
    std::optional<std::string> previous_etag, std::uint64_t now_secs);

// One refresh: Disabled, Throttled, or the download's outcome; a failed download still
// stamps the metadata's time, so it also starts the throttle.
boost::asio::awaitable<std::expected<RefreshOutcome, std::string>> refresh_once(
    CacheContext const& context);

// The task: waits `price_first_refresh`, then refreshes every `price_refresh_period`,
// logging each outcome. Runs until cancelled.
boost::asio::awaitable<void> start_periodic_refresh(CacheContext context);

}  // namespace quillop::net::litellm_cache
