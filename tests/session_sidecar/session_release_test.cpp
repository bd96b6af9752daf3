// Releasing owners and tabs, re-keying, deletion through the global sidecar and the session
// queries, through their command bodies.
#include "session_sidecar/session_release.hpp"

#include "runtime/clock.hpp"
#include "sidecar/services.hpp"

#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_commands_support.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/timings.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <future>

namespace quillop::session_sidecar::session_lifecycle {
namespace {

using log::LogLevel;
using test_support::LogCapture;
using testing::register_session;
using testing::session_record;

// Folds both outcomes into one value, so a test can compare a command's answer in a single
// expectation. The prefix keeps an error from being taken for a normal answer.
boost::json::value answer(session_sidecar::SessionCommandResult const& result) {
  return result ? *result : boost::json::value("error: " + result.error());
}

class SessionRelease : public ::testing::Test {
 protected:
  LogCapture log;
  // Constructing a stub is enough to put it in force for the protection checks; it isn't handed to
  // the commands or the harness.
  testing::ProtectionStub protection;
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>("/nonexistent");
  testing::SessionHarness harness{host};
  sidecar::SidecarRegistry& registry = *harness.context.registry;
};

TEST_F(SessionRelease, the_owner_type_names_only_tabs_and_background_completions) {
  // task and goal are real owner kinds, but this command refuses them, and the match is
  // case-sensitive. No session is registered yet, so the error comes from the type alone.
  for (char const* type : {"task", "goal", "Tab", ""}) {
    auto result = harness.call(cmd_release_session_sidecar,
                               {{"sessionId", "s"}, {"ownerType", type}, {"ownerId", "x"}});
    ASSERT_FALSE(result) << type;
    EXPECT_EQ(result.error(), std::string("Invalid owner type: ") + type);
  }
  register_session(
      registry, "s", 1,
      session_record("s", 31600,
                     {sidecar::SidecarOwner::tab("t"), sidecar::SidecarOwner::background_completion("s")}));
  auto released =
      harness.call(cmd_release_session_sidecar,
                   {{"sessionId", "s"}, {"ownerType", "background_completion"}, {"ownerId", "s"}});
  // false means that the sidecar still runs: the tab keeps it.
  EXPECT_EQ(answer(released), boost::json::value(false));
  auto lock = harness.lock();
  EXPECT_EQ(harness.manager().session_owners("s"), std::vector{sidecar::SidecarOwner::tab("t")});
}

TEST_F(SessionRelease, releasing_an_owner_logs_its_outcome_and_a_repeat_changes_nothing) {
  register_session(registry, "s", 4,
                   session_record("s", 31601, {sidecar::SidecarOwner::tab("a"), sidecar::SidecarOwner::tab("b")}));
  boost::json::object const release_a{{"sessionId", "s"}, {"ownerType", "tab"}, {"ownerId", "a"}};
  EXPECT_EQ(answer(harness.call(cmd_release_session_sidecar, release_a)),
            boost::json::value(false));
  EXPECT_EQ(
      log.level_of("[sidecar] Released owner Tab(\"a\") from session s, Sidecar continues running"),
      LogLevel::info);
  // The second release gives the same answer as the first; the log line and its debug level tell
  // them apart.
  EXPECT_EQ(answer(harness.call(cmd_release_session_sidecar, release_a)),
            boost::json::value(false));
  EXPECT_EQ(log.level_of("[sidecar] Session s has no Sidecar to release owner Tab(\"a\") from"),
            LogLevel::debug);

  // Calls the function directly and not the command. b is the last owner, so the answer is true,
  // and the record leaves the registry together with its generation.
  EXPECT_TRUE(release_session_sidecar(registry, "s", sidecar::SidecarOwner::tab("b")));
  EXPECT_EQ(log.level_of(
                "[sidecar] Released owner Tab(\"b\") from session s, Sidecar stopped (last owner)"),
            LogLevel::info);
  auto lock = harness.lock();
  EXPECT_FALSE(harness.manager().sidecars.contains("s"));
  EXPECT_FALSE(harness.manager().generations.contains("s"));
}

TEST_F(SessionRelease, releasing_a_tab_keeps_what_persistent_owners_and_protection_need) {
  struct Case {
    char const* name;
    std::initializer_list<sidecar::SidecarOwner> owners;
    bool goal_paused;
    bool answer;
    bool sidecar_kept;
    bool activation_kept;  // with its tab cleared
  };
  // The answer is true when the sidecar stopped, which takes the loss of its last owner. The
  // activation outlives the tab when a task or a protection still needs it; a second tab is not
  // enough. In the one-tab case sidecar and activation both go, in spite of the protection.
  // Releasing a tab that is no owner changes neither.
  Case const cases[] = {
      {"tab and task",
       {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k")},
       false,
       false,
       true,
       true},
      {"two tabs", {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::tab("t2")}, false, false, true, false},
      {"two tabs, protected",
       {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::tab("t2")},
       true,
       false,
       true,
       true},
      {"one tab, protected", {sidecar::SidecarOwner::tab("t1")}, true, true, false, false},
      {"not an owner", {sidecar::SidecarOwner::tab("t9")}, false, false, true, true},
  };
  int n = 0;
  for (auto const& c : cases) {
    // Each case has its own id, so a protection set for one can't affect the next. s0 is the case
    // with a tab and a task, s1 the one with two tabs; the log checks at the end refer to them.
    std::string const id = "s" + std::to_string(n++);
    register_session(registry, id, 1, session_record(id, 31610, c.owners));
    {
      auto lock = harness.lock();
      harness.manager().activate_session(id, "t1", std::nullopt, 31610, "/w", false);
    }
    if (c.goal_paused) protection.protect_by_goal(id);
    auto result = harness.call(cmd_release_tab_session, {{"sessionId", id}, {"tabId", "t1"}});
    EXPECT_EQ(answer(result), boost::json::value(c.answer)) << c.name;
    auto lock = harness.lock();
    auto& manager = harness.manager();
    EXPECT_EQ(manager.sidecars.contains(id), c.sidecar_kept) << c.name;
    EXPECT_EQ(manager.session_activations.contains(id), c.activation_kept) << c.name;
    if (c.activation_kept && std::string_view(c.name) != "not an owner") {
      EXPECT_FALSE(manager.session_activations.at(id).tab_id) << c.name;
    }
  }
  EXPECT_TRUE(log.contains("[sidecar] Deactivating session s1"));
  EXPECT_TRUE(log.contains("[sidecar] Updating session s0 tab: Some(\"t1\") -> None"));
}

TEST_F(SessionRelease, a_failing_goal_store_fails_tab_release_rekeying_and_deletion_unchanged) {
  register_session(registry, "s", 1, session_record("s", 31620, {sidecar::SidecarOwner::tab("t")}));
  protection.fail_goals("store_corrupt: goals.json: unexpected end");
  // Each of the three meets the goal store's failure before it changes anything, so each hands
  // back the store's text as it is, and the tab is still the owner afterwards.
  std::pair<session_sidecar::AsyncSessionCommand, boost::json::object> const calls[] = {
      {cmd_release_tab_session, {{"sessionId", "s"}, {"tabId", "t"}}},
      {cmd_upgrade_session_id, {{"oldSessionId", "s"}, {"newSessionId", "real"}}},
      {cmd_delete_session_if_unowned, {{"sessionId", "s"}}},
  };
  for (auto const& [command, args] : calls) {
    auto result = harness.call(command, args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "store_corrupt: goals.json: unexpected end");
  }
  auto lock = harness.lock();
  EXPECT_EQ(harness.manager().session_owners("s"), std::vector{sidecar::SidecarOwner::tab("t")});
}

TEST_F(SessionRelease, rekeying_refuses_protected_and_task_owned_sessions_and_repeats_harmlessly) {
  register_session(registry, "pending-1", 3,
                   session_record("pending-1", 31630, {sidecar::SidecarOwner::tab("t")}));
  register_session(registry, "pending-2", 5,
                   session_record("pending-2", 31631, {sidecar::SidecarOwner::task("k")}));
  register_session(registry, "taken", 6, session_record("taken", 31632, {sidecar::SidecarOwner::tab("u")}));
  auto upgrade = [&](char const* from, char const* to) {
    return answer(
        harness.call(cmd_upgrade_session_id, {{"oldSessionId", from}, {"newSessionId", to}}));
  };

  EXPECT_EQ(upgrade("pending-1", "taken"), boost::json::value(false));
  EXPECT_EQ(log.level_of("[sidecar] Refusing session ID upgrade because both identities exist: "
                         "pending-1 -> taken"),
            LogLevel::error);
  EXPECT_EQ(upgrade("pending-2", "real-2"), boost::json::value(false)) << "a task owns it";
  // Protections add up from here: real-3 by a task, then pending-1 by a goal. Set in this order,
  // each refusal has one reason, as pending-1 is still unprotected when real-3 is tried.
  protection.protect_by_task("real-3");
  EXPECT_EQ(upgrade("pending-1", "real-3"), boost::json::value(false)) << "the new id is protected";
  protection.protect_by_goal("pending-1");
  EXPECT_EQ(upgrade("pending-1", "real-1"), boost::json::value(false)) << "the old id is protected";
  {
    auto lock = harness.lock();
    EXPECT_TRUE(harness.manager().sidecars.contains("pending-1"));
    EXPECT_TRUE(harness.manager().sidecars.contains("pending-2"));
  }

  // A newer stub takes the place of the fixture's, so the protections set above no longer count
  // and the same upgrade goes through.
  testing::ProtectionStub unprotected;
  EXPECT_EQ(upgrade("pending-1", "real-1"), boost::json::value(true));
  // The repeat finds pending-1 gone and real-1 present and counts that as success, so a caller may
  // send the request twice.
  EXPECT_EQ(upgrade("pending-1", "real-1"), boost::json::value(true));
  EXPECT_TRUE(log.contains("[sidecar] Session ID upgrade already applied: pending-1 -> real-1"));
  auto lock = harness.lock();
  // The generation moves along with the sidecar, and the record's own session_id is rewritten too,
  // not just the map key.
  EXPECT_EQ(harness.manager().generation_for("real-1"), 3u);
  EXPECT_EQ(harness.manager().sidecars.at("real-1").session_id, "real-1");
}

TEST_F(SessionRelease, only_plain_ids_of_at_most_99_characters_can_be_deleted) {
  struct Case {
    std::string id;
    bool valid;
  };
  // An underscore, a slash and dots are refused, a hyphen and capitals are fine, and the length
  // limit lies between 99 and 100.
  Case const cases[] = {
      {"abc_def", false}, {std::string(100, 'a'), false}, {"", false},    {"a/b", false},
      {"..", false},      {std::string(99, 'a'), true},   {"Ab-9", true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_deletable_session_id(c.id), c.valid) << c.id;
    auto result = harness.call(cmd_delete_session_if_unowned, {{"sessionId", c.id}});
    ASSERT_FALSE(result) << c.id;
    // The error shows how far the call got. A valid id passes the check and fails later, because
    // this fixture starts no global sidecar.
    EXPECT_EQ(result.error(), c.valid ? "Global Sidecar is not running" : "Invalid session ID")
        << c.id;
  }
}

TEST_F(SessionRelease, deletion_is_refused_without_a_request_while_anything_holds_the_session) {
  register_session(registry, "owned", 1, session_record("owned", 31640, {sidecar::SidecarOwner::tab("t")}));
  protection.protect_by_goal("goal-held");
  protection.protect_by_task("task-held");
  // No global sidecar runs here, so a command that got past these holds would return an error. A
  // plain false shows that it stopped before that.
  for (char const* id : {"owned", "goal-held", "task-held"})
    EXPECT_EQ(answer(harness.call(cmd_delete_session_if_unowned, {{"sessionId", id}})),
              boost::json::value(false))
        << id;
}

class SessionDeletion : public SessionRelease {
 protected:
  void SetUp() override {
    // The global sidecar is a real child on real time, with the waits shrunk.
    sidecar::SidecarServices launcher(harness.runtime, harness.http, runtime::system_clock(),
                                      sidecar::Timings{}.scaled(0.1), global_host, harness.context.registry);
    // The launcher works on the harness's registry, so the commands find the new instance there.
    // It has a host of its own because the harness's host points to a path without the fake
    // server.
    auto port = sidecar::instances::start_global_sidecar(launcher);
    ASSERT_TRUE(port) << port.error();
  }
  // The sidecars go before the port lock does.
  void TearDown() override {
    auto lock = harness.lock();
    harness.manager().stop_all();
  }
  void route(std::string const& id, boost::json::object answer) {
    resources.configure(
        {{"routes", {{"DELETE /sessions/" + id, boost::json::array{std::move(answer)}}}}});
  }
  test_support::SidecarSweep sweep;
  test_support::FakeResources resources;
  std::shared_ptr<test_support::TestHost> global_host =
      std::make_shared<test_support::TestHost>(resources.dir());
};

TEST_F(SessionDeletion, the_global_sidecar_answer_decides_with_the_authority_sent_along) {
  struct Case {
    std::string id;
    boost::json::object answer;
    std::string expected;  // the JSON answer, or the error text
  };
  // 200 is the one answer here that counts as a deletion. 403, 404 and 409 are ordinary refusals
  // and give false, while 500 becomes an error that carries the status and the body.
  Case const cases[] = {
      {"gone", {{"status", 200}, {"body", {{"ok", true}}}}, "true"},
      {"forbidden", {{"status", 403}}, "false"},
      {"missing", {{"status", 404}}, "false"},
      {"busy", {{"status", 409}}, "false"},
      {"broken",
       {{"status", 500}, {"body", "disk full"}},
       "error: Global Sidecar failed to delete session (HTTP 500 Internal Server Error): disk "
       "full"},
  };
  for (auto const& c : cases) {
    {
      auto lock = harness.lock();
      // An activation without owners doesn't hold the session, so the request is still sent. It is
      // there to show afterwards that a successful deletion drops it and the other outcomes leave
      // it.
      harness.manager().activate_session(c.id, std::nullopt, std::nullopt, 1, "/w", false);
    }
    route(c.id, c.answer);
    auto result = harness.call(cmd_delete_session_if_unowned, {{"sessionId", c.id}});
    // answer would make the error a JSON string, and serializing that adds quotes, so the two
    // outcomes are turned into text separately.
    EXPECT_EQ(result ? boost::json::serialize(*result) : "error: " + result.error(), c.expected)
        << c.id;
    auto lock = harness.lock();
    EXPECT_EQ(harness.manager().session_activations.contains(c.id), c.expected != "true") << c.id;
  }
  auto requests = resources.events("request");
  std::string authority;
  {
    auto lock = harness.lock();
    authority = *harness.manager().find_instance("__global__")->delete_authority;
  }
  size_t deletes = 0;
  for (auto const& request : requests) {
    if (request.at("method").as_string() != "DELETE") continue;
    ++deletes;
    EXPECT_EQ(request.at("headers").at("x-quillop-session-delete-authority").as_string(),
              authority);
    EXPECT_EQ(request.at("body").as_string(), "");
  }
  // Five cases, five deletions: neither the refusals nor the server error led to a second attempt.
  EXPECT_EQ(deletes, 5u);
}

TEST_F(SessionDeletion, the_lifecycle_lock_stays_held_until_the_request_is_answered) {
  route("slow", {{"status", 404}, {"headDelayMs", 600}});
  // The call blocks until the answer is there, so it runs on a thread of its own while the test
  // tries for the lock.
  auto deleting = std::async(std::launch::async, [&] {
    return harness.call(cmd_delete_session_if_unowned, {{"sessionId", "slow"}});
  });
  int64_t asked_at = 0;  // when the fake received the deletion, in its wall-clock milliseconds
  // Waits until the deletion has reached the fake. The command must have its lock by then, so the
  // acquire below can't succeed just by coming first.
  ASSERT_TRUE(test_support::eventually([&] {
    auto requests = resources.events("request");
    if (requests.empty() || requests.back().at("method") != "DELETE") return false;
    asked_at = requests.back().at("time").as_int64();
    return true;
  }));
  // The state is passed as a parameter because a coroutine's parameters live in its frame, while a
  // lambda's captures stay in the lambda object. The lock is released again when the coroutine
  // ends.
  harness.runtime.block_on([](std::shared_ptr<SessionState> state) -> boost::asio::awaitable<void> {
    auto acquiring = state->session_lifecycle_locks().acquire({"slow"});
    auto guard = co_await std::move(acquiring);
  }(harness.state));
  // The fake answers no sooner than 600 ms after it received the request (its timer may round
  // by a few milliseconds), so a lock that waited for the answer opens no sooner either;
  // however slow the machine, never earlier.
  auto const acquired_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // 590 leaves 10 ms for the timer's rounding. A lock dropped right after sending would open
  // almost at once, far below that.
  EXPECT_GE(acquired_at, asked_at + 590) << "the lock opened while the request was still unanswered";
  ASSERT_EQ(deleting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer(deleting.get()), boost::json::value(false));
}

TEST_F(SessionDeletion, a_global_sidecar_without_authority_or_alive_cannot_delete) {
  {
    auto lock = harness.lock();
    // The sidecar stays registered and just the authority is missing, which gives an error of its
    // own. Once the instance is taken out of the registry, the error changes to the one for a
    // sidecar that isn't running.
    harness.manager().find_instance("__global__")->delete_authority.reset();
  }
  auto result = harness.call(cmd_delete_session_if_unowned, {{"sessionId", "x"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Global Sidecar deletion authority is unavailable");
  {
    auto lock = harness.lock();
    harness.manager().take_instance("__global__");
  }
  result = harness.call(cmd_delete_session_if_unowned, {{"sessionId", "x"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Global Sidecar is not running");
}

TEST_F(SessionRelease, persistent_owner_query_asks_registry_then_tasks_then_goals) {
  register_session(registry, "tabbed", 1,
                   session_record("tabbed", 31650, {sidecar::SidecarOwner::tab("t")}));
  {
    auto lock = harness.lock();
    // Put straight into the parked map, with no registered record beside it. Its goal owner still
    // counts.
    harness.manager().parked_sidecars.emplace(
        "parked", session_record("parked", 31651, {sidecar::SidecarOwner::goal("g")}, sidecar::SidecarState::dead));
  }
  protection.protect_by_task("tasked");
  protection.protect_by_goal("goaled");
  auto ask = [&](char const* id) {
    return answer(harness.call(cmd_session_has_persistent_owners, {{"sessionId", id}}));
  };
  EXPECT_EQ(ask("tabbed"), boost::json::value(false));
  EXPECT_EQ(ask("parked"), boost::json::value(true));
  EXPECT_EQ(ask("tasked"), boost::json::value(true));
  EXPECT_EQ(ask("goaled"), boost::json::value(true));
  protection.fail_goals("store_corrupt: bad");
  // With the goal store failing, tasked is still answered, because the search ends at the tasks.
  // tabbed gets as far as the goals and returns their error.
  EXPECT_EQ(ask("tasked"), boost::json::value(true)) << "the task answer comes first";
  EXPECT_EQ(ask("tabbed"), boost::json::value("error: store_corrupt: bad"));
}

TEST_F(SessionRelease, queries_see_only_registered_sidecars_in_their_states) {
  register_session(
      registry, "starting", 2,
      session_record("starting", 31660, {sidecar::SidecarOwner::tab("t")}, sidecar::SidecarState::starting));
  register_session(registry, "healthy", 3,
                   session_record("healthy", 31661, {sidecar::SidecarOwner::tab("t")}));
  {
    auto lock = harness.lock();
    // The state says healthy while the process is gone, so the queries have to look at the child
    // to get this right.
    sidecar::SessionSidecar exited("exited", "/agents/exited", test_support::exited_child(), 31662);
    exited.state = sidecar::SidecarState::healthy;
    harness.manager().generations["exited"] = 4;
    harness.manager().insert_sidecar_at_generation("exited", 4, std::move(exited));
    // Has a generation on record but no registered sidecar, and the generation query is to answer
    // null for it.
    harness.manager().generations["parked"] = 5;
    harness.manager().parked_sidecars.emplace(
        "parked", session_record("parked", 31663, {sidecar::SidecarOwner::tab("t")}, sidecar::SidecarState::dead));
  }
  struct Case {
    char const* id;
    char const *has, *port, *generation;
  };
  // A starting sidecar exists but has no port to give out yet. The exited one counts as absent and
  // gives no port, yet its generation is still reported.
  Case const cases[] = {
      {"starting", "true", "null", "2"},    {"healthy", "true", "31661", "3"},
      {"exited", "false", "null", "4"},     {"parked", "false", "null", "null"},
      {"unknown", "false", "null", "null"},
  };
  for (auto const& c : cases) {
    boost::json::object const args{{"sessionId", c.id}};
    EXPECT_EQ(boost::json::serialize(answer(harness.call(cmd_has_session_sidecar, args))), c.has)
        << c.id;
    EXPECT_EQ(boost::json::serialize(answer(harness.call(cmd_get_session_port, args))), c.port)
        << c.id;
    EXPECT_EQ(boost::json::serialize(answer(harness.call(cmd_get_session_generation, args))),
              c.generation)
        << c.id;
  }
  auto lock = harness.lock();
  // Asking was enough to correct the state: the record went in as healthy, and nothing but the
  // queries ran since.
  EXPECT_EQ(harness.manager().sidecars.at("exited").state, sidecar::SidecarState::dead);
}

TEST_F(SessionRelease, missing_arguments_are_refused_before_anything_changes) {
  register_session(registry, "s", 1, session_record("s", 31670, {sidecar::SidecarOwner::tab("t")}));
  auto result =
      harness.call(cmd_release_session_sidecar, {{"sessionId", "s"}, {"ownerType", "tab"}},
                   "cmd_release_session_sidecar");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "invalid args `ownerId` for command `cmd_release_session_sidecar`: command "
            "cmd_release_session_sidecar missing required key ownerId");
  auto lock = harness.lock();
  EXPECT_TRUE(harness.manager().session_has_owners("s"));
}

// Uses no fixture, because the fixture's stub would already be a provider.
TEST(SessionProtection, without_providers_nothing_protects_a_session) {
  runtime::Runtime runtime;
  auto answer = runtime.block_on(has_persisted_session_owner("s"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  testing::ProtectionStub stub;
  stub.protect_by_task("s");
  EXPECT_TRUE(*runtime.block_on(has_persisted_session_owner("s")));
  // The task alone would have settled the answer, so the one goal check shows that goals come
  // before tasks here, the reverse of the persistent-owner query.
  EXPECT_EQ(stub.goal_checks(), 1u) << "the goals are asked first";
}

}  // namespace
}  // namespace quillop::session_sidecar::session_lifecycle
