/*
 * Drives the memory auto-update batch from end to end, with its collaborators scripted and a fake
 * HTTP server standing in for the sidecars. A test sets the candidates, port and authorisation on
 * the scripted services, runs a batch to completion on the fixture's runtime, then checks the
 * returned counts or text, the requests the server saw, and the released owners and completions.
 * The server must be up and its port copied into the services before the batch runs. The services
 * and the in-flight set outlive a single run, so a test that runs several batches either resets
 * them or relies on what the earlier one left.
 */
#include "memory_auto_update/batch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"

namespace quillop::memory_auto_update {
namespace {

using test_support::FakeOrigin;

// The batch's neighbours, scripted: every session's sidecar answers on one fake server.
class ScriptedServices final : public BatchServices {
 public:
  std::optional<EnabledMemoryAutoUpdateAgent> agent;
  std::vector<std::string> candidates;
  std::uint16_t port = 0;
  std::set<std::string> busy_sidecars;
  bool authorized = true;
  int authorize_budget = -1;  // authorisations granted before the claim is lost; -1: always
  std::vector<std::string> released;
  std::vector<std::pair<std::string, std::uint32_t>> completions;

  boost::asio::awaitable<std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>>
  load_enabled_agent(std::string) override {
    co_return agent;
  }
  bool has_sidecar_manager() override { return true; }
  boost::asio::awaitable<bool> authorize_dispatch(std::string, std::string) override {
    // The budget is tested before the flag: a budget of 2 grants two calls, and the third finds 0
    // and refuses. While budget remains, or with -1, authorized still decides the answer.
    if (authorize_budget == 0) co_return false;
    if (authorize_budget > 0) --authorize_budget;
    co_return authorized;
  }
  boost::asio::awaitable<std::expected<void, std::string>> ensure_update_memory_file(
      std::string) override {
    co_return std::expected<void, std::string>{};
  }
  // Sets counts.checked itself, so a run that ends before asking for candidates leaves it at 0.
  // The duplicate and lost-claim tests rely on that.
  boost::asio::awaitable<std::vector<SessionCandidate>> collect_candidates(
      std::string, agent_config::MemoryAutoUpdateConfig, MemoryUpdateBatchSummary& counts) override {
    std::vector<SessionCandidate> out;
    for (auto const& id : candidates) out.push_back({.session_id = id});
    counts.checked = static_cast<std::uint32_t>(out.size());
    co_return out;
  }
  boost::asio::awaitable<SessionClaim> claim_session(std::string, std::string,
                                                     std::string) override {
    co_return SessionClaim::recorded;
  }
  boost::asio::awaitable<AttachOutcome> attach_owner(std::string session_id, std::string,
                                                     std::string) override {
    // Busy is decided per session id, while every session that does attach gets the same port, so
    // one server sees the requests of the whole batch.
    if (busy_sidecars.contains(session_id)) co_return SidecarBusy{};
    co_return AttachedPort{port};
  }
  boost::asio::awaitable<void> release_owner(std::string session_id, std::string) override {
    // Kept in call order, since the tests compare the whole vector and so also pin the order of
    // releases.
    released.push_back(session_id);
    co_return;
  }
  boost::asio::awaitable<void> record_completion(std::string agent_id,
                                                 std::uint32_t updated) override {
    completions.emplace_back(agent_id, updated);
    co_return;
  }
};

// Bounds are kept as the given strings and the zone is fixed to UTC, so they compare directly with
// the manual clock's 22:13:20.
EnabledMemoryAutoUpdateAgent agent_with_window(std::string start, std::string end) {
  agent_config::MemoryAutoUpdateConfig settings;
  settings.update_window_start = std::move(start);
  settings.update_window_end = std::move(end);
  settings.update_window_timezone = "UTC";
  return {.agent_id = "agent-m", .memory_auto_update = settings, .heartbeat = std::nullopt};
}

// Without a reason the key is left out of the JSON altogether, rather than sent as null or as an
// empty string.
std::string answer_body(std::string_view status, std::optional<std::string_view> reason = {}) {
  boost::json::object body{{"status", status}};
  if (reason) body["reason"] = *reason;
  return boost::json::serialize(body);
}

// The manual clock's system time is 2023-11-14T22:13:20Z: inside 21:00-23:00 UTC.
class BatchTest : public ::testing::Test {
 protected:
  // Takes the whole path, including load_enabled_agent, so services_.agent must be set or the run
  // is skipped as not enabled. Yields the outcome's text, note and success flag.
  std::expected<ManagedBatchOutcome, std::string> dispatch() {
    return runtime_.block_on(
        run_managed_task_batch(context(), "task-1", "/work/W", "exec-1"));
  }
  // Enters below the agent lookup with an open window passed in directly, so these tests can leave
  // services_.agent empty and read the raw counts.
  MemoryAutoUpdateBatchStats batch() {
    return runtime_.block_on(run_batch(context(), "agent-m", "/work/W", "task-1", "exec-1",
                                       agent_with_window("21:00", "23:00").memory_auto_update));
  }
  BatchContext context() {
    return {.services = services_, .in_flight = in_flight_, .http = http_, .clock = clock_};
  }

  // Declared first because http_ is built from its io_context: members are constructed in this
  // order and destroyed in reverse, so the client goes before the runtime.
  runtime::Runtime runtime_;
  runtime::ManualClock clock_;
  net::HttpClient http_{runtime_.io_context()};
  InFlightWorkspaces in_flight_;
  ScriptedServices services_;
};

TEST_F(BatchTest, the_request_body_has_exactly_the_four_members_in_order) {
  FakeOrigin sidecar(test_support::answering({.body = answer_body("completed")}));
  services_.port = sidecar.port();
  services_.candidates = {"s-1"};
  services_.agent = agent_with_window("21:00", "23:00");
  auto outcome = dispatch();
  ASSERT_TRUE(outcome) << outcome.error();
  auto seen = sidecar.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/memory/update");
  // Comparing the raw string, not parsed JSON, pins the key order and rules out extra members. The
  // execution id passed to dispatch() arrives as queueId.
  EXPECT_EQ(seen[0].body,
            R"({"queueId":"exec-1","sessionId":"s-1","source":"auto","taskId":"task-1"})");
  EXPECT_TRUE(outcome->success);
  EXPECT_FALSE(outcome->note);
  // The trailing comma and space matter: without them "updated=1" would also match updated=10.
  EXPECT_NE(outcome->text.find("checked=1, eligible=1, updated=1, "), std::string::npos)
      << outcome->text;
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(outcome->text.rfind("Memory auto-update batch completed at 2023-11-14T22:13:20+00:00.", 0), 0u)
      << outcome->text;
  EXPECT_EQ(services_.completions, (std::vector<std::pair<std::string, std::uint32_t>>{{"agent-m", 1}}));
  EXPECT_EQ(services_.released, std::vector<std::string>{"s-1"});
  EXPECT_FALSE(in_flight_.contains("/work/W"));
}

// Each answer's classification, the owner released after it, the batch going on.
TEST_F(BatchTest, each_answer_counts_once_and_the_next_session_follows) {
  struct Case {
    std::string body;
    std::uint32_t updated, busy, failed;
    std::string log;
  };
  // Only a skip with the reason session_busy counts as busy; a skip with another reason, or with
  // none, is a failure. In the second row the missing reason leaves nothing after "skipped: ".
  std::vector<Case> const cases{
      {answer_body("skipped", "session_busy"), 0, 1, 0, "session s-1 busy; will retry on next scan"},
      {answer_body("skipped"), 0, 0, 1, "session s-1 update failed: skipped: "},
      {answer_body("skipped", "session_mismatch"), 0, 0, 1, "update failed: skipped: session_mismatch"},
      {answer_body("error", "stopped"), 0, 0, 1, "update failed: turn failed: stopped"},
      {answer_body("timeout"), 0, 0, 1, "update failed: turn timed out"},
      {answer_body("weird"), 0, 0, 1, "update failed: unexpected status: weird"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::LogCapture logs;
    // Clears the releases of the previous case, which would otherwise add to the vector compared
    // at the end.
    services_ = ScriptedServices{};
    // Declared before the server because the handler holds it by reference. The first request, for
    // s-1, gets the case's answer and later ones get "completed".
    int call = 0;
    FakeOrigin sidecar([&](FakeOrigin::Seen const&) {
      return FakeOrigin::Reply{.body = call++ == 0 ? c.body : answer_body("completed")};
    });
    services_.port = sidecar.port();
    services_.candidates = {"s-1", "s-2"};
    auto stats = batch();
    EXPECT_EQ(stats.counts.eligible, 2u);
    // The extra one is s-2, which completes in each case. For the busy row that gives updated 1,
    // busy 1 and failed 0, which add up to the 2 eligible.
    EXPECT_EQ(stats.counts.updated, c.updated + 1);
    EXPECT_EQ(stats.counts.skipped_busy, c.busy);
    EXPECT_EQ(stats.counts.failed, c.failed);
    EXPECT_FALSE(stats.termination_unconfirmed);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_EQ(services_.released, (std::vector<std::string>{"s-1", "s-2"}));
  }
}

// An answer that may leave a turn running ends the batch and keeps the owner attached.
TEST_F(BatchTest, an_unconfirmed_end_stops_the_batch_and_keeps_the_owner) {
  struct Case {
    std::string name;
    // The server is built inside the caller's optional so that it outlives this call and is still
    // listening during the dispatch. The dead-port case leaves the optional empty.
    std::function<std::uint16_t(std::optional<FakeOrigin>&)> sidecar;
    std::string log;
  };
  std::vector<Case> const cases{
      {"refused", [](std::optional<FakeOrigin>&) { return test_support::dead_port(); },
       "session s-1 termination unconfirmed: HTTP request failed after dispatch: "},
      {"not a response",
       [](std::optional<FakeOrigin>& origin) {
         origin.emplace(test_support::answering({.status = 500, .body = "oops"}));
         return origin->port();
       },
       "termination unconfirmed: Failed to read memory update response after dispatch (status 500 "},
      {"flagged",
       [](std::optional<FakeOrigin>& origin) {
         // The same "timeout" status without the flag is an ordinary failure that lets the batch
         // go on; the flag alone turns it into an unconfirmed end.
         origin.emplace(test_support::answering(
             {.body = R"({"status":"timeout","terminationUnconfirmed":true})"}));
         return origin->port();
       },
       "termination unconfirmed: runtime turn may still be alive"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    services_ = ScriptedServices{};
    std::optional<FakeOrigin> origin;
    services_.port = c.sidecar(origin);
    services_.candidates = {"s-1", "s-2"};
    services_.agent = agent_with_window("21:00", "23:00");
    auto outcome = dispatch();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(outcome->note, std::optional<std::string>(kTerminationUnconfirmedNote));
    // Eligible counts both sessions although s-2 is never tried, so here the counts do not add up:
    // 2 eligible, 0 updated, 1 failed.
    EXPECT_NE(outcome->text.find("eligible=2, updated=0, "), std::string::npos);
    EXPECT_NE(outcome->text.find("failed=1"), std::string::npos);
    EXPECT_TRUE(services_.released.empty());
    EXPECT_TRUE(services_.completions.empty());
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    if (origin) {
      // One request means that s-2 was never sent. With the dead port there is no server to ask.
      EXPECT_EQ(origin->requests().size(), 1u);
    }
  }
}

TEST_F(BatchTest, a_second_batch_of_the_workspace_returns_at_once_as_a_duplicate) {
  FakeOrigin sidecar(test_support::answering({.body = answer_body("completed")}));
  services_.port = sidecar.port();
  services_.candidates = {"s-1"};
  // Another form of the same workspace is already running its batch.
  auto running = in_flight_.acquire("/work/W");
  ASSERT_TRUE(running);
  auto stats = batch();
  EXPECT_EQ(stats.counts.skipped_duplicate, 1u);
  EXPECT_EQ(stats.counts.checked, 0u);
  EXPECT_EQ(stats.counts.eligible, 0u);
  EXPECT_TRUE(sidecar.requests().empty());
  // Dropping the handle frees the workspace, and the same batch then goes through, which shows
  // that the duplicate left no mark of its own.
  running.reset();
  EXPECT_FALSE(in_flight_.contains("/work/W"));
  EXPECT_EQ(batch().counts.updated, 1u);
}

TEST_F(BatchTest, a_lost_claim_sends_nothing_further) {
  FakeOrigin sidecar(test_support::answering({.body = answer_body("completed")}));
  services_.port = sidecar.port();
  services_.candidates = {"s-1", "s-2"};
  // Refuses the very first check, so the batch ends before candidates are collected and checked
  // stays 0.
  services_.authorized = false;
  auto stats = batch();
  EXPECT_EQ(stats.counts.checked, 0u);
  EXPECT_TRUE(sidecar.requests().empty());
  EXPECT_FALSE(in_flight_.contains("/work/W"));

  // Lost after the first session: the second one's check ends the batch, its owner let go.
  services_ = ScriptedServices{};
  // The server from the first half is reused. It has seen no request so far, so the count of 1
  // below belongs to this half alone.
  services_.port = sidecar.port();
  services_.candidates = {"s-1", "s-2"};
  services_.authorize_budget = 2;  // the batch's own check and s-1's
  stats = batch();
  EXPECT_EQ(stats.counts.updated, 1u);
  EXPECT_EQ(sidecar.requests().size(), 1u);
  // s-2 is released although no request was made for it: the budget went from 2 to 0 on the
  // batch's check and s-1's, and s-2's check was refused.
  EXPECT_EQ(services_.released, (std::vector<std::string>{"s-1", "s-2"}));
}

TEST_F(BatchTest, a_starting_sidecar_counts_busy_without_a_request) {
  FakeOrigin sidecar(test_support::answering({.body = answer_body("completed")}));
  services_.port = sidecar.port();
  services_.candidates = {"s-1"};
  services_.busy_sidecars = {"s-1"};
  auto stats = batch();
  EXPECT_EQ(stats.counts.skipped_busy, 1u);
  EXPECT_TRUE(sidecar.requests().empty());
  // A run whose only session was busy records no completion, not even one with a count of 0.
  EXPECT_TRUE(services_.completions.empty());
}

TEST_F(BatchTest, skips_name_the_workspace_and_the_stored_bounds) {
  struct Case {
    std::optional<EnabledMemoryAutoUpdateAgent> agent;
    std::string text;
  };
  std::vector<Case> const cases{
      {std::nullopt,
       "Memory auto-update hidden batch skipped for /work/W: memoryAutoUpdate is not explicitly "
       "enabled."},
      {agent_with_window("09:00", "10:00"),
       "Memory auto-update hidden batch skipped for /work/W: outside update window 09:00-10:00."},
      // Equal bounds are never open.
      {agent_with_window("22:00", "22:00"),
       "Memory auto-update hidden batch skipped for /work/W: outside update window 22:00-22:00."},
  };
  // Each pass overwrites the agent, the only input that varies. The candidate is there so that the
  // skip comes from the agent or its window, not from having nothing to update.
  for (auto const& c : cases) {
    services_.agent = c.agent;
    services_.candidates = {"s-1"};
    auto outcome = dispatch();
    ASSERT_TRUE(outcome) << outcome.error();
    // A skip is reported as success, with the reason carried only in the text.
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->text, c.text);
  }
}

}  // namespace
}  // namespace quillop::memory_auto_update
