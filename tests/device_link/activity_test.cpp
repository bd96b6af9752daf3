// The activity of the session sidecars: what one "/remote/tasks" answer yields, the titles of
// the history, the snapshot's order and counts, which sidecars are asked, and a collection
// over real loopback servers.
#include "device_link/activity.hpp"

#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "support/fake_session_sidecars.hpp"
#include "support/log_capture.hpp"
#include "support/refused_port.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quillop::device_link {
namespace {

using activity::SidecarActivity;
using boost::json::array;
using boost::json::object;
using boost::json::value;

value json_of(std::string_view text) { return boost::json::parse(text); }

// Only a hang reaches these on a loaded machine.
constexpr activity::SignedTimeouts kCollectPatient{.get = std::chrono::seconds(60), .post = std::chrono::seconds(60)};

TEST(DeviceLinkActivity, reads_one_answer_by_the_field_rules) {
  struct Case {
    std::string answer;
    bool present;
    std::string step;
    std::string updated;
    uint32_t total;
    uint32_t done;
    std::size_t decisions;
  };
  std::vector<Case> const cases = {
      {R"({"activity":{"status":"running","currentStep":"edit","updatedAt":"2024-01-02","totalTasks":4,"doneTasks":1,"decisions":[{"requestId":"r"}]}})",
       true, "edit", "2024-01-02", 4, 1, 1},
      // Nothing but the status: every other field takes its empty value.
      {R"({"activity":{"status":"idle"}})", true, "", "", 0, 0, 0},
      // Any status text is accepted, the empty one too.
      {R"({"activity":{"status":""}})", true, "", "", 0, 0, 0},
      // Fields of the wrong type are empty.
      {R"({"activity":{"status":"x","currentStep":3,"updatedAt":null,"decisions":{"requestId":"r"}}})", true, "", "", 0, 0, 0},
      // Counts: only non-negative integers, cut to their low 32 bits.
      {R"({"activity":{"status":"x","totalTasks":-1,"doneTasks":2.5}})", true, "", "", 0, 0, 0},
      {R"({"activity":{"status":"x","totalTasks":4294967297,"doneTasks":18446744073709551615}})", true, "", "", 1, 4294967295u, 0},
      {R"({"activity":{"status":"x","totalTasks":"3","doneTasks":true}})", true, "", "", 0, 0, 0},
      {R"({"activity":{"status":"x","totalTasks":0,"doneTasks":4294967295}})", true, "", "", 0, 4294967295u, 0},
      // No activity, an activity that is not an object, no status or one that is not a string.
      {R"({})", false, "", "", 0, 0, 0},
      {R"({"activity":[]})", false, "", "", 0, 0, 0},
      {R"({"activity":{"currentStep":"edit"}})", false, "", "", 0, 0, 0},
      {R"({"activity":{"status":1}})", false, "", "", 0, 0, 0},
      {R"([{"activity":{"status":"running"}}])", false, "", "", 0, 0, 0},
      {R"("running")", false, "", "", 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = activity::activity_from("s1", 4100, json_of(c.answer));
    ASSERT_EQ(got.has_value(), c.present);
    if (!got) continue;
    EXPECT_EQ(got->session_id, "s1");
    EXPECT_EQ(got->port, 4100);
    EXPECT_EQ(got->current_step, c.step);
    EXPECT_EQ(got->updated_at, c.updated);
    EXPECT_EQ(got->total_tasks, c.total);
    EXPECT_EQ(got->done_tasks, c.done);
    EXPECT_EQ(got->decisions.size(), c.decisions);
  }
}

TEST(DeviceLinkActivity, indexes_titles_by_id_with_later_rows_winning) {
  std::vector<object> const rows = {
      object{{"id", "a"}, {"title", "first"}},
      object{{"id", 7}, {"title", "numeric id"}},
      object{{"title", "no id"}},
      object{{"id", "b"}, {"title", 3}},
      object{{"id", "c"}},
      object{{"id", "a"}, {"title", "second"}},
  };
  auto const index = activity::index_of(rows);
  activity::MetadataIndex const expected = {{"a", "second"}, {"b", ""}, {"c", ""}};
  EXPECT_EQ(index, expected);
}

SidecarActivity activity_of(std::string id, std::string status, std::string updated) {
  return {.session_id = std::move(id), .port = 4000, .status = std::move(status), .updated_at = std::move(updated)};
}

std::vector<std::string> item_order(value const& snapshot) {
  std::vector<std::string> ids;
  for (auto const& item : snapshot.at("items").as_array()) ids.emplace_back(item.at("sessionId").as_string());
  return ids;
}

TEST(DeviceLinkActivity, snapshot_of_nothing_is_empty_with_zero_counts) {
  EXPECT_EQ(activity::snapshot_from({}, {}, "dev-1"), json_of(R"({"items":[],"pendingDecision":0,"running":0})"));
}

TEST(DeviceLinkActivity, snapshot_sorts_newest_first_stably_with_undated_items_last) {
  struct Case {
    std::vector<SidecarActivity> activities;
    std::vector<std::string> order;
  };
  std::vector<Case> const cases = {
      {{activity_of("a", "idle", "2024-01-01"), activity_of("b", "idle", "2024-03-01"), activity_of("c", "idle", "2024-02-01")}, {"b", "c", "a"}},
      // Equal times keep the collected order.
      {{activity_of("a", "idle", "5"), activity_of("b", "idle", "5"), activity_of("c", "idle", "6"), activity_of("d", "idle", "5")}, {"c", "a", "b", "d"}},
      // The empty time comes after every dated item, and undated ones keep their order.
      {{activity_of("a", "idle", ""), activity_of("b", "idle", "0"), activity_of("c", "idle", ""), activity_of("d", "idle", " ")}, {"b", "d", "a", "c"}},
      // Bytes, not numbers: "9" is after "10" in descending byte order.
      {{activity_of("a", "idle", "10"), activity_of("b", "idle", "9")}, {"b", "a"}},
  };
  for (auto const& c : cases) {
    auto const snapshot = activity::snapshot_from(c.activities, {}, "dev-1");
    EXPECT_EQ(item_order(snapshot), c.order);
  }
}

TEST(DeviceLinkActivity, snapshot_counts_exact_statuses_and_fills_every_item) {
  std::vector<SidecarActivity> activities = {activity_of("a", "running", "3"), activity_of("b", "Running", "2"),
                                             activity_of("c", "awaiting_decision", "1"), activity_of("d", "running ", "0"),
                                             activity_of("e", "running", "")};
  activities[0].current_step = "edit";
  activities[0].total_tasks = 5;
  activities[0].done_tasks = 2;
  activity::MetadataIndex const index = {{"a", "Alpha"}, {"c", "Gamma"}, {"zz", "elsewhere"}};
  auto const snapshot = activity::snapshot_from(activities, index, "dev-1");
  EXPECT_EQ(snapshot.at("running"), value(2));
  EXPECT_EQ(snapshot.at("pendingDecision"), value(1));
  auto const& items = snapshot.at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], json_of(R"({"currentStep":"edit","deviceId":"dev-1","doneTasks":2,"sessionId":"a","status":"running",
                                 "taskId":"a","title":"Alpha","totalTasks":5,"updatedAt":"3"})"));
  // A session missing from the history is listed with an empty title; a waiting one is listed too.
  EXPECT_EQ(items[1].at("title"), value(""));
  EXPECT_EQ(items[2].at("status"), value("awaiting_decision"));
  EXPECT_EQ(items[2].at("title"), value("Gamma"));
}

// A registry record of `session_id` on `port` with a child of its own.
void enter_record(sidecar::SidecarRegistry& registry, std::string const& session_id, uint16_t port,
           sidecar::SidecarState state, bool exited) {
  auto child = exited ? test_support::exited_child() : test_support::sleeper_child();
  sidecar::SessionSidecar entry(session_id, "/tmp", std::move(child), port);
  entry.state = state;
  std::lock_guard lock(registry.mutex);
  registry.manager.insert_sidecar_at_generation(session_id, registry.manager.record_new_generation(session_id),
                                                std::move(entry));
}

TEST(DeviceLinkActivity, targets_only_healthy_running_session_sidecars) {
  auto registry = sidecar::create_sidecar_state();
  enter_record(*registry, "healthy-1", 4101, sidecar::SidecarState::healthy, false);
  enter_record(*registry, "starting", 4102, sidecar::SidecarState::starting, false);
  enter_record(*registry, "exited", 4103, sidecar::SidecarState::healthy, true);
  enter_record(*registry, "healthy-2", 4104, sidecar::SidecarState::healthy, false);
  {
    std::lock_guard lock(registry->mutex);
    sidecar::SidecarInstance global(test_support::sleeper_child(), 4105, true);
    registry->manager.insert_instance(std::string(sidecar::instances::kGlobalKey), std::move(global));
  }
  auto targets = activity::live_targets(*registry);
  std::sort(targets.begin(), targets.end());
  std::vector<std::pair<std::string, uint16_t>> const expected = {{"healthy-1", 4101}, {"healthy-2", 4104}};
  EXPECT_EQ(targets, expected);
  EXPECT_TRUE(activity::live_targets(*sidecar::create_sidecar_state()).empty());
}

class DeviceLinkCollect : public ::testing::Test {
 protected:
  activity::ActivitySource source() {
    return {.registry = registry_, .http = &http_, .runtime = &runtime_, .timeouts = kCollectPatient,
            .home = [this]() -> std::optional<std::filesystem::path> { return home_.path(); }};
  }
  void write_history(std::string const& text) {
    std::filesystem::create_directories(identity::data_folder_in(home_.path()));
    test_support::write_file(identity::data_folder_in(home_.path()) / "sessions.json", text);
  }

  test_support::LogCapture log_;
  test_support::ScratchDir home_;
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
};

TEST_F(DeviceLinkCollect, fetch_one_logs_the_missing_snapshot_without_its_reason) {
  test_support::FakeSessionSidecars sidecars(2);
  sidecars.script({{"tasks", object{{"0", object{{"activity", object{{"status", "running"}, {"updatedAt", "9"}}}}},
                                    {"1", object{{"activity", object{{"currentStep", "no status"}}}}}}}});
  auto const& ports = sidecars.ports();
  auto good = runtime_.block_on(activity::fetch_one(http_, "s-good", ports[0], kCollectPatient));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, "running");
  EXPECT_EQ(good->updated_at, "9");
  EXPECT_EQ(good->port, ports[0]);
  EXPECT_FALSE(log_.contains("s-good"));

  EXPECT_FALSE(runtime_.block_on(activity::fetch_one(http_, "s-bad", ports[1], kCollectPatient)));
  auto const refused = test_support::refused_port();
  EXPECT_FALSE(runtime_.block_on(activity::fetch_one(http_, "s-down", refused, kCollectPatient)));
  EXPECT_EQ(log_.count(log::LogLevel::debug, fmt::format("[device-link] s-bad 本轮快照缺失（端口 {}）", ports[1])), 1u);
  EXPECT_EQ(log_.count(log::LogLevel::debug, fmt::format("[device-link] s-down 本轮快照缺失（端口 {}）", refused)), 1u);
  // The line is the whole message: no failure text follows it.
  for (auto const& line : log_.starting_with("[device-link] s-down"))
    EXPECT_EQ(line, fmt::format("[device-link] s-down 本轮快照缺失（端口 {}）", refused));
  auto const requests = sidecars.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (auto const& request : requests) {
    EXPECT_EQ(request.at("path"), value("/remote/tasks"));
    EXPECT_EQ(request.at("signed"), value(true));
  }
}

TEST_F(DeviceLinkCollect, snapshot_value_joins_every_answering_sidecar_with_the_history_titles) {
  test_support::FakeSessionSidecars sidecars(3);
  sidecars.script({{"tasks", object{{"0", object{{"activity", object{{"status", "running"}, {"updatedAt", "1"}}}}},
                                    {"1", object{{"activity", object{{"status", "awaiting_decision"}, {"updatedAt", "2"}}}}},
                                    {"2", object{{"nothing", true}}}}}});
  sidecars.register_all(*registry_, {"s-a", "s-b", "s-c"});
  write_history(R"([{"id":"s-a","title":"Alpha","agentDir":"/w"},{"id":"s-b","title":"Beta","agentDir":"/w"}])");
  auto const snapshot = runtime_.block_on(activity::snapshot_value(source(), "dev-1"));
  EXPECT_EQ(item_order(snapshot), (std::vector<std::string>{"s-b", "s-a"}));
  EXPECT_EQ(snapshot.at("items").as_array()[0].at("title"), value("Beta"));
  EXPECT_EQ(snapshot.at("items").as_array()[1].at("title"), value("Alpha"));
  EXPECT_EQ(snapshot.at("running"), value(1));
  EXPECT_EQ(snapshot.at("pendingDecision"), value(1));
  EXPECT_TRUE(log_.contains("[device-link] s-c 本轮快照缺失"));

  // A damaged history leaves every title empty and the items listed.
  write_history("not json");
  auto const untitled = runtime_.block_on(activity::snapshot_value(source(), "dev-1"));
  EXPECT_EQ(item_order(untitled), (std::vector<std::string>{"s-b", "s-a"}));
  for (auto const& item : untitled.at("items").as_array()) EXPECT_EQ(item.at("title"), value(""));
}

}  // namespace
}  // namespace quillop::device_link
