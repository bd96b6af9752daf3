// The launch guard: its circuit on a manual clock and its two routes, answered without a socket.
#include "control_plane/launch_guard.hpp"

#include "json/json.hpp"
#include "net/management_api/router.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace quillop::control_plane {
namespace {

namespace mapi = net::management_api;

// Follows an executable identity through the launch circuit, mostly over the admit and settle
// routes and in two tests by calling a circuit directly. An admission hands out a rising epoch,
// and a later settlement reports under that epoch how the launch went. A denial closes the way for
// 60000 ms of the manual clock, after which one probe is let through and its ready report restores
// normal admission. The two identities have the 64 lower-case characters the routes ask for.
std::string const kIdentity(64, 'a');
std::string const kOtherIdentity(64, 'b');

// The json member stays null for an answer that is not JSON, such as the plain text of a 422, so a
// test of such an answer has to look at body instead.
struct GuardReply {
  unsigned status = 0;
  std::string body;
  bool no_store = false;
  boost::json::value json;
};

class LaunchGuardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    cell_.set(registry_);
    {
      std::lock_guard lock(registry_->mutex);
      // Generation 7 is also the default of post and admit, so calls that don't name one pass the
      // sidecar check.
      registry_->manager.generations["s1"] = 7;
      registry_->manager.insert_sidecar_at_generation(
          "s1", 7,
          sidecar::SessionSidecar("s1", "/agents/s1", test_support::exited_child(), 31500));
    }
    // The routes work on this very circuit: a denial settled through a route is seen by a direct
    // call to circuit_.admit in the concurrency test.
    ASSERT_TRUE(add_launch_guard_routes(
        router_, LaunchGuardContext{.circuit = circuit_, .sidecars = cell_}));
  }

  GuardReply post(std::string const& path, std::string body, std::string generation = "7") {
    auto match = router_.match("POST", path);
    EXPECT_EQ(match.kind, mapi::RouteMatch::Kind::found) << path;
    // The expectation above does not end the function, so a missing route still has to be caught
    // here.
    if (!match.route) return {};
    mapi::Request request{
        .method = "POST", .path = path, .query = {}, .headers = {}, .body = std::move(body)};
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("x-quillop-sidecar-generation", generation);
    auto answer = runtime_.block_on(match.route->handler(std::move(request)));
    GuardReply reply{.status = answer.status, .body = answer.body, .no_store = false, .json = {}};
    for (auto const& [name, value] : answer.headers)
      if (name == "cache-control" && value == "no-store") reply.no_store = true;
    // Parsing plain text would throw, so the content type decides whether there is JSON to read.
    if (answer.content_type == "application/json") reply.json = boost::json::parse(answer.body);
    return reply;
  }

  GuardReply admit(std::string const& identity = kIdentity, std::string generation = "7") {
    return post("/api/runtime/sdk-child/admit",
                R"({"sidecarId":"s1","executableIdentity":")" + identity + R"("})",
                std::move(generation));
  }

  // Sends the caller's epoch unchecked, so a test can settle an old admission or one that belongs
  // to another identity.
  GuardReply settle(std::uint64_t epoch, std::string const& outcome,
                    std::optional<std::string> error_code = std::nullopt,
                    std::string const& identity = kIdentity) {
    boost::json::object body{{"sidecarId", "s1"},
                             {"executableIdentity", identity},
                             {"admissionEpoch", epoch},
                             {"outcome", outcome}};
    // Leaves the key out when there is no code; a null code is a separate case, covered by the
    // malformed bodies.
    if (error_code) body["errorCode"] = *error_code;
    return post("/api/runtime/sdk-child/settle", json::serialize(body));
  }

  std::uint64_t admitted_epoch() {
    auto reply = admit();
    // A fatal assertion is not possible in a function that returns a value. If the admission was
    // refused, the null epoch makes the conversion below throw, and the test fails there.
    EXPECT_EQ(reply.json.at("admitted"), true) << reply.body;
    return reply.json.at("admissionEpoch").to_number<std::uint64_t>();
  }

  test_support::LogCapture log_;
  // Time moves only through advance, so the remaining times below can be compared exactly.
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  SidecarStateCell cell_;
  // Takes the clock declared above, which therefore has to be constructed first and destroyed
  // later.
  LaunchCircuit circuit_{clock_, Timings{}};
  mapi::Router router_;
};

TEST_F(LaunchGuardRoutes, admits_with_rising_epochs_and_refuses_after_a_denial) {
  auto first = admit();
  // Compared as text, which fixes the order of the keys and the presence of the null errorCode as
  // well.
  EXPECT_EQ(first.body,
            R"({"admissionEpoch":1,"admitted":true,"errorCode":null,"ok":true,"retryAfterMs":0})");
  EXPECT_EQ(admitted_epoch(), 2u);

  EXPECT_EQ(settle(2, "spawn_denied", "EACCES").body, R"({"ok":true})");
  // The log shows only the first eight characters of the identity.
  EXPECT_TRUE(log_.contains(
      "[runtime-launch-guard] SDK child execution denied identity=aaaaaaaa code=EACCES"));
  clock_.advance(std::chrono::milliseconds(1500));
  auto refused = admit();
  EXPECT_EQ(refused.json.at("ok"), true);
  EXPECT_EQ(refused.json.at("admitted"), false);
  EXPECT_TRUE(refused.json.at("admissionEpoch").is_null());
  EXPECT_EQ(refused.json.at("errorCode"), "EACCES");
  auto retry = refused.json.at("retryAfterMs").to_number<std::uint64_t>();
  EXPECT_GE(retry, 1u);
  EXPECT_LE(retry, 60000u);
  // 60000 ms of cooldown less the 1500 ms advanced above.
  EXPECT_EQ(retry, 58500u);
  EXPECT_TRUE(log_.contains(
      "[runtime-launch-guard] SDK child admission denied identity=aaaaaaaa retry_after_ms=58500"));

  // Another executable is admitted and makes the guard forget the first one's denial.
  EXPECT_EQ(admit(kOtherIdentity).json.at("admitted"), true);
  auto again = admit();
  EXPECT_EQ(again.json.at("admitted"), true);
  // The refused admission used up epoch 3.
  EXPECT_EQ(again.json.at("admissionEpoch"), 5);
}

TEST_F(LaunchGuardRoutes, lets_one_probe_through_after_the_cooldown_and_closes_on_its_report) {
  auto const denied = admitted_epoch();
  settle(denied, "spawn_denied", "EPERM");
  // One millisecond short of the cooldown, so the refusal still reports 1 ms to wait.
  clock_.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(admit().json.at("retryAfterMs"), 1);
  // Brings the total to exactly 60000 ms, and the end of the cooldown already counts as expired.
  clock_.advance(std::chrono::milliseconds(1));

  auto probe = admit();
  EXPECT_EQ(probe.json.at("admitted"), true);
  // The clock has not moved since the probe, yet this is refused with the full 60000 ms: letting
  // the probe through starts the cooldown again, so other callers wait for its report.
  auto straight_after = admit();
  EXPECT_EQ(straight_after.json.at("admitted"), false);
  EXPECT_EQ(straight_after.json.at("errorCode"), "EPERM");
  EXPECT_EQ(straight_after.json.at("retryAfterMs"), 60000);

  // A report for another executable, or a release, leaves the circuit open.
  settle(probe.json.at("admissionEpoch").to_number<std::uint64_t>(), "ready", std::nullopt,
         kOtherIdentity);
  settle(probe.json.at("admissionEpoch").to_number<std::uint64_t>(), "released");
  EXPECT_EQ(admit().json.at("admitted"), false);

  // Same identity, the probe's own epoch and the outcome "ready": only with all three does the
  // circuit close, and no further time has to pass.
  EXPECT_EQ(settle(probe.json.at("admissionEpoch").to_number<std::uint64_t>(), "ready").body,
            R"({"ok":true})");
  EXPECT_EQ(admit().json.at("admitted"), true);
}

TEST_F(LaunchGuardRoutes, a_ready_report_below_the_denials_epoch_leaves_the_circuit_open) {
  auto const early = admitted_epoch();
  auto const late = admitted_epoch();
  // The denial belongs to epoch 2 while the ready report below carries epoch 1. A launch admitted
  // earlier says nothing about the later denial, so its success must not cancel it.
  settle(late, "spawn_denied", "ENOEXEC");
  EXPECT_TRUE(log_.contains("code=ENOEXEC"));
  // The answer is ok although the report changes nothing; a caller cannot tell from it whether the
  // circuit closed.
  EXPECT_EQ(settle(early, "ready").body, R"({"ok":true})");
  EXPECT_EQ(admit().json.at("errorCode"), "ENOEXEC");
}

TEST_F(LaunchGuardRoutes, two_concurrent_admissions_of_an_expired_circuit_let_one_probe_through) {
  settle(admitted_epoch(), "spawn_denied", "EACCES");
  clock_.advance(std::chrono::seconds(60));
  // Holds both threads until each has arrived, so that their calls to admit overlap as far as
  // possible.
  std::latch start(2);
  std::array<bool, 2> admitted{};
  std::array<std::jthread, 2> callers;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own element of admitted, so the array needs no lock.
  for (std::size_t i = 0; i < callers.size(); ++i)
    callers[i] = std::jthread([&, i] {
      start.arrive_and_wait();
      admitted[i] = circuit_.admit(kIdentity).admitted;
    });
  // Both threads have to finish before the results are read.
  for (auto& caller : callers) caller.join();
  // The bools add up as integers: 2 would mean that both callers saw the expired cooldown, 0 that
  // no probe got through.
  EXPECT_EQ(admitted[0] + admitted[1], 1);
}

TEST_F(LaunchGuardRoutes, refuses_malformed_bodies_and_stale_callers_without_touching_the_circuit) {
  std::string const admit_form =
      R"({"code":"invalid_request","error":"sidecarId and a 64-character executableIdentity are required","ok":false})";
  std::string const settle_form =
      R"({"code":"invalid_request","error":"sidecarId, admissionEpoch, and a 64-character executableIdentity are required","ok":false})";
  struct Case {
    std::string path;
    std::string body;
    std::string generation;
    std::string answer;
  };
  std::string const upper(64, 'A');
  // The identity must be lower case and exactly 64 characters; the rows try upper case, 63 and 65.
  // Epoch 0 is refused like a missing one. The outcome and the error code must match to the
  // letter, so "Ready", " ready" and "eperm" fail although the identities are trimmed. The last
  // row has a valid denial but generation 9, so a caller that is no longer current cannot open the
  // circuit.
  Case const cases[] = {
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":" ","executableIdentity":")" + kIdentity + R"("})", "7", admit_form},
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":"s1","executableIdentity":")" + upper + R"("})", "7", admit_form},
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity.substr(1) + R"("})", "7",
       admit_form},
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity + R"(a"})", "7", admit_form},
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity + R"("})", "8",
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {"/api/runtime/sdk-child/admit",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity + R"("})", "0",
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":0,"outcome":"ready"})",
       "7", settle_form},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":"Ready"})",
       "7",
       R"({"code":"invalid_request","error":"outcome must be ready, spawn_denied, or released","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":" ready"})",
       "7",
       R"({"code":"invalid_request","error":"outcome must be ready, spawn_denied, or released","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":"spawn_denied","errorCode":"eperm"})",
       "7",
       R"({"code":"invalid_request","error":"spawn_denied requires EPERM, EACCES, or ENOEXEC","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":"spawn_denied","errorCode":null})",
       "7",
       R"({"code":"invalid_request","error":"spawn_denied requires EPERM, EACCES, or ENOEXEC","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":"spawn_denied","errorCode":"EINVAL"})",
       "7",
       R"({"code":"invalid_request","error":"spawn_denied requires EPERM, EACCES, or ENOEXEC","ok":false})"},
      {"/api/runtime/sdk-child/settle",
       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity +
           R"(","admissionEpoch":1,"outcome":"spawn_denied","errorCode":"EACCES"})",
       "9",
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
  };
  for (auto const& c : cases) {
    auto reply = post(c.path, c.body, c.generation);
    // Each refusal here is a normal 200 answer with no-store; only a body that does not fit the
    // record gets an error status.
    EXPECT_EQ(reply.status, 200u) << c.body;
    EXPECT_TRUE(reply.no_store) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // Nothing above took an epoch or opened the circuit.
  EXPECT_EQ(admitted_epoch(), 1u);
  EXPECT_FALSE(log_.contains("SDK child execution denied"));
}

TEST_F(LaunchGuardRoutes, trims_the_identities_it_is_sent) {
  // These are raw strings, so \t reaches the JSON parser as an escape and becomes a tab in the
  // value. Both fields have whitespace before the text and the identity also has some after it;
  // what remains is s1 and the 64 characters.
  auto reply = post("/api/runtime/sdk-child/admit",
                    R"({"sidecarId":" s1\t","executableIdentity":"\t)" + kIdentity + R"( "})");
  EXPECT_EQ(reply.json.at("admitted"), true) << reply.body;
}

TEST_F(LaunchGuardRoutes, refuses_a_body_that_does_not_fit_the_record_with_its_path) {
  auto wrong_type =
      post("/api/runtime/sdk-child/admit", R"({"sidecarId":5,"executableIdentity":"x"})");
  EXPECT_EQ(wrong_type.status, 422u);
  // Column 14 is where the 5 stands: one brace, eleven characters for the quoted key and the colon
  // come before it.
  EXPECT_EQ(wrong_type.body,
            "Failed to deserialize the JSON body into the target type: sidecarId: invalid type: "
            "integer `5`, "
            "expected a string at line 1 column 14");
  // The object is complete and would be admitted without the x after it, so the 400 is due to the
  // trailing text alone.
  auto trailing = post("/api/runtime/sdk-child/admit",
                       R"({"sidecarId":"s1","executableIdentity":")" + kIdentity + R"("}x)");
  EXPECT_EQ(trailing.status, 400u);
  auto missing = post("/api/runtime/sdk-child/settle",
                      R"({"sidecarId":"s1","executableIdentity":")" + kIdentity + R"("})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `admissionEpoch`"), std::string::npos) << missing.body;
  EXPECT_EQ(router_.match("GET", "/api/runtime/sdk-child/admit").kind,
            mapi::RouteMatch::Kind::wrong_method);

  // The array forms: the settlement's holds all five values, its error code possibly null.
  EXPECT_EQ(
      post("/api/runtime/sdk-child/admit", R"(["s1",")" + kIdentity + R"("])").json.at("admitted"),
      true);
  // Epoch 1 is the one the array admission just above received. The null in fifth place stands for
  // no error code.
  EXPECT_EQ(
      post("/api/runtime/sdk-child/settle", R"(["s1",")" + kIdentity + R"(",1,"ready",null])").body,
      R"({"ok":true})");
  // A left-out last element is not filled in as null, so the array form is stricter than the
  // object form, where errorCode may be missing.
  auto four = post("/api/runtime/sdk-child/settle", R"(["s1",")" + kIdentity + R"(",1,"ready"])");
  EXPECT_EQ(four.status, 422u);
  EXPECT_NE(
      four.body.find("invalid length 4, expected struct SdkChildSettlementRequest with 5 elements"),
      std::string::npos)
      << four.body;
}

TEST_F(LaunchGuardRoutes, the_cooldown_follows_the_timings) {
  // A second circuit on the same clock, independent of circuit_. The cooldown of 60000 ms scaled
  // by 0.001 is 60 ms.
  LaunchCircuit quick(clock_, Timings{}.scaled(0.001));
  auto epoch = quick.admit(kIdentity).admission_epoch.value();
  // Calls the circuit directly with no error code, a case the route refuses. The circuit records
  // such a denial as EPERM, which the next admission reports.
  quick.settle(kIdentity, epoch, SdkChildOutcome::spawn_denied, std::nullopt);
  auto refused = quick.admit(kIdentity);
  EXPECT_EQ(refused.reason, "EPERM");
  EXPECT_EQ(refused.retry_after_ms, 60u);
  // Exactly the scaled cooldown, at which the next admission goes through as the probe.
  clock_.advance(std::chrono::milliseconds(60));
  EXPECT_TRUE(quick.admit(kIdentity).admitted);
}

}  // namespace
}  // namespace quillop::control_plane
