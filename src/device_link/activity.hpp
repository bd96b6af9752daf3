#pragma once
// The device link's side of its loopback exchanges with the sidecars: the signed GET and POST
// to their "/remote/" routes, and which port serves a session or the global sidecar.
//
// A signed request carries "X-Quillop-Remote-Signature" (see sign.hpp) over exactly the
// method, path and body bytes sent; it goes out with every proxy off through the program's
// one `HttpClient`, which adds the sidecar's caller secret itself. Failures are the texts the
// callers log, never sent to a controller.
//
// Thread-safety: every function may be called from any task at once.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session_metadata.hpp"

namespace quillop::net {
class HttpClient;
}  // namespace quillop::net

namespace quillop::sidecar {
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::runtime {
class Runtime;
}  // namespace quillop::runtime

namespace quillop::device_link::activity {

inline constexpr std::chrono::milliseconds kSignedGetTimeout{2500};
inline constexpr std::chrono::milliseconds kSignedPostTimeout{8000};

// The whole-exchange limits of the signed requests; tests on a loaded machine widen them so
// that only a hang reaches them.
struct SignedTimeouts {
  std::chrono::milliseconds get = kSignedGetTimeout;
  std::chrono::milliseconds post = kSignedPostTimeout;
};

// GET "http://127.0.0.1:<port><path>", signed over the empty body, within `timeouts.get`. The answer
// body parsed as JSON whatever its status. Failures: "本地请求失败：" + the client's text
// when no answer came; "本地响应不是 JSON：" + the reader's text.
// Requires: `path` begins with "/" and has no query; `http` outlives the await.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_get(
    net::HttpClient& http, uint16_t port, std::string path, SignedTimeouts timeouts = {});

// POST of `body` as compact JSON with sorted keys, signed over exactly that text, within
// `timeouts.post`.
// Failures as `signed_get`, the JSON test first; then a status outside 200-299 fails with
// "HTTP " + status + "：" + the answer's "error" when a string, else "本地拒绝".
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_post(
    net::HttpClient& http, uint16_t port, std::string path, boost::json::value body,
    SignedTimeouts timeouts = {});

// `signed_post` of a body already written as compact JSON with sorted keys (`body_text`, sent
// and signed as it is), for a body too large to hold twice (an attachment's base64).
// Requires: `body_text` is such a JSON text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> signed_post_text(
    net::HttpClient& http, uint16_t port, std::string path, std::string body_text, SignedTimeouts timeouts = {});

// The port of the session's sidecar when it is registered, healthy and its process has not
// exited; otherwise nothing. Takes the registry lock briefly; never waits.
std::optional<uint16_t> live_port(sidecar::SidecarRegistry& registry, std::string const& session_id);

// The global sidecar's port while its process runs; otherwise nothing. Takes the registry
// lock briefly; never waits.
std::optional<uint16_t> global_port(sidecar::SidecarRegistry& registry);

// ---- The activity of the session sidecars ----

// One session sidecar's answer to "/remote/tasks", kept only for the cycle that fetched it.
struct SidecarActivity {
  std::string session_id{};
  uint16_t port = 0;
  std::string status{};
  std::string current_step{};  // empty when not given
  std::string updated_at{};    // empty when not given; compared as text, never parsed
  uint32_t total_tasks = 0;
  uint32_t done_tasks = 0;
  boost::json::array decisions{};  // the sidecar's pending decisions, copied whole
};

// Session id -> title (empty when the row gave none).
using MetadataIndex = std::map<std::string, std::string, std::less<>>;

// What the collection reaches: the registry (for the targets), the program's HTTP client, the
// runtime the GETs run on at once, the limits of the signed requests and where the session
// history lives.
// Requires: `http` and `runtime` outlive every collection started with the source.
struct ActivitySource {
  std::shared_ptr<sidecar::SidecarRegistry> registry;
  net::HttpClient* http = nullptr;
  runtime::Runtime* runtime = nullptr;
  SignedTimeouts timeouts{};
  session::session_metadata::HomeResolver home = session::session_metadata::home_from_environment;
};

// The session sidecars to ask, as (session id, port): the ids of the live sidecar set that
// have a healthy port, all read under one hold of the registry lock. The global sidecar is
// never a target. The order is the set's and means nothing.
std::vector<std::pair<std::string, uint16_t>> live_targets(sidecar::SidecarRegistry& registry);

// The activity in one "/remote/tasks" answer: none unless "activity" is an object whose
// "status" is a string. "currentStep" and "updatedAt" when strings, else empty; "totalTasks"
// and "doneTasks" the low 32 bits of a non-negative JSON integer, else 0 (a negative or
// fractional number, or one written with a fraction or exponent, gives 0); "decisions" when
// an array, else empty.
std::optional<SidecarActivity> activity_from(std::string session_id, uint16_t port,
                                             boost::json::value const& answer);

// Signed GET "/remote/tasks" of one sidecar, read with `activity_from`. Whenever the result
// is none, writes the debug line "[device-link] <id> 本轮快照缺失（端口 <port>）" (the reason
// is not logged).
boost::asio::awaitable<std::optional<SidecarActivity>> fetch_one(net::HttpClient& http,
                                                                 std::string session_id,
                                                                 uint16_t port,
                                                                 SignedTimeouts timeouts = {});

// `fetch_one` for every live target at the same time, each bounded by `timeouts.get`; the
// answers present, in target order. No target is retried.
boost::asio::awaitable<std::vector<SidecarActivity>> collect(ActivitySource source);

// Titles by session id from history rows: rows without a string "id" are skipped, a title
// that is not a string is empty, and a later row replaces an earlier one with the same id.
MetadataIndex index_of(session::session_metadata::Rows const& rows);

// `index_of` over the history rows of every workspace, read off the runtime's workers; a
// failure to read them gives an empty index.
boost::asio::awaitable<MetadataIndex> metadata_index(ActivitySource source);

// {"items","pendingDecision","running"}: one item per activity, newest "updatedAt" first by
// a stable descending byte comparison, an empty "updatedAt" last; "running" and
// "pendingDecision" count the statuses exactly "running" and "awaiting_decision".
boost::json::value snapshot_from(std::vector<SidecarActivity> const& activities,
                                 MetadataIndex const& index, std::string const& device_id);

// `snapshot_from` over `collect` and `metadata_index`; never fails.
boost::asio::awaitable<boost::json::value> snapshot_value(ActivitySource source,
                                                          std::string device_id);

}  // namespace quillop::device_link::activity
