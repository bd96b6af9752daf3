#include "device_link/activity.hpp"

#include "device_link/json_members.hpp"
#include "device_link/sign.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "net/local_http.hpp"
#include "sidecar/instances.hpp"
#include "log/logger.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace quillop::device_link::activity {

namespace {

using Answer = std::expected<boost::json::value, std::string>;

// A signed request's whole text but its sending: the signature header, the body and the
// whole-exchange limit.
net::Request signed_request(uint16_t port, std::string const& method, std::string const& path,
                            std::optional<std::string> body, std::chrono::milliseconds timeout) {
  auto request = net::local_http::json_client(timeout).request(
      method, fmt::format("http://127.0.0.1:{}{}", port, path));
  request.deadline = timeout;
  auto const value =
      sign::signed_header(sign::new_nonce(), method, path, body ? *body : std::string_view{});
  std::string header;
  header.reserve(sign::kSignatureHeader.size() + 2 + value.size());
  header.append(sign::kSignatureHeader).append(": ").append(value);
  request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

// An answer parsed as JSON, or the failure of the transport or of the reading.
std::expected<boost::json::value, std::string> parsed_answer(
    std::expected<net::Response, net::Failure> const& answer) {
  if (!answer) return std::unexpected("本地请求失败：" + answer.error().message);
  auto parsed = json::parse(answer->body);
  if (!parsed)
    return std::unexpected("本地响应不是 JSON：" +
                           parsed.error().render(json::Rendering::with_position));
  return std::move(*parsed);
}

}  // namespace

// Each signed call awaits the client itself, so that a request costs one coroutine frame of
// ours beside the client's.
boost::asio::awaitable<Answer> signed_get(net::HttpClient& http, uint16_t port, std::string path,
                                          SignedTimeouts timeouts) {
  auto sending = http.request(signed_request(port, "GET", path, std::nullopt, timeouts.get));
  auto answer = co_await std::move(sending);
  // A GET's answer is used whatever its status: the sidecar's JSON says what it knows.
  co_return parsed_answer(answer);
}

boost::asio::awaitable<Answer> signed_post(net::HttpClient& http, uint16_t port, std::string path,
                                           boost::json::value body, SignedTimeouts timeouts) {
  std::string text = json::serialize(body, json::Layout::compact);
  body = nullptr;
  auto posting = signed_post_text(http, port, std::move(path), std::move(text), timeouts);
  co_return co_await std::move(posting);
}

boost::asio::awaitable<Answer> signed_post_text(net::HttpClient& http, uint16_t port,
                                                std::string path, std::string text,
                                                SignedTimeouts timeouts) {
  auto sending = http.request(signed_request(port, "POST", path, std::move(text), timeouts.post));
  auto answer = co_await std::move(sending);
  auto body = parsed_answer(answer);
  if (!body) co_return body;
  if (answer->status < 200 || answer->status > 299) {
    std::string reason = "本地拒绝";
    if (auto const* object = body->if_object()) {
      if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string())
        reason = std::string(error->get_string());
    }
    co_return std::unexpected(fmt::format("HTTP {}：{}", answer->status, reason));
  }
  co_return body;
}

std::optional<uint16_t> live_port(sidecar::SidecarRegistry& registry, std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  return registry.manager.get_session_port(session_id);
}

std::optional<uint16_t> global_port(sidecar::SidecarRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  auto* instance = registry.manager.find_instance(std::string(sidecar::instances::kGlobalKey));
  if (instance == nullptr || !instance->is_running()) return std::nullopt;
  return instance->port;
}

namespace {

// The low 32 bits of a non-negative JSON integer; 0 for anything else.
uint32_t count_of(boost::json::object const& activity, std::string_view key) {
  auto const* found = activity.if_contains(key);
  if (found == nullptr) return 0;
  if (auto const* number = found->if_uint64()) return static_cast<uint32_t>(*number);
  if (auto const* number = found->if_int64(); number != nullptr && *number >= 0)
    return static_cast<uint32_t>(static_cast<uint64_t>(*number));
  return 0;
}

// Aborts the fetches still running when the collection itself is abandoned (the push task
// stopped), so none outlives what it reports to.
struct AbortUnjoined {
  std::vector<runtime::JoinHandle<std::optional<SidecarActivity>>>& handles;
  std::size_t joined = 0;
  ~AbortUnjoined() {
    for (std::size_t n = joined; n < handles.size(); ++n) handles[n].abort();
  }
};

}  // namespace

std::vector<std::pair<std::string, uint16_t>> live_targets(sidecar::SidecarRegistry& registry) {
  std::vector<std::pair<std::string, uint16_t>> targets;
  std::lock_guard lock(registry.mutex);
  for (auto const& [session_id, generation] : registry.manager.live_sidecar_set()) {
    if (auto port = registry.manager.get_session_port(session_id)) targets.emplace_back(session_id, *port);
  }
  return targets;
}

std::optional<SidecarActivity> activity_from(std::string session_id, uint16_t port,
                                             boost::json::value const& answer) {
  auto const* body = answer.if_object();
  if (body == nullptr) return std::nullopt;
  auto const* found = body->if_contains("activity");
  if (found == nullptr || !found->is_object()) return std::nullopt;
  auto const& activity = found->get_object();
  auto const* status = activity.if_contains("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  SidecarActivity result{.session_id = std::move(session_id),
                         .port = port,
                         .status = std::string(status->get_string()),
                         .current_step = text_member(activity, "currentStep"),
                         .updated_at = text_member(activity, "updatedAt"),
                         .total_tasks = count_of(activity, "totalTasks"),
                         .done_tasks = count_of(activity, "doneTasks")};
  if (auto const* decisions = activity.if_contains("decisions"); decisions != nullptr && decisions->is_array())
    result.decisions = decisions->get_array();
  return result;
}

boost::asio::awaitable<std::optional<SidecarActivity>> fetch_one(net::HttpClient& http,
                                                                 std::string session_id,
                                                                 uint16_t port,
                                                                 SignedTimeouts timeouts) {
  auto getting = signed_get(http, port, "/remote/tasks", timeouts);
  auto answer = co_await std::move(getting);
  std::optional<SidecarActivity> result;
  if (answer) result = activity_from(session_id, port, *answer);
  if (!result)
    log::unified_log(log::LogLevel::debug,
                     fmt::format("[device-link] {} 本轮快照缺失（端口 {}）", session_id, port));
  co_return result;
}

boost::asio::awaitable<std::vector<SidecarActivity>> collect(ActivitySource source) {
  auto const& own = source;
  auto const targets = live_targets(*own.registry);
  std::vector<runtime::JoinHandle<std::optional<SidecarActivity>>> fetches;
  fetches.reserve(targets.size());
  AbortUnjoined guard{fetches};
  for (auto const& [session_id, port] : targets)
    fetches.push_back(own.runtime->spawn(fetch_one(*own.http, session_id, port, own.timeouts)));
  std::vector<SidecarActivity> activities;
  for (auto& fetch : fetches) {
    auto joining = fetch.join();
    auto joined = co_await std::move(joining);
    ++guard.joined;
    // An aborted fetch (the runtime stopping) counts as a sidecar that did not answer.
    if (joined && *joined) activities.push_back(std::move(**joined));
  }
  co_return activities;
}

MetadataIndex index_of(session::session_metadata::Rows const& rows) {
  MetadataIndex index;
  for (auto const& row : rows) {
    auto const* id = row.if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    index.insert_or_assign(std::string(id->get_string()), text_member(row, "title"));
  }
  return index;
}

boost::asio::awaitable<MetadataIndex> metadata_index(ActivitySource source) {
  auto home = source.home;
  auto* runtime = source.runtime;
  auto reading = runtime->spawn_blocking([home = std::move(home)]() -> MetadataIndex {
    auto rows = session::session_metadata::read_session_metadata(std::nullopt, home);
    if (!rows) return {};
    return index_of(*rows);
  });
  co_return co_await std::move(reading);
}

boost::json::value snapshot_from(std::vector<SidecarActivity> const& activities,
                                 MetadataIndex const& index, std::string const& device_id) {
  struct Item {
    std::string const* updated_at;
    boost::json::object members;
  };
  std::vector<Item> items;
  items.reserve(activities.size());
  uint64_t running = 0;
  uint64_t pending = 0;
  for (auto const& activity : activities) {
    if (activity.status == "running") ++running;
    if (activity.status == "awaiting_decision") ++pending;
    auto title = index.find(activity.session_id);
    // Members in ascending key order, as the snapshot is written.
    items.push_back({&activity.updated_at,
                     boost::json::object{{"currentStep", activity.current_step},
                                         {"deviceId", device_id},
                                         {"doneTasks", activity.done_tasks},
                                         {"sessionId", activity.session_id},
                                         {"status", activity.status},
                                         {"taskId", activity.session_id},
                                         {"title", title == index.end() ? std::string() : title->second},
                                         {"totalTasks", activity.total_tasks},
                                         {"updatedAt", activity.updated_at}}});
  }
  // Descending bytes puts the empty text after every dated item by itself.
  std::stable_sort(items.begin(), items.end(), [](Item const& a, Item const& b) {
    return std::string_view(*a.updated_at).compare(*b.updated_at) > 0;
  });
  boost::json::array listed;
  listed.reserve(items.size());
  for (auto& item : items) listed.emplace_back(std::move(item.members));
  return boost::json::object{{"items", std::move(listed)}, {"pendingDecision", pending}, {"running", running}};
}

boost::asio::awaitable<boost::json::value> snapshot_value(ActivitySource source,
                                                          std::string device_id) {
  auto const& own = source;
  auto collecting = collect(own);
  auto activities = co_await std::move(collecting);
  auto indexing = metadata_index(own);
  auto index = co_await std::move(indexing);
  co_return snapshot_from(activities, index, device_id);
}

}  // namespace quillop::device_link::activity
