// The detector runner: real `sh`, `env` and Node.js detectors through the whole run (permits,
// request, child, classification), and the classification alone for the combinations a real
// child cannot be made to produce on cue.
#include "task_trigger/detector_runner.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "net/http_client.hpp"
#include "process/system_binary.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "sidecar/services.hpp"
#include "support/process_session.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::task_trigger {
namespace {

using namespace std::chrono_literals;
using process::ExitStatus;
using Clock = std::chrono::steady_clock;

// Holds no single quote, so `quoted` can wrap it for the shell, and as JSON it is also a valid
// JavaScript expression, which the Node.js test relies on.
constexpr std::string_view kQuiet =
    R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"idle","message":"nothing new"}}})";

// Nothing is escaped, so `text` must not hold a single quote itself; one would end the shell word
// early.
std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Whether a process of `group` still runs. A killed member stays a zombie in the group until
// its new parent (the machine's init) reaps it, which is not ours to hurry.
bool group_has_live_member(pid_t group) {
  // Every process has a folder in /proc named by its number, so names with any other character are
  // passed over.
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    auto const name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end between the listing and this read. A text without a closing parenthesis
    // is then skipped instead of being taken for a member.
    std::string const text = test_support::read_proc_file(entry.path() / "stat");
    // The second field of a stat line is the command name in parentheses, which may itself hold
    // spaces and parentheses. Cutting after the last ")" keeps the later fields in step: "12 (a)
    // b) S 1 12" is read from "S 1 12", giving state S, parent 1 and group 12.
    auto const close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z')
      return true;
  }
  return false;
}

// Nothing of the group runs, and the group itself is gone once its zombies are reaped. A
// signal is delivered after the call that sends it returns, and a busy machine may take a
// moment to end a signalled process, so both are waited for (a member nobody signalled runs
// on and fails the wait).
::testing::AssertionResult group_ended(pid_t group) {
  // This wait comes first because it tells a process that still runs from a zombie that only waits
  // to be reaped; the probe below cannot tell them apart.
  if (!test_support::eventually([&] { return !group_has_live_member(group); }))
    return ::testing::AssertionFailure() << "a process of the group runs";
  // Signal 0 delivers nothing and only asks whether the target exists, and a negative number
  // addresses the group. Only ESRCH counts as gone, so a group that exists but may not be
  // signalled still fails.
  if (!test_support::eventually([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }))
    return ::testing::AssertionFailure() << "the group is still there";
  return ::testing::AssertionSuccess();
}

// Shell words that set `$own` and `$group` to the shell's process id and group as this
// process sees them: inside a PID namespace of its own, `$$` is the namespace's number.
constexpr std::string_view kOwnIds =
    "read -r own comm state parent group rest < /proc/self/stat; ";

// Whether `pid` names a process that has not ended (a zombie has ended).
bool process_runs(pid_t pid) {
  // An ended and reaped process has no stat file. The text then holds no ")" and the answer is
  // false, the same as for a zombie.
  std::string const text = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto const close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A detector's shell words that start `sleep 300` outside the detector's group (setsid) and
// wait until it has written its process id into `pid_file`.
std::string escaping_sleep(std::filesystem::path const& pid_file) {
  auto const file = pid_file.string();
  // The number goes to a ".part" file first and is then renamed, so a reader never meets half of
  // it. The inner shell, not the outer one, expands `$own` because of the single quotes, and
  // `exec` lets the sleep keep that shell's process id, so the file names the sleep itself. The
  // path stands unquoted and must hold no spaces or quotes.
  return "setsid sh -c '" + std::string(kOwnIds) + "echo $own > " + file + ".part; mv " + file +
         ".part " + file + "; exec sleep 300' & while [ ! -s " + file + " ]; do sleep 0.01; done; ";
}

std::optional<pid_t> pid_from(std::filesystem::path const& file) {
  std::ifstream in(file);
  long pid = 0;
  // Zero and negative numbers are refused because callers hand the result to kill(), where they
  // would address whole groups of processes. A missing or empty file gives no value either, which
  // lets callers poll until the number is there.
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// A missing text counts as an empty one, and reading stops at the first word that is not a number.
// Tests check the size of the result first, so stray output on standard error shows up as a wrong
// count.
std::vector<pid_t> pids_in(std::optional<std::string> const& text) {
  std::vector<pid_t> pids;
  std::istringstream words(text.value_or(""));
  for (long pid = 0; words >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Declaration order matters here: `services` is built from the runtime, the HTTP client and the
// resource folder, so all of them must come before it, and they are destroyed after it.
class Runner : public ::testing::Test {
 protected:
  // A command detector `sh -c script`.
  DetectorRunRequest shell(std::string script, std::optional<std::uint64_t> timeout_ms = {}) {
    return command("/bin/sh", {"-c", std::move(script)}, timeout_ms);
  }

  // Without a `cwd` the detector runs in the workspace, and without a time-out the default of
  // 30000 ms applies. The arguments go to the program as they are; only `shell` puts a shell in
  // between.
  DetectorRunRequest command(std::string executable, std::vector<std::string> args,
                             std::optional<std::uint64_t> timeout_ms = {},
                             std::optional<std::string> cwd = {}) {
    DetectorRunRequest request;
    request.task_id = "task-1";
    request.workspace_path = workspace.path().string();
    request.trigger.detector =
        task_center::CommandDetector{.command = {.executable = std::move(executable),
                                                 .args = std::move(args),
                                                 .cwd = std::move(cwd)},
                                     .timeout_ms = timeout_ms};
    return request;
  }

  // The default argument is evaluated on each call, so every run without a flag of its own gets a
  // fresh one that nobody sets. The call blocks the test thread until the run is over; tests that
  // must act meanwhile spawn the run instead.
  DetectorRunResult run(
      DetectorRunRequest request,
      std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false)) {
    return runtime.block_on(run_command_detector(context(), std::move(request), std::move(cancel)));
  }

  // Returns a new context with the production waits each time, so a test can change the timings of
  // its copy without touching other runs.
  DetectorRunnerContext context() const {
    return DetectorRunnerContext{.sidecars = services, .timings = {}};
  }

  test_support::FakeResources resources;
  test_support::ScratchDir workspace;
  runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 6}};
  net::HttpClient http{runtime.io_context()};
  std::shared_ptr<sidecar::SidecarServices> services = std::make_shared<sidecar::SidecarServices>(
      runtime, http, runtime::system_clock(), sidecar::Timings{},
      std::make_shared<test_support::TestHost>(resources.dir()));
};

TEST_F(Runner, a_quiet_detector_reads_the_request_and_answers_with_its_invocation_id) {
  // `cat >&2` copies the request from standard input to standard error, so the test can read in
  // `stderr_tail` what the detector was sent, while standard output carries only the answer.
  auto request = shell("cat >&2; printf '%s' " + quoted(kQuiet));
  request.cause = DetectorInvocationCause::check_now;
  request.checkpoint = JsonObject{{"cursor", boost::json::value(7)}};
  request.checkpoint_revision = 4;
  auto const result = run(std::move(request));
  ASSERT_TRUE(result) << result.error().error.message;
  EXPECT_EQ(result->decision, DetectorDecision::quiet);
  EXPECT_EQ(result->reason, (TaskTriggerReason{"idle", "nothing new"}));
  EXPECT_EQ(result->exit_code, 0);
  ASSERT_TRUE(result->stderr_tail);
  auto const input = boost::json::parse(*result->stderr_tail).as_object();
  EXPECT_EQ(input.at("protocolVersion"), 1);
  auto const& invocation = input.at("invocation").as_object();
  EXPECT_EQ(invocation.at("id").as_string(), result->invocation_id);
  EXPECT_EQ(invocation.at("taskId").as_string(), "task-1");
  EXPECT_EQ(invocation.at("cause").as_string(), "check-now");
  // The request was given no scheduled time, and the key is left out altogether instead of being
  // written as null.
  EXPECT_FALSE(invocation.contains("scheduledAt"));
  auto const& checkpoint = input.at("checkpoint").as_object();
  EXPECT_EQ(checkpoint.at("revision"), 4);
  EXPECT_EQ(checkpoint.at("value"), (boost::json::object{{"cursor", 7}}));
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(result->invocation_id.size(), 36u);

  auto const again = run(shell("printf '%s' " + quoted(kQuiet)));
  ASSERT_TRUE(again);
  EXPECT_NE(again->invocation_id, result->invocation_id) << "every run has an id of its own";
  EXPECT_FALSE(again->stderr_tail) << "empty standard error leaves no tail";
}

TEST_F(Runner, the_callers_invocation_id_is_the_one_the_detector_reads_and_the_success_carries) {
  auto request = shell("cat >&2; printf '%s' " + quoted(kQuiet));
  // An id set by the caller takes the place of a generated one. It has to come out the same at
  // both ends, so that a caller can match a run it started with the result it gets.
  request.invocation_id = "5d1c8f3e-2b7a-4c61-9e0f-7a3b2c1d0e9f";
  auto const result = run(std::move(request));
  ASSERT_TRUE(result) << result.error().error.message;
  ASSERT_TRUE(result->stderr_tail);
  auto const input = boost::json::parse(*result->stderr_tail).as_object();
  EXPECT_EQ(input.at("invocation").at("id").as_string(), "5d1c8f3e-2b7a-4c61-9e0f-7a3b2c1d0e9f");
  EXPECT_EQ(result->invocation_id, "5d1c8f3e-2b7a-4c61-9e0f-7a3b2c1d0e9f");
}

TEST_F(Runner, runs_in_the_commands_folder_or_else_in_the_workspace) {
  test_support::ScratchDir other;
  auto const script = "pwd >&2; printf '%s' " + quoted(kQuiet);
  auto const in_workspace = run(shell(script));
  auto const in_cwd = run(command("/bin/sh", {"-c", script}, {}, other.path().string()));
  ASSERT_TRUE(in_workspace && in_cwd);
  // The shell reports its folder with symbolic links resolved, so the scratch path is resolved as
  // well before comparing. The newline is the one `pwd` adds.
  EXPECT_EQ(in_workspace->stderr_tail,
            std::filesystem::canonical(workspace.path()).string() + "\n");
  EXPECT_EQ(in_cwd->stderr_tail, std::filesystem::canonical(other.path()).string() + "\n");
}

TEST_F(Runner, a_detector_that_ignores_sigterm_past_its_time_out_is_killed_after_the_grace) {
  // The group termination's own escalation is an hour away: only the runner's kill after its
  // grace can end the sleep, and without it the run would outlast the test's time-out.
  auto patient = context();
  patient.timings.group_termination.termination_grace = std::chrono::hours(1);
  auto const started = Clock::now();
  // An ignored signal stays ignored in the programs a shell starts, so the sleep disregards
  // SIGTERM as its shell does and only SIGKILL ends either. The group number is written before the
  // sleep, so it is in the tail when the run fails.
  auto const result = runtime.block_on(run_command_detector(
      patient, shell("trap '' TERM; " + std::string(kOwnIds) + "echo $group >&2; sleep 600", 1000),
      std::make_shared<std::atomic<bool>>(false)));
  auto const took = elapsed_ms(started);
  ASSERT_FALSE(result);
  auto const& error = result.error().error;
  EXPECT_EQ(error.code, "detector_timeout");
  EXPECT_EQ(error.message, "Detector exceeded timeoutMs=1000");
  EXPECT_EQ(error.timed_out, true);
  EXPECT_FALSE(error.exit_code);
  // The time-out of 1000 ms and the grace of 1000 ms add up to 2000 ms; 100 ms are left as slack.
  // A kill sent right at the time-out would give about 1000 and fail.
  EXPECT_GE(result.error().duration_ms, 1900);
  EXPECT_GE(took, 1900);
  auto const pids = pids_in(error.stderr_tail);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(group_ended(pids[0])) << "neither the shell nor its sleep is left";
}

TEST_F(Runner, what_a_detector_leaves_in_its_group_is_gone_when_the_run_returns) {
  // Ten minutes: a run that waited for the background sleep would fail by the run's time-out.
  auto const result = run(shell("sleep 600 & " + std::string(kOwnIds) + "echo $group >&2; printf '%s' " +
                                 quoted(kQuiet)));
  ASSERT_TRUE(result) << result.error().error.message;
  // The background sleep inherits the detector's output pipes and holds them open, so their end
  // cannot come before the sleep is gone. The tail must still hold exactly the one number the
  // shell wrote.
  auto const pids = pids_in(result->stderr_tail);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(group_ended(pids[0])) << "the background sleep was ended";
}

TEST_F(Runner, a_process_that_left_the_group_ends_with_the_detector_however_the_run_ends) {
  struct Case {
    std::string name;
    std::string rest;  // what the detector does once its escaped sleep runs
    std::optional<std::uint64_t> timeout_ms;
    bool cancel;
    std::string code;  // empty: the run succeeds
  };
  Case const cases[] = {
      {"it exits", "printf '%s' " + quoted(kQuiet), std::nullopt, false, ""},
      {"it times out", "sleep 300", 1000, false, "detector_timeout"},
      {"it is canceled", "sleep 300", std::nullopt, true, "detector_canceled"},
  };
  for (auto const& c : cases) {
    auto const pid_file = workspace.path() / "escaped.pid";
    // The three cases share one file name. A number left from the case before would satisfy both
    // the shell's wait and the test's own, and the test would then watch a process that has
    // already ended.
    std::filesystem::remove(pid_file);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Spawned and not run to its end, because the test has to look at the escaped sleep, and in
    // one case cancel, while the detector is at work. `cat >/dev/null` takes the request first, so
    // no case can end as a failed write to standard input.
    auto running = runtime.spawn(run_command_detector(
        context(), shell("cat >/dev/null; " + escaping_sleep(pid_file) + c.rest, c.timeout_ms),
        cancel));
    std::optional<pid_t> escaped;
    // The condition stores the number as it tests for it, so `escaped` is set once the wait
    // succeeds. The number is read from /proc/self/stat and not from `$$`, and so is valid outside
    // the detector's namespace.
    ASSERT_TRUE(test_support::eventually([&] { return (escaped = pid_from(pid_file)).has_value(); }))
        << c.name;
    // A detector that goes on after its sleep escaped holds the namespace open meanwhile.
    if (!c.code.empty()) {
      // Left out for the case that exits at once, since its sleep may rightly be gone by the time
      // the test looks.
      EXPECT_TRUE(process_runs(*escaped)) << c.name;
    }
    if (c.cancel) cancel->store(true);
    // There are two layers of result: `joined` tells whether the spawned task itself finished, and
    // the value in it whether the detector run succeeded.
    auto const joined = runtime.block_on(running.join());
    ASSERT_TRUE(joined) << c.name;
    auto const& result = *joined;
    if (c.code.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().error.message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().error.code, c.code) << c.name;
    }
    // The run returns once the detector's namespace is gone, with every process in it.
    EXPECT_FALSE(process_runs(*escaped)) << c.name << ": the escaped sleep outlived the run";
    // Reached with a live process only when the expectation above failed; it keeps the sleep from
    // staying on the machine for up to 300 seconds.
    if (process_runs(*escaped)) ::kill(*escaped, SIGKILL);
  }
}

// Runs `body` on a thread of its own on which the system answers clone3 with ENOSYS, as a
// kernel without it would: no PID namespace can be made there, while the C library's own
// starts fall back to clone. Other threads of the test are untouched.
template <typename Body>
void on_a_thread_without_namespaces(Body body) {
  // A seccomp filter cannot be taken off again and holds for the thread that installs it and for
  // what that thread starts, so the thread is given up with it. A failed assertion in here only
  // leaves the lambda, without running `body`; the caller has to check that its work was done.
  std::thread thread([&] {
    // Without this flag the kernel lets only a privileged process install a filter.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    // The four instructions load the system call number, compare it with clone3, and return. On a
    // match the jump skips 0 instructions and reaches the ENOSYS answer; otherwise it skips 1 and
    // reaches the one that allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    body();
  });
  // Joining here keeps `body` and what it captured by reference alive for as long as the thread
  // uses them, and makes its results visible to the caller without a lock.
  thread.join();
}

TEST_F(Runner, where_namespaces_are_refused_the_group_kill_stays_and_the_refusal_is_logged_once) {
  test_support::LogCapture log;
  // An object of this test's own, so the refusal it records is not carried into other tests. The
  // context holds only its address, so it must outlive both rounds, and sharing it between them is
  // what keeps the second from logging again.
  DetectorContainment containment;
  DetectorProcessContext const process_context{
      .clock = services->clock(),
      .timings = {},
      .update_gate = services->update_gate(),
      .tool_search_path = services->host().tool_search_path(),
      .containment = &containment,
  };
  auto const pid_file = workspace.path() / "escaped.pid";
  // The escaped sleep is this test's to end, whatever fails before its end.
  struct EndsTheEscapee {
    std::filesystem::path file;
    // Runs on every way out of the test, a failed assertion included. On the normal way the sleep
    // was already killed at the end, and if it is a zombie or gone by then, nothing is sent.
    ~EndsTheEscapee() {
      if (auto escaped = pid_from(file); escaped && process_runs(*escaped)) ::kill(*escaped, SIGKILL);
    }
  } const escapee{pid_file};
  std::vector<std::expected<DetectorProcessEnd, DetectorStartFailure>> ends;
  on_a_thread_without_namespaces([&] {
    // Two rounds with the same containment object: the first meets the refusal, the second starts
    // with it known. Only the first lets a sleep escape, while both leave one in the group for the
    // group kill to end.
    for (int round = 0; round < 2; ++round) {
      auto const script = "sleep 30 & " + std::string(kOwnIds) + "echo $group >&2; " +
                          (round == 0 ? escaping_sleep(pid_file) : std::string()) + "printf '%s' " +
                          quoted(kQuiet);
      // Called directly and not through the runtime, because the start must happen on this
      // filtered thread; the runtime's worker threads would not have the filter.
      ends.push_back(run_detector_process(
          process_context, DetectorLaunch{.executable = "/bin/sh",
                                          .args = {"-c", script},
                                          .cwd = workspace.path(),
                                          .input = "{}",
                                          .timeout = 30s,
                                          .cancel_requested = std::make_shared<std::atomic<bool>>(false)}));
    }
  });
  // Catches a thread that gave up before its rounds, for instance when the filter could not be
  // installed.
  ASSERT_EQ(ends.size(), 2u);
  for (auto const& end : ends) {
    ASSERT_TRUE(end) << end.error().detail;
    ASSERT_TRUE(end->status);
    EXPECT_TRUE(end->status->success());
    auto const groups = pids_in(end->stderr_tail);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(group_ended(groups[0])) << "what stayed in the group is ended as before";
  }
  // One entry for two rounds is what shows that the refusal is remembered.
  EXPECT_EQ(log.count("[task-trigger] detectors run without process containment: "), 1u);
  EXPECT_TRUE(log.contains("[task-trigger] detectors run without process containment: the system "
                           "refuses a PID namespace: Function not implemented"));
  // The wish itself has dropped to the group, so later starts that use this object no longer ask
  // for a namespace.
  EXPECT_EQ(containment.wanted(), process::Containment::group);
  // Out of the group and out of any namespace, the escaped sleep outlives the run; this test
  // started it and ends it.
  auto const escaped = pid_from(pid_file);
  ASSERT_TRUE(escaped);
  EXPECT_TRUE(process_runs(*escaped));
  EXPECT_EQ(::kill(*escaped, SIGKILL), 0);
}

TEST_F(Runner, output_of_exactly_the_cap_is_parsed_and_one_byte_more_overflows_even_with_exit_0) {
  for (std::size_t const size : {kDetectorStdoutCap, kDetectorStdoutCap + 1}) {
    // The padding is what the answer leaves of the wanted size, so the two together give exactly
    // `size` bytes. It is made of spaces, which JSON allows before a value, so at the cap the
    // output still parses.
    auto const padding = size - kQuiet.size();
    auto const script = "head -c " + std::to_string(padding) +
                        " /dev/zero | tr '\\0' ' '; printf '%s' " + quoted(kQuiet) + "; exit 0";
    auto const result = run(shell(script));
    if (size == kDetectorStdoutCap) {
      ASSERT_TRUE(result) << result.error().error.message;
      EXPECT_EQ(result->decision, DetectorDecision::quiet);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error.code, "detector_stdout_overflow");
      EXPECT_EQ(result.error().error.message, "Detector stdout exceeded 262144 bytes");
      // The output that was cut off is not handed on, unlike that of a nonzero exit or a protocol
      // fault.
      EXPECT_FALSE(result.error().stdout_text);
    }
  }
}

TEST_F(Runner, an_unsuccessful_exit_is_told_with_its_code_or_signal_and_keeps_the_output) {
  struct Case {
    std::string script;
    std::string message;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
  };
  // Exit code and signal exclude each other: one is set and the other empty, and the signal is
  // kept as the text "9". Linux ignores a SIGKILL sent from inside a PID namespace to its first
  // process, so in a namespace the second case passes only if the shell is not that process.
  Case const cases[] = {
      {"echo partial; exit 3", "Detector exited unsuccessfully: exit status: 3", 3, std::nullopt},
      {"echo partial; kill -9 $$", "Detector exited unsuccessfully: signal: 9 (SIGKILL)",
       std::nullopt, "9"},
  };
  for (auto const& c : cases) {
    auto const result = run(shell(c.script));
    ASSERT_FALSE(result) << c.script;
    auto const& failure = result.error();
    EXPECT_EQ(failure.error.code, "detector_nonzero_exit");
    EXPECT_EQ(failure.error.message, c.message);
    EXPECT_EQ(failure.error.exit_code, c.exit_code);
    EXPECT_EQ(failure.error.signal, c.signal);
    // What was printed before the bad end is kept, with the newline from `echo`.
    EXPECT_EQ(failure.stdout_text, "partial\n");
  }
}

TEST_F(Runner, standard_error_keeps_its_last_65536_bytes) {
  // 34464 bytes of "a" and then 65536 of "b" make 100000 in all. Keeping the last 65536 drops
  // every "a", so a single one left, or a "b" missing, would show an error at the boundary.
  auto const result = run(
      shell("head -c 34464 /dev/zero | tr '\\0' a >&2; head -c 65536 /dev/zero | tr '\\0' b >&2; "
            "printf '%s' " +
            quoted(kQuiet)));
  ASSERT_TRUE(result) << result.error().error.message;
  EXPECT_EQ(result->stderr_tail, std::string(65536, 'b'));
}

TEST_F(Runner, output_faults_keep_the_output_for_the_reader_except_when_it_is_not_text) {
  struct Case {
    std::string script;
    std::string code;
    std::string message_start;
    std::optional<std::string> stdout_text;
  };
  // "{}" is valid JSON but no protocol answer, and it is kept with its newline. The other output
  // is the bytes "o", "k" and 0xFF, so the first bad byte is at index 2, and there is no text that
  // could be kept.
  Case const cases[] = {
      {"echo '{}'", "detector_protocol_invalid_json",
       "Detector stdout is not one valid protocol object: ", "{}\n"},
      {"printf 'ok\\377'", "detector_stdout_invalid_utf8",
       "Detector stdout is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2",
       std::nullopt},
  };
  for (auto const& c : cases) {
    auto const result = run(shell(c.script));
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().error.code, c.code);
    // Only the start is compared, because the first case's message goes on with a detail from the
    // parser after the colon.
    EXPECT_TRUE(result.error().error.message.starts_with(c.message_start))
        << result.error().error.message;
    EXPECT_EQ(result.error().stdout_text, c.stdout_text);
  }
}

TEST_F(Runner,
       a_detector_that_exits_before_taking_a_request_larger_than_any_pipe_fails_on_its_input) {
  auto request = shell("exit 0");
  // `2 << 20` is 2097152 characters, far above the usual pipe capacity of 65536 bytes, so the
  // write cannot finish unless the child reads. Once the child is gone the write fails with a
  // broken pipe, and that decides the run although the exit code is 0.
  request.checkpoint = JsonObject{{"padding", boost::json::value(std::string(2 << 20, 'p'))}};
  auto const result = run(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.code, "detector_stdin_failed");
  EXPECT_EQ(result.error().error.message, "Failed to write Detector stdin: Broken pipe");
}

TEST_F(Runner, node_names_the_applications_own_runtime) {
  // `process.argv0` is the name Node.js was started under, so the tail shows the path the runner
  // put in place of "NODE".
  auto const result = run(command(
      "NODE", {"-e", "process.stderr.write(process.argv0); process.stdout.write(JSON.stringify(" +
                         std::string(kQuiet) + "))"}));
  ASSERT_TRUE(result) << result.error().error.message;
  EXPECT_EQ(result->stderr_tail, (resources.dir() / "nodejs" / "bin" / "node").string());
}

TEST_F(Runner, the_detector_sees_only_the_allowed_variables_and_the_fixed_ones) {
  // The first variable is on no list and must not get through; the second is an inherited one
  // whose value has to arrive unchanged.
  test_support::ScopedVariable secret("QUILLOP_DETECTOR_TEST_SECRET", "do-not-pass");
  test_support::ScopedVariable certificates("SSL_CERT_DIR", "/etc/ssl/certs");
  // `env` prints its own environment and exits with 0. That is no protocol answer, so the run
  // fails, and the dump is read from the output the failure keeps.
  auto const result = run(command("/usr/bin/env", {}));
  ASSERT_FALSE(result) << "an environment dump is no protocol answer";
  ASSERT_TRUE(result.error().stdout_text);
  std::map<std::string, std::string> seen;
  std::istringstream lines(*result.error().stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first "=", because a value may hold more of them. A line without any,
    // such as the rest of a value with a line break, fails the test.
    auto const equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // This check goes one way: an allowed variable may be missing, but nothing outside the set may
  // appear. The comparisons further down are what require certain variables to be there.
  std::set<std::string> allowed(kDetectorInheritedVariables.begin(),
                                kDetectorInheritedVariables.end());
  // The fixed variables, what the proxy rule sets without a configured proxy, and the
  // data-folder marker every child of this program carries.
  for (auto const* name : {"PATH", "LANG", "LC_ALL", "PYTHONUTF8", "PYTHONIOENCODING", "NO_PROXY",
                           "no_proxy", "QUILLOP_INSTANCE_DATA_DIR"})
    allowed.insert(name);
  for (auto const& [name, value] : seen)
    EXPECT_TRUE(allowed.contains(name)) << name << "=" << value;
  // `seen[...]` gives an empty string for a variable that did not arrive, so its absence shows as
  // a failed comparison.
  EXPECT_EQ(seen["HOME"], std::getenv("HOME"));
  EXPECT_EQ(seen["SSL_CERT_DIR"], "/etc/ssl/certs");
  EXPECT_EQ(seen["PATH"],
            process::system_binary::augmented_path(services->host().tool_search_path()));
  EXPECT_EQ(seen["LANG"], "en_US.UTF-8");
  EXPECT_EQ(seen["LC_ALL"], "en_US.UTF-8");
  EXPECT_EQ(seen["PYTHONUTF8"], "1");
  EXPECT_EQ(seen["PYTHONIOENCODING"], "utf-8");
  EXPECT_TRUE(seen.contains("QUILLOP_INSTANCE_DATA_DIR"));
}

TEST_F(Runner, at_most_four_detectors_run_at_once) {
  // Each detector marks its start and then waits for the release: four start side by side,
  // and the fifth only once one of them has ended.
  auto const release = workspace.path() / "release";
  // Counts the marker files, one for each detector whose script has begun, so a run still waiting
  // for a permit is not counted.
  auto started = [&] {
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(workspace.path()))
      count += entry.path().filename().string().starts_with("started-") ? 1 : 0;
    return count;
  };
  std::vector<runtime::JoinHandle<DetectorRunResult>> runs;
  // All five are spawned before any is waited for; joining inside this loop would run them one
  // after another. Each touches a marker of its own and then polls for the shared release file.
  for (int i = 0; i < 5; ++i)
    runs.push_back(runtime.spawn(run_command_detector(
        context(),
        shell("touch " + quoted(std::string_view((workspace.path() / ("started-" + std::to_string(i))).native())) +
              "; while [ ! -e " + quoted(std::string_view(release.native())) +
              " ]; do sleep 0.01; done; printf '%s' " + quoted(kQuiet)),
        std::make_shared<std::atomic<bool>>(false))));
  ASSERT_TRUE(test_support::eventually([&] { return started() >= 4; })) << started() << " started";
  EXPECT_EQ(started(), 4u) << "a fifth ran beside four";
  // Must come before the joins: the four running detectors leave their loop only when this file
  // exists, and the fifth needs one of their permits.
  std::ofstream(release) << "go";
  for (auto& handle : runs) {
    auto result = runtime.block_on(handle.join());
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().error.message;
  }
  // The markers stay after their detectors end, so the final count is of all runs and not of those
  // running now.
  EXPECT_EQ(started(), 5u) << "the fifth ran once a permit was free";
}

TEST_F(Runner, a_cancel_while_waiting_for_a_permit_ends_the_run_before_any_child) {
  auto& permits = detector_semaphore();
  // All permits are taken at once, so the run below can only wait. The semaphore is reached
  // through a function and not through the fixture, so they have to be given back for later runs.
  ASSERT_TRUE(permits.try_acquire(kDetectorPermits));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto marker = workspace / "started";
  auto waiting =
      runtime.spawn(run_command_detector(context(), shell("touch " + marker.string()), cancel));
  // Four times the production retry wait of 25 ms, enough for the run to have asked for a permit
  // and been turned away more than once.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.is_finished()) << "no permit is free";
  cancel->store(true);
  auto const result = runtime.block_on(waiting.join());
  // Given back before the assertions, because a failed ASSERT leaves the test at once and would
  // keep the permits from the tests that follow.
  permits.release(kDetectorPermits);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().error.code, "detector_canceled");
  EXPECT_EQ(result->error().error.message, "Detector invocation was canceled");
  // No child was started, so there is no run time to report; the 100 ms spent waiting are not
  // counted.
  EXPECT_EQ(result->error().duration_ms, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Runner, a_cancel_while_the_child_runs_ends_its_group) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto const started_file = workspace / "started";
  // Ten minutes: only the cancel can end the child before the run's time-out.
  auto running = runtime.spawn(run_command_detector(
      context(),
      shell(std::string(kOwnIds) + "echo $group >&2; touch " + started_file.string() + "; sleep 600"),
      cancel));
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(started_file); }));
  cancel->store(true);
  auto const result = runtime.block_on(running.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().error.code, "detector_canceled");
  // A canceled run still hands on what the detector wrote to standard error, which is how the test
  // learns which group to check.
  auto const pids = pids_in(result->error().error.stderr_tail);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(group_ended(pids[0]));
}

TEST_F(Runner, a_closed_update_gate_blocks_the_start) {
  // The result stays in a variable for the whole test, so the gate is closed when the run asks to
  // start a child.
  auto closed = services->update_gate().begin_shutdown();
  ASSERT_TRUE(closed);
  auto const marker = workspace / "started";
  auto const result = run(shell("touch " + marker.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.code, "detector_spawn_blocked");
  EXPECT_EQ(result.error().error.message,
            "Detector process creation is blocked during shutdown: UPDATE_SHUTDOWN_IN_PROGRESS");
  // The script's only act is to make this file, so its absence shows that no child ran and not
  // just that an error was returned.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Runner, failures_before_the_child_runs_are_coded_and_take_no_time) {
  auto const file = workspace / "plain-file";
  test_support::write_file(file, "not a folder");
  auto const not_executable = workspace / "not-executable";
  test_support::write_file(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);

  auto always = shell("true");
  // Only the kind of detector is replaced, so this request differs from one that could run in
  // nothing else.
  always.trigger.detector = task_center::AlwaysDetector{};
  struct Case {
    DetectorRunRequest request;
    std::string code;
    std::string message;
  };
  // The case with the unknown program also has a plain file as its folder and still reports the
  // program, which fixes the order: the executable is found before the folder is checked. The last
  // case has an absolute path, which is not looked at beforehand, so the missing execute
  // permission shows only at the start.
  Case const cases[] = {
      {always, "detector_not_command", "always detector does not run a subprocess"},
      {command("/bin/sh", {"-c", "true"}, {}, file.string()), "detector_cwd_invalid",
       "Detector cwd does not exist or is not a directory: " + file.string()},
      {command("/bin/sh", {"-c", "true"}, {}, (workspace / "missing").string()),
       "detector_cwd_invalid",
       "Detector cwd does not exist or is not a directory: " + (workspace / "missing").string()},
      {command("no-such-detector-program", {}, {}, file.string()), "detector_executable_not_found",
       "Executable was not found: no-such-detector-program"},
      {command(not_executable.string(), {}), "detector_spawn_failed",
       "Failed to spawn Detector: Permission denied"},
  };
  for (auto const& c : cases) {
    auto const result = run(c.request);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().error.code, c.code);
    EXPECT_EQ(result.error().error.message, c.message);
    // No child ran in these cases, so the duration is 0 and not the time spent on the checks.
    EXPECT_EQ(result.error().duration_ms, 0) << c.code;
    EXPECT_FALSE(result.error().error.stderr_tail);
  }
}

// ---- Classification alone ----

DetectorProcessEnd ended(int code, std::string output = std::string(kQuiet)) {
  // An end in which the child exited by itself. The stop reason, the overflow mark and the two
  // error texts keep their defaults, so a test sets only the faults it is about on top.
  DetectorProcessEnd end;
  end.status = ExitStatus{ExitStatus::Kind::exited, code};
  end.stdout_bytes = std::move(output);
  end.stderr_tail = "tail";
  end.duration_ms = 42;
  return end;
}

TEST(JudgeDetectorEnd, the_first_matching_rule_decides) {
  struct Case {
    std::string name;
    DetectorProcessEnd end;
    std::string code;  // empty: a success
    std::string message;
  };
  auto canceled_and_overflowed = ended(0);
  canceled_and_overflowed.stop = DetectorStop::canceled;
  canceled_and_overflowed.stdout_overflowed = true;
  auto timed_out_with_input_fault = ended(1);
  timed_out_with_input_fault.stop = DetectorStop::timed_out;
  timed_out_with_input_fault.stdin_error = "Failed to write Detector stdin: Broken pipe";
  auto overflow_after_own_exit = ended(2);
  overflow_after_own_exit.stdout_overflowed = true;
  auto input_fault_and_nonzero = ended(2);
  input_fault_and_nonzero.stdin_error = "Failed to write Detector stdin: Broken pipe";
  auto no_status = ended(0);
  no_status.status.reset();
  // A failed wait is set together with a cancel, to show which of the two is reported.
  auto poll_failed = ended(0);
  poll_failed.stop = DetectorStop::canceled;
  poll_failed.wait_error = "No child processes";
  // Several of these ends match two rules at once, which is what fixes the order: a failed wait
  // goes before a cancel, a cancel before an overflow, a time-out before a failed input, and an
  // overflow or failed input before a nonzero exit. In "nonzero before utf-8" the exit code 1
  // decides, although the byte 0xFF could not be read as text.
  Case const cases[] = {
      {"canceled first", canceled_and_overflowed, "detector_canceled",
       "Detector invocation was canceled"},
      {"time-out before input", timed_out_with_input_fault, "detector_timeout",
       "Detector exceeded timeoutMs=5000"},
      {"overflow before the exit", overflow_after_own_exit, "detector_stdout_overflow",
       "Detector stdout exceeded 262144 bytes"},
      {"input before the exit", input_fault_and_nonzero, "detector_stdin_failed",
       "Failed to write Detector stdin: Broken pipe"},
      {"no status", no_status, "detector_wait_failed", "Detector ended without an exit status"},
      {"failed poll", poll_failed, "detector_wait_failed",
       "Failed to wait for Detector: No child processes"},
      {"nonzero before utf-8", ended(1, "\xFF"), "detector_nonzero_exit",
       "Detector exited unsuccessfully: exit status: 1"},
      {"protocol", ended(0, "[]"), "detector_protocol_invalid_json", ""},
      {"success", ended(0), "", ""},
  };
  // Time moves on this clock only when a test moves it, so `occurred_at` can be compared for
  // equality.
  runtime::ManualClock clock;
  for (auto const& c : cases) {
    // The 5000 ms is not waited for here; it is only the figure quoted in the time-out message.
    auto const result = judge_detector_end(c.end, "invocation", 5000ms, clock);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->invocation_id, "invocation");
      EXPECT_EQ(result->duration_ms, 42);
      EXPECT_EQ(result->stderr_tail, "tail");
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().error.code, c.code) << c.name;
    // An empty message in a case means that the text is not compared, as for the protocol fault
    // with its parser detail.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().error.message, c.message) << c.name;
    }
    EXPECT_EQ(result.error().duration_ms, 42) << c.name;
    EXPECT_EQ(result.error().error.stderr_tail, "tail") << c.name;
    EXPECT_EQ(result.error().error.occurred_at, clock.system_now().count()) << c.name;
    // `timed_out` must be true for the time-out and for no other code. For the others both an
    // unset value and false pass.
    EXPECT_EQ(result.error().error.timed_out == std::optional<bool>(true),
              c.code == "detector_timeout")
        << c.name;
  }
}

TEST(JudgeDetectorEnd, a_nonzero_exit_keeps_its_output_only_when_it_is_text) {
  runtime::ManualClock clock;
  auto const text = judge_detector_end(ended(1, "partial"), "id", 5000ms, clock);
  // The byte 0xFF occurs nowhere in valid UTF-8, so this output cannot be kept as text, while the
  // exit code still decides the error.
  auto const bytes = judge_detector_end(ended(1, "\xFF"), "id", 5000ms, clock);
  ASSERT_FALSE(text);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(text.error().stdout_text, "partial");
  EXPECT_EQ(text.error().error.exit_code, 1);
  EXPECT_FALSE(text.error().error.signal);
  EXPECT_FALSE(bytes.error().stdout_text);
}

TEST(DetectorTimeout, a_missing_time_out_is_the_default_and_every_one_is_held_to_its_bounds) {
  struct Case {
    std::optional<std::uint64_t> given;
    std::uint64_t effective;
  };
  // Values are held between 1000 and 300000. Zero is raised to 1000 and does not mean "no limit",
  // and the cases one below and one above the bounds catch a comparison that is off by one. Only a
  // missing value gives 30000.
  Case const cases[] = {{std::nullopt, 30000}, {0, 1000},           {999, 1000},
                        {1000, 1000},          {5000, 5000},        {300000, 300000},
                        {300001, 300000},      {UINT64_MAX, 300000}};
  for (auto const& c : cases) EXPECT_EQ(effective_detector_timeout_ms(c.given), c.effective);
}

TEST(DetectorExecutionLifecycle, copies_share_the_handles_and_a_finish_before_the_wait_is_kept) {
  runtime::Runtime runtime;
  auto const lifecycle = DetectorExecutionLifecycle::create();
  // Copying the lifecycle copies its shared handles and not the flags behind them, so a flag set
  // through one copy is seen through the other.
  auto const copy = lifecycle;
  EXPECT_FALSE(copy.cancel_requested->load());
  EXPECT_FALSE(copy.finished->load());
  lifecycle.cancel_requested->store(true);
  EXPECT_TRUE(copy.cancel_requested->load());
  // Two created lifecycles must not share a flag, or canceling one run would cancel another.
  EXPECT_NE(DetectorExecutionLifecycle::create().cancel_requested, lifecycle.cancel_requested);

  // Called before anyone waits. The wait below has to return through the stored wake-up, and its 5
  // seconds only bound a failure.
  lifecycle.finish();
  EXPECT_TRUE(copy.finished->load());
  EXPECT_TRUE(runtime.block_on(copy.finished_notify->notified_within(5s)))
      << "the wake-up given before anyone waited is kept";
}

TEST(Timings, the_defaults_are_the_production_waits_and_scaling_reaches_every_one) {
  Timings const defaults;
  EXPECT_EQ(defaults.child_poll, 20ms);
  EXPECT_EQ(defaults.termination_grace, 1000ms);
  EXPECT_EQ(defaults.permit_retry, 25ms);
  EXPECT_EQ(defaults.stop_wait, 8000ms);
  EXPECT_EQ(defaults.group_termination, process::Timings{});
  auto const tenth = defaults.scaled(0.1);
  EXPECT_EQ(tenth.child_poll, 2ms);
  EXPECT_EQ(tenth.termination_grace, 100ms);
  // 25 ms times 0.1 is 2.5 ms, and the part below a whole millisecond is dropped.
  EXPECT_EQ(tenth.permit_retry, 2ms);
  EXPECT_EQ(tenth.stop_wait, 800ms);
  EXPECT_EQ(tenth.group_termination, process::Timings{}.scaled(0.1));
  // 20 ms times 0.001 is 0.02 ms, which would drop to 0 and turn polling into a busy loop; the
  // floor of 1 ms prevents that.
  EXPECT_EQ(defaults.scaled(0.001).child_poll, 1ms) << "no wait scales to nothing";
  // A factor of zero is a case of its own: it leaves the waits as they are instead of bringing
  // them down to the floor.
  EXPECT_EQ(defaults.scaled(0), defaults);
}

}  // namespace
}  // namespace quillop::task_trigger
