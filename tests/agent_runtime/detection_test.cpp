/*
 * Exercises runtime detection from the search for an executable up to the commands, and the check
 * whether a stored session can be restored. Small shell scripts play the part of codex, and their
 * starts are counted through a log file. The caching gate is driven by a detector that the test
 * can hold, release or make fail, together with a clock moved by hand, so that overlap and age are
 * set by the test and not by luck. The restore tests point HOME at a scratch folder with its own
 * session list.
 */
#include "agent_runtime/commands.hpp"
#include "agent_runtime/detection.hpp"
#include "support/command_harness.hpp"

#include "agent_runtime/timings.hpp"
#include "identity/app_version.hpp"
#include "identity/data_folder.hpp"
#include "support/scoped_variable.hpp"
#include "support/log_capture.hpp"
#include "json/json.hpp"
#include "process/process_test_support.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <fstream>
#include <future>
#include <semaphore>
#include <thread>

namespace quillop::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::testing::ScopedVariable;
using process::testing::TemporaryFolder;

// Keeps the keys in the order they were inserted, so comparisons with this text also pin the order
// of members.
std::string compact(boost::json::value const& value) {
  return json::serialize(value, json::Layout::compact, json::KeyOrder::as_given);
}

// A scratch folder holding scripts; `bin()` is the folder the scripts go to.
class Scripts : public ::testing::Test {
 protected:
  Scripts() { fs::create_directories(bin()); }
  fs::path bin() const { return folder_.path() / "bin"; }
  // Creates missing parent folders, so a test can give each script a folder of its own. A mode
  // without execute bits makes a file that the search should pass over.
  fs::path write_script(fs::path const& path, std::string const& body, mode_t mode = 0755) const {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // complete before it is run; starting a file that is still open for writing can fail.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A `codex` that appends a line to `runs.log` on every start, then prints its version.
  fs::path counting_codex() const {
    // The log path stands in single quotes for the shell, so it may contain spaces but no single
    // quote.
    return write_script(bin() / "codex", "#!/bin/sh\necho run >> '" + runs_log().string() +
                                             "'\necho 'codex-cli 0.9.1'\n");
  }
  fs::path runs_log() const { return folder_.path() / "runs.log"; }
  // One line per start of the script. Before the first start the file does not exist, nothing can
  // be read and the count is 0.
  size_t run_count() const {
    std::ifstream in(runs_log());
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  TemporaryFolder folder_;
};

TEST(RuntimeDetectionJson, writes_installed_version_path_with_nulls) {
  EXPECT_EQ(compact(to_json(RuntimeDetectionResult{})),
            R"({"installed":false,"version":null,"path":null})");
  EXPECT_EQ(compact(to_json(
                RuntimeDetectionResult{.installed = true, .version = "1.0", .path = "/bin/codex"})),
            R"({"installed":true,"version":"1.0","path":"/bin/codex"})");
  // `{}` is a default result, meaning not installed; the runtime still gets its own key in the
  // JSON instead of being left out.
  RuntimeDetectionMap const detected{
      {"builtin", {.installed = true, .version = "1.25.3", .path = std::nullopt}}, {"codex", {}}};
  auto const object = to_json(detected).as_object();
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(compact(object.at("builtin")), R"({"installed":true,"version":"1.25.3","path":null})");
  EXPECT_EQ(compact(object.at("codex")), R"({"installed":false,"version":null,"path":null})");
}

// White space goes from both ends but stays inside, so a two-line output keeps its line break. The
// third row wraps "v2" in U+00A0 and U+3000, which shows that white space beyond ASCII is trimmed
// too. Output of nothing but white space becomes an empty text.
TEST(CliVersion, is_the_output_trimmed_of_white_space) {
  struct Case {
    std::string output;
    std::string version;
  };
  Case const cases[] = {
      {"codex-cli 0.9.1\n", "codex-cli 0.9.1"},
      {"\t 1.2.3 \r\n", "1.2.3"},
      {"\xc2\xa0v2\xe3\x80\x80", "v2"},
      {"line one\nline two\n", "line one\nline two"},
      {" \n", ""},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(detect_cli_version(c.output), c.version) << c.output;
}

TEST_F(Scripts, finds_the_first_executable_file_on_the_search_path) {
  fs::path const first = folder_.path() / "first";
  fs::path const second = folder_.path() / "second";
  fs::path const third = folder_.path() / "third";
  // Has the right name but no execute permission, so the search must go on.
  write_script(first / "codex", "#!/bin/sh\n", 0644);
  // A folder also carries execute bits, so testing the permission alone would accept this one.
  fs::create_directories(second / "codex");
  auto const found = write_script(third / "codex", "#!/bin/sh\n");
  // The double colon makes an empty element between the second and third folder, which must not
  // end the search.
  std::string const path = first.string() + ":" + second.string() + "::" + third.string();
  EXPECT_EQ(find_executable("codex", path), found);
  EXPECT_EQ(find_executable("codex", first.string() + ":" + second.string()), std::nullopt);
  EXPECT_EQ(find_executable("codex", ""), std::nullopt);
  // A relative entry in the search path must still give an absolute result, one that stays right
  // if the working directory changes later.
  fs::path const relative = fs::relative(third, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  auto const by_relative = find_executable("codex", relative.string());
  ASSERT_TRUE(by_relative.has_value());
  EXPECT_TRUE(by_relative->is_absolute());
  // Asks the file system whether both are the same file, since the absolute path may be spelled
  // differently, for example with ".." in it.
  EXPECT_TRUE(fs::equivalent(*by_relative, found));
}

class VersionChild : public Scripts {
 protected:
  // A tenth of the normal bounds, so that the test that runs into the deadline does not take long.
  DetectionTimings const timings_ = DetectionTimings{}.scaled(0.1);
};

TEST_F(VersionChild, reports_the_version_or_null_with_the_path) {
  struct Case {
    char const* name;
    std::string body;
    std::optional<std::string> version;
  };
  // The path is reported in all rows, whatever the version child does. A clean exit without output
  // gives an empty version, whereas a non-zero exit, a byte that is not UTF-8 (octal 377) or a
  // missing interpreter gives none. Standard error is not part of the version.
  Case const cases[] = {
      {"prints its version", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'codex-cli 0.9.1'\n",
       "codex-cli 0.9.1"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", ""},
      {"writes only to standard error", "#!/bin/sh\necho oops >&2\necho ' 1.0 '\n", "1.0"},
      {"fails", "#!/bin/sh\necho 1.0\nexit 3\n", std::nullopt},
      {"prints bytes that are not UTF-8", "#!/bin/sh\nprintf 'v\\377\\n'\n", std::nullopt},
      {"cannot be started", "#!/nonexistent/interpreter\n", std::nullopt},
  };
  for (auto const& c : cases) {
    // The case name becomes a folder, which keeps the scripts apart and also runs them from paths
    // with spaces.
    auto const script = write_script(bin() / c.name / "codex", c.body);
    EXPECT_EQ(
        detect_cli_runtime(script, timings_),
        (RuntimeDetectionResult{.installed = true, .version = c.version, .path = script.string()}))
        << c.name;
  }
}

TEST_F(VersionChild, the_version_child_gets_the_proxy_environment_of_the_users_settings) {
  // Clears what the machine running the tests may have set, since the script prints these
  // variables and the expected text is exact.
  test_support::ScopedVariable no_http("HTTP_PROXY", std::nullopt);
  test_support::ScopedVariable no_list("no_proxy", std::nullopt);
  test_support::ScopedVariable list("NO_PROXY", std::string("corp.internal"));
  auto const config = *identity::quillop_data_dir() / "config.json";
  // The script prints its environment as its version. `${NAME-word}` yields the word just when the
  // variable is unset, so "direct" means that no HTTP proxy was passed on.
  auto const script = write_script(bin() / "proxied" / "codex",
                                   "#!/bin/sh\necho \"${HTTP_PROXY-direct} ${no_proxy-unset} ${QUILLOP_PROXY_INJECTED-0}\"\n");
  // The data folder is shared with other tests, so settings left there would change the first
  // result.
  fs::remove(config);
  EXPECT_EQ(detect_cli_runtime(script, timings_).version,
            "direct corp.internal,localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1] 0")
      << "without settings: the inherited proxy, localhost exempt";
  // Gives a port but no host, and the proxy is then expected at 127.0.0.1. With the user's own
  // proxy active, the inherited "corp.internal" is no longer in the list of exemptions.
  std::ofstream(config) << R"({"proxySettings":{"enabled":true,"port":3128}})";
  auto const proxied = detect_cli_runtime(script, timings_).version;
  // Removed before the result is checked, so that the proxy does not reach later tests.
  fs::remove(config);
  EXPECT_EQ(proxied, "http://127.0.0.1:3128 localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1] 1");
}

TEST_F(VersionChild, a_child_that_outlives_the_deadline_is_killed_and_reported_without_version) {
  fs::path const pid_file = folder_.path() / "pid";
  // The shell writes its process id and then replaces itself through `exec`, so the id in the file
  // belongs to the sleeping process. It prints "early" beforehand to show that output from a child
  // that ran out of time is not taken as a version.
  auto const script = write_script(bin() / "codex", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                                        "'\necho 'early'\nexec sleep 30\n");
  // Timed on the clock the deadline is counted on: it reads whole milliseconds, so a finer
  // clock could see the deadline end up to a millisecond before the full span.
  auto& clock = quillop::runtime::system_clock();
  auto const started = clock.now();
  auto const result = detect_cli_runtime(script, timings_);
  auto const took = clock.now() - started;
  EXPECT_EQ(result, (RuntimeDetectionResult{
                        .installed = true, .version = std::nullopt, .path = script.string()}));
  // The lower bound shows that the child got its full time; the upper one, that its 30 seconds of
  // sleep were cut short.
  EXPECT_GE(took, timings_.version_deadline);
  EXPECT_LT(took, 30s) << "the child's sleep was waited out";
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // Without a process id the check below would mean nothing, so the test stops if the script never
  // wrote it.
  ASSERT_TRUE(in >> pid);
  // Signal 0 delivers nothing and just tests whether the process exists. A killed child that
  // nobody has waited for still exists, so this covers the reaping as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the version child still runs";
}

// Codex stays in the map when it is not found. The second call on the same folder sees the script
// added in between: results are not kept at this level, but in the gate tested below.
TEST_F(Scripts, a_detection_lists_the_builtin_runtime_and_codex) {
  EXPECT_EQ(
      run_runtime_detection_on(bin().string(), DetectionTimings{}),
      (RuntimeDetectionMap{
          {"builtin",
           {.installed = true, .version = std::string(identity::kAppVersion), .path = std::nullopt}},
          {"codex", {}}}));
  auto const codex = counting_codex();
  auto const detected = run_runtime_detection_on(bin().string(), DetectionTimings{});
  EXPECT_EQ(detected.at("codex"),
            (RuntimeDetectionResult{
                .installed = true, .version = "codex-cli 0.9.1", .path = codex.string()}));
  EXPECT_EQ(detected.size(), 2u);
}

// A detector the test releases, counting its runs.
class HeldDetector {
 public:
  // Counts the run, announces it, waits if held, and then fails or answers. The run's number is
  // returned as the builtin version, so a test can tell which run a result came from.
  RuntimeDetectionMap operator()() {
    int const run = ++runs_;
    // Must come before the wait: a test blocks in wait_entered until this permit arrives, and
    // releases the detector only afterwards.
    entered_.release();
    if (hold_) release_.acquire();
    // `exchange` reads and clears the flag in one step, so a single run fails and the next one
    // succeeds.
    if (fail_next_.exchange(false)) throw std::runtime_error("detector failed");
    return {{"builtin", {.installed = true, .version = std::to_string(run), .path = std::nullopt}},
            {"codex", {}}};
  }
  // Affects runs that have not yet reached the check. One that is already waiting still needs a
  // release().
  void hold(bool held) { hold_ = held; }
  void fail_next() { fail_next_ = true; }
  // Takes one permit, and each run leaves one, so after a run that nobody waited for this would
  // return at once.
  void wait_entered() { entered_.acquire(); }
  void release() { release_.release(); }
  int runs() const { return runs_; }

 private:
  // The flags and the counter are atomic because the detector may run on another thread while the
  // test reads or changes them.
  std::atomic<int> runs_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> fail_next_{false};
  std::counting_semaphore<16> entered_{0};
  std::counting_semaphore<16> release_{0};
};

class DetectionGate : public ::testing::Test {
 protected:
  std::vector<std::string> perf_lines() const {
    return capture_.starting_with("[perf] trace=runtime");
  }
  // Polls the captured log, as a caller that starts waiting inside the gate gives no other sign of
  // it. Answers false after 10 seconds, so a missing line fails the test instead of hanging it.
  bool wait_for_line(std::string_view text) const {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto const& line : perf_lines())
        if (line.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  test_support::LogCapture capture_;
  HeldDetector detector_;
  quillop::runtime::ManualClock clock_;
  // Declared last because it uses the detector and the clock above; it is built after them and
  // destroyed before them.
  RuntimeDetectionGate gate_{[this] { return detector_(); }, clock_};
};

TEST_F(DetectionGate, serves_a_detection_for_30_seconds_from_its_start) {
  auto const first = gate_.detect();
  EXPECT_EQ(first.at("builtin").version, "1");
  // One millisecond short of the lifetime still gives the stored result. The further millisecond
  // below makes it exactly 30 seconds, which already counts as too old.
  clock_.advance(29'999ms);
  EXPECT_EQ(gate_.detect(), first);
  EXPECT_EQ(detector_.runs(), 1);
  clock_.advance(1ms);
  EXPECT_EQ(gate_.detect().at("builtin").version, "2");
  EXPECT_EQ(detector_.runs(), 2);

  auto const lines = perf_lines();
  // Start and done of the first run, one cache hit, then start and done of the second run.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[perf] trace=runtime phase=detect_start status=ok");
  EXPECT_EQ(lines[1], "[perf] trace=runtime phase=detect_done durationMs=0.000 status=ok count=2")
      << "the duration is read from the gate's clock, which did not move";
  EXPECT_EQ(lines[2], "[perf] trace=runtime phase=detect_cache_hit status=ok count=2");
  EXPECT_EQ(lines[3], "[perf] trace=runtime phase=detect_start status=ok");
}

TEST_F(DetectionGate, the_cache_counts_from_the_start_of_the_leading_detection) {
  detector_.hold(true);
  // Runs on a thread of its own, since the held detector blocks its caller until this test
  // releases it.
  std::future<RuntimeDetectionMap> leader =
      std::async(std::launch::async, [this] { return gate_.detect(); });
  // The clock may move only once the detection is under way; otherwise its start could be read
  // after the jump and the age would come out wrong.
  detector_.wait_entered();
  clock_.advance(20s);  // the detection itself takes 20 s
  detector_.release();
  leader.get();
  // Lifted so that the second detection, which runs on this thread, does not wait for a release
  // that nobody could give.
  detector_.hold(false);
  // 20 seconds of detection and these 10 make 30 since the start, so the result is too old
  // although it was finished just 10 seconds ago.
  clock_.advance(10s);
  gate_.detect();
  EXPECT_EQ(detector_.runs(), 2);
  auto const lines = perf_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[perf] trace=runtime phase=detect_done durationMs=20000.000 status=ok count=2");
}

TEST_F(DetectionGate, a_caller_arriving_during_a_detection_waits_and_shares_its_result) {
  detector_.hold(true);
  std::future<RuntimeDetectionMap> leader =
      std::async(std::launch::async, [this] { return gate_.detect(); });
  detector_.wait_entered();
  std::future<RuntimeDetectionMap> joiner =
      std::async(std::launch::async, [this] { return gate_.detect(); });
  // The detector may be released only after the second caller is seen waiting. Released earlier,
  // the caller might come too late and be served from the cache, and the test would no longer
  // cover joining.
  EXPECT_TRUE(wait_for_line("phase=detect_join status=ok"));
  detector_.release();
  auto const led = leader.get();
  EXPECT_EQ(joiner.get(), led);
  EXPECT_EQ(detector_.runs(), 1);
  ASSERT_TRUE(wait_for_line("phase=detect_join_done durationMs="));
  for (auto const& line : perf_lines()) {
    if (line.find("detect_join_done") != std::string::npos) {
      // Looks at the end of the line only, leaving out the measured duration.
      EXPECT_TRUE(line.ends_with(" status=ok count=2")) << line;
    }
  }
}

TEST_F(DetectionGate, a_failed_detection_lets_its_joiners_go_and_one_of_them_detects) {
  detector_.hold(true);
  detector_.fail_next();
  std::future<RuntimeDetectionMap> leader =
      std::async(std::launch::async, [this] { return gate_.detect(); });
  detector_.wait_entered();
  std::future<RuntimeDetectionMap> joiner =
      std::async(std::launch::async, [this] { return gate_.detect(); });
  EXPECT_TRUE(wait_for_line("phase=detect_join status=ok"));
  // The hold goes first and the release follows, so that the waiting run ends while the run
  // started by the joiner passes straight through.
  detector_.hold(false);
  detector_.release();
  // The exception reaches the caller whose detection failed. The joiner does not get it and
  // detects for itself instead, which the version "2" below shows.
  EXPECT_THROW(leader.get(), std::runtime_error);
  ASSERT_EQ(joiner.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(joiner.get().at("builtin").version, "2");
  EXPECT_EQ(detector_.runs(), 2);
}

class RestoreCheck : public ::testing::Test {
 protected:
  RestoreCheck() {
    fs::create_directories(home() / ".quillop");
    fs::create_directories(workspace());
  }
  fs::path home() const { return folder_.path() / "home"; }
  fs::path workspace() const { return home() / "projects" / "app"; }
  void write_sessions(std::string const& text) const {
    std::ofstream(home() / ".quillop" / "sessions.json", std::ios::binary) << text;
  }

  TemporaryFolder folder_;
  // Declared after folder_, because its value comes from home(), which reads that member.
  ScopedVariable home_variable_{"HOME", home().string()};
};

TEST_F(RestoreCheck, needs_the_session_listed_under_the_exact_folder_text) {
  std::string const ws = workspace().string();
  // The list starts with a byte-order mark and mixes in a bare number and entries whose id or
  // folder has the wrong type. None of these may keep the good entries from being found.
  write_sessions(
      "\xEF\xBB\xBF["
      "7,"
      R"({"id":"s-other","agentDir":")" +
      ws +
      R"("},)"
      R"({"id":"s-1","agentDir":"/elsewhere"},)"
      R"({"id":"s-1","agentDir":")" +
      ws +
      R"(","runtime":"codex"},)"
      R"({"id":"s-missing-dir","agentDir":")" +
      ws +
      R"(/gone"},)"
      R"({"id":"s-number","agentDir":42},)"
      R"({"id":["s-array"],"agentDir":")" +
      ws + R"("}])");
  // Leads to the workspace under another name, to show that folders are compared as text and not
  // resolved first.
  fs::create_symlink(workspace(), home() / "app-link");
  struct Case {
    std::string session_id;
    std::string agent_dir;
    bool expected;
  };
  // "s-1" is listed twice, first with another folder, so the search must go past an entry whose
  // folder differs. Being listed is not enough either: "s-missing-dir" matches its entry exactly,
  // but the folder was never created. A trailing slash or another letter case is already a
  // mismatch.
  Case const cases[] = {
      {"s-1", ws, true},
      {"s-other", ws, true},
      {"s-1", ws + "/", false},
      {"s-1", (home() / "app-link").string(), false},
      {"s-1", "/elsewhere", false},
      {"s-missing-dir", ws + "/gone", false},
      {"s-number", ws, false},
      {"s-array", ws, false},
      {"S-1", ws, false},
      {"s-unknown", ws, false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(can_restore_session(c.session_id, c.agent_dir), c.expected)
        << c.session_id << " " << c.agent_dir;
}

TEST_F(RestoreCheck, a_missing_or_malformed_list_or_an_unknown_home_answers_false) {
  std::string const ws = workspace().string();
  std::string const listed = R"([{"id":"s-1","agentDir":")" + ws + R"("}])";
  EXPECT_FALSE(can_restore_session("s-1", ws)) << "no file";
  // Three broken lists: no JSON at all, a single object where an array is needed, and an array
  // with an extra opening bracket that is never closed.
  for (std::string const& text :
       {std::string("not json"), std::string(R"({"id":"s-1","agentDir":")" + ws + "\"}"),
        std::string("[") + listed}) {
    write_sessions(text);
    EXPECT_FALSE(can_restore_session("s-1", ws)) << text;
  }
  // The well-formed list now gives true for the same question, so the refusals above were due to
  // the text of the file.
  write_sessions(listed);
  EXPECT_TRUE(can_restore_session("s-1", ws));
  EXPECT_FALSE(can_restore_session("s-1", "/")) << "a root is no workspace";
  // Takes HOME away on top of the fixture's own setting, while the session list itself stays on
  // disk.
  ScopedVariable no_home("HOME", std::nullopt);
  EXPECT_FALSE(can_restore_session("s-1", ws));
}

TEST_F(RestoreCheck, the_command_decodes_its_arguments_and_answers_a_boolean) {
  std::string const ws = workspace().string();
  write_sessions(R"([{"id":"s-1","agentDir":")" + ws + R"("}])");
  quillop::runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto call = [&](boost::json::object args) {
    return harness.call(commands(), "cmd_can_restore_session", boost::json::value(std::move(args)));
  };
  EXPECT_EQ(call({{"sessionId", "s-1"}, {"agentDir", ws}}), boost::json::value(true));
  EXPECT_EQ(call({{"sessionId", "s-2"}, {"agentDir", ws}}), boost::json::value(false));
  // Leaving out a key is an error with its own text and must not be answered with false. The same
  // holds for the number given as a folder at the end.
  auto const missing = call({{"agentDir", ws}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(test_support::error_text(missing),
            "invalid args `sessionId` for command `cmd_can_restore_session`: command "
            "cmd_can_restore_session "
            "missing required key sessionId");
  EXPECT_FALSE(call({{"sessionId", "s-1"}, {"agentDir", 7}}).has_value());
}

// The application's service on the augmented search path, on a clock of the test's own.
TEST_F(Scripts, the_command_detects_on_the_blocking_pool_once_per_30_seconds) {
  auto const codex = counting_codex();
  // The scratch folder comes first, so its counting script wins over a codex installed on the
  // machine.
  ScopedVariable path("PATH", bin().string() + ":/usr/bin:/bin");
  ScopedVariable no_login_shell("SHELL", std::string());
  quillop::runtime::ManualClock clock;
  quillop::runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  // The command works on the service managed by the application, so the service has to be
  // registered before the first call.
  ASSERT_TRUE(harness.app().manage(
      std::make_shared<RuntimeDetectionService>(DetectionTimings{}.scaled(0.5), clock)));
  auto detect = [&] { return harness.call(commands(), "cmd_detect_runtimes", boost::json::object()); };
  auto const first = detect();
  ASSERT_TRUE(first.has_value());
  auto const& answer = first->as_object();
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(
      compact(answer.at("builtin")),
      R"({"installed":true,"version":")" + std::string(identity::kAppVersion) + R"(","path":null})");
  EXPECT_EQ(compact(answer.at("codex")),
            R"({"installed":true,"version":"codex-cli 0.9.1","path":")" + codex.string() + R"("})");
  auto const second = detect();
  EXPECT_EQ(second, first);
  // The equal answer alone would not prove caching, since a new detection gives the same text; the
  // script's own count does.
  EXPECT_EQ(run_count(), 1u);
  // Moves exactly one lifetime ahead, the first moment at which the stored answer is refused.
  clock.advance(kDetectionCacheLifetime);
  EXPECT_EQ(detect(), first);
  EXPECT_EQ(run_count(), 2u) << "an answer older than the cache lifetime is detected again";
}

// Nothing is registered with the application here, so the command must answer with an error text
// and not with an empty list of runtimes.
TEST(RuntimeDetectionCommand, answers_an_error_while_the_application_manages_no_detection) {
  quillop::runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  auto const answer = harness.call(commands(), "cmd_detect_runtimes", boost::json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(test_support::error_text(answer), "runtime detection is not available");
}

}  // namespace
}  // namespace quillop::agent_runtime
