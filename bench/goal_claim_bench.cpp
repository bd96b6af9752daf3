// One goal turn's bookkeeping as a session sidecar pays for it over the management API, with
// 1,000 goals stored: POST "/api/goal/turn/claim" then POST "/api/goal/turn/finalize" (each
// a commit that rewrites "session_goals.json" under its lock directory), against the least the
// same exchange could cost: a GET "/api/goal/get" on the same server (the request, the caller
// check, a read of the goals and the answer) plus two atomic writes of the same store bytes.
// The goal is a ratio within 1.3 at the median.
//
// Both are measured in the same run, alternating, on one keep-alive connection, over a server
// started in this process with the real goal routes and a sidecar registry that holds the
// session's sidecar (a sleeping child) at the generation the requests carry.
//
// Run: build/bench/programs/goal_claim_bench [samples]
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control_plane/goal_claim_routes.hpp"
#include "control_plane/goal_edit_routes.hpp"
#include "control_plane/goal_turn_routes.hpp"
#include "control_plane/identity.hpp"
#include "disk_baseline.hpp"
#include "net/management_api/server.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/continuation.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/store.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/types.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace goals = quillop::session_goal;
using tcp = asio::ip::tcp;

// Stored goals run over the indices 0 to 999, so the index of the target goal has to stay below
// this.
constexpr int kGoals = 1000;
// Sent in each request's header and also entered in the registry for the target session, so the
// two agree as long as both take it from here.
constexpr std::uint64_t kGeneration = 3;

// The result depends on nothing but `i`, so `main` can build the target on its own and get the
// same ids as the copy it stores under that index. For i = 502 the goal is active, with 22 turns
// and revision 25.
goals::SessionGoal make_goal(int i) {
  goals::SessionGoal goal;
  char id[40];
  // The product wraps modulo 2^32, and since the multiplier is odd, different indices keep
  // different ids. The text takes 5 + 32 characters and a terminator, 38 of the 40 bytes.
  std::snprintf(id, sizeof id, "goal_%032x", i * 2654435761u);
  goal.id = id;
  goal.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 10);
  // Adding to 100000000000 keeps the last group at twelve digits for each stored index. The result
  // is also the key in the goal map, so it has to be unique.
  goal.session_id = "0b6f3c1e-5d2a-4c8e-9f10-" + std::to_string(100000000000 + i);
  goal.objective =
      "Keep the issues of workspace " + std::to_string(i % 10) +
      " triaged: label every new issue, answer the questions you can and close duplicates";
  goal.status = i % 3 == 0 ? goals::GoalStatus::complete : goals::GoalStatus::active;
  goal.permission_mode = "acceptEdits";
  goal.turn_count = static_cast<std::uint32_t>(i % 40);
  goal.created_at = {1'740'790'800 + i, 0};
  goal.updated_at = {1'740'790'800 + i, 250'000'000};
  goal.total_duration_ms = 90'000u * static_cast<std::uint64_t>(i % 40);
  goal.total_tokens = 12'000u * static_cast<std::uint64_t>(i % 40);
  goal.last_executed_at = goal.updated_at;
  goal.revision = 3 + static_cast<std::uint64_t>(i % 40);
  return goal;
}

// One keep-alive connection to the management API, as a sidecar holds it.
class Connection {
 public:
  // Connects at once and blocks until done; a refused connection throws out of the constructor.
  Connection(std::uint16_t port, std::string token) : socket_(io_), token_(std::move(token)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  // The answer's body; empty when the status is not 200.
  std::string send(http::verb method, std::string target, std::string body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, host_);
    request.set(http::field::authorization, "Bearer " + token_);
    request.set("x-quillop-sidecar-generation", std::to_string(kGeneration));
    // For any other method `body` is ignored, so a GET goes out without a payload.
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::move(body);
    }
    request.keep_alive(true);
    // Derives the length header from the body, so it has to come after the body is set.
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    // Reads the whole answer before the status is looked at, so that a refused request still
    // leaves the connection ready for the next one.
    http::read(socket_, buffer_, response);
    if (response.result_int() != 200) return {};
    // The body is reached through a reference, so without the move it would be copied into the
    // result.
    return std::move(response.body());
  }

 private:
  // Declared before `socket_`, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between calls because a read may take in bytes beyond the current answer; those belong to
  // the next read.
  beast::flat_buffer buffer_;
  std::string token_;
  std::string host_;
};

// True only for a JSON object whose "ok" is the boolean true. The empty string that `send` returns
// for a status other than 200 does not parse, so it counts as a failure here.
bool answered_ok(std::string const& body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  return !ec && value.is_object() && value.as_object().if_contains("ok") &&
         value.as_object().at("ok") == true;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace quillop;
  // Text that is not a number becomes 0 and is raised to 1, so at least one measured round is
  // asked for.
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillop-bench-goal-claim-XXXXXX").string();
  // Replaces the X's in `pattern` itself, so the path may be taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  auto const data = root / ".quillop";
  std::filesystem::create_directories(data);
  auto const store_path = data / "session_goals.json";

  // The goal the turns run for: active, no end condition, so every claim is granted.
  auto const target = bench::make_goal(bench::kGoals / 2 + 2);  // i % 3 != 0: active
  {
    session_goal::GoalMap map;
    for (int i = 0; i < bench::kGoals; ++i) {
      auto goal = bench::make_goal(i);
      map.emplace(goal.session_id, std::move(goal));
    }
    // The store is written before the manager is created on the same path, so the manager starts
    // with the goals already on disk.
    auto persisted = session_goal::store::persist_blocking(store_path, map,
                                                           session_goal::store::lock_options({}));
    if (!persisted) {
      std::fprintf(stderr, "could not write the store: %s\n", persisted.error().c_str());
      return 1;
    }
  }

  std::vector<double> turns;
  std::vector<double> baselines;
  std::size_t bytes_written = 0;
  int failures = 0;
  {
    // Declared first in this block because the manager holds a pointer to it: the objects below
    // are destroyed before it.
    runtime::Runtime runtime(
        runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"});
    session_goal::GoalManagerContext context;
    context.runtime = &runtime;
    context.clock = &runtime::system_clock();
    context.store_path = store_path;
    context.session_state = std::make_shared<session_sidecar::SessionState>();
    auto manager = session_goal::SessionGoalManager::create(std::move(context));
    if (manager->store_error()) {
      std::fprintf(stderr, "store unavailable: %s\n", manager->store_error()->c_str());
      return 1;
    }
    auto scheduler = session_goal::GoalScheduler::create(manager);
    // No turn is dispatched here: a finalize's next continuation is dropped.
    manager->set_continuation_requester([](std::string, std::uint64_t) {});

    // The session's sidecar, as the claim's owner attachment needs it.
    auto registry = sidecar::create_sidecar_state();
    {
      process::SpawnOptions sleeper;
      sleeper.program = "/bin/sleep";
      // The first argument repeats the program, as argv[0]. The ten minutes of sleep are meant to
      // outlast the run.
      sleeper.arguments = {"/bin/sleep", "600"};
      auto child =
          process::spawn_process_group(sleeper, process::Timings{}, runtime::system_clock());
      if (!child) {
        std::fprintf(stderr, "could not start the stand-in sidecar: %s\n",
                     child.error().message().c_str());
        return 1;
      }
      sidecar::SessionSidecar record(target.session_id, "/agents/bench", std::move(*child), 1);
      record.state = sidecar::SidecarState::healthy;
      // Held to the end of the block, so that the record and its generation appear together to
      // whoever takes the mutex.
      std::lock_guard lock(registry->mutex);
      registry->manager.sidecars.insert_or_assign(target.session_id, std::move(record));
      registry->manager.generations[target.session_id] = bench::kGeneration;
    }
    // The turn routes keep a pointer to this cell, so it is declared ahead of the router and
    // server and outlives both.
    control_plane::SidecarStateCell cell;
    cell.set(registry);

    control_plane::GoalTurnRoutesContext turn_context{
        .sidecars = &cell,
        .manager = [manager]()
            -> boost::asio::awaitable<std::shared_ptr<session_goal::SessionGoalManager>> {
          co_return manager;
        }};
    control_plane::GoalEditRoutesContext edit_context{
        .scheduler =
            [scheduler]() -> boost::asio::awaitable<std::shared_ptr<session_goal::GoalScheduler>> {
          co_return scheduler;
        }};
    net::management_api::Router router;
    if (!control_plane::add_goal_turn_routes(router, turn_context) ||
        !control_plane::add_goal_claim_routes(router, turn_context) ||
        !control_plane::add_goal_edit_routes(router, edit_context)) {
      std::fprintf(stderr, "could not register the goal routes\n");
      return 1;
    }
    auto server = net::management_api::start_management_api(runtime, std::move(router));
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return 1;
    }
    bench::Connection connection((*server)->port(), (*server)->token());

    // Read once and sent with each claim, so the run relies on a turn leaving this revision
    // unchanged.
    auto const control_revision = target.control_revision;
    auto const get_target = "/api/goal/get?sessionId=" + target.session_id;
    // One round more than asked for: the default of 30 gives 31 rounds, of which round 0 is not
    // recorded.
    for (int s = 0; s < samples + 1; ++s) {
      // Claim and finalize of a round name the same id, and each round has a new one.
      auto const queue_id = "bench-turn-" + std::to_string(s);
      boost::json::object claim{{"sessionId", target.session_id},
                                {"goalId", target.id},
                                {"queueId", queue_id},
                                {"kind", "continuation"},
                                {"expectedControlRevision", control_revision}};
      boost::json::object finalize{{"sessionId", target.session_id},
                                   {"goalId", target.id},
                                   {"queueId", queue_id},
                                   {"success", true},
                                   {"durationMs", 1500},
                                   {"consumedTokens", 0}};
      // The clock covers both requests and the serializing of their bodies, but not the building
      // of the JSON objects above.
      auto start = std::chrono::steady_clock::now();
      auto claimed = connection.send(bench::http::verb::post, "/api/goal/turn/claim",
                                     boost::json::serialize(claim));
      auto finalized = connection.send(bench::http::verb::post, "/api/goal/turn/finalize",
                                       boost::json::serialize(finalize));
      double const turn_ms = bench::millis_since(start);
      if (!bench::answered_ok(claimed) || !bench::answered_ok(finalized)) {
        std::fprintf(stderr, "turn %d refused: %s / %s\n", s, claimed.c_str(), finalized.c_str());
        ++failures;
        // Up to three refused turns are tolerated, the warm-up round included; the fourth ends the
        // run. A refused round skips its baseline too, which keeps the two sample lists paired.
        if (failures > 3) return 1;
        continue;
      }

      // Read after the finalize and outside both timings, so the baseline writes exactly the bytes
      // the store holds now.
      std::ifstream in(store_path, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), {}};
      bytes_written = bytes.size();
      start = std::chrono::steady_clock::now();
      auto read = connection.send(bench::http::verb::get, get_target);
      // Two writes stand for the two commits of a turn. They go to another name in the same
      // folder, which leaves the live store alone.
      bool const written = bench::write_sync_rename(data, "baseline.json", bytes) &&
                           bench::write_sync_rename(data, "baseline.json", bytes);
      double const baseline_ms = bench::millis_since(start);
      if (!bench::answered_ok(read) || !written) {
        std::fprintf(stderr, "baseline failed: %s\n", read.c_str());
        return 1;
      }
      if (s == 0) continue;  // the first warms the page cache, the allocator and the connection
      turns.push_back(turn_ms);
      baselines.push_back(baseline_ms);
    }
    (*server)->stop();
    {
      // The server is stopped first, then the sidecars under the registry's mutex, and the runtime
      // they were started with last.
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    runtime.stop(std::chrono::milliseconds(500));
  }
  // Runs after the block has closed, when the manager and server that use the folder are gone.
  std::filesystem::remove_all(root);
  // Reached with nothing recorded when, for example, one sample was asked for and that round was
  // refused. `percentiles` needs at least one sample, since its size minus one would wrap.
  if (turns.empty()) return 1;

  // With 30 samples, p50 is the sorted element at index 15 (14.5 + 0.5) and p95 the one at index
  // 28 (27.55 + 0.5, cut down).
  auto const turn = bench::percentiles(turns);
  auto const baseline = bench::percentiles(baselines);
  // A ratio of two percentiles, not the percentile of the per-round ratios.
  double const ratio50 = turn.p50 / baseline.p50;
  double const ratio95 = turn.p95 / baseline.p95;
  std::printf("goals %d, file %zu bytes, %zu samples\n", bench::kGoals, bytes_written,
              turns.size());
  std::printf("claim+finalize        p50 %8.3f ms  p95 %8.3f ms\n", turn.p50, turn.p95);
  std::printf("get+2 atomic writes   p50 %8.3f ms  p95 %8.3f ms\n", baseline.p50, baseline.p95);
  // Only the p50 ratio decides the verdict, and exactly 1.3 still counts as within. The exit
  // status is 0 either way.
  std::printf("ratio                 p50 %8.2f     p95 %8.2f     (goal <= 1.3 at p50): %s\n",
              ratio50, ratio95, ratio50 <= 1.3 ? "within" : "OVER");
  return 0;
}
