/*
 * Keeps a JSON data file in the cache folder up to date from one URL, with a small metadata file
 * beside it that holds the server's tag and the time of the last attempt. start_periodic_refresh
 * loops over refresh_once, which checks the setting and the throttle and then calls
 * fetch_and_store for the conditional download. The data file is written before its metadata, so a
 * new tag is recorded only once the data it belongs to is in place. Failed attempts are stamped
 * too and so count for the throttle.
 */
#include "net/litellm_cache.hpp"

#include "fs/file_io.hpp"
#include "identity/app_version.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/redirects.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace quillop::net::litellm_cache {
namespace {

using log::LogLevel;

// The one member of `config.json` this area reads; everything else is skipped.
struct Partial {
  // Optional, so that a missing key can be told from an explicit false.
  std::optional<bool> refresh;
};

json::Record<Partial> const& json_record(std::type_identity<Partial>) {
  static auto const record =
      json::Record<Partial>("Partial").optional("liteLLMModelDataRefresh", &Partial::refresh);
  return record;
}

}  // namespace
}  // namespace quillop::net::litellm_cache

namespace quillop::net::litellm_cache {

// refresh_once treats a stamp of 0 as no earlier attempt, so a file that carries it does not
// throttle.
json::Record<CacheMeta> const& json_record(std::type_identity<CacheMeta>) {
  static auto const record = json::Record<CacheMeta>("CacheMeta")
                                 .optional("etag", &CacheMeta::etag, json::Skip::never)
                                 .defaulted("fetched_at_secs", &CacheMeta::fetched_at_secs);
  return record;
}

namespace {

// Any number of byte-order marks may lead a file another program wrote.
std::string_view without_byte_order_marks(std::string_view text) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  while (text.starts_with(mark)) text.remove_prefix(mark.size());
  return text;
}

// What a server may send as a tag and a request may carry back: visible ASCII, blanks and
// tabs, so a tampered metadata file cannot add a header line of its own.
bool is_header_safe(std::string_view value) {
  for (char c : value) {
    auto const byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7F))) return false;
  }
  return true;
}

// A missing or unreadable length gives nothing, and then only the count of received bytes guards
// the cap.
std::optional<std::uint64_t> declared_length(Response const& response) {
  std::string const text = header_value(response, "Content-Length");
  if (text.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// A clock before the epoch gives 0 instead of wrapping to a huge unsigned number. Fractions are
// cut: 1999 ms is 1 second.
std::uint64_t wall_clock_seconds(runtime::Clock const& clock) {
  auto const millis = clock.system_now().count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis / 1000);
}

// Subtracts the smaller from the larger because the values are unsigned: with now at 1000 and a
// stamp of 1060, the distance is 60 and not a wrapped number. A distance equal to the limit no
// longer throttles.
bool within_throttle(std::uint64_t now, std::uint64_t fetched_at) {
  std::uint64_t const distance = now > fetched_at ? now - fetched_at : fetched_at - now;
  return distance < kThrottleSeconds;
}

}  // namespace

std::string_view outcome_name(RefreshOutcome outcome) {
  switch (outcome) {
    case RefreshOutcome::Disabled:
      return "Disabled";
    case RefreshOutcome::Throttled:
      return "Throttled";
    case RefreshOutcome::NotModified:
      return "NotModified";
    case RefreshOutcome::Updated:
      return "Updated";
  }
  return "Updated";
}

// Only an explicit false turns the refresh off. An empty optional compares unequal to false, so a
// missing key means enabled, and so does a text that does not parse.
bool parse_enabled_flag(std::string_view config_text) {
  auto partial = json::from_text<Partial>(without_byte_order_marks(config_text));
  if (!partial) return true;
  return partial->refresh != false;
}

// An unknown home counts as enabled, so refresh_once goes on to cache_dir, which reports the
// missing home as an error instead of a silent Disabled.
bool is_enabled(std::optional<std::filesystem::path> const& home) {
  if (!home) return true;
  auto text = fs::read_file(identity::data_folder_in(*home) / "config.json");
  if (!text) return true;
  return parse_enabled_flag(*text);
}

std::expected<std::filesystem::path, std::string> cache_dir(
    std::optional<std::filesystem::path> const& home) {
  if (!home) return std::unexpected(std::string("Cannot determine home directory"));
  return identity::data_folder_in(*home) / "cache";
}

// An unreadable file and a malformed one look the same to the caller: refresh_once then goes on
// without throttle or tag, as on a first run.
std::optional<CacheMeta> read_meta(std::filesystem::path const& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto meta = json::from_text<CacheMeta>(without_byte_order_marks(*text));
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::string meta_text(CacheMeta const& meta) {
  return json::to_text(meta);
}

std::expected<void, std::string> write_meta(std::filesystem::path const& path,
                                            CacheMeta const& meta) {
  return write_atomic(path, meta_text(meta));
}

std::expected<void, std::string> write_atomic(std::filesystem::path const& path,
                                              std::string_view bytes) {
  auto written =
      fs::write_file_atomically(path, bytes, fs::WriteOptions{.durability = fs::Durability::none});
  if (written) return {};
  // The failed step picks the text, so a failed replacement can be told from a failed write.
  // Errors from write_meta read the same, as it goes through here.
  if (written.error().step == fs::WriteStep::replace)
    return std::unexpected(fmt::format("rename failed: {}", written.error().error.message()));
  return std::unexpected(fmt::format("write tmp failed: {}", written.error().error.message()));
}

// The context is held by reference across suspensions, so the caller must keep it alive until the
// result arrives; refresh_once does so by awaiting it. The other arguments are copies owned by the
// coroutine.
boost::asio::awaitable<std::expected<RefreshOutcome, std::string>> fetch_and_store(
    CacheContext const& context, std::filesystem::path data_path, std::filesystem::path meta_path,
    std::optional<std::string> previous_etag, std::uint64_t now_secs) {
  Request request{.url = context.url,
                  .headers = {fmt::format("User-Agent: Quillop/{}", identity::kAppVersion)},
                  .deadline = runtime::clock_span(context.timings.price_request_timeout),
                  // Beyond the cap by more than any one piece, so that the cap's own check
                  // below is the one that speaks.
                  .body_limit = kMaxBodyBytes + (1u << 20)};
  if (context.general_proxy) {
    if (auto routed = context.general_proxy(request); !routed)
      co_return std::unexpected(routed.error());
  }
  std::error_code exists_error;
  // The tag is sent only while the data file exists. Otherwise a 304 would confirm data that is no
  // longer there, and the cache would stay empty. The error code keeps exists from throwing, and a
  // failed check counts as no file.
  if (previous_etag && is_header_safe(*previous_etag) &&
      std::filesystem::exists(data_path, exists_error))
    request.headers.push_back(fmt::format("If-None-Match: {}", *previous_etag));

  // The body is gathered here rather than by the client, so a redirect's own body is
  // dropped at each hop and the cap is checked piece by piece.
  auto body = std::make_shared<std::string>();
  auto oversize = std::make_shared<bool>(false);
  auto declared = std::make_shared<std::optional<std::uint64_t>>();
  // A declared length over the cap ends the exchange before any of the body is read.
  request.on_head = [declared](Response const& head) {
    // Heads outside 200 to 299 pass whatever their length, so that a redirect can be followed and
    // an error status is reported as such, not as an oversize body.
    if (head.status < 200 || head.status > 299) return true;
    if (auto length = declared_length(head); length && *length > kMaxBodyBytes) {
      *declared = length;
      return false;
    }
    return true;
  };
  request.on_body_chunk = [body, oversize](std::string_view chunk) {
    // The check comes before the append, so the gathered text never exceeds the cap. With a cap of
    // 10 and 8 bytes held, a piece of 2 is taken and a piece of 3 stops the exchange.
    if (body->size() + chunk.size() > kMaxBodyBytes) {
      *oversize = true;
      return ChunkAnswer::stop;
    }
    body->append(chunk);
    return ChunkAnswer::more;
  };
  RedirectPolicy policy{.max_redirects = 10,
                        .before_hop = [body](std::string const&) { body->clear(); }};
  auto exchange =
      request_following_redirects(context.client, std::move(request), std::move(policy));
  auto outcome = co_await std::move(exchange);
  if (!outcome) {
    Failure const& failure = outcome.error();
    // The order of these checks picks the message. An error status comes before the size flags,
    // and the flags tell a stop made by the callbacks above from a real read failure, which is
    // what remains at the end.
    if (failure.stage != FailureStage::body)
      co_return std::unexpected(fmt::format("request failed: {}", failure.message));
    if (failure.status < 200 || failure.status > 299)
      co_return std::unexpected(fmt::format("upstream HTTP {}", status_text(failure.status)));
    if (*declared)
      co_return std::unexpected(
          fmt::format("oversize body: content-length {} > {}", **declared, kMaxBodyBytes));
    if (*oversize)
      co_return std::unexpected(fmt::format("oversize body: exceeds {} bytes", kMaxBodyBytes));
    co_return std::unexpected(fmt::format("read body failed: {}", failure.message));
  }
  // The data file stays as it is. The old tag is written back with a new time, which restarts the
  // throttle.
  if (outcome->status == 304) {
    if (auto stamped = write_meta(meta_path, {.etag = previous_etag, .fetched_at_secs = now_secs});
        !stamped)
      co_return std::unexpected(stamped.error());
    co_return RefreshOutcome::NotModified;
  }
  if (outcome->status < 200 || outcome->status > 299)
    co_return std::unexpected(fmt::format("upstream HTTP {}", status_text(outcome->status)));
  // A missing or unusable tag is stored as none, so the next request is unconditional and fetches
  // the whole body again.
  std::optional<std::string> etag;
  if (std::string tag = header_value(*outcome, "ETag"); !tag.empty() && is_header_safe(tag))
    etag = std::move(tag);
  // Parsed only as a check; the received bytes are what gets stored. An HTML page sent with status
  // 200 fails here and leaves the old data and its tag in place.
  if (auto parsed = json::parse(*body); !parsed)
    co_return std::unexpected(fmt::format("upstream returned non-JSON: {}",
                                          parsed.error().render(json::Rendering::with_position)));
  if (auto stored = write_atomic(data_path, *body); !stored)
    co_return std::unexpected(stored.error());
  if (auto stamped = write_meta(meta_path, {.etag = std::move(etag), .fetched_at_secs = now_secs});
      !stamped)
    co_return std::unexpected(stamped.error());
  log::unified_log(LogLevel::info, fmt::format("[litellm] cache updated ({} bytes)", body->size()));
  co_return RefreshOutcome::Updated;
}

boost::asio::awaitable<std::expected<RefreshOutcome, std::string>> refresh_once(
    CacheContext const& context) {
  // Checked first, so a disabled refresh creates no folder and touches no file. The setting is
  // read on each call, so a change takes effect at the next round.
  if (!is_enabled(context.home)) co_return RefreshOutcome::Disabled;
  auto folder = cache_dir(context.home);
  if (!folder) co_return std::unexpected(folder.error());
  std::error_code created;
  std::filesystem::create_directories(*folder, created);
  if (created)
    co_return std::unexpected(fmt::format("create cache dir failed: {}", created.message()));
  auto const data_path = *folder / kDataFileName;
  auto const meta_path = *folder / kMetaFileName;
  auto const meta = read_meta(meta_path);
  // Read once before the download, so the stamp is the start of the attempt, and success, 304 and
  // failure all use the same time.
  std::uint64_t const now = wall_clock_seconds(context.clock);
  // Only an attempt near now throttles: a stamp far in the future (a clock that was wrong
  // once) must not stop refreshes until that date.
  if (meta && meta->fetched_at_secs != 0 && within_throttle(now, meta->fetched_at_secs))
    co_return RefreshOutcome::Throttled;
  std::optional<std::string> previous = meta ? meta->etag : std::nullopt;
  auto download = fetch_and_store(context, data_path, meta_path, previous, now);
  auto outcome = co_await std::move(download);
  // The earlier tag is kept, so the next attempt can still be conditional. The result of this
  // write is dropped on purpose of the return value: the caller gets the download's error, not one
  // about the metadata.
  if (!outcome) (void)write_meta(meta_path, {.etag = previous, .fetched_at_secs = now});
  co_return outcome;
}

// Takes the context by value, so the coroutine owns it for as long as the loop runs, and the
// references passed to refresh_once stay valid.
boost::asio::awaitable<void> start_periodic_refresh(CacheContext context) {
  co_await context.clock.sleep_for(runtime::clock_span(context.timings.price_first_refresh));
  for (;;) {
    // The system_error handler must stand first, since that type derives from std::exception and
    // the second handler would otherwise swallow it and keep the loop alive. Other exceptions are
    // logged and the loop goes on.
    try {
      auto refresh = refresh_once(context);
      auto outcome = co_await std::move(refresh);
      if (outcome)
        log::unified_log(LogLevel::info,
                         fmt::format("[litellm] refresh: {}", outcome_name(*outcome)));
      else
        log::unified_log(LogLevel::warn,
                         fmt::format("[litellm] refresh failed: {}", outcome.error()));
    } catch (boost::system::system_error const&) {
      throw;  // cancelled: the task ends
    } catch (std::exception const& error) {
      log::unified_log(LogLevel::warn, fmt::format("[litellm] refresh failed: {}", error.what()));
    }
    // The wait is the same after every outcome, so a failure is not retried sooner. It stands
    // outside the try block, so an exception thrown while sleeping ends the task.
    co_await context.clock.sleep_for(runtime::clock_span(context.timings.price_refresh_period));
  }
}

}  // namespace quillop::net::litellm_cache
