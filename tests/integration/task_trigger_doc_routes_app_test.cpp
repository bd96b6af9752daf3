// The staged application's trigger and document routes as a session sidecar reaches them (the
// port and token from its environment): tests of a shell detector that leave its trigger
// state as it was, a caller who hangs up during a long detector, documents written and read
// back, and a kill during loops of document writes.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "task_center/task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// This is the answer the slow detector would print after its ten-minute sleep. The test hangs up
// long before that, so it never arrives.
std::string const kDocRoutesQuiet =
    R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"nothing-new","message":"Nothing changed"}}})";
// The text is spliced between single quotes in a shell script, so it must not contain a single
// quote itself. Its cursor of 9 differs from the 3 in the seeded state, so a test run that stored
// its outcome would show up in the file.
std::string const kActivate =
    R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"new-mail","message":"A message arrived"},"event":{"id":"e-9","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},"nextCheckpoint":{"cursor":9}},"handoff":{"summary":"Answer the message"}})";
// Seeded as a file before the launch and compared byte for byte afterwards, so a changed cursor,
// revision or check count, or a mere re-serialisation with other spacing, fails the comparison.
std::string const kState =
    R"({"protocolVersion":1,"checkpoint":{"cursor":3},"checkpointRevision":5,"checkpointUpdatedAt":1700000000000,"checkCount":4,"consecutiveFailures":0,"recentEventIds":[]})";

// Builds a recurring task whose detector is a shell script, handed to `sh -c` as one argument, so
// quoting inside it matters to the shell alone. The one-minute time-out has to stay above the 30 s
// guard of the hang-up test, or the time-out could end the child and pass for the hang-up.
Task doc_routes_detector_task(std::string const& id, std::filesystem::path const& workspace,
                   std::string const& script) {
  auto task = seeded_task(id, "Detector " + id, workspace, TaskExecutionMode::recurring,
                          TaskStatus::stopped);
  task.interval_minutes = 60;
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/sh", .args = {"-c", script}, .cwd = {}},
          .timeout_ms = 60'000}};
  return task;
}

// The text the kill test writes as round `round` of task `id`: large enough that a write takes
// more than one system call.
std::string round_text(std::string const& id, int round) {
  // The first line carries the round and the id, so the reader can rebuild the whole expected text
  // from the file's own beginning. The filler repeats the round, so a mixture of two rounds
  // differs from both. The loop stops at the first line that reaches 98304 bytes and does not trim
  // it.
  std::string text = "round " + std::to_string(round) + " of " + id + "\n";
  while (text.size() < 96 * 1024) text += "line of round " + std::to_string(round) + "\n";
  return text;
}

// A connection the test can hang up on: the request goes out, nothing is read.
class HangUp {
 public:
  // A failed socket needs no branch of its own: connect then fails on the descriptor -1 and
  // `connected_` ends up false.
  HangUp(std::uint16_t port, std::string const& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The send runs only after a successful connect, and a short send counts as failure, because
    // half a request would never start the detector. MSG_NOSIGNAL turns a broken connection into
    // an error instead of a SIGPIPE that would end the test program.
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~HangUp() { close(); }
  // True means the whole request was handed to the kernel, not that the application has read it.
  // It stays true after close().
  bool connected() const { return connected_; }
  // Resetting the descriptor lets the destructor run after an explicit close without closing a
  // number the process may have reused meanwhile.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Splits at newlines, drops empty lines and keeps a last line that has no newline: "a\n\nb" gives
// "a" and "b".
std::vector<std::string> file_lines(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    // With no newline left, the end becomes the text's size, so `begin` moves one past it and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

class TaskTriggerDocRoutesApp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace); }

  // The task file has to be in place before the launch, and so does any other file a test seeds.
  // The ASSERT macros return from this method only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void start(std::vector<Task> const& tasks) {
    std::string text;
    for (auto const& task : tasks) text += task.to_json_text() + "\n";
    home.write(".quillop/tasks.jsonl", text);
    LaunchOptions options;
    options.await_task_center = true;
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    // Stopping here on a failed launch keeps the next step from dereferencing an empty client or
    // application.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    // What a session sidecar was handed at its launch.
    ASSERT_NO_FATAL_FAILURE(session_sidecar_access(**client, *app, home, "s-api", workspace, api));
    ASSERT_FALSE(api.token.empty());
  }

  // Builds the raw request text, which lets the ordinary exchange and the HangUp connection send
  // the same kind of bytes.
  std::string request(std::string const& method, std::string const& target,
                      std::string const& body = {}) const {
    std::vector<std::string> headers{api.host(), api.bearer()};
    if (method == "POST") headers.push_back("Content-Type: application/json");
    return ManagementAccess::request(method, target, headers, body);
  }
  // Yields nothing for a failed exchange, a status other than 200 or a body that is not an object;
  // malformed JSON throws. A refusal by the route itself arrives as status 200 with "ok" false and
  // is returned like any other answer.
  std::optional<json::object> call(std::string const& method, std::string const& target,
                                   std::string const& body = {}) {
    auto reply = exchange_on_loopback(api.port, request(method, target, body));
    if (!reply || reply->status != 200) return std::nullopt;
    auto value = json::parse(reply->body);
    if (!value.is_object()) return std::nullopt;
    return value.as_object();
  }
  // A missing answer is recorded as a failure that later success does not erase, even inside a
  // polling loop. The empty object returned then lets the caller go on: looking up "ok" in it
  // gives null, which is not true.
  json::object post(std::string const& path, json::object const& body) {
    auto answer = call("POST", path, json::serialize(body));
    EXPECT_TRUE(answer) << path;
    return answer.value_or(json::object{});
  }
  json::object get(std::string const& target) {
    auto answer = call("GET", target);
    EXPECT_TRUE(answer) << target;
    return answer.value_or(json::object{});
  }
  std::filesystem::path docs(std::string const& id) const { return home.data() / "tasks" / id; }

  // Members are destroyed in reverse order: the client goes before the application, then the
  // sweep, and the home last. The sweep and the workspace are built from the home's path, so the
  // home must stay declared first.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
};

TEST_F(TaskTriggerDocRoutesApp, ShellDetectorTestsLeaveTheStateAndACallerWhoHangsUpEndsTheChild) {
  auto const pid_file = home.path / "detector.pid";
  auto const activating =
      doc_routes_detector_task("t-act", workspace, "cat >/dev/null; printf '%s' '" + kActivate + "'");
  // The shell's `read` is a builtin, so /proc/self names the shell and not a helper process. The
  // pid goes to a side file that is then renamed, so the test never finds the final name with a
  // half-written number.
  auto const slow = doc_routes_detector_task(
      "t-slow", workspace,
      // The shell's own id as this process sees it (inside its namespace `$$` is another).
      "cat >/dev/null; read -r own rest < /proc/self/stat; echo $own > '" + pid_file.string() +
          ".part'; mv '" + pid_file.string() +
          ".part' '" + pid_file.string() + "'; sleep 600; printf '%s' '" + kDocRoutesQuiet + "'");
  home.write(".quillop/tasks/t-act/trigger-state.json", kState);
  ASSERT_NO_FATAL_FAILURE(start({activating, slow}));

  auto const tasks_before = read_text(home.data() / "tasks.jsonl");
  // The scheduler's start-up follows the server's bind; until then a test is refused.
  json::object tested;
  // The last answer is kept outside the lambda for the checks below and for the failure message.
  ASSERT_TRUE(eventually([&] {
    tested = post("/api/task/trigger/test", json::object{{"taskId", "t-act"}});
    return tested["ok"] == true;
  })) << json::serialize(tested);
  EXPECT_EQ(tested["result"].at("decision"), "activate");
  EXPECT_EQ(tested["result"].at("nextCheckpoint"), (json::object{{"cursor", 9}}));
  // The same detector given inline, with a workspace path in place of a task id.
  json::object const trigger{
      {"source", json::object{{"type", "time"}}},
      {"detector",
       json::object{
           {"type", "command"},
           {"command", json::object{{"executable", "/bin/sh"},
                                    {"args", json::array{"-c", "cat >/dev/null; printf '%s' '" +
                                                                   kActivate + "'"}}}}}}};
  auto spec = post("/api/task/trigger/test",
                   json::object{{"trigger", trigger}, {"workspacePath", workspace.string()}});
  EXPECT_EQ(spec["ok"], true) << json::serialize(spec);
  // Checked after both forms of the test: the answer offered cursor 9, yet the file must still
  // hold 3.
  EXPECT_EQ(read_text(docs("t-act") / "trigger-state.json"), kState);
  EXPECT_EQ(read_text(home.data() / "tasks.jsonl"), tasks_before);

  // A caller who hangs up during a long detector: the child ends and the slot is free.
  HangUp caller(api.port, request("POST", "/api/task/trigger/test", R"({"taskId":"t-slow"})"));
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  int const child = std::stoi(read_text(pid_file));
  // Without this check, a child that had already died would satisfy the later wait for its end.
  ASSERT_TRUE(alive(child));
  // A missing or null execution state counts as idle. It has to be seen busy before the hang-up,
  // so that turning idle afterwards proves something.
  auto const executing = [&] {
    auto task = get("/api/task/get?id=t-slow");
    auto const& row = task["task"].as_object();
    return row.contains("executionState") && !row.at("executionState").is_null();
  };
  EXPECT_TRUE(executing());
  caller.close();
  // Left alone the child would sleep ten minutes and its time-out end it after one: ending
  // within the 30 s guard, well inside both, can only be the hang-up's doing.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_TRUE(eventually([&] { return !executing(); }));
}

TEST_F(TaskTriggerDocRoutesApp, DocumentsAreWrittenAndReadBackAndAKillLeavesEachWholeText) {
  std::vector<Task> tasks;
  for (auto const& id : {"k-1", "k-2", "k-3"})
    tasks.push_back(seeded_task(id, std::string("Doc ") + id, workspace, TaskExecutionMode::once,
                                TaskStatus::todo));
  ASSERT_NO_FATAL_FAILURE(start(tasks));

  // The id matches no seeded task, yet the error is about the document, so that refusal comes
  // first. The literal needs its own delimiter because the message contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(
      json::serialize(post("/api/task/write-doc",
                           json::object{{"id", "nope"}, {"doc", "progress"}, {"content", "x"}})),
      R"x({"error":"progress.md is not writable via this API (progress=agent-appended, alignment=skill-written)","ok":false})x");
  // Multi-byte characters, a CRLF, a bare newline, a tab, quotes, a closing backslash and no final
  // newline: trimming, newline conversion or faulty escaping would alter at least one of them.
  std::string const content = "# \xe4\xbb\xbb\xe5\x8a\xa1\r\n\n  spaces\tand \"quotes\" \\";
  EXPECT_EQ(post("/api/task/write-doc",
                 json::object{{"id", "k-1"}, {"doc", "verify"}, {"content", content}})["ok"],
            true);
  EXPECT_EQ(get("/api/task/read-doc?id=k-1&doc=verify")["content"], content.c_str());
  EXPECT_EQ(read_text(docs("k-1") / "verify.md"), content);

  // Writers loop until the application is killed under them.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (auto const& task : tasks)
    writers.emplace_back([&, id = task.id] {
      // Each writer counts its own rounds from 0 and leaves when told to stop or when an exchange
      // gets no reply, as happens once the application is gone.
      for (int round = 0; !stop.load(); ++round) {
        auto body = json::serialize(
            json::object{{"id", id}, {"doc", "task"}, {"content", round_text(id, round)}});
        auto reply = exchange_on_loopback(api.port, request("POST", "/api/task/write-doc", body));
        if (!reply) break;
        ++written;
      }
    });
  // Thirty answers in total across the three writers, not thirty each.
  ASSERT_TRUE(eventually([&] { return written.load() >= 30; }));
  // The signal goes out before `stop` is set, so the writers are still posting when it lands.
  // SIGKILL cannot be caught, so the application gets no chance to finish a write.
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  stop = true;
  EXPECT_TRUE(app->wait_for_exit().has_value());
  // A thread destroyed while joinable would terminate the test program.
  for (auto& writer : writers) writer.join();

  for (auto const& task : tasks) {
    SCOPED_TRACE(task.id);
    auto const text = read_text(docs(task.id) / "task.md");
    auto const prefix = std::string("round ");
    ASSERT_TRUE(text.starts_with(prefix));
    // std::stoi stops at the first non-digit, so "17 of k-1" gives 17. Whichever round is found is
    // accepted, since the kill may fall before or after a write; only a cut or mixed text fails
    // the comparison.
    int const round = std::stoi(text.substr(prefix.size()));
    EXPECT_EQ(text, round_text(task.id, round));
  }
  // The store reads its file back whole.
  for (auto const& line : file_lines(read_text(home.data() / "tasks.jsonl")))
    EXPECT_TRUE(Task::deserialize(line).has_value()) << line;
}

}  // namespace
}  // namespace quillop::integration
