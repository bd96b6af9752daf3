/*
 * Checks how a remote request, a channel name with JSON arguments, is carried out on this device.
 * The path under test runs from actions::dispatch through a port lookup in the sidecar registry to
 * a signed HTTP exchange with a sidecar on this machine, and back as a JSON result or an error
 * code. The sidecars are scripted fakes, apart from two tests that run the real server script. The
 * first fixture covers signing, ports, stop and detail; the second adds a home folder and the link
 * state, which the task list and the decision answers need.
 */
#include "device_link/actions.hpp"
#include "device_link/activity.hpp"
#include "device_link/push.hpp"
#include "device_link/sign.hpp"

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "device_link/state.hpp"
#include "device_link/turns.hpp"
#include "identity/data_folder.hpp"
#include "support/fake_origin.hpp"
#include "support/fake_session_sidecars.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

#include "remote_sidecar.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quillop::device_link {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using testing::RemoteSidecar;
using testing::SidecarScript;

// Gives the empty text for an outcome that is a result, so comparing with "" asserts success.
std::string code_of(ActionOutcome const& outcome) {
  auto const* code = std::get_if<ActionCode>(&outcome);
  return code ? code->code : "";
}

// The counterpart of code_of: an outcome that is a code gives null, which fails a comparison with
// an expected object.
value result_of(ActionOutcome const& outcome) {
  auto const* result = std::get_if<value>(&outcome);
  return result ? *result : value(nullptr);
}

// Sidecars on a loaded machine may take seconds to answer; only a hang reaches these.
constexpr activity::SignedTimeouts kPatient{.get = std::chrono::seconds(60), .post = std::chrono::seconds(60)};

// Calls the coroutines from plain test code by blocking on the runtime. A test registers its
// sidecars in `registry_` first, since dispatch finds a port there and nowhere else.
class DeviceLinkActions : public ::testing::Test {
 protected:
  ActionOutcome dispatch(std::string channel, value args) {
    // The runtime, home and state members stay unset; the channels tested with this fixture do
    // without them.
    actions::ActionContext context{.registry = registry_, .http = &http_, .timeouts = kPatient};
    return runtime_.block_on(actions::dispatch(context, "dev-1", std::move(channel), std::move(args)));
  }
  std::expected<value, std::string> get(uint16_t port, std::string path) {
    return runtime_.block_on(activity::signed_get(http_, port, std::move(path), kPatient));
  }
  std::expected<value, std::string> post(uint16_t port, std::string path, value body) {
    return runtime_.block_on(activity::signed_post(http_, port, std::move(path), std::move(body), kPatient));
  }

  // Declared first and so destroyed last: the capture outlives the runtime and whatever its
  // threads still log. `http_` uses the runtime's io_context and therefore has to come after
  // `runtime_`.
  test_support::LogCapture log_;
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
};

TEST_F(DeviceLinkActions, signed_requests_carry_a_valid_signature_over_exactly_what_is_sent) {
  RemoteSidecar fake(SidecarScript::fake);
  // A script is keyed by method and path and holds a list of answers, here with one entry.
  fake.script("GET /remote/sessions/s1", array{object{{"status", 404}, {"body", object{{"error", "gone"}}}}});
  fake.script("POST /remote/sessions/s1/messages", array{object{{"status", 200}, {"body", object{{"queued", true}}}}});

  // A GET is used whatever its status.
  auto got = get(fake.port(), "/remote/sessions/s1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, value(object{{"error", "gone"}}));
  // The keys are given as `text`, then `attachments`; the body check below expects them sorted, so
  // the order written here must not reach the wire.
  auto posted = post(fake.port(), "/remote/sessions/s1/messages", value(object{{"text", "hi"}, {"attachments", array{}}}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(*posted, value(object{{"queued", true}}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> nonces;
  for (auto const& request : requests) {
    // The fake checks the signature itself and notes its verdict with the request.
    EXPECT_EQ(request.at("remoteSignature"), "valid") << boost::json::serialize(request);
    auto const& header = request.at("headers").at("x-quillop-remote-signature").as_string();
    ASSERT_EQ(header.size(), 97u);
    // The first 32 characters of the header are the nonce. It must differ between two requests, or
    // a signature could be used twice.
    nonces.emplace_back(header.subview().substr(0, 32));
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("body"), "");
  // Compact, keys in ascending order: the bytes that were signed.
  EXPECT_EQ(requests[1].at("body"), R"({"attachments":[],"text":"hi"})");
  EXPECT_EQ(requests[1].at("headers").at("content-type"), "application/json");
}

// Three kinds of failure have their own text: an error status on a POST, a body that is not JSON,
// and an exchange that did not complete. An error member that is not a string, such as 5, is
// replaced by a fixed text. With status 500 and the body "oops" the JSON failure wins over the
// status.
TEST_F(DeviceLinkActions, failed_exchanges_give_the_failure_texts) {
  RemoteSidecar fake(SidecarScript::fake);
  struct Case {
    char const* name;
    char const* method;
    object answer;
    std::string expected;  // the failure's text, or its beginning when it ends in "…"
  };
  std::vector<Case> const cases = {
      {"a POST answered 500 with an error", "POST", {{"status", 500}, {"body", object{{"error", "x"}}}}, "HTTP 500：x"},
      {"a POST answered 409 with a non-string error", "POST", {{"status", 409}, {"body", object{{"error", 5}}}}, "HTTP 409：本地拒绝"},
      {"a POST answered 500 with no JSON", "POST", {{"status", 500}, {"body", "oops"}}, "本地响应不是 JSON：…"},
      {"a GET answered 200 with no JSON", "GET", {{"status", 200}, {"body", "<html>"}}, "本地响应不是 JSON：…"},
      {"a POST whose connection is cut", "POST", {{"close", true}}, "本地请求失败：…"},
  };
  int round = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, /remote/case/0 to /remote/case/4, so an answer scripted for one
    // case cannot serve another.
    std::string path = "/remote/case/" + std::to_string(round++);
    fake.script(std::string(c.method) + " " + path, array{c.answer});
    auto outcome = std::string(c.method) == "GET" ? get(fake.port(), path) : post(fake.port(), path, value(object{}));
    ASSERT_FALSE(outcome);
    if (c.expected.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its size is asked for and not
      // assumed to be 1. An expected text of seven Chinese characters and the ellipsis has 24
      // bytes, which leaves a prefix of 21.
      auto prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
      EXPECT_GT(outcome.error().size(), prefix.size()) << "the reason follows";
    } else {
      EXPECT_EQ(outcome.error(), c.expected);
    }
  }
  // A request to this port fails with the same opening words as the cut connection above, so
  // callers see one text for both.
  auto refused = get(testing::refused_port(), "/remote/tasks");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("本地请求失败：")) << refused.error();
}

// The production limits bound a sidecar that never answers: the exchange fails instead of
// waiting on it (the fake holds its answer for ten minutes).
TEST_F(DeviceLinkActions, a_sidecar_that_never_answers_fails_the_request_at_its_limit) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.script("GET /remote/held", array{object{{"headDelayMs", 600'000}, {"body", object{}}}});
  fake.script("POST /remote/held", array{object{{"headDelayMs", 600'000}, {"body", object{}}}});
  auto const started = std::chrono::steady_clock::now();
  // No limits are passed, so the defaults apply; this is the call that shows they exist.
  auto got = runtime_.block_on(activity::signed_get(http_, fake.port(), "/remote/held"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("本地请求失败：")) << got.error();
  // The POST gets a short limit of its own, 300 ms, which keeps the test from waiting through a
  // second default limit.
  auto posted = runtime_.block_on(activity::signed_post(http_, fake.port(), "/remote/held", value(object{}),
                                                        {.get = std::chrono::seconds(60), .post = std::chrono::milliseconds(300)}));
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().starts_with("本地请求失败：")) << posted.error();
  // Five minutes is half of one held answer: generous for a loaded machine, yet too short for
  // either answer to have arrived.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5)) << "neither waited for the answer";
}

// A port is given out when the record is healthy and its process is alive. The lookups ask the
// registry alone and send nothing.
TEST_F(DeviceLinkActions, ports_come_only_from_healthy_running_sidecars) {
  EXPECT_EQ(activity::live_port(*registry_, "s1"), std::nullopt);
  EXPECT_EQ(activity::global_port(*registry_), std::nullopt);
  RemoteSidecar fake(SidecarScript::fake);
  // All three records name the same fake and so the same port; a missing port can then come from
  // the state of the record alone.
  fake.register_for(*registry_, "healthy");
  fake.register_for(*registry_, "starting", RemoteSidecar::Record::starting);
  fake.register_for(*registry_, "exited", RemoteSidecar::Record::process_exited);
  EXPECT_EQ(activity::live_port(*registry_, "healthy"), fake.port());
  EXPECT_EQ(activity::live_port(*registry_, "starting"), std::nullopt);
  EXPECT_EQ(activity::live_port(*registry_, "exited"), std::nullopt);
  EXPECT_EQ(activity::live_port(*registry_, "other"), std::nullopt);

  // Puts an instance under the one global key, in place of the instance from the call before. The
  // port 4242 is only read back, never connected to, so nothing has to listen there.
  auto add_global = [&](process::ChildTree child, bool running) {
    sidecar::SidecarInstance instance(std::move(child), 4242, true);
    instance.running = running;
    // The manager is shared through the registry handle, and its mutex must be held while it is
    // changed.
    std::lock_guard lock(registry_->mutex);
    registry_->manager.insert_instance(std::string(sidecar::instances::kGlobalKey), std::move(instance));
  };
  add_global(test_support::sleeper_child(), true);
  EXPECT_EQ(activity::global_port(*registry_), 4242);
  // The flag says running but the process has ended. The case after this one turns it round, a
  // live process with the flag off, so neither sign is enough alone.
  add_global(test_support::exited_child(), true);
  EXPECT_EQ(activity::global_port(*registry_), std::nullopt);
  add_global(test_support::sleeper_child(), false);
  EXPECT_EQ(activity::global_port(*registry_), std::nullopt);
}

// Channel names are compared exactly: "Tasks:list" and "task:stop " with a trailing space are both
// unknown. A session id must be a string that is not empty after trimming, and trimming covers the
// wide space U+3000 as well. The spelling `session_id` does not count as `sessionId`.
TEST_F(DeviceLinkActions, channels_outside_the_allow_list_and_bad_arguments_are_bad_requests) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "s1");
  struct Case {
    char const* channel;
    value args;
  };
  std::vector<Case> const cases = {
      {"Tasks:list", value(object{})},
      {"tasks", value(object{})},
      {"", value(object{})},
      {"task:stop ", value(object{{"sessionId", "s1"}})},
      {"task:stop", value(object{})},
      {"task:stop", value(object{{"sessionId", 7}})},
      {"task:stop", value(object{{"sessionId", " \t\u3000"}})},
      {"task:stop", value(array{"s1"})},
      {"task:stop", value(nullptr)},
      {"session:detail", value(object{{"sessionId", ""}})},
      {"session:detail", value(object{{"session_id", "s1"}})},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(code_of(dispatch(c.channel, c.args)), "BAD_REQUEST") << c.channel << " " << boost::json::serialize(c.args);
  }
  // Session s1 has a live sidecar, so the argument check alone keeps these requests from being
  // sent.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(log_.starting_with("[device-link]").empty());
}

// Stopping what does not run is a success and no error, so a repeated stop does no harm. A sidecar
// that is still starting has no live port and is treated like an unknown session.
TEST_F(DeviceLinkActions, task_stop_without_a_live_sidecar_is_already_stopped_and_asks_nobody) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "starting", RemoteSidecar::Record::starting);
  for (auto const* session : {"nobody", "starting"}) {
    // The id is sent with blanks around it and comes back trimmed: "  nobody " gives "nobody".
    auto outcome = dispatch("task:stop", value(object{{"sessionId", std::string("  ") + session + " "}}));
    EXPECT_EQ(result_of(outcome), value(object{{"alreadyStopped", true}, {"sessionId", session}, {"stopped", false}}));
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DeviceLinkActions, task_stop_posts_a_signed_stop_and_reads_its_success) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "s1");
  struct Case {
    char const* name;
    object answer;
    value expected;
  };
  // `stopped` is true for the boolean true alone. A missing member, the string "true" and an
  // answer that is an array all give false, and none of them is an error.
  std::vector<Case> const cases = {
      {"a stopped turn", {{"status", 200}, {"body", object{{"success", true}}}}, object{{"sessionId", "s1"}, {"stopped", true}}},
      {"no success member", {{"status", 200}, {"body", object{}}}, object{{"sessionId", "s1"}, {"stopped", false}}},
      {"success not a boolean", {{"status", 200}, {"body", object{{"success", "true"}}}}, object{{"sessionId", "s1"}, {"stopped", false}}},
      {"an array answer", {{"status", 200}, {"body", array{}}}, object{{"sessionId", "s1"}, {"stopped", false}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST /remote/sessions/s1/stop", array{c.answer});
    EXPECT_EQ(result_of(dispatch("task:stop", value(object{{"sessionId", "s1"}}))), c.expected);
  }
  auto requests = fake.requests();
  // As many requests as cases: a doubtful answer is not followed by a second try.
  ASSERT_EQ(requests.size(), cases.size());
  for (auto const& request : requests) {
    EXPECT_EQ(request.at("url"), "/remote/sessions/s1/stop");
    EXPECT_EQ(request.at("body"), "{}");
    EXPECT_EQ(request.at("remoteSignature"), "valid");
  }
}

// The caller learns a code and nothing more; the sidecar's own words, here "x", go into one
// warning on this device.
TEST_F(DeviceLinkActions, a_failed_stop_is_internal_with_its_reason_in_the_log_only) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "s1");
  fake.script("POST /remote/sessions/s1/stop", array{object{{"status", 500}, {"body", object{{"error", "x"}}}}});
  EXPECT_EQ(code_of(dispatch("task:stop", value(object{{"sessionId", "s1"}}))), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] task:stop 本地执行失败：HTTP 500：x"), 1u);
}

// The ids in the answer are set here and not taken over: "spoof", "t" and "d" become "s1", "s1"
// and "dev-1". A missing title becomes the empty text, while other members, such as `status`, pass
// through.
TEST_F(DeviceLinkActions, session_detail_sets_this_devices_ids_over_the_sidecars_activity) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "s1");
  struct Case {
    char const* name;
    value answer;
    value activity;
    value recent_steps;
  };
  array const steps{object{{"role", "user"}, {"text", "hi"}, {"at", "2025-01-01T00:00:00Z"}}};
  // A `recentSteps` of null is passed on as null, but a missing one becomes an empty array. An
  // answer that is no object, such as [1], counts as an empty object.
  std::vector<Case> const cases = {
      {"ids replaced, a title kept",
       object{{"activity", object{{"status", "running"}, {"sessionId", "spoof"}, {"taskId", "t"}, {"deviceId", "d"}, {"title", "T"}}},
              {"recentSteps", steps}},
       object{{"status", "running"}, {"sessionId", "s1"}, {"taskId", "s1"}, {"deviceId", "dev-1"}, {"title", "T"}},
       steps},
      {"an activity that is not an object",
       object{{"activity", array{}}, {"recentSteps", nullptr}},
       object{{"sessionId", "s1"}, {"taskId", "s1"}, {"deviceId", "dev-1"}, {"title", ""}},
       nullptr},
      {"nothing known", object{},
       object{{"sessionId", "s1"}, {"taskId", "s1"}, {"deviceId", "dev-1"}, {"title", ""}}, array{}},
      {"an answer that is not an object", array{1},
       object{{"sessionId", "s1"}, {"taskId", "s1"}, {"deviceId", "dev-1"}, {"title", ""}}, array{}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A detail read is a GET: its status is not looked at.
    fake.script("GET /remote/sessions/s1", array{object{{"status", 404}, {"body", c.answer}}});
    auto outcome = dispatch("session:detail", value(object{{"sessionId", "s1"}}));
    EXPECT_EQ(result_of(outcome),
              value(object{{"sessionId", "s1"}, {"activity", c.activity}, {"recentSteps", c.recent_steps}}));
  }
  for (auto const& request : fake.requests()) EXPECT_EQ(request.at("remoteSignature"), "valid");
}

// Unlike a stop, a detail read cannot be answered without the sidecar, so a session with no live
// port gives DEVICE_OFFLINE. INTERNAL is kept for a sidecar that was reached and gave no usable
// answer.
TEST_F(DeviceLinkActions, session_detail_of_a_session_without_a_live_sidecar_is_offline) {
  RemoteSidecar fake(SidecarScript::fake);
  fake.register_for(*registry_, "exited", RemoteSidecar::Record::process_exited);
  EXPECT_EQ(code_of(dispatch("session:detail", value(object{{"sessionId", "exited"}}))), "DEVICE_OFFLINE");
  EXPECT_EQ(code_of(dispatch("session:detail", value(object{{"sessionId", "nobody"}}))), "DEVICE_OFFLINE");
  EXPECT_TRUE(fake.requests().empty());
  // A sidecar that answers no JSON is a failed local step.
  fake.register_for(*registry_, "s1");
  fake.script("GET /remote/sessions/s1", array{object{{"status", 200}, {"body", "not json"}}});
  // The log check below matches the beginning of the line, since the parser's reason follows the
  // colon.
  EXPECT_EQ(code_of(dispatch("session:detail", value(object{{"sessionId", "s1"}}))), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] session:detail 本地执行失败：本地响应不是 JSON："), 1u);
}

// The real server script checks what the native side signs: both halves agree.
TEST_F(DeviceLinkActions, the_real_sidecar_accepts_the_native_signature_and_answers_the_session_routes) {
  // This sidecar serves s1 and no other session, which the s2 case below relies on.
  RemoteSidecar sidecar(SidecarScript::real_session, "s1");
  sidecar.register_for(*registry_, "s1");
  auto detail = dispatch("session:detail", value(object{{"sessionId", "s1"}}));
  EXPECT_EQ(result_of(detail),
            value(object{{"sessionId", "s1"},
                         {"activity", object{{"status", "idle"}, {"currentStep", ""}, {"updatedAt", ""}, {"sessionId", "s1"},
                                             {"taskId", "s1"}, {"deviceId", "dev-1"}, {"title", ""}}},
                         {"recentSteps", array{}}}));
  // The session is idle, so there is no turn to stop; `stopped` is false without an
  // `alreadyStopped` member, because a sidecar was in fact asked.
  EXPECT_EQ(result_of(dispatch("task:stop", value(object{{"sessionId", "s1"}}))),
            value(object{{"sessionId", "s1"}, {"stopped", false}}));
  // Another session behind the same port is not this sidecar's: its 404 fails the POST.
  sidecar.register_for(*registry_, "s2");
  // The registry leads s2 to the port of the s1 sidecar. A POST treats the 404 as a failure, where
  // a GET would have used its body.
  EXPECT_EQ(code_of(dispatch("task:stop", value(object{{"sessionId", "s2"}}))), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] task:stop 本地执行失败：HTTP 404：session not found"), 1u);
  // Nothing the sidecar refuses as unsigned reaches this far: a request without the header is 403.
  auto unsigned_answer = runtime_.block_on(http_.request(net::Request{
      .method = "GET", .url = "http://127.0.0.1:" + std::to_string(sidecar.port()) + "/remote/sessions/s1"}));
  // Sent through the plain client, past the signing helpers, to show that the route answers
  // nothing without the header.
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ(unsigned_answer->status, 403u);
  EXPECT_EQ(unsigned_answer->body, R"({"error":"remote signature missing or wrong"})");
}

// The sidecar cuts a message's first line to a limit for the session's title (60) and for its
// reply (200): a cut inside an emoji must leave what this side reads, the detail and the
// session index, valid JSON to its reader, which refuses half of a surrogate pair.
TEST_F(DeviceLinkActions, a_message_cut_inside_an_emoji_leaves_the_detail_and_the_session_index_readable) {
  // One character, U+1F600: four bytes in UTF-8 and a surrogate pair, two units, in UTF-16.
  std::string const emoji = "\xF0\x9F\x98\x80";
  struct Case {
    char const* what;
    std::string text;
  };
  // Counted in UTF-16 units, 58 letters and the emoji end at 60, and 198 letters and the emoji end
  // at 200. The text after it makes the line longer than the limit, so it has to be cut with the
  // emoji right at the edge.
  std::vector<Case> const cases = {
      {"cut in the title", std::string(58, 'b') + emoji + std::string(10, 'c')},
      {"cut in the reply", std::string(198, 'a') + emoji + "tail"},
  };
  for (auto const& [what, text] : cases) {
    SCOPED_TRACE(what);
    // A new sidecar for each case brings its own home, so one transcript and one index row are
    // expected each time.
    RemoteSidecar sidecar(SidecarScript::real_session, "s1");
    sidecar.register_for(*registry_, "s1");
    auto queued = post(sidecar.port(), "/remote/sessions/s1/messages", value(object{{"text", text}}));
    // The answer says that the message is queued, not that the turn is done; the files have to be
    // waited for.
    ASSERT_TRUE(queued) << queued.error();
    auto const data = identity::data_folder_in(sidecar.home());
    // The reply is the transcript's second line; the row was written before the first.
    ASSERT_TRUE(test_support::eventually([&] {
      // Opened anew at each try to see what was written since. A file that does not exist yet
      // gives zero lines and another try.
      std::ifstream transcript(data / "sessions" / "s1.jsonl");
      std::size_t lines = 0;
      for (std::string line; std::getline(transcript, line);) ++lines;
      return lines == 2;
    }));
    auto detail = dispatch("session:detail", value(object{{"sessionId", "s1"}}));
    // The empty text means a result: the detail was parsed. Half a surrogate pair in it would have
    // made this INTERNAL.
    EXPECT_EQ(code_of(detail), "");
    auto const steps = result_of(detail);
    ASSERT_TRUE(steps.is_object());
    // The message and its reply.
    EXPECT_EQ(steps.at("recentSteps").as_array().size(), 2u);
    // Reads the index through the native reader, given the sidecar's home. Finding the row and its
    // workspace shows that the cut title did not make the index unreadable.
    auto const rows = turns::session_rows([&]() -> std::optional<std::filesystem::path> { return sidecar.home(); });
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(turns::workspace_of(rows, "s1"), std::optional<std::string>((sidecar.home() / "workspace").string()));
  }
}

// ---- The activity list and the decision answers ----

class DeviceLinkActivityActions : public ::testing::Test {
 protected:
  // Fills in what the other fixture leaves out. Home and state are handed over as functions that
  // dispatch calls when it needs them, so a test may write history or raise decisions after the
  // fixture is built.
  ActionOutcome dispatch(std::string channel, value args) {
    actions::ActionContext context{.registry = registry_, .http = &http_, .timeouts = kPatient};
    context.runtime = &runtime_;
    context.home = [this]() -> std::optional<std::filesystem::path> { return home_.path(); };
    context.state = [this] { return state_; };
    return runtime_.block_on(actions::dispatch(context, "dev-1", std::move(channel), std::move(args)));
  }
  // Replaces the session index. The data folder is made first, since a fresh home does not have
  // it; making it again does no harm.
  void write_history(std::string const& text) {
    std::filesystem::create_directories(identity::data_folder_in(home_.path()));
    test_support::write_file(identity::data_folder_in(home_.path()) / "sessions.json", text);
  }
  // A pending record of `request_id` raised by the sidecar on `port`.
  std::string raise(uint16_t port, std::string request_id) {
    // The record is put into the state directly, without a push cycle. Two ids are in play: the
    // returned one is what a caller sends as `decisionId`, while `request_id` is what the sidecar
    // knows.
    auto id = state_->next_decision_id();
    state_->insert_decision({.id = id, .task_id = "s1", .request_id = std::move(request_id), .port = port});
    return id;
  }
  // Counts POST requests alone, so that reads by GET would not disturb the number of answers sent.
  std::size_t decision_posts(test_support::FakeSessionSidecars const& sidecars) const {
    std::size_t posts = 0;
    for (auto const& request : sidecars.requests())
      if (request.at("method") == value("POST")) ++posts;
    return posts;
  }

  test_support::LogCapture log_;
  test_support::ScratchDir home_;
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  // Must stand before `state_`, which is built from its sending half. The receiving half stays
  // here, so the channel remains open as long as the fixture lives.
  std::pair<runtime::Sender<OwnerEvent>, runtime::Receiver<OwnerEvent>> channel_ = runtime::channel<OwnerEvent>(64);
  std::shared_ptr<DeviceLinkState> state_ = std::make_shared<DeviceLinkState>(channel_.first);
};

TEST_F(DeviceLinkActivityActions, the_task_list_is_the_snapshot_of_the_running_session_sidecars) {
  // With no sidecars registered the list is empty and both counters are 0; an argument that is not
  // known is ignored.
  EXPECT_EQ(result_of(dispatch("tasks:list", value(object{{"ignored", true}}))),
            boost::json::parse(R"({"items":[],"pendingDecision":0,"running":0})"));

  test_support::FakeSessionSidecars sidecars(2);
  // The script is keyed by the sidecar's index: "0" is registered for s-a below and "1" for s-b.
  sidecars.script({{"tasks", object{{"0", object{{"activity", object{{"status", "running"}, {"updatedAt", "2024-05-01"},
                                                                    {"totalTasks", 3}, {"doneTasks", 1}}}}},
                                    {"1", object{{"activity", object{{"status", "idle"}, {"currentStep", "done"},
                                                                    {"updatedAt", "2024-06-01"}}}}}}}});
  sidecars.register_all(*registry_, {"s-a", "s-b"});
  write_history(R"([{"id":"s-a","title":"Refactor","agentDir":"/w"},{"id":"s-b","title":"Docs","agentDir":"/v"}])");
  // The sidecars give the activity and the history gives the title, joined by session id. Session
  // s-b comes first although it was registered second, because it was updated later, 2024-06-01
  // against 2024-05-01. Members a sidecar left out become 0 or the empty text, and `running`
  // counts s-a alone, since s-b is idle.
  EXPECT_EQ(result_of(dispatch("tasks:list", value(nullptr))),
            boost::json::parse(R"({"items":[
              {"currentStep":"done","deviceId":"dev-1","doneTasks":0,"sessionId":"s-b","status":"idle","taskId":"s-b",
               "title":"Docs","totalTasks":0,"updatedAt":"2024-06-01"},
              {"currentStep":"","deviceId":"dev-1","doneTasks":1,"sessionId":"s-a","status":"running","taskId":"s-a",
               "title":"Refactor","totalTasks":3,"updatedAt":"2024-05-01"}],
              "pendingDecision":0,"running":1})"));
}

TEST_F(DeviceLinkActivityActions, a_decision_answer_reaches_its_sidecar_once_and_reports_the_status) {
  test_support::FakeSessionSidecars sidecars(1);
  auto const port = sidecars.ports()[0];
  // The answers are keyed by request id. r-refused and r-odd stand for a sidecar that does not
  // confirm: false, and the string "true", which is not the boolean.
  sidecars.script({{"decisions", object{{"0", object{{"r-yes", object{{"success", true}}},
                                                     {"r-no", object{{"success", true}}},
                                                     {"r-refused", object{{"success", false}}},
                                                     {"r-odd", object{{"success", "true"}}}}}}}});
  auto const yes = raise(port, "r-yes");
  auto const no = raise(port, "r-no");
  auto const refused = raise(port, "r-refused");
  auto const odd = raise(port, "r-odd");
  // Points at a port where the request fails, so this answer never arrives.
  auto const gone = raise(test_support::refused_port(), "r-gone");

  // Choices are exact after trimming; arguments must be there.
  struct Refusal {
    value args;
    std::string code;
  };
  std::vector<Refusal> const refusals = {
      {value(object{{"decisionId", yes}, {"choice", "Approve"}}), "BAD_REQUEST"},
      {value(object{{"decisionId", yes}, {"choice", "yes"}}), "BAD_REQUEST"},
      {value(object{{"decisionId", yes}, {"choice", "  "}}), "BAD_REQUEST"},
      {value(object{{"decisionId", yes}}), "BAD_REQUEST"},
      {value(object{{"choice", "approve"}}), "BAD_REQUEST"},
      {value(array{yes, "approve"}), "BAD_REQUEST"},
      {value(object{{"decisionId", "dec-99"}, {"choice", "approve"}}), "DECISION_EXPIRED"},
  };
  for (auto const& refusal : refusals)
    EXPECT_EQ(code_of(dispatch("decision:respond", refusal.args)), refusal.code) << boost::json::serialize(refusal.args);
  // The refused calls must not use up the decision either: the same `yes` is answered with success
  // next.
  EXPECT_EQ(decision_posts(sidecars), 0u);

  // The choice is trimmed before it is compared and sent, so " approve " arrives as "approve".
  EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", yes}, {"choice", " approve "}}))),
            value(object{{"status", "approved"}}));
  auto requests = sidecars.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The path carries the sidecar's request id and not the decision id the caller sent.
  EXPECT_EQ(requests[0].at("path"), value("/remote/decisions/r-yes"));
  EXPECT_EQ(requests[0].at("body"), value(R"({"choice":"approve"})"));
  EXPECT_EQ(requests[0].at("signed"), value(true));
  // Answered: the same status, and the sidecar is not asked again (even for the other choice).
  EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", yes}, {"choice", "approve"}}))),
            value(object{{"status", "approved"}}));
  EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", yes}, {"choice", "reject"}}))),
            value(object{{"status", "approved"}}));
  EXPECT_EQ(decision_posts(sidecars), 1u);

  // `success` says that the sidecar took the answer, not that it was an approval; a confirmed
  // reject gives "rejected".
  EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", no}, {"choice", "reject"}}))),
            value(object{{"status", "rejected"}}));
  EXPECT_EQ(state_->decision_record(no)->status, DecisionStatus::rejected);

  // Not confirmed by the sidecar, or not reached: the decision is expired, and says so later
  // without a call.
  for (auto const& id : {refused, odd, gone}) {
    EXPECT_EQ(code_of(dispatch("decision:respond", value(object{{"decisionId", id}, {"choice", "approve"}}))),
              "DECISION_EXPIRED") << id;
    EXPECT_EQ(state_->decision_record(id)->status, DecisionStatus::expired) << id;
  }
  auto const posts = decision_posts(sidecars);
  // yes, no, refused and odd make four. The answer for `gone` went to another port and is not
  // counted here.
  EXPECT_EQ(posts, 4u);
  // The attempt that failed gave an error code, but asking again is a normal result with the
  // stored status "expired".
  EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", refused}, {"choice", "approve"}}))),
            value(object{{"status", "expired"}}));
  EXPECT_EQ(decision_posts(sidecars), posts);
  // The failure texts stay unlogged.
  EXPECT_TRUE(log_.starting_with("[device-link] decision:respond").empty());
}

// The state changes between sending the answer and reading the sidecar's confirmation. A confirmed
// answer overrides an expiry set in that gap, but not a choice that was already resolved.
TEST_F(DeviceLinkActivityActions, an_answer_the_sidecar_took_reports_its_choice_though_a_cycle_expired_it) {
  // What happens at the sidecar while it answers the post: a push cycle that asks it once it has
  // settled the decision is told of none ("expire"), or another answer has already won ("taken").
  struct Case {
    std::string name;
    std::string choice;
    std::string meanwhile;
    std::string status;
  };
  std::vector<Case> const cases = {
      {"approved while a cycle expired it", "approve", "expire", "approved"},
      {"rejected while a cycle expired it", "reject", "expire", "rejected"},
      {"an earlier answer keeps what it resolved", "approve", "taken", "rejected"},
  };
  auto const state = state_;
  // The handler is built before any decision exists, and the request path shows the request id
  // alone. This string carries the current decision id to it; the loop sets it before dispatching.
  auto const taken = std::make_shared<std::string>();
  test_support::FakeOrigin sidecar([state, taken](test_support::FakeOrigin::Seen const& seen) {
    // A sync with an empty list tells the state that no decision is pending any more, which
    // expires the raised one.
    if (seen.target.ends_with("-expire")) push::sync_decisions(*state, {});
    // False stands for a reject, so the third case ends as "rejected" though it asked to approve.
    if (seen.target.ends_with("-taken")) state->resolve_decision(*taken, false);
    return test_support::FakeOrigin::Reply{.headers = {{"Content-Type", "application/json"}},
                                           .body = R"({"success":true})"};
  });
  for (auto const& c : cases) {
    // The end of the request id picks what the handler does: "r-approve-expire" runs the sync and
    // "r-approve-taken" resolves first.
    auto const id = raise(sidecar.port(), "r-" + c.choice + "-" + c.meanwhile);
    *taken = id;
    EXPECT_EQ(result_of(dispatch("decision:respond", value(object{{"decisionId", id}, {"choice", c.choice}}))),
              value(object{{"status", c.status}}))
        << c.name;
    // The stored status must agree with the reported one, or a later call would give a different
    // answer.
    EXPECT_EQ(decision_status_text(state_->decision_record(id)->status), c.status) << c.name;
  }
  EXPECT_EQ(sidecar.requests().size(), cases.size());
}

TEST_F(DeviceLinkActivityActions, a_decision_answer_before_the_link_state_exists_is_expired) {
  // Built by hand because the fixture's dispatch would supply the state; without it no decision
  // can be looked up, and the answer is a code and not a crash.
  actions::ActionContext context{.registry = registry_, .http = &http_, .timeouts = kPatient};
  context.runtime = &runtime_;
  auto outcome = runtime_.block_on(actions::dispatch(context, "dev-1", "decision:respond",
                                                     value(object{{"decisionId", "dec-1"}, {"choice", "approve"}})));
  EXPECT_EQ(code_of(outcome), "DECISION_EXPIRED");
}

}  // namespace
}  // namespace quillop::device_link
