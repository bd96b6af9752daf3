// Inbox delivery: reading messages, finding the target, and the outcomes of the drain
// exchange against the fake sidecar's scripted answers.
#include "inbox/deliver.hpp"

#include "fake_target.hpp"
#include "inbox/commands.hpp"
#include "inbox/timings.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/timings.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>

namespace quillop::inbox {
namespace {

using sidecar::SidecarState;
using test_support::LogCapture;
using log::LogLevel;

// Holds all ten keys, and the five optional ones carry values other than their defaults: reply
// instead of request, a timestamp other than 0, a label that is not empty. A member lost on the
// way therefore shows up as a difference.
boost::json::object full_message() {
  return boost::json::parse(R"({"messageId":"m1","fromSessionId":"s-from","fromLabel":"Planner",
      "toSessionId":"s-to","text":"hello","replyBack":true,"timestampMs":1700000000123,
      "kind":"reply","inReplyTo":"m0","sessionEvent":{"type":"settled","n":[1,2]}})")
      .as_object();
}

// Builds the message through the JSON reader, as a real one would be, with only target and id
// replaced.
PendingInboxMessage message_to(std::string target, std::string id = "m1") {
  auto json = full_message();
  json["toSessionId"] = target;
  json["messageId"] = id;
  auto message = json::from_value<PendingInboxMessage>(json);
  // ASSERT macros work only in functions returning void. A failure here means that the fixture
  // text itself no longer reads, so the process ends.
  if (!message) std::abort();
  return *message;
}

TEST(InboxMessage, reads_with_defaults_refusals_and_writes_all_ten_keys) {
  struct Case {
    std::string name;
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, boost::json::value>> set;
    std::string error;  // empty: reads
  };
  // Each case starts from the complete message, first erases the keys in remove, then assigns
  // those in set. The error is a fragment to be found in the message, not the whole text. Of the
  // ten members five are required; the others may be left out, and null counts as absent for
  // inReplyTo and sessionEvent.
  std::vector<Case> const cases = {
      {"complete", {}, {}, ""},
      {"defaults", {"kind", "timestampMs", "fromLabel", "inReplyTo", "sessionEvent"}, {}, ""},
      {"nulls are absent", {}, {{"inReplyTo", nullptr}, {"sessionEvent", nullptr}}, ""},
      {"capitalised kind", {}, {{"kind", "Request"}},
       "unknown variant `Request`, expected one of `request`, `reply`, `event`"},
      {"unknown kind", {}, {{"kind", "notice"}}, "unknown variant `notice`"},
      {"no message id", {"messageId"}, {}, "missing field `messageId`"},
      {"no sender", {"fromSessionId"}, {}, "missing field `fromSessionId`"},
      {"no target", {"toSessionId"}, {}, "missing field `toSessionId`"},
      {"no text", {"text"}, {}, "missing field `text`"},
      {"no reply flag", {"replyBack"}, {}, "missing field `replyBack`"},
      {"text timestamp", {}, {{"timestampMs", "now"}}, "invalid type"},
      {"numeric reply target", {}, {{"inReplyTo", 5}}, "invalid type"},
  };
  for (auto const& c : cases) {
    auto json = full_message();
    for (auto const& key : c.remove) json.erase(key);
    for (auto const& [key, value] : c.set) json[key] = value;
    // Added to each case, so that an unknown key is shown neither to cause a refusal nor to
    // survive the writing.
    json["extra"] = "dropped";
    auto message = json::from_value<PendingInboxMessage>(json);
    if (!c.error.empty()) {
      ASSERT_FALSE(message) << c.name;
      EXPECT_NE(message.error().render(json::Rendering::message_only).find(c.error),
                std::string::npos)
          << c.name << ": " << message.error().render(json::Rendering::message_only);
      continue;
    }
    ASSERT_TRUE(message) << c.name << ": " << message.error().render(json::Rendering::message_only);
    auto written = boost::json::parse(json::to_text(*message)).as_object();
    // Ten even for the cases that left members out: absent ones are written with their default or
    // null, never skipped. The loop below then checks that the names are the expected ones.
    EXPECT_EQ(written.size(), 10u) << c.name;
    EXPECT_FALSE(written.contains("extra")) << c.name;
    for (auto const& [key, value] : full_message()) EXPECT_TRUE(written.contains(key)) << c.name;
  }

  auto defaults = full_message();
  for (auto key : {"kind", "timestampMs", "fromLabel", "inReplyTo", "sessionEvent"})
    defaults.erase(key);
  auto read = json::from_value<PendingInboxMessage>(defaults);
  ASSERT_TRUE(read);
  // Compared as text, so the order of the members is fixed here along with the defaults.
  EXPECT_EQ(json::to_text(*read),
            R"({"messageId":"m1","fromSessionId":"s-from","fromLabel":"","toSessionId":"s-to",)"
            R"("text":"hello","replyBack":true,"timestampMs":0,"kind":"request","inReplyTo":null,)"
            R"("sessionEvent":null})");
  // The log spelling is capitalised, unlike the JSON one. The two must not be mixed: Request is
  // refused when a message is read.
  EXPECT_EQ(log_name(InboxMessageKind::request), "Request");
  EXPECT_EQ(log_name(InboxMessageKind::reply), "Reply");
  EXPECT_EQ(log_name(InboxMessageKind::event), "Event");
}

TEST(InboxOutcome, json_forms_carry_exactly_their_members) {
  struct Case {
    DeliverOutcome outcome;
    std::string json;
  };
  // The comparison is textual, so the order of the members counts too: status comes last in each
  // form.
  std::vector<Case> const cases = {
      {DeliveredOutcome{"m1"}, R"({"message_id":"m1","status":"delivered"})"},
      {SessionNotFoundOutcome{}, R"({"status":"session_not_found"})"},
      {DeliveryFailedOutcome{"HTTP 503"}, R"({"reason":"HTTP 503","status":"delivery_failed"})"},
      {RejectedOutcome{"unknown"}, R"({"reason":"unknown","status":"rejected"})"},
  };
  for (auto const& c : cases) EXPECT_EQ(json::serialize(serialize(c.outcome)), c.json);
}

TEST(InboxLookup, only_a_healthy_registered_sidecar_is_a_target_and_its_process_is_not_probed) {
  auto registry = sidecar::create_sidecar_state();
  testing::register_record(*registry, testing::sleeping_record("healthy", 31001, sidecar::SidecarState::healthy));
  testing::register_record(*registry, testing::sleeping_record("starting", 31002, sidecar::SidecarState::starting));
  testing::register_record(*registry, testing::sleeping_record("dead", 31003, sidecar::SidecarState::dead));
  // Recorded as healthy although its process has ended, to tell a lookup that trusts the record
  // from one that asks the system.
  testing::register_record(
      *registry, testing::sleeping_record("exited", 31004, sidecar::SidecarState::healthy, /*exited=*/true));

  EXPECT_EQ(lookup_target_port(*registry, "healthy"), 31001);
  EXPECT_EQ(lookup_target_port(*registry, "starting"), std::nullopt);
  EXPECT_EQ(lookup_target_port(*registry, "dead"), std::nullopt);
  EXPECT_EQ(lookup_target_port(*registry, "missing"), std::nullopt);
  EXPECT_EQ(lookup_target_port(*registry, "exited"), 31004) << "the recorded state decides";
  // Taken because the manager is used directly from here on, after the lookups are done.
  std::lock_guard lock(registry->mutex);
  // The lookup must also leave the record alone; at would throw if it had removed the entry.
  EXPECT_EQ(registry->manager.sidecars.at("exited").state, sidecar::SidecarState::healthy);
  registry->manager.stop_all();
}

// Established IPv4 connections to 127.0.0.1:`port`, from the kernel's table.
size_t established_connections_to(uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::string const remote = fmt::format("0100007F:{:04X}", port);
  size_t found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    // State 01 is ESTABLISHED, so connections that are closing are not counted. Matching the
    // remote column counts the client's end only; at the server's end the port stands in the local
    // column.
    if (remote_address == remote && state == "01") ++found;
  }
  return found;
}

// Gives each test its own registry, runtime, client and fake sidecar resources. A test registers a
// target, scripts what it answers, and calls deliver, which blocks until the outcome is there.
class Delivery : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the sidecars are stopped while the registry still
  // exists. The manager is used under the registry's mutex.
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  DeliverOutcome deliver(PendingInboxMessage message) { return deliver(std::move(message), timings); }
  // Drives the delivery to its end from the test's own thread. The timings are a parameter because
  // one test needs both the short and the production deadline.
  DeliverOutcome deliver(PendingInboxMessage message, Timings const& with) {
    return runtime.block_on(deliver_inbox_message(registry, runtime, *client, with, std::move(message)));
  }
  // Sets the answer of the drain route as a list of one. For the answer {"close":true} the
  // configuration becomes {"routes":{"POST /api/inbox/drain":[{"close":true}]}}.
  void script(boost::json::value answer) {
    boost::json::object config;
    config["routes"].emplace_object()["POST /api/inbox/drain"] = boost::json::array{answer};
    resources.configure(config);
  }

  // The exchange's deadline is real time: small, and far below the fake's 4 s stalls.
  Timings const timings = Timings{}.scaled(0.05);
  // For the answers that must not wait for their body: the production deadline, so that only
  // reading a body that never ends could take that long, however busy the machine is.
  Timings const patient = Timings{};
  test_support::SidecarSweep sweep;
  LogCapture log;
  test_support::FakeResources resources;
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  // Must stay declared before the client, which is built on its io_context and has to be destroyed
  // first.
  runtime::Runtime runtime;
  // Shared, so that a test can hand it to an application as its managed client.
  std::shared_ptr<net::HttpClient> client = std::make_shared<net::HttpClient>(runtime.io_context());
};

TEST_F(Delivery, a_target_without_a_healthy_sidecar_is_not_found_without_any_request) {
  uint16_t port = testing::start_fake_target(resources, *registry, "booting", sidecar::SidecarState::starting);
  // Two ways to have no target: a record that is still starting, and no record at all. Both give
  // the same outcome and the same warning.
  for (std::string target : {"booting", "nobody"}) {
    EXPECT_EQ(deliver(message_to(target)), DeliverOutcome(SessionNotFoundOutcome{})) << target;
    EXPECT_EQ(log.level_of("[inbox] target session " + target + " has no healthy sidecar"),
              LogLevel::warn);
  }
  // The fake listens on a real port, so a request sent in spite of the starting state would have
  // been recorded here.
  EXPECT_TRUE(testing::requests_to(resources, "/api/inbox/drain").empty()) << port;
  EXPECT_TRUE(log.contains(
      "[inbox] cmd_inbox_deliver kind=Reply from=s-from to=booting reply_back=true msg_id=m1"));
}

TEST_F(Delivery, scripted_answers_give_the_outcomes_and_their_log_lines) {
  uint16_t port = testing::start_fake_target(resources, *registry, "s-to", sidecar::SidecarState::healthy);
  // The delivery time-out is 1.5 s for the case that runs into it; the others get the
  // production 30 s, which only a read of the minute-long stalling body would reach.
  struct Case {
    std::string name;
    boost::json::value answer;
    DeliverOutcome outcome;
    std::string log_line;
    LogLevel level;
    bool runs_into_the_time_out = false;
  };
  auto answer = [](std::string_view text) { return boost::json::parse(text); };
  // Serves as a prefix and as a marker: a case whose line is exactly this text gets its id and
  // port appended in the loop.
  std::string const delivered = "[inbox] delivered msg_id=";
  // The status is judged first. Outside 200 to 299 the delivery has failed whatever the body says,
  // so 299 can still be a refusal while 300 is a failure. Inside the range only a body that reads
  // properly and says accepted false is a refusal. An empty body, text that is not JSON or a
  // reason of the wrong type counts as delivered, and so does a body that does not arrive in time.
  std::vector<Case> const cases = {
      {"accepted", answer(R"({"status":200,"body":{"accepted":true}})"), DeliveredOutcome{},
       delivered, LogLevel::info},
      {"accepted with a reason", answer(R"({"status":200,"body":{"accepted":true,"reason":"x"}})"),
       DeliveredOutcome{}, delivered, LogLevel::info},
      {"empty object", answer(R"({"status":200,"body":{}})"), DeliveredOutcome{}, delivered,
       LogLevel::info},
      {"empty body", answer(R"({"status":200})"), DeliveredOutcome{}, delivered, LogLevel::info},
      {"not json", answer(R"({"status":201,"body":"queued!"})"), DeliveredOutcome{}, delivered,
       LogLevel::info},
      {"reason of the wrong type", answer(R"({"status":200,"body":{"accepted":false,"reason":7}})"),
       DeliveredOutcome{}, delivered, LogLevel::info},
      {"refused without reason", answer(R"({"status":200,"body":{"accepted":false}})"),
       RejectedOutcome{"unknown"},
       "[inbox] target accepted HTTP but rejected message {id}: unknown", LogLevel::warn},
      {"refused with null reason",
       answer(R"({"status":200,"body":{"accepted":false,"reason":null}})"),
       RejectedOutcome{"unknown"}, "rejected message {id}: unknown", LogLevel::warn},
      {"refused with reason",
       answer(R"({"status":299,"body":{"accepted":false,"reason":"inbox closed"}})"),
       RejectedOutcome{"inbox closed"}, "rejected message {id}: inbox closed", LogLevel::warn},
      {"unavailable", answer(R"({"status":503,"body":{"accepted":true}})"),
       DeliveryFailedOutcome{"HTTP 503"}, "[inbox] delivery failed: HTTP 503 (msg_id={id})",
       LogLevel::warn},
      {"not found", answer(R"({"status":404,"body":{"accepted":false}})"),
       DeliveryFailedOutcome{"HTTP 404"}, "[inbox] delivery failed: HTTP 404", LogLevel::warn},
      {"redirect", answer(R"({"status":300})"), DeliveryFailedOutcome{"HTTP 300"},
       "delivery failed: HTTP 300", LogLevel::warn},
      {"error head then stall", answer(R"({"status":500,"body":"xxxx","stallAfterHeadMs":60000})"),
       DeliveryFailedOutcome{"HTTP 500"}, "delivery failed: HTTP 500", LogLevel::warn},
      {"success head then stall",
       answer(R"({"status":200,"body":{"accepted":false},"stallAfterHeadMs":4000})"),
       DeliveredOutcome{}, delivered, LogLevel::info, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    // The log collects the lines of all cases, so each needs its own id. The appended " (port"
    // also keeps case-1 from matching the line of case-10.
    std::string id = "case-" + std::to_string(i);
    script(c.answer);
    auto started = std::chrono::steady_clock::now();
    auto outcome = deliver(message_to("s-to", id), c.runs_into_the_time_out ? timings : patient);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The stalling success has to use up the full 1.5 s, which shows that its body was waited for.
    // The error head, whose body stalls for 60 s, has to be answered in less than 30 s, which
    // shows that its body was not.
    if (c.runs_into_the_time_out)
      EXPECT_GE(elapsed, timings.delivery_timeout) << c.name;
    else
      EXPECT_LT(elapsed, patient.delivery_timeout) << c.name << ": the body of a refusal is not read";
    auto expected = c.outcome;
    // The table leaves the id in a delivered outcome empty, since it depends on the position of
    // the case.
    if (auto* ok = std::get_if<DeliveredOutcome>(&expected)) ok->message_id = id;
    EXPECT_EQ(outcome, expected) << c.name << ": " << json::serialize(serialize(outcome));
    std::string line = c.log_line;
    // The placeholder is four characters long. For the tenth case the line becomes "[inbox]
    // delivery failed: HTTP 503 (msg_id=case-9)".
    if (auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, id);
    if (line == delivered) line += id + " (port " + std::to_string(port) + ")";
    EXPECT_EQ(log.level_of(line), c.level) << c.name << ": " << line;
  }
  // One request for each case: neither a failed nor a timed-out delivery is repeated.
  EXPECT_EQ(testing::requests_to(resources, "/api/inbox/drain").size(), cases.size());
}

TEST_F(Delivery, failures_before_an_answer_are_network_errors) {
  testing::start_fake_target(resources, *registry, "s-to", sidecar::SidecarState::healthy);
  // Nothing listens on this port. The record still says healthy, so the lookup succeeds and the
  // failure happens at the connection.
  uint16_t closed = testing::unused_port();
  testing::register_record(*registry, testing::sleeping_record("silent", closed, sidecar::SidecarState::healthy));
  struct Case {
    std::string name;
    std::string target;
    std::optional<boost::json::value> answer;
  };
  // The cases fail at successive stages: while connecting, after the request when the connection
  // closes, and while waiting for the head. The last one ends by the short 1.5 s deadline of the
  // fixture.
  std::vector<Case> const cases = {
      {"refused", "silent", std::nullopt},
      {"closed without an answer", "s-to", boost::json::parse(R"({"close":true})")},
      // Ten minutes: without the time-out the delivery would hang, failing the run.
      {"no head within the time-out", "s-to",
       boost::json::parse(R"({"status":200,"headDelayMs":600000})")},
  };
  for (auto const& c : cases) {
    if (c.answer) script(*c.answer);
    // The name of the case doubles as the message id, so that the log check at the end of the loop
    // finds the line of this very case.
    auto outcome = deliver(message_to(c.target, c.name));
    auto* failed = std::get_if<DeliveryFailedOutcome>(&outcome);
    ASSERT_NE(failed, nullptr) << c.name << ": " << json::serialize(serialize(outcome));
    EXPECT_TRUE(failed->reason.starts_with("network error: ")) << c.name << ": " << failed->reason;
    // Something must follow the prefix, so that the cause is not lost; its wording is left open.
    EXPECT_GT(failed->reason.size(), std::string("network error: ").size()) << c.name;
    uint16_t port = c.target == "silent" ? closed : lookup_target_port(*registry, "s-to").value();
    EXPECT_EQ(log.level_of("[inbox] HTTP POST to http://127.0.0.1:" + std::to_string(port) +
                           "/api/inbox/drain failed: "),
              LogLevel::error)
        << c.name;
    EXPECT_TRUE(log.contains("(msg_id=" + c.name + ")")) << c.name;
  }
}

TEST_F(Delivery, an_aborted_delivery_leaves_no_exchange_behind) {
  uint16_t port = testing::start_fake_target(resources, *registry, "s-to", sidecar::SidecarState::healthy);
  // The head would come long after the delivery time-out: only the abort ends the exchange.
  script(boost::json::parse(R"({"status":200,"body":{"accepted":true},"headDelayMs":600000})"));
  // A baseline rather than zero, because the runtime may have tasks of its own at this point.
  auto const tasks_before = runtime.live_task_count();
  // Spawned instead of blocked on, so that the test thread is free to watch the exchange and abort
  // it midway.
  auto task = runtime.spawn(
      deliver_inbox_message(registry, runtime, *client, Timings{}, message_to("s-to", "aborted")));
  // Without this wait the abort could come before the connection is made, and the checks below
  // would pass without proving anything.
  ASSERT_TRUE(test_support::eventually(
      [&] { return testing::requests_to(resources, "/api/inbox/drain").size() == 1; }))
      << "the sidecar never received the delivery";
  EXPECT_EQ(client->in_flight(), 1u);
  EXPECT_EQ(established_connections_to(port), 1u);
  task.abort();
  // The join comes back only when the task has ended, so the in-flight count can be checked at
  // once. The connection table and the task count may lag behind and are polled instead.
  auto joined = runtime.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
  EXPECT_EQ(client->in_flight(), 0u) << "the exchange went with the task";
  EXPECT_TRUE(test_support::eventually([&] { return established_connections_to(port) == 0; }))
      << "the connection of an unfinished exchange is closed, never kept";
  EXPECT_TRUE(test_support::eventually([&] { return runtime.live_task_count() == tasks_before; }));
  // An aborted delivery logs no outcome, neither failure nor success. The parentheses matter: the
  // line that announces a delivery has msg_id without them and would otherwise match.
  EXPECT_FALSE(log.contains("(msg_id=aborted)"));
  EXPECT_FALSE(log.contains("[inbox] delivered msg_id=aborted"));

  // The client is left as it was: the next delivery goes through at once.
  script(boost::json::parse(R"({"status":200,"body":{"accepted":true}})"));
  // Needs the new script above, since the previous one holds its head back for ten minutes.
  EXPECT_EQ(deliver(message_to("s-to", "after")), DeliverOutcome(DeliveredOutcome{"after"}));
  EXPECT_EQ(client->in_flight(), 0u);
}

TEST_F(Delivery, the_command_reads_its_argument_and_posts_only_the_message) {
  testing::start_fake_target(resources, *registry, "s-to", sidecar::SidecarState::healthy);
  script(boost::json::parse(R"({"status":200,"body":{"accepted":true}})"));
  auto host = std::make_shared<test_support::TestHost>(resources.dir());
  test_support::CommandHarness harness(runtime);
  // Through the table, as the interface calls; the error, where there is one, as its text.
  auto call = [&](boost::json::value args) -> session_sidecar::SessionCommandResult {
    auto answer =
        harness.call(commands(), "cmd_inbox_deliver", framework::Payload(std::move(args)));
    if (!answer) return std::unexpected(test_support::error_text(answer));
    return std::move(*answer);
  };

  // Before the application manages its services, nothing is read and nothing is sent.
  auto no_services = call(boost::json::object{{"message", full_message()}});
  // The application has neither service yet. They are handed over one at a time below, so that
  // each missing one is seen to give its own error.
  ASSERT_FALSE(no_services);
  EXPECT_EQ(no_services.error(), "sidecar services are not available");
  ASSERT_TRUE(harness.app().manage(std::make_shared<session_sidecar::SessionContext>(
      session_sidecar::SessionContext{host, registry, &runtime})));
  auto no_client = call(boost::json::object{{"message", full_message()}});
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error(), "the HTTP client is not available");
  EXPECT_FALSE(log.contains("[inbox] cmd_inbox_deliver")) << "a refused call starts no delivery";
  EXPECT_TRUE(testing::requests_to(resources, "/api/inbox/drain").empty());
  // The same client object the fixture owns, shared with the application from here on.
  ASSERT_TRUE(harness.app().manage(client));

  // A message that does not read is refused while the arguments are taken. The error names the
  // argument and the command and then carries the reader's own text.
  auto bad = full_message();
  bad["kind"] = "Request";
  auto refused = call(boost::json::object{{"message", bad}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid args `message` for command `cmd_inbox_deliver`: "))
      << refused.error();
  EXPECT_NE(refused.error().find("unknown variant `Request`"), std::string::npos);
  auto missing = call(boost::json::object{});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key message"), std::string::npos)
      << missing.error();
  // Both services are present by now, so it is the bad arguments alone that kept these calls from
  // sending.
  EXPECT_TRUE(testing::requests_to(resources, "/api/inbox/drain").empty());

  auto minimal = full_message();
  for (auto key : {"kind", "timestampMs", "fromLabel", "inReplyTo", "sessionEvent"})
    minimal.erase(key);
  // An unknown member, which must not reach the target.
  minimal["priority"] = "high";
  auto answered = call(boost::json::object{{"message", minimal}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(json::serialize(*answered), R"({"message_id":"m1","status":"delivered"})");

  auto requests = testing::requests_to(resources, "/api/inbox/drain");
  // Exactly one in total, which also confirms that none of the refused calls above sent anything.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method").as_string(), "POST");
  auto const& headers = requests[0].at("headers").as_object();
  EXPECT_EQ(headers.at("content-type").as_string(), "application/json");
  // A closed list: a header that the client adds by itself, such as a user agent, would fail here.
  for (auto const& [name, value] : headers)
    EXPECT_TRUE(name == "host" || name == "connection" || name == "content-type" ||
                name == "content-length")
        << "unexpected header " << name;
  auto sent = boost::json::parse(requests[0].at("body").as_string());
  // Compared as parsed values, so the order of members does not matter. The message travels in a
  // list of one, with the five missing members filled in and priority gone.
  EXPECT_EQ(sent, boost::json::parse(
                      R"({"messages":[{"messageId":"m1","fromSessionId":"s-from","fromLabel":"",
                      "toSessionId":"s-to","text":"hello","replyBack":true,"timestampMs":0,
                      "kind":"request","inReplyTo":null,"sessionEvent":null}]})"));

  auto full = call(boost::json::object{{"message", full_message()}});
  ASSERT_TRUE(full);
  requests = testing::requests_to(resources, "/api/inbox/drain");
  // The record of requests accumulates, so the second call is found at index 1.
  ASSERT_EQ(requests.size(), 2u);
  auto passed_on = boost::json::parse(requests[1].at("body").as_string());
  EXPECT_EQ(passed_on.at("messages").at(0), boost::json::value(full_message())) << "every member passes untouched";
}

// What the management API's delivery route does around a delivery: a delivered message keeps
// the target's sidecar for a headless completion, and the transient owner goes afterwards.
class DeliveryHandOff : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // Returns the list by value after taking the lock, so callers can go through it without holding
  // the mutex.
  std::vector<sidecar::SidecarOwner> owners(std::string const& session_id) {
    std::lock_guard lock(registry->mutex);
    return registry->manager.session_owners(session_id);
  }
  // Locks by way of owners, so it must not be called while the mutex is already held.
  bool has_owner(std::string const& session_id, sidecar::SidecarOwner const& owner) {
    auto all = owners(session_id);
    return std::find(all.begin(), all.end(), owner) != all.end();
  }

  LogCapture log;
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  runtime::Runtime runtime;
  // Has to stay the last member: its initialiser copies the registry handle and takes the address
  // of the runtime. The host is null because these tests supply none.
  session_sidecar::SessionContext context{nullptr, registry, &runtime};
};

TEST_F(DeliveryHandOff, only_a_delivered_message_starts_a_headless_completion) {
  testing::register_record(*registry, testing::sleeping_record("target", testing::unused_port(),
                                                               sidecar::SidecarState::healthy));
  auto const background = sidecar::SidecarOwner::background_completion("target");
  // Every outcome except delivered. None may add the owner or write the log line, since a sidecar
  // would otherwise be kept for a message that never arrived.
  for (DeliverOutcome outcome : {DeliverOutcome{SessionNotFoundOutcome{}},
                                 DeliverOutcome{DeliveryFailedOutcome{"HTTP 503"}},
                                 DeliverOutcome{RejectedOutcome{"unknown"}}}) {
    start_headless_completion_if_delivered(context, "target", outcome);
    EXPECT_FALSE(has_owner("target", background)) << json::serialize(serialize(outcome));
  }
  EXPECT_FALSE(log.contains("[inbox] headless BackgroundCompletion"));

  start_headless_completion_if_delivered(context, "target", DeliveredOutcome{"m-1"});
  EXPECT_TRUE(has_owner("target", background));
  EXPECT_TRUE(log.contains("[inbox] headless BackgroundCompletion for target started=true"));

  // Delivered, but the session has no record. The attempt is still logged, with started=false.
  start_headless_completion_if_delivered(context, "nobody", DeliveredOutcome{"m-2"});
  EXPECT_TRUE(log.contains("[inbox] headless BackgroundCompletion for nobody started=false"));
}

TEST_F(DeliveryHandOff, the_transient_owner_goes_and_stops_the_sidecar_only_when_it_was_the_last) {
  auto const transient = sidecar::SidecarOwner::tab("inbox-deliver-1");
  auto kept = testing::sleeping_record("kept", testing::unused_port(), sidecar::SidecarState::healthy);
  // Replaces whatever owners the record came with, so the counts are exact: two here, of which one
  // remains after the release, and one for the other record, of which none remains.
  kept.owners = {transient, sidecar::SidecarOwner::background_completion("kept")};
  testing::register_record(*registry, std::move(kept));
  auto alone = testing::sleeping_record("alone", testing::unused_port(), sidecar::SidecarState::healthy);
  alone.owners = {transient};
  testing::register_record(*registry, std::move(alone));

  release_transient_owner(*registry, "kept", transient);
  EXPECT_FALSE(has_owner("kept", transient));
  EXPECT_EQ(owners("kept").size(), 1u);
  EXPECT_TRUE(log.contains("[inbox] released transient owner for kept; sidecar_stopped=false"));

  release_transient_owner(*registry, "alone", transient);
  {
    std::lock_guard lock(registry->mutex);
    // When the last owner goes, the record itself leaves the table; it is not merely marked as
    // stopped.
    EXPECT_EQ(registry->manager.sidecars.count("alone"), 0u);
  }
  EXPECT_TRUE(log.contains("[inbox] released transient owner for alone; sidecar_stopped=true"));
}

}  // namespace
}  // namespace quillop::inbox
