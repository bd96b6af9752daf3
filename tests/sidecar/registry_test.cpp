// The registry: owners and their notices, generations, activations and the id upgrade.
#include "sidecar/manager.hpp"

#include "process/spawn.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/instances.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fstream>

namespace quillop::sidecar {
namespace {

using test_support::LogCapture;


// Builds a sidecar with a live child but does not register it; the caller inserts or parks it. The
// state is healthy unless the test asks for another, since some queries answer only for healthy
// sidecars.
SessionSidecar session(std::string id, uint16_t port, std::initializer_list<SidecarOwner> owners,
                       SidecarState state = SidecarState::healthy) {
  SessionSidecar sidecar(id, "/agents/" + id, test_support::sleeper_child(), port);
  sidecar.owners.insert(owners.begin(), owners.end());
  sidecar.state = state;
  return sidecar;
}

// Takes the notices out of the channel, so a second call on the same receiver returns only what
// was sent since the first. An empty channel ends the loop at once instead of blocking.
std::vector<LifecycleNotice> drain(runtime::BroadcastReceiver<LifecycleNotice>& receiver) {
  std::vector<LifecycleNotice> notices;
  for (auto next = receiver.try_recv(); next; next = receiver.try_recv()) notices.push_back(*next);
  return notices;
}

// The log is declared before the manager and so outlives it, and still captures what the manager's
// sidecars write when they are dropped. The receivers are built from the manager's channels and
// have to follow it.
class Registry : public ::testing::Test {
 protected:
  LogCapture log;
  SidecarManager manager;
  // Subscribed before the test body runs, so no notice a test causes is missed.
  runtime::BroadcastReceiver<LifecycleNotice> lifecycle = manager.lifecycle_tx.subscribe();
  runtime::BroadcastReceiver<LifecycleNotice> terminal = manager.terminal_tx.subscribe();
};

TEST_F(Registry, owner_debug_forms_and_persistence) {
  // The quote inside the id comes out escaped.
  EXPECT_EQ(SidecarOwner::tab("t\"1").debug(), R"(Tab("t\"1"))");
  EXPECT_EQ(SidecarOwner::background_completion("c").debug(), R"(BackgroundCompletion("c"))");
  EXPECT_FALSE(SidecarOwner::tab("x").is_persistent());
  EXPECT_TRUE(SidecarOwner::goal("x").is_persistent());
  // The kind is part of an owner's identity: the same id under another kind is another owner.
  EXPECT_NE(SidecarOwner::tab("x"), SidecarOwner::task("x"));
}

TEST_F(Registry, removing_owners_stops_the_sidecar_only_with_the_last_and_sends_the_right_notices) {
  // The generation is recorded by hand so that the notices below have a number other than zero to
  // carry.
  manager.generations["s1"] = 7;
  manager.insert_sidecar_at_generation(
      "s1", 7, session("s1", 31500, {SidecarOwner::tab("a"), SidecarOwner::task("t")}));
  manager.activate_session("s1", "a", "t", 31500, "/w", false);

  // The first flag says that the owner was removed, the second that the sidecar was stopped with
  // it. An unknown session and an owner the session does not have both answer false for both and
  // change nothing.
  EXPECT_EQ(manager.remove_session_owner("nope", SidecarOwner::tab("a")),
            (SidecarManager::OwnerRemoval{false, false}));
  EXPECT_EQ(manager.remove_session_owner("s1", SidecarOwner::tab("zzz")),
            (SidecarManager::OwnerRemoval{false, false}));
  EXPECT_EQ(manager.remove_session_owner("s1", SidecarOwner::tab("a")),
            (SidecarManager::OwnerRemoval{true, false}));
  // The task still owns the sidecar, so the activation stays and neither the stop nor a notice
  // happens yet.
  EXPECT_TRUE(manager.session_activations.contains("s1"));
  EXPECT_TRUE(drain(lifecycle).empty());

  EXPECT_EQ(manager.remove_session_owner("s1", SidecarOwner::task("t")),
            (SidecarManager::OwnerRemoval{true, true}));
  // Both channels get generation 7 although the record is gone afterwards, so the number has to be
  // read before the records are erased.
  EXPECT_EQ(drain(lifecycle), (std::vector<LifecycleNotice>{{"s1", 7}}));
  EXPECT_EQ(drain(terminal), (std::vector<LifecycleNotice>{{"s1", 7}}));
  EXPECT_FALSE(manager.sidecars.contains("s1"));
  EXPECT_FALSE(manager.session_activations.contains("s1"));
  EXPECT_FALSE(manager.generations.contains("s1"));
  // The second line comes from dropping the sidecar itself, which kills the child.
  EXPECT_TRUE(log.contains("[sidecar] Last owner removed from session s1, stopping Sidecar"));
  EXPECT_TRUE(log.contains(
      "[sidecar] Drop: killing SessionSidecar for session s1 on port 31500 (state: Healthy)"));
}

TEST_F(
    Registry,
    removing_an_owned_sidecar_notifies_only_the_lifecycle_channel_with_generation_zero_when_unknown) {
  // Inserting at generation 0 leaves no record: generation_for finds nothing and is_live is false
  // even when asked about 0. The notice still goes out and carries 0.
  manager.insert_sidecar_at_generation("s2", 0, session("s2", 31501, {SidecarOwner::goal("g")}));
  EXPECT_FALSE(manager.generation_for("s2"));
  EXPECT_FALSE(manager.is_live("s2", 0));
  // The removed sidecar is handed to the caller, and a second removal finds nothing. The terminal
  // channel stays silent here, unlike when the last owner is removed.
  auto removed = manager.remove_sidecar("s2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(drain(lifecycle), (std::vector<LifecycleNotice>{{"s2", 0}}));
  EXPECT_TRUE(drain(terminal).empty());
  EXPECT_FALSE(manager.remove_sidecar("s2"));
}

TEST_F(Registry, ports_and_generations_seen_through_liveness_and_state) {
  // Neither pending-1 nor orphan has a sidecar under its own id. The number 3 is also that of s3,
  // which has a live one, while no sidecar goes with 9; so the launch identity query answers for
  // the first and not for the second.
  manager.generations["pending-1"] = 3;
  manager.generations["s3"] = 3;
  manager.generations["orphan"] = 9;
  manager.insert_sidecar_at_generation(
      "s3", 3, session("s3", 31502, {SidecarOwner::tab("a")}, SidecarState::starting));
  EXPECT_FALSE(manager.get_session_port("s3")) << "a starting sidecar has no port for this query";
  // The list of active ports does include a sidecar that is still starting, because its process is
  // alive.
  EXPECT_EQ(manager.get_all_active_ports(), std::vector<uint16_t>{31502});
  EXPECT_EQ(manager.generation_for_launch_identity("pending-1"), 3u);
  EXPECT_FALSE(manager.generation_for_launch_identity("orphan"));
  EXPECT_TRUE(manager.is_live("s3", 3));
  // The sidecar runs, but under generation 3; a caller holding any other number must not take it
  // for its own.
  EXPECT_FALSE(manager.is_live("s3", 4));
  manager.sidecars.at("s3").state = SidecarState::healthy;
  EXPECT_EQ(manager.get_session_port("s3"), 31502);

  // The test never sets this state. The exited child alone keeps port 31503 out of the list and
  // leaves the state as dead.
  SessionSidecar dead("s4", "/agents/s4", test_support::exited_child(), 31503);
  manager.insert_sidecar_at_generation("s4", 0, std::move(dead));
  EXPECT_EQ(manager.get_all_active_ports(), std::vector<uint16_t>{31502});
  EXPECT_EQ(manager.sidecars.at("s4").state, SidecarState::dead);
}

TEST_F(Registry, parked_sidecars_count_as_owners_and_background_sessions) {
  // Put straight into the parked map, with no entry among the active sidecars, so the owner
  // queries below have to look in both.
  manager.parked_sidecars.emplace("p1",
                                  session("p1", 31510, {SidecarOwner::background_completion("c")}));
  EXPECT_TRUE(manager.add_session_owner("p1", SidecarOwner::task("t")));
  EXPECT_FALSE(log.contains("[sidecar] Adding owner")) << "a parked-only session logs nothing";
  // An owner cannot be added to a session that is neither active nor parked.
  EXPECT_FALSE(manager.add_session_owner("ghost", SidecarOwner::task("t")));
  EXPECT_TRUE(manager.session_has_persistent_owners("p1"));
  EXPECT_EQ(manager.get_background_session_ids(), std::vector<std::string>{"p1"});
}

TEST_F(Registry, stop_all_notifies_every_session_empties_everything_and_removes_the_port_file) {
  auto port_file = cleanup::global_port_file_path();
  ASSERT_TRUE(port_file);
  std::ofstream(*port_file) << "31415";
  // Only a gets a generation, so its notice carries 1 and the one for the parked b carries 0.
  manager.generations["a"] = 1;
  manager.insert_sidecar_at_generation("a", 1, session("a", 31520, {SidecarOwner::tab("x")}));
  manager.parked_sidecars.emplace("b", session("b", 31521, {SidecarOwner::task("y")}));
  manager.insert_instance("tab", SidecarInstance(test_support::sleeper_child(), 31522, false));
  manager.stop_all();
  // The parked session is not part of the count in this line, yet it is stopped and notified like
  // the active one.
  EXPECT_TRUE(log.contains("[sidecar] Stopping all instances (sessions: 1, global: 1)"));
  auto notices = drain(lifecycle);
  // The order in which sessions are stopped is not part of the promise, so the notices are sorted
  // by id before they are compared.
  std::sort(notices.begin(), notices.end(),
            [](auto& l, auto& r) { return l.session_id < r.session_id; });
  EXPECT_EQ(notices, (std::vector<LifecycleNotice>{{"a", 1}, {"b", 0}}));
  // One for each of the two sessions. The tab instance is stopped as well but sends no notice.
  EXPECT_EQ(drain(terminal).size(), 2u);
  EXPECT_TRUE(manager.sidecars.empty() && manager.parked_sidecars.empty() &&
              manager.instances.empty());
  EXPECT_FALSE(std::filesystem::exists(*port_file));
  // Stopping again with nothing left, and with the port file already gone, is allowed and still
  // logs its line.
  manager.stop_all();
  EXPECT_TRUE(log.contains("[sidecar] Stopping all instances (sessions: 0, global: 0)"));
}

TEST_F(Registry, activations_keep_one_tab_per_session) {
  manager.activate_session("A", "tab", std::nullopt, 1, "/w", true);
  // B claims the tab that A shows. A keeps its activation and loses only the tab id.
  manager.activate_session("B", "tab", "task", 2, "/w", false);
  EXPECT_FALSE(manager.session_activations.at("A").tab_id);
  EXPECT_EQ(
      log.count(
          "[sidecar] Clearing stale tab_id \"tab\" from session A (now claimed by session B)"),
      1u);
  EXPECT_TRUE(
      log.contains("[sidecar] Activating session B on port 2, tab: Some(\"tab\"), task: "
                   "Some(\"task\"), cron: false"));
  manager.activate_session("B", "tab", "task", 2, "/w", false);
  EXPECT_EQ(log.count("Clearing stale tab_id"), 1u)
      << "a session's own activation is never cleared";

  // Giving A a tab also turns its cron flag off, which was set to true when it was activated.
  manager.update_session_tab("A", "other");
  EXPECT_EQ(manager.session_activations.at("A").tab_id, "other");
  EXPECT_FALSE(manager.session_activations.at("A").is_cron_task);
  manager.activate_session("C", std::nullopt, std::nullopt, 3, "/w", true);
  manager.update_session_tab("C", std::nullopt);
  EXPECT_TRUE(manager.session_activations.at("C").is_cron_task)
      << "clearing the tab keeps the flag";

  // Absent ids are written as null and not left out, and the members keep this order.
  EXPECT_EQ(
      boost::json::serialize(serialize(manager.session_activations.at("C"))),
      R"({"session_id":"C","tab_id":null,"task_id":null,"port":3,"workspace_path":"/w","is_cron_task":true})");
}

TEST_F(Registry, releasing_a_tab_follows_the_other_owners) {
  manager.insert_sidecar_at_generation(
      "s", 0, session("s", 31530, {SidecarOwner::tab("t1"), SidecarOwner::task("k")}));
  manager.activate_session("s", "t1", "k", 31530, "/w", false);
  // A tab that does not own the session changes nothing, not even the activation.
  EXPECT_FALSE(manager.release_tab_session("s", "not-an-owner", false));
  EXPECT_TRUE(manager.session_activations.contains("s"));
  // The answer tells whether the sidecar was stopped. The task k still owns it, so the sidecar and
  // its activation stay and only the tab id is cleared.
  EXPECT_FALSE(manager.release_tab_session("s", "t1", false));
  EXPECT_TRUE(manager.sidecars.contains("s"));
  EXPECT_FALSE(manager.session_activations.at("s").tab_id);

  manager.insert_sidecar_at_generation(
      "u", 0, session("u", 31531, {SidecarOwner::tab("t2"), SidecarOwner::tab("t3")}));
  manager.activate_session("u", "t2", std::nullopt, 31531, "/w", false);
  // Here the remaining owner is another tab and not a task, so the activation is dropped while the
  // sidecar keeps running for t3.
  EXPECT_FALSE(manager.release_tab_session("u", "t2", false));
  EXPECT_FALSE(manager.session_activations.contains("u"))
      << "other tab owners remain: activation goes";
  // t3 was the last owner, so this release stops the sidecar.
  EXPECT_TRUE(manager.release_tab_session("u", "t3", false));
  EXPECT_FALSE(manager.sidecars.contains("u"));
}

TEST_F(Registry, the_session_id_upgrade_follows_its_table) {
  struct Case {
    char const* name;
    bool old_sidecar, old_activation, new_taken;
    bool answer;
    bool moved;
  };
  // A session counts as taken or present through a sidecar or an activation. If both ids exist the
  // upgrade is refused, and if only the new one exists it was applied before and answers true
  // without moving anything.
  Case const cases[] = {
      {"sidecar moves", true, false, false, true, true},
      {"sidecar refused", true, true, true, false, false},
      {"activation moves", false, true, false, true, true},
      {"activation refused", false, true, true, false, false},
      {"already applied", false, false, true, true, false},
      {"nothing", false, false, false, false, false},
  };
  for (auto const& c : cases) {
    SidecarManager m;
    if (c.old_sidecar)
      m.insert_sidecar_at_generation("pending-1", 5,
                                     session("pending-1", 31540, {SidecarOwner::tab("t")}));
    // Set in every case, so a move that has only an activation also has a generation to carry
    // over. In the last two cases it is all that is left of the old id, and it does not count as a
    // session.
    m.generations["pending-1"] = 5;
    if (c.old_activation) m.activate_session("pending-1", "t", std::nullopt, 31540, "/w", false);
    if (c.new_taken) m.activate_session("real", std::nullopt, std::nullopt, 1, "/w", false);
    EXPECT_EQ(m.upgrade_session_id("pending-1", "real"), c.answer) << c.name;
    if (c.moved) {
      EXPECT_FALSE(m.sidecars.contains("pending-1") || m.session_activations.contains("pending-1"))
          << c.name;
      // The number is copied and not moved, so whoever still knows the sidecar by its pending id
      // can find generation 5.
      EXPECT_EQ(m.generations.at("real"), 5u) << c.name;
      EXPECT_EQ(m.generations.at("pending-1"), 5u) << c.name << ": the old record stays";
      if (c.old_sidecar) {
        EXPECT_EQ(m.sidecars.at("real").session_id, "real") << c.name;
      }
      // Now only the new id has a sidecar or an activation, which is the "already applied" row, so
      // repeating the upgrade does no harm.
      EXPECT_TRUE(m.upgrade_session_id("pending-1", "real")) << c.name << ": asked again";
    }
    m.stop_all();
  }
  EXPECT_TRUE(log.contains(
      "[sidecar] Refusing session ID upgrade because both identities exist: pending-1 -> real"));
  EXPECT_TRUE(log.contains("[sidecar] Session ID upgrade already applied: pending-1 -> real"));
  SidecarManager same;
  // Upgrading an id to itself succeeds only if the session exists.
  EXPECT_FALSE(same.upgrade_session_id("x", "x"));
  same.activate_session("x", std::nullopt, std::nullopt, 1, "/w", false);
  EXPECT_TRUE(same.upgrade_session_id("x", "x"));
}

TEST_F(Registry, a_tab_showing_a_healthy_session_sidecar_answers_its_port_and_status) {
  auto registry = create_sidecar_state();
  {
    // The block ends the lock before the lookups below, which are given the same registry.
    std::lock_guard lock(registry->mutex);
    registry->manager.insert_sidecar_at_generation(
        "s", 0, session("s", 31550, {SidecarOwner::tab("tab-9")}));
    registry->manager.activate_session("s", "tab-9", std::nullopt, 31550, "/work/space", false);
  }
  // The tab has no instance of its own; the port is found through the activation that names the
  // tab.
  auto url = instances::get_tab_server_url(registry, "tab-9");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:31550");
  EXPECT_TRUE(log.contains(
      "[sidecar] Tab tab-9 using session s sidecar on port 31550 (via session_activation)"));
  auto status = instances::get_tab_sidecar_status(registry, "tab-9");
  ASSERT_TRUE(status);
  // The directory is the workspace path of the activation, not the "/agents/s" the sidecar was
  // built with.
  EXPECT_EQ(*status, (SidecarStatus{true, 31550, "/work/space"}));
  EXPECT_EQ(boost::json::serialize(to_json(*status)),
            R"({"running":true,"port":31550,"agent_dir":"/work/space"})");
  {
    std::lock_guard lock(registry->mutex);
    registry->manager.sidecars.at("s").state = SidecarState::starting;
  }
  // While the sidecar is starting there is no URL at all, but the status still has a value, which
  // says it is not running.
  EXPECT_FALSE(instances::get_tab_server_url(registry, "tab-9"));
  EXPECT_FALSE(instances::get_tab_sidecar_status(registry, "tab-9")->running);
}

TEST_F(Registry, an_exited_instance_stops_counting_as_running) {
  SidecarInstance instance(test_support::exited_child(), 31560, false);
  // The flag is forced to true to show that is_running asks the child and then corrects the stored
  // flag, so the field must be read after the call.
  instance.running = true;
  EXPECT_FALSE(instance.is_running());
  EXPECT_FALSE(instance.running);
}

}  // namespace
}  // namespace quillop::sidecar
