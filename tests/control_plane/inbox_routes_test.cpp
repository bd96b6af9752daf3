// The inbox routes through a router built here, against the scriptable fake sidecar started by
// the real ensure path: delivery to a running target, the wake-up of a stopped one and its
// owners afterwards, the workspace a sender may wake a target in, the refusals before the
// services are there, and the session watch.
#include "control_plane/inbox_routes.hpp"

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using test_support::FakeResources;
using test_support::LogCapture;
using test_support::TestHost;

// Runs the deliver and watch handlers found in a router to their answers, then looks at what they
// left behind: the owners in the registry, the captured log lines, and the start and request
// events recorded by the fake sidecar. The message built here travels inside a deliver body or
// alone in an array. Most tests follow the same path, from post through the handler to the
// registry and the fake, and the two at the end call the workspace helpers directly.
boost::json::object message_to(std::string const& target) {
  return {{"messageId", "m1"},
          {"fromSessionId", "s-from"},
          {"fromLabel", "Planner"},
          {"toSessionId", target},
          {"text", "hello there"},
          {"replyBack", false},
          {"timestampMs", 1700000000123},
          {"kind", "request"}};
}

// Leaves resumeWorkspacePath out when there is no workspace, instead of sending null. For a
// stopped target this key decides whether a wake-up is tried at all.
std::string deliver_body(std::string const& target, std::optional<std::string> workspace) {
  boost::json::object body{{"message", message_to(target)}};
  if (workspace) body["resumeWorkspacePath"] = *workspace;
  return boost::json::serialize(body);
}

class InboxRoutes : public ::testing::Test {
 protected:
  // Sets the fake's replies before a test can start a sidecar. A failed registration is reported
  // with ADD_FAILURE because GoogleTest's fatal assertions return from the function and cannot be
  // used in a constructor.
  InboxRoutes() {
    resources.configure(
        {{"routes",
          {{"POST /api/inbox/drain",
            boost::json::array{{{"status", 200}, {"body", {{"accepted", true}}}}}},
           // A turn that keeps running, so a background completion holds its owner for the test.
           {"GET /api/session-state",
            boost::json::array{{{"status", 200}, {"body", {{"sessionState", "running"}}}}}}}}});
    auto added = add_inbox_routes(router, routes_context());
    if (!added) ADD_FAILURE() << added.error();
  }
  // Stops the session state first and then the sidecars, while the members they use are still
  // alive. The sessions file goes too: the data folder does not belong to one fixture, so a
  // leftover row would give the next test a recorded workspace.
  ~InboxRoutes() override {
    state->stop();
    {
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    std::filesystem::remove(*identity::quillop_data_dir() / "sessions.json");
  }

  // The lambdas read the two flags when a request is handled, not when the routes are added, so a
  // test can change what is ready after the constructor has run. They capture this, which ties the
  // router's handlers to the life of the fixture.
  InboxRoutesContext routes_context() {
    return InboxRoutesContext{
        .sessions = [this]() -> std::optional<session_sidecar::SessionContext> {
          if (!services_ready) return std::nullopt;
          return context;
        },
        .app_handle_ready = [this] { return app_ready.load(); },
        .data_dir = [] { return identity::quillop_data_dir(); },
        .timings = inbox::Timings{}.scaled(0.1),
    };
  }

  api::Answer post(std::string const& path, std::string body) {
    auto match = router.match("POST", path);
    EXPECT_EQ(match.kind, api::RouteMatch::Kind::found) << path;
    // EXPECT_EQ does not end the function, so an unknown path still gets here and must not be
    // dereferenced.
    if (match.route == nullptr) return {};
    EXPECT_EQ(match.route->body, api::BodyUse::json);
    api::Request request{.method = "POST",
                         .path = path,
                         .query = {},
                         .headers = {{"content-type", "application/json"}},
                         .body = std::move(body)};
    // Returns when the handler has answered. A background completion begun by the delivery can
    // outlast this call and still own the sidecar when the test looks at its owners.
    return runtime.block_on(match.route->handler(std::move(request)));
  }
  // The answer's JSON after the checks every route answer passes.
  boost::json::value answer_of(std::string const& path, std::string body) {
    auto answer = post(path, std::move(body));
    // Refusals and failed deliveries also have status 200; whether a request succeeded is read
    // from the body.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(answer.headers.empty()) << "no cache-control or other header";
    return boost::json::parse(answer.body);
  }

  // Starts the target's sidecar under a tab owner, as an open tab would have.
  uint16_t start_target(std::string const& session) {
    auto ensured =
        runtime.block_on(session_sidecar::session_lifecycle::
                             ensure_session_sidecar_with_runtime_identity_override_lifecycle(
                                 context, {.session_id = session,
                                           .workspace_path = workspace(),
                                           .owner = sidecar::SidecarOwner::tab("tab-1"),
                                           .runtime_override = std::nullopt,
                                           .runtime_source_override = std::nullopt}));
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(ensured) << ensured.error().text();
    // Port 0 stands for a failed start, so a value that is not there is not read.
    return ensured ? ensured->port : 0;
  }
  std::vector<sidecar::SidecarOwner> owners_of(std::string const& session) {
    // The lock is held until the returned vector has been built, so callers compare owners without
    // holding the mutex.
    std::lock_guard lock(registry->mutex);
    return registry->manager.session_owners(session);
  }
  // The drain requests the fake received, each one's body parsed.
  std::vector<boost::json::value> drains() {
    std::vector<boost::json::value> found;
    // Other requests to the fake, such as those for the session state, are recorded under the same
    // event name and have to be filtered out by URL.
    for (auto const& event : resources.events("request"))
      if (event.at("url").as_string() == "/api/inbox/drain")
        found.push_back(boost::json::parse(event.at("body").as_string()));
    return found;
  }
  void record_session(std::string const& session, boost::json::value agent_dir) {
    // Another session's row comes first, so a lookup that ignored the id would return /elsewhere.
    // The folder is passed as a JSON value to let a test record null.
    boost::json::array rows{{{"id", "someone-else"}, {"agentDir", "/elsewhere"}},
                            {{"id", session}, {"agentDir", std::move(agent_dir)}}};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a route can read it.
    std::ofstream(*identity::quillop_data_dir() / "sessions.json") << boost::json::serialize(rows);
  }
  std::string workspace() const { return resources.dir().string(); }

  // Declared first and therefore destroyed last, after the runtime, the registry and the fake's
  // resources.
  test_support::SidecarSweep sweep;
  LogCapture log;
  FakeResources resources;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(resources.dir());
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  runtime::Runtime runtime;
  // Takes the runtime's io_context, so it has to be declared after the runtime.
  net::HttpClient http{runtime.io_context()};
  std::shared_ptr<session_sidecar::SessionState> state =
      std::make_shared<session_sidecar::SessionState>(
          session_sidecar::SessionTimings{}.scaled(0.03));
  // Built from the runtime, client, host, registry and state above. Members are initialised in
  // declaration order, so moving this above one of them would use an object not yet constructed.
  session_sidecar::SessionContext context{
      std::make_shared<sidecar::SidecarServices>(runtime, http, runtime::system_clock(),
                                                 sidecar::Timings{}.scaled(0.03), host, registry),
      state};
  std::atomic<bool> services_ready = true;
  std::atomic<bool> app_ready = true;
  // Declared last, so the handlers, which capture the fixture, are destroyed before the members
  // they reach.
  api::Router router;
};

TEST_F(InboxRoutes, a_running_target_gets_the_message_with_or_without_a_workspace) {
  // Leaves the tab as an owner, which keeps the target running through both deliveries.
  start_target("s-to");
  struct Case {
    std::string name;
    std::optional<std::string> workspace;
    bool completion;  // a headless background completion follows the delivery
  };
  // The order of the rows matters: the completion that follows the second delivery stays an owner,
  // because the fake keeps answering "running", and would spoil the count of 0 expected in the
  // first row.
  std::vector<Case> const cases = {
      {"without a workspace", std::nullopt, false},
      {"with a workspace", workspace(), true},
  };
  for (auto const& c : cases) {
    auto answer = post("/api/inbox/deliver", deliver_body("s-to", c.workspace));
    EXPECT_EQ(answer.status, 200u) << c.name;
    EXPECT_TRUE(answer.headers.empty()) << c.name;
    EXPECT_EQ(answer.body, R"({"ok":true,"outcome":{"message_id":"m1","status":"delivered"}})")
        << c.name;
    auto owners = owners_of("s-to");
    EXPECT_EQ(std::ranges::count(owners, sidecar::SidecarOwner::background_completion("s-to")),
              c.completion ? 1 : 0)
        << c.name;
    EXPECT_TRUE(std::ranges::none_of(
        owners, [](auto const& owner) { return owner.id.starts_with("inbox-deliver-"); }))
        << c.name << ": a running target needs no transient owner";
  }
  auto delivered = drains();
  // One drain request for each delivery; a repeated or dropped one would change the count. The
  // assertion also protects the loop from passing over an empty list.
  ASSERT_EQ(delivered.size(), 2u);
  for (auto const& drain : delivered)
    EXPECT_EQ(drain.at("messages").at(0).at("text"), "hello there")
        << "the line reaches the target";
  EXPECT_FALSE(log.contains("[inbox] resuming target session"));
  // The second delivery named a workspace, yet nothing was resumed: the path has no effect on a
  // target that already runs.
  EXPECT_EQ(resources.events("start").size(), 1u) << "only the tab's own start";
}

TEST_F(InboxRoutes,
       a_stopped_target_is_woken_in_its_recorded_folder_and_keeps_only_the_completion) {
  // Recorded without a trailing slash while the request below adds one, so the start event can
  // show which of the two spellings was used.
  record_session("s-to", boost::json::value(workspace()));
  // The same workspace, as another spelling of its identity.
  auto answer = answer_of("/api/inbox/deliver", deliver_body("s-to", workspace() + "/"));
  EXPECT_EQ(answer, boost::json::parse(
                        R"({"ok":true,"outcome":{"message_id":"m1","status":"delivered"}})"));

  auto resuming = log.starting_with(
      "[inbox] resuming target session s-to for inbox delivery "
      "(transient owner=");
  // Must hold before the first element is read below.
  ASSERT_EQ(resuming.size(), 1u);
  // The 6 is the length of "owner=", which puts the start at the first character of the id.
  auto const owner_start = resuming[0].find("owner=") + 6;
  // Takes the rest of the line except its last character, the parenthesis that closes the log
  // text.
  std::string const owner = resuming[0].substr(owner_start, resuming[0].size() - owner_start - 1);
  // The prefix checked next has 14 characters, which leaves 36 for the part that follows it.
  EXPECT_EQ(owner.size(), 50u) << owner;
  EXPECT_TRUE(owner.starts_with("inbox-deliver-")) << owner;
  EXPECT_TRUE(log.contains("[inbox] resume succeeded for s-to"));
  // The completion already owned the sidecar when the transient owner was released, so the release
  // did not stop it. With the two steps the other way round the sidecar would have had no owner in
  // between.
  EXPECT_TRUE(log.contains("[inbox] released transient owner for s-to; sidecar_stopped=false"));

  // Compares the whole list, so a transient owner left behind would fail here as well.
  EXPECT_EQ(owners_of("s-to"), std::vector{sidecar::SidecarOwner::background_completion("s-to")});
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The request ended in a slash and this path does not, so the two cannot be mixed up.
  EXPECT_EQ(starts[0].at("cwd").as_string(), workspace())
      << "the recorded folder, not the one sent";
  ASSERT_EQ(drains().size(), 1u);
}

TEST_F(InboxRoutes, a_wake_up_elsewhere_is_refused_and_starts_nothing) {
  auto other = resources.dir() / "other";
  std::filesystem::create_directories(other);
  struct Case {
    std::string name;
    std::optional<boost::json::value> recorded;  // the target's "agentDir"; no row when absent
    std::string requested;
    std::string reason;
  };
  // The rows stop at different points. The first requested folder exists but is not the recorded
  // one; the second has no record, so the folder itself is checked and is missing; in the third
  // the row has a null folder, which counts as not recorded, and the root is then refused by the
  // folder check.
  std::vector<Case> const cases = {
      {"another folder than the recorded one", boost::json::value(workspace()), other.string(),
       "resume failed: resumeWorkspacePath does not name the target session's workspace"},
      {"no row and no such folder", std::nullopt, "/no/such/folder",
       "resume failed: Workspace path is not a directory or does not exist: /no/such/folder"},
      {"a row without a folder, the file-system root", boost::json::value(nullptr), "/",
       "resume failed: Workspace root must not be a filesystem root"},
  };
  for (auto const& c : cases) {
    // Clears the row of the previous case, since the second case depends on there being no file.
    std::filesystem::remove(*identity::quillop_data_dir() / "sessions.json");
    if (c.recorded) record_session("s-to", *c.recorded);
    auto answer = answer_of("/api/inbox/deliver", deliver_body("s-to", c.requested));
    // The outer ok stays true because the request was handled; the failure is told by the outcome.
    boost::json::object expected{
        {"ok", true}, {"outcome", {{"reason", c.reason}, {"status", "delivery_failed"}}}};
    EXPECT_EQ(answer, expected) << c.name;
    // "resume failed: " has 15 characters. The log line has a prefix of its own, so only the
    // reason after it is looked for.
    EXPECT_TRUE(log.contains("[inbox] resume failed for s-to: " + c.reason.substr(15))) << c.name;
  }
  EXPECT_TRUE(resources.events("start").empty());
  // The line announcing a resume is not written when the workspace is refused, so the refusal
  // comes before a start is attempted.
  EXPECT_FALSE(log.contains("[inbox] resuming target session"));
  EXPECT_TRUE(owners_of("s-to").empty());
}

TEST_F(InboxRoutes,
       a_target_not_recorded_wakes_in_a_valid_folder_and_a_failed_start_leaves_no_owner) {
  // There is no sessions file yet, so the requested folder is accepted on its own merits.
  auto answer = answer_of("/api/inbox/deliver", deliver_body("s-to", workspace()));
  EXPECT_EQ(answer.at("outcome").at("status"), "delivered");
  EXPECT_EQ(owners_of("s-to"), std::vector{sidecar::SidecarOwner::background_completion("s-to")});

  // A sidecar that cannot start: the ensure's own error comes back, and its owner goes.
  resources.configure({{"exitImmediately", 3}});
  // Uses a second session because s-to is still running and would take the message without a
  // start, leaving the failure untested.
  auto failed = answer_of("/api/inbox/deliver", deliver_body("s-2", workspace()));
  auto const& outcome = failed.at("outcome").as_object();
  EXPECT_EQ(outcome.at("status"), "delivery_failed");
  // Only the prefix is fixed here, since the rest is the text of the ensure's own error.
  EXPECT_TRUE(std::string_view(outcome.at("reason").as_string()).starts_with("resume failed: "))
      << outcome;
  EXPECT_TRUE(log.contains("[inbox] resume failed for s-2: "));
  // The owner taken for the start must go when the start fails, or s-2 would seem to be owned
  // without a sidecar.
  EXPECT_TRUE(owners_of("s-2").empty());
}

TEST_F(InboxRoutes, a_stopped_target_without_a_workspace_is_not_found_and_not_started) {
  // With no workspace to wake it in, a stopped target is reported as not found, and this is an
  // outcome, not an error.
  EXPECT_EQ(answer_of("/api/inbox/deliver", deliver_body("s-to", std::nullopt)),
            boost::json::parse(R"({"ok":true,"outcome":{"status":"session_not_found"}})"));
  // The array form, by position: the message alone.
  auto array = boost::json::serialize(boost::json::array{message_to("s-to")});
  // The array has one element, so the workspace is taken as absent and the result is the same as
  // for the object form.
  EXPECT_EQ(answer_of("/api/inbox/deliver", array).at("outcome").at("status"), "session_not_found");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(InboxRoutes, refusals_before_the_services_or_the_application_handle_are_set) {
  struct Case {
    std::string name;
    bool services;
    bool app;
    std::string path;
    std::string body;
    std::string error;
  };
  auto const watch = R"({"watchId":"w1","watcherSessionId":"s-from","targetSessionId":"s-to"})";
  // The second row lacks both parts and gets the error about the services, so those are looked at
  // first. The third sends a workspace because the handle is needed for a wake-up and not for
  // every delivery.
  std::vector<Case> const cases = {
      {"deliver, no services", false, true, "/api/inbox/deliver",
       deliver_body("s-to", std::nullopt), "sidecar manager not initialized"},
      {"deliver, no services, no handle", false, false, "/api/inbox/deliver",
       deliver_body("s-to", workspace()), "sidecar manager not initialized"},
      {"resume without a handle", true, false, "/api/inbox/deliver",
       deliver_body("s-to", workspace()),
       "global AppHandle not initialized \u2014 cannot resume dead session"},
      {"watch, no services", false, true, "/api/session/watch", watch,
       "sidecar manager not initialized"},
      {"watch without a handle", true, false, "/api/session/watch", watch,
       "global AppHandle not initialized \u2014 cannot register session watch"},
  };
  for (auto const& c : cases) {
    // Takes effect at the next request, as the context's lambdas read the flags each time.
    services_ready = c.services;
    app_ready = c.app;
    boost::json::object expected{{"ok", false}, {"error", c.error}};
    EXPECT_EQ(answer_of(c.path, c.body), expected) << c.name;
  }
  // Without a handle a message needing no wake-up still goes.
  services_ready = true;
  app_ready = false;
  // The outcome session_not_found shows that the route got past the handle and looked for the
  // target.
  EXPECT_EQ(answer_of("/api/inbox/deliver", deliver_body("s-to", std::nullopt))
                .at("outcome")
                .at("status"),
            "session_not_found");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(InboxRoutes, bodies_the_reader_refuses_never_reach_the_route) {
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string text;
  };
  // JSON that does not fit the record gives 422, and text after the end of a complete value gives
  // 400. The body with two messages is joined by hand because a boost::json::object cannot hold
  // the same key twice.
  std::vector<Case> const cases = {
      {"no message", R"({"resumeWorkspacePath":"/w"})", 422, "missing field `message`"},
      {"message twice",
       "{\"message\":" + boost::json::serialize(message_to("a")) +
           ",\"message\":" + boost::json::serialize(message_to("b")) + "}",
       422, "duplicate field `message`"},
      {"a numeric path",
       boost::json::serialize(
           boost::json::object{{"message", message_to("s-to")}, {"resumeWorkspacePath", 5}}),
       422, "resumeWorkspacePath: invalid type: integer `5`, expected a string"},
      {"trailing text", deliver_body("s-to", std::nullopt) + "x", 400, "trailing characters"},
  };
  for (auto const& c : cases) {
    // Calls post and not answer_of, which would demand status 200 and a JSON body.
    auto answer = post("/api/inbox/deliver", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.name << ": " << answer.body;
  }
  EXPECT_TRUE(drains().empty());
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(InboxRoutes, a_watch_on_a_stopped_target_is_already_idle_and_the_routes_register_once) {
  // No sidecar was started for s-to, so there is no running turn to wait for and the watch is
  // answered at once.
  auto answer = answer_of("/api/session/watch",
                          R"({"watchId":"w1","watcherSessionId":"s-from","targetSessionId":"s-to",)"
                          R"("targetLabel":"Builder"})");
  EXPECT_EQ(answer,
            boost::json::parse(R"({"ok":true,"result":{"delivery":"already_idle",)"
                               R"("targetSessionId":"s-to","targetStateAtRegistration":"idle",)"
                               R"("watchId":"w1"}})"));
  // A known path with another method is told apart from an unknown path.
  EXPECT_EQ(router.match("GET", "/api/inbox/deliver").kind, api::RouteMatch::Kind::wrong_method);
  auto again = add_inbox_routes(router, routes_context());
  EXPECT_FALSE(again);
  // The two are the deliver and the watch route from the constructor; the failed call left the
  // table as it was.
  EXPECT_EQ(router.routes().size(), 2u) << "a clash adds neither route";
}

TEST(InboxResumeWorkspace, the_recorded_folder_decides_and_without_one_the_root_check_does) {
  test_support::ScratchDir scratch;
  std::filesystem::create_directories(scratch / "inner");
  auto const folder = scratch.path().string();
  struct Case {
    std::string name;
    std::optional<std::string> recorded;
    std::string requested;
    std::expected<std::string, std::string> expected;
  };
  // With a record the result is its own spelling, so a request of folder + "//" gives folder.
  // Without one the sent spelling comes back, trailing slash included. The folder "inner" was
  // created above, so its refusal is due to the mismatch and not to a missing directory. Paths are
  // compared as whole identities: lying beneath the recorded folder is not enough.
  std::vector<Case> const cases = {
      {"same identity", folder, folder + "//", folder},
      {"recorded, not checked again", "/recorded/ws", "/recorded/ws/", "/recorded/ws"},
      {"another folder", folder, folder + "/inner",
       std::unexpected("resumeWorkspacePath does not name the target session's workspace")},
      {"a folder beneath is another workspace", "/recorded/ws", "/recorded/ws/sub",
       std::unexpected("resumeWorkspacePath does not name the target session's workspace")},
      {"not recorded, valid, kept as sent", std::nullopt, folder + "/", folder + "/"},
      {"not recorded, missing", std::nullopt, "/no/such",
       std::unexpected("Workspace path is not a directory or does not exist: /no/such")},
  };
  for (auto const& c : cases)
    EXPECT_EQ(resume_workspace(c.recorded, c.requested), c.expected) << c.name;
}

TEST(InboxRecordedWorkspace, reads_the_first_row_of_the_session_and_only_a_text_folder) {
  test_support::ScratchDir scratch;
  auto const dir = scratch.path();
  struct Case {
    std::string name;
    std::optional<std::string> file;  // no file when absent
    std::optional<std::string> expected;
  };
  // An unreadable or unsuitable file gives an empty result and not an error. In the "first row
  // wins" case the number 1 is skipped because it is not an object, "t" because it is another id,
  // and then /w is taken before /x is reached. The last row shows that ids are compared with their
  // case.
  std::vector<Case> const cases = {
      {"no file", std::nullopt, std::nullopt},
      {"damaged", "[{\"id\":\"s\"", std::nullopt},
      {"not a list", R"({"id":"s","agentDir":"/w"})", std::nullopt},
      {"first row wins",
       R"([1,{"id":"t","agentDir":"/t"},{"id":"s","agentDir":"/w"},{"id":"s","agentDir":"/x"}])",
       "/w"},
      {"a byte-order mark", "\xEF\xBB\xBF[{\"id\":\"s\",\"agentDir\":\"/w\"}]", "/w"},
      {"a folder that is not text", R"([{"id":"s","agentDir":7}])", std::nullopt},
      {"no folder", R"([{"id":"s"}])", std::nullopt},
      {"another session only", R"([{"id":"S","agentDir":"/w"}])", std::nullopt},
  };
  for (auto const& c : cases) {
    // Takes away the file of the previous row, so that a row without a file really finds none.
    std::filesystem::remove(dir / "sessions.json");
    // The stream is closed at the end of the statement, so the read below sees the whole text.
    if (c.file) std::ofstream(dir / "sessions.json") << *c.file;
    EXPECT_EQ(recorded_workspace(dir, "s"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillop::control_plane
