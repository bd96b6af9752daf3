/*
 * Checks how one instance's stale processes are found, killed and verified, mostly against an
 * in-memory table and a manual clock. The text and reason tests pin the matching rules; the scan
 * tests apply them to a fixed set of processes; the kill tests run whole passes, which pick roots
 * by marker and pattern, add their descendants, signal them and look again until they are gone or
 * the deadline comes. A pass that has to wait runs on a second thread, and the test moves the
 * clock once that thread sleeps on it. The last test runs a pass over real children.
 */
#include "process/process_cleanup.hpp"

#include "process/proc_process_table.hpp"
#include "process/instance_marker.hpp"
#include "process/process_test_support.hpp"
#include "process/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

namespace quillop::process::process_cleanup {
namespace {

using std::chrono::milliseconds;

// Default marker of `process()` below, so a row counts as this instance's unless a test passes
// `std::nullopt` or the other marker.
constexpr char kOurs[] = "/home/me/.quillop";
constexpr char kOtherInstance[] = "/tmp/other-home/.quillop";

// The six rows of the sidecar tables.
constexpr PatternRow kSidecarPatterns[] = {
    {"sidecar", "--quillop-sidecar"}, {"SDK", "claude-agent-sdk"},
    {"MCP", ".quillop/mcp/"},         {"MCP-ext", "@playwright/mcp"},
    {"MCP-ext", "@anthropic-ai/mcp"}, {"nodejs", "/quillop/nodejs/"},
};

// An in-memory process table. SIGKILL turns a process into a zombie (or leaves it running
// when it is stuck); nothing real is scanned or signalled.
class FakeProcessTable final : public ProcessTable {
 public:
  explicit FakeProcessTable(uint32_t self = 1) : self_(self) {}

  // A second add with the same pid replaces the first entry.
  void add(ProcessInfo info) { processes_[info.pid] = std::move(info); }
  // Signals to this pid are still accepted and recorded, but the process stays running until
  // `remove` takes it out.
  void make_stuck(uint32_t pid) { stuck_.insert(pid); }
  void remove(uint32_t pid) { processes_.erase(pid); }

  // Copies come out in ascending pid order because the map is sorted, and zombies are included:
  // leaving them out is up to the code under test.
  std::vector<ProcessInfo> snapshot() override {
    ++snapshots;
    std::vector<ProcessInfo> all;
    for (auto const& [pid, info] : processes_) all.push_back(info);
    return all;
  }
  // Answers in the order asked, repeats an entry for a repeated pid and skips unknown ones. Asked
  // for 5, 7, 8, 6, 7 with only 7 and 8 present, it gives 7, 8, 7.
  std::vector<ProcessInfo> refresh(std::span<uint32_t const> pids) override {
    ++refreshes;
    std::vector<ProcessInfo> found;
    for (uint32_t pid : pids) {
      if (auto it = processes_.find(pid); it != processes_.end()) found.push_back(it->second);
    }
    return found;
  }
  // A killed process keeps its entry as a zombie, as a real one does until its parent reaps it. An
  // unknown pid answers false and is not recorded, so `killed` holds only signals that reached an
  // entry.
  bool send_kill(uint32_t pid) override {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return false;
    killed.push_back(pid);
    if (!stuck_.contains(pid)) it->second.zombie = true;
    return true;
  }
  uint32_t self_pid() const override { return self_; }

  std::vector<uint32_t> killed;
  int snapshots = 0;
  int refreshes = 0;

 private:
  uint32_t self_;
  std::map<uint32_t, ProcessInfo> processes_;
  std::set<uint32_t> stuck_;
};

// The name is read from the first argument before the arguments are moved away; designated
// initializers run in the order written, so `.name` has to stay ahead of `.arguments`.
ProcessInfo process(uint32_t pid, uint32_t parent, std::vector<std::string> arguments,
                    std::optional<std::string> marker = kOurs,
                    std::optional<std::string> exe = std::nullopt) {
  return ProcessInfo{.pid = pid,
                     .parent = parent,
                     .name = arguments.empty() ? "?" : arguments.front(),
                     .arguments = std::move(arguments),
                     .executable = std::move(exe),
                     .instance_marker = std::move(marker)};
}

// Sorted, so that a test compares which processes matched and not the order they were found in.
std::vector<uint32_t> pids_of(std::vector<ProcessMatch> const& matches) {
  std::vector<uint32_t> pids;
  for (auto const& match : matches) pids.push_back(match.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Lower-casing may change the byte length: the two bytes C4 B0 become three, a plain i followed by
// the combining dot CC 87. Offsets into the input therefore do not carry over to the result.
TEST(ProcessCleanupText, normalize_maps_separators_and_full_lower_case) {
  struct Case {
    std::string input;
    std::string expected;
  };
  Case const cases[] = {
      {"C:\\Users\\Me\\App", "c:/users/me/app"},
      {"/Opt/App/Bin", "/opt/app/bin"},
      {"ÄÖÜ\\x", "äöü/x"},
      {"\xC4\xB0", "i\xCC\x87"},  // İ lower-cases to two characters
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize(c.input), c.expected) << c.input;
}

// The prefix is recognised after the backslashes have become slashes, so both spellings lose it.
// It needs its closing slash: `//?/x/y//` gives `x/y`, while a bare `//?` stays as it is. A lone
// `/` ends up empty.
TEST(ProcessCleanupText,
     normalize_path_boundary_drops_the_verbatim_prefix_and_trailing_separators) {
  struct Case {
    std::string input;
    std::string expected;
  };
  Case const cases[] = {
      {"\\\\?\\C:\\App\\", "c:/app"}, {"//?/x/y//", "x/y"}, {"/", ""},
      {"/opt/app/", "/opt/app"},      {"//?", "//?"},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_path_boundary(c.input), c.expected) << c.input;
}

// Executable and roots arrive already normalized. A root counts only as a whole path, so
// `/opt/apple` is not under `/opt/app`. In a command line the characters on both sides decide: `=`
// may stand before the root but not after it, and a letter before it, even a multi-byte one, rules
// the match out. A failed first occurrence does not end the search, as `/opt/apps /opt/app` shows.
TEST(ProcessCleanupReason, matches_the_root_by_executable_and_by_whole_path_references) {
  std::vector<std::string> const roots = {"/opt/app"};
  struct Case {
    std::string cmd;
    std::optional<std::string> exe;
    std::optional<std::string> expected;
  };
  Case const cases[] = {
      {"", "/opt/app", "exe under '/opt/app'"},
      {"", normalize_path_boundary("/OPT/App/bin/node"), "exe under '/opt/app'"},
      {"node /opt/apple/x", "/opt/apple/node", std::nullopt},
      {"node /opt/app/x", "/opt/apple/node", "cmd references '/opt/app'"},
      {"node /opt/app/main.js", std::nullopt, "cmd references '/opt/app'"},
      {"node --dir=/opt/app", std::nullopt, "cmd references '/opt/app'"},
      {"node x/opt/app", std::nullopt, std::nullopt},
      {"node /opt/apps", std::nullopt, std::nullopt},
      {"node /opt/app=1", std::nullopt, std::nullopt},
      {"node /opt/apps /opt/app", std::nullopt, "cmd references '/opt/app'"},
      {"node \"/opt/app\"", std::nullopt, "cmd references '/opt/app'"},
      {"node\xE3\x80\x80/opt/app", std::nullopt, "cmd references '/opt/app'"},  // ideographic space
      {"node é/opt/app", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    std::optional<std::string_view> exe;
    // The view borrows the string held by the case, which outlives the call.
    if (c.exe) exe = *c.exe;
    EXPECT_EQ(process_match_reason(c.cmd, exe, {}, roots), c.expected) << c.cmd;
  }
}

// Both rules apply to the first command, and the reason names the pattern. Only the second pattern
// occurs in it, so the search goes on past a pattern that fails.
TEST(ProcessCleanupReason, a_pattern_match_wins_over_a_root_match) {
  std::vector<std::string> const patterns = {"--quillop-sidecar", "claude-agent-sdk"};
  std::vector<std::string> const roots = {"/opt/app"};
  EXPECT_EQ(process_match_reason("node claude-agent-sdk/cli.js", "/opt/app/node", patterns, roots),
            "cmd contains 'claude-agent-sdk'");
  // The empty string is contained in every command line, so an empty pattern matches whatever it
  // is given.
  EXPECT_EQ(process_match_reason("anything", std::nullopt, std::vector<std::string>{""}, roots),
            "cmd contains ''");
}

// Accepting one of the shared folders would make unrelated programs match as running under the
// root. A product folder inside one is fine: `/opt` is refused, `/opt/quillop/bin` is not. The
// home folder is passed in, so the result does not depend on who runs the test.
TEST(ProcessCleanupRoots, shared_folders_and_the_home_folder_are_refused_as_roots) {
  std::string_view const home = "/home/me";
  struct Case {
    std::string root;
    bool refused;
  };
  Case const cases[] = {
      {"/usr/bin", true},
      {"/usr/local/bin", true},
      {"/bin", true},
      {"/opt", true},
      {"/home", true},
      {"/home/me", true},
      {"/home/me/.local/bin", true},
      {"relative/app", true},
      {"/opt/quillop/bin", false},
      {"/usr/lib/quillop", false},
      {"/home/me/apps/quillop/bin", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_refused_root(c.root, home), c.refused) << c.root;
}

class ProcessCleanupScan : public ::testing::Test {
 protected:
  ProcessCleanupScan() {
    // Carries the right marker and a matching argument, so only the check against the table's own
    // pid keeps it out of the results.
    table.add(process(1, 0, {"/usr/bin/quillop", "--quillop-sidecar"}));  // this process
    table.add(process(10, 1, {"node", "server.js", "--quillop-sidecar", "--port", "31415"}));
    table.add(process(11, 10, {"node", "/x/node_modules/@playwright/mcp/cli.js"}));
    // The user's own tool: no marker.
    table.add(process(20, 5, {"npx", "@playwright/mcp@latest"}, std::nullopt));
    // Another instance's sidecar: its own marker.
    table.add(process(30, 6, {"node", "server.js", "--quillop-sidecar"}, kOtherInstance));
    // Ours, but matching nothing.
    table.add(process(40, 1, {"git", "status"}, kOurs, "/usr/bin/git"));
    // Ours, executable under a root.
    table.add(process(50, 1, {"helper"}, kOurs, "/opt/quillop/Resources/nodejs/bin/node"));
    // Under the root but not ours.
    table.add(process(51, 7, {"helper"}, std::nullopt, "/opt/quillop/Resources/nodejs/bin/node"));
    // Unreadable: no arguments and no executable.
    table.add(process(60, 1, {}, kOurs));
  }

  // Declared before `scope`, which refers to it. Both members exist before the constructor body
  // runs, so the scope sees the rows added there.
  FakeProcessTable table{1};
  Scope scope{.table = table, .instance_marker = kOurs};
};

// Marker and match are both required: 30 has a matching argument but a foreign marker, 51 has a
// matching executable but no marker, and 40 has the marker but matches nothing.
TEST_F(ProcessCleanupScan, selects_only_this_instances_processes) {
  std::filesystem::path const roots[] = {"/opt/quillop/Resources"};
  auto const matches = find_matching_processes_with_roots(scope, kSidecarPatterns, roots);
  EXPECT_EQ(pids_of(matches), (std::vector<uint32_t>{10, 11, 50}));
  for (auto const& match : matches) {
    if (match.pid == 10) {
      EXPECT_EQ(match.reason, "cmd contains '--quillop-sidecar'");
    }
    if (match.pid == 11) {
      EXPECT_EQ(match.reason, "cmd contains '@playwright/mcp'");
    }
    if (match.pid == 50) {
      // The reason quotes the root in its normalized, lower-case form, while `describe()` prints
      // the executable in its original spelling.
      EXPECT_EQ(match.reason, "exe under '/opt/quillop/resources'");
      EXPECT_EQ(match.describe(),
                "pid=50 name=helper reason=exe under '/opt/quillop/resources' "
                "exe=/opt/quillop/Resources/nodejs/bin/node");
    }
  }
  // Finding matches sends no signal; killing is a separate step.
  EXPECT_TRUE(table.killed.empty());
}

// Process 40 is ours and runs `/usr/bin/git`, and every absolute path lies under `/`. With no
// patterns given, it is the refusal of both roots that leaves the result empty.
TEST_F(ProcessCleanupScan, a_system_folder_given_as_root_selects_nothing) {
  std::filesystem::path const roots[] = {"/usr/bin", "/"};
  EXPECT_TRUE(find_matching_processes_with_roots(scope, {}, roots).empty());
}

// An empty marker must not be taken for "any process" or for "no marker": neither the marked rows
// 10 and 11 nor the unmarked row 20 may be selected, though all three match a pattern.
TEST_F(ProcessCleanupScan, an_empty_marker_selects_nothing) {
  Scope const nobody{.table = table, .instance_marker = ""};
  EXPECT_TRUE(find_matching_processes_with_roots(nobody, kSidecarPatterns, {}).empty());
}

// Kill passes on a manual clock with a 60 ms deadline, looking every 5 ms.
class ProcessCleanupKill : public ::testing::Test {
 protected:
  // No roots are passed, so in these tests a process becomes a root of the kill only through a
  // pattern.
  KillReport kill(Scope const& scope) {
    return kill_stale_processes_with_roots(scope, kSidecarPatterns, {}, timings_, clock_);
  }

  // Starts a pass on its own thread and waits until it sleeps on the clock.
  std::future<KillReport> start_parked_pass(Scope const& scope) {
    // The lambda keeps a reference to the caller's scope, so the scope and its table must outlive
    // the returned future. A count of one identifies the pass because nothing else sleeps on this
    // clock.
    auto pass = std::async(std::launch::async, [this, &scope] { return kill(scope); });
    EXPECT_TRUE(testing::eventually([&] { return clock_.parked() == 1; }));
    return pass;
  }

  // Moves the clock by `step` and waits until the pass sleeps again or has finished.
  void advance_pass(std::future<KillReport> const& pass, milliseconds step) {
    // A step that reaches the sleeper's deadline takes it off the count at once, so a count of one
    // afterwards means a new sleep. With looks every 5 ms, moving from 5 to 10 clears the sleep
    // until 10, and the pass returns with one until 15.
    clock_.advance(step);
    EXPECT_TRUE(testing::eventually([&] {
      return clock_.parked() == 1 ||
             pass.wait_for(milliseconds(0)) == std::future_status::ready;
    }));
  }

  milliseconds deadline() const { return clock_span(timings_.kill_pass_deadline); }
  milliseconds poll() const { return clock_span(timings_.kill_pass_poll); }

  testing::ParkingClock clock_;
  Timings const timings_ = testing::small_timings();
};

// Process 10 is the one root; 11, 12 and 13 are its descendants, the last one through 11. The walk
// leaves out 14 because of its foreign marker, and 15 carries our marker but is neither a match
// nor below one. That makes 1 + 3 = 4 kills.
TEST_F(ProcessCleanupKill, a_match_with_two_children_and_a_grandchild_is_killed_whole) {
  FakeProcessTable table{1};
  table.add(process(10, 1, {"node", "--quillop-sidecar"}));
  table.add(process(11, 10, {"bash"}));
  table.add(process(12, 10, {"python3"}));
  table.add(process(13, 11, {"sleep", "100"}));
  table.add(process(14, 12, {"quillop"}, kOtherInstance));  // another instance started there
  table.add(process(15, 2, {"unrelated"}));
  Scope const scope{.table = table, .instance_marker = kOurs};

  // Runs on the test's own thread, where nothing moves the clock: a pass that went to sleep here
  // would block the test.
  auto const report = kill(scope);
  EXPECT_EQ(report.roots, 1u);
  EXPECT_EQ(report.descendants, 3u);
  EXPECT_EQ(report.killed, 4u);
  EXPECT_EQ(report.residual, 0u);
  EXPECT_TRUE(report.residual_pids.empty());
  auto killed = table.killed;
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(report.elapsed, milliseconds(0)) << "no wait when every process is gone at the first look";
  EXPECT_EQ(clock_.parked(), 0u);
}

// Process 42 is left alone although it both matches a pattern and is a child of a match. The walk
// stops there too, so 43, reachable only through 42, is spared and the descendant count stays 0.
TEST_F(ProcessCleanupKill, this_process_is_never_killed_even_as_a_descendant_of_a_match) {
  FakeProcessTable table{42};
  table.add(process(10, 1, {"node", "--quillop-sidecar"}));
  table.add(process(42, 10, {"quillop", "--quillop-sidecar"}));
  table.add(process(43, 42, {"child-of-self"}));
  Scope const scope{.table = table, .instance_marker = kOurs};
  auto const report = kill(scope);
  EXPECT_EQ(table.killed, (std::vector<uint32_t>{10}));
  EXPECT_EQ(report.roots, 1u);
  EXPECT_EQ(report.descendants, 0u);
}

TEST_F(ProcessCleanupKill, a_survivor_is_reported_at_the_deadline_and_not_signalled_again) {
  FakeProcessTable table{1};
  table.add(process(10, 1, {"node", "--quillop-sidecar"}));
  table.add(process(11, 10, {"stuck"}));
  table.make_stuck(11);
  Scope const scope{.table = table, .instance_marker = kOurs};
  auto pass = start_parked_pass(scope);
  // Look after look, up to the last poll before the deadline, the pass keeps waiting.
  while (clock_.now() + poll() < deadline()) {
    advance_pass(pass, poll());
    ASSERT_EQ(pass.wait_for(milliseconds(0)), std::future_status::timeout)
        << "ended at " << clock_.now().count() << " ms, before the deadline";
  }
  // The last 5 ms bring the clock to exactly 60, where the pass must give up and not sleep again.
  advance_pass(pass, deadline() - clock_.now());
  ASSERT_EQ(pass.wait_for(testing::kPatience), std::future_status::ready);
  auto const report = pass.get();
  EXPECT_EQ(report.residual_pids, (std::vector<uint32_t>{11}));
  EXPECT_EQ(report.residual, 1u);
  // Counts the signals that were accepted, not the deaths: the stuck process 11 is in both
  // `killed` and `residual`.
  EXPECT_EQ(report.killed, 2u);
  EXPECT_EQ(report.elapsed, deadline());
  EXPECT_EQ(std::count(table.killed.begin(), table.killed.end(), 11u), 1);
}

// The look at 5 ms still finds 11 running. It is removed while the pass sleeps, so the look at 10
// ms finds nothing left, and the pass ends there without using up its 60 ms.
TEST_F(ProcessCleanupKill, a_process_that_ends_before_the_deadline_ends_the_pass_at_the_next_look) {
  FakeProcessTable table{1};
  table.add(process(10, 1, {"node", "--quillop-sidecar"}));
  table.add(process(11, 10, {"slow"}));
  table.make_stuck(11);
  Scope const scope{.table = table, .instance_marker = kOurs};
  auto pass = start_parked_pass(scope);
  advance_pass(pass, poll());
  ASSERT_EQ(pass.wait_for(milliseconds(0)), std::future_status::timeout);
  // The pass sleeps on the clock, so the table is ours to change until the clock moves.
  table.remove(11);
  advance_pass(pass, poll());
  ASSERT_EQ(pass.wait_for(testing::kPatience), std::future_status::ready);
  auto const report = pass.get();
  EXPECT_TRUE(report.residual_pids.empty());
  EXPECT_EQ(report.residual, 0u);
  EXPECT_EQ(report.elapsed, 2 * poll());
}

TEST_F(ProcessCleanupKill, nothing_to_kill_gives_an_empty_report) {
  FakeProcessTable table{1};
  table.add(process(20, 5, {"npx", "@playwright/mcp"}, std::nullopt));
  Scope const scope{.table = table, .instance_marker = kOurs};
  auto const report = kill(scope);
  EXPECT_EQ(report.roots + report.descendants + report.killed + report.residual, 0u);
  EXPECT_TRUE(table.killed.empty());
  // With nothing selected, the pass returns before its first look at survivors.
  EXPECT_EQ(table.refreshes, 0);
}

TEST(ProcessCleanupLive, answers_the_processes_still_running_in_the_given_order) {
  FakeProcessTable table{1};
  EXPECT_TRUE(find_live_processes_by_pid(table, {}).empty());
  EXPECT_EQ(table.snapshots + table.refreshes, 0) << "an empty list reads nothing";

  table.add(process(7, 1, {"node", "x.js"}, std::nullopt, "/usr/bin/node"));
  auto zombie = process(8, 1, {});
  zombie.zombie = true;
  table.add(zombie);
  // 5 and 6 do not exist and 8 is a zombie, so all three drop out. 7 is asked for twice and
  // answered twice: duplicates are kept. It has no marker, which shows that this lookup goes by
  // pid alone.
  uint32_t const asked[] = {5, 7, 8, 6, 7};
  auto const live = find_live_processes_by_pid(table, asked);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].pid, 7u);
  EXPECT_EQ(live[0].reason, "residual descendant after kill");
  EXPECT_EQ(live[0].cmd, "node x.js");
  EXPECT_EQ(live[0].exe, "/usr/bin/node");
  EXPECT_EQ(live[1].pid, 7u);
}

// Letter case is ignored, as 7 shows, and the name serves 8, which has no executable. Markers play
// no part here, and a pid missing from the table answers false.
TEST(ProcessCleanupLive, is_quillop_pid_looks_for_the_product_word_in_the_executable_or_name) {
  FakeProcessTable table{1};
  table.add(process(7, 1, {"x"}, std::nullopt, "/Opt/QuillOp/bin/app"));
  table.add(process(8, 1, {"quillop"}, std::nullopt, std::nullopt));
  table.add(process(9, 1, {"node"}, std::nullopt, "/usr/bin/node"));
  EXPECT_TRUE(is_quillop_pid(table, 7));
  EXPECT_TRUE(is_quillop_pid(table, 8));
  EXPECT_FALSE(is_quillop_pid(table, 9));
  EXPECT_FALSE(is_quillop_pid(table, 10));
}

// The real /proc table and real SIGKILL, confined to this test's own children: the table
// below lists only the processes the test started.
class OwnChildrenTable final : public ProcessTable {
 public:
  explicit OwnChildrenTable(std::vector<uint32_t> own) : own_(std::move(own)) {}
  // Goes through `refresh` with the test's own ids, so a scan cannot pick up another process of
  // the machine.
  std::vector<ProcessInfo> snapshot() override { return real_.refresh(own_); }
  std::vector<ProcessInfo> refresh(std::span<uint32_t const> pids) override {
    return real_.refresh(pids);
  }
  // The guard sits on the signal itself, whatever the code under test selected: a foreign pid
  // fails the test and nothing is sent to it.
  bool send_kill(uint32_t pid) override {
    if (std::find(own_.begin(), own_.end(), pid) == own_.end()) {
      ADD_FAILURE() << "asked to kill a process the test did not start: " << pid;
      return false;
    }
    return real_.send_kill(pid);
  }
  uint32_t self_pid() const override { return real_.self_pid(); }

 private:
  process::ProcProcessTable real_;
  std::vector<uint32_t> own_;
};

class ProcessCleanupSystem : public testing::ProcessTest {};

TEST_F(ProcessCleanupSystem, a_kill_pass_ends_a_real_marked_tree_and_verifies_it) {
  // Has to come before the shell dies. Its orphaned child is then handed to this process, which is
  // what lets `reap_within` collect it below.
  testing::become_child_subreaper();
  auto tree = spawn_process_group(SpawnOptions{
      .program = "/bin/sh",
      .arguments = {"/bin/sh", "-c", "sleep 30 & echo $!; wait", "sh", "--quillop-sidecar"},
      .stdout_mode = Stdio::pipe,
  }, timings_, clock_);
  ASSERT_TRUE(tree);
  auto out = tree->take_stdout();
  // The shell prints the pid of its background job, so by the time this line arrives the child has
  // been forked.
  auto line = testing::read_line(out.get(), milliseconds(5000));
  ASSERT_TRUE(line);
  uint32_t const leader = static_cast<uint32_t>(tree->pid());
  uint32_t const child = static_cast<uint32_t>(std::stoul(*line));

  OwnChildrenTable table({leader, child});
  // Until the forked child has exec'd sleep, its command line is still the shell's.
  uint32_t const child_only[] = {child};
  auto const exec_deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  // A child still showing the shell's command line would contain `--quillop-sidecar` and count as
  // a second root, giving 2 roots and 0 descendants where 1 and 1 are expected.
  while (std::chrono::steady_clock::now() < exec_deadline) {
    auto info = table.refresh(child_only);
    if (!info.empty() && !info.front().arguments.empty() &&
        info.front().arguments.front() == "sleep")
      break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // Takes the real marker, not `kOurs`, because the spawned processes carry the one that belongs
  // to the test's temporary home.
  Scope const scope{.table = table, .instance_marker = instance_marker_value()};
  // Real processes die in real time; the pass looks again each time the clock moves a poll.
  // The deadline lies far beyond anything this loop advances.
  Timings bounds = timings_;
  // `eventually` pauses at least 1 ms between tries and gives up after 10 s, so the clock moves by
  // at most about 10,000 steps of 5 ms, or 50 s, well short of an hour.
  bounds.kill_pass_deadline = std::chrono::hours(1);
  auto pass = std::async(std::launch::async, [&] {
    return kill_stale_processes_with_roots(scope, kSidecarPatterns, {}, bounds, clock_);
  });
  ASSERT_TRUE(testing::eventually([&] {
    if (clock_.parked() > 0) clock_.advance(clock_span(bounds.kill_pass_poll));
    return pass.wait_for(milliseconds(0)) == std::future_status::ready;
  }));
  auto const report = pass.get();
  EXPECT_EQ(report.roots, 1u);
  EXPECT_EQ(report.descendants, 1u);
  EXPECT_EQ(report.killed, 2u);
  EXPECT_EQ(report.residual, 0u) << "killed processes awaiting their reaper count as gone";

  // Reaping waits until the pass is over, so during the pass the killed shell can only be a
  // zombie, which is the state the residual count has to treat as gone.
  auto status = tree->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  auto child_status = testing::reap_within(static_cast<pid_t>(child), milliseconds(2000));
  ASSERT_TRUE(child_status);
  EXPECT_EQ(WTERMSIG(*child_status), SIGKILL);
  tree->mark_terminated();
}

}  // namespace
}  // namespace quillop::process::process_cleanup
