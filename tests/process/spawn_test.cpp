/*
 * Spawns real child processes and checks what they report about themselves: exit status, process
 * group, environment, open descriptors, working directory and terminal. Many tests go through
 * run(), which executes a shell script, collects its output and then waits for it. Others keep the
 * spawned tree in hand to test timed waits, a prefilled input pipe or a controlling terminal. The
 * timings and manual clock come from the fixture, so a timed wait expires when the test advances
 * that clock. Several scripts read /proc, which ties those tests to Linux.
 */
#include "process/spawn.hpp"

#include "process/instance_marker.hpp"
#include "process/process_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>

#include <future>
#include <sstream>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;

class Spawn : public testing::ProcessTest {
 protected:
  // Runs `script` under /bin/sh and answers its standard output and exit status.
  std::pair<std::string, ExitStatus> run(std::string const& script, SpawnOptions options = {}) {
    // Program, arguments and stdout mode are overwritten whatever the caller passed; the other
    // options reach the child as given.
    options.program = "/bin/sh";
    options.arguments = {"/bin/sh", "-c", script};
    options.stdout_mode = Stdio::pipe;
    auto tree = spawn_process_group(options, timings_, clock_);
    EXPECT_TRUE(tree.has_value()) << tree.error().message();
    auto out = tree->take_stdout();
    // Reading to the end must come before wait(): a child that fills the pipe blocks until someone
    // reads, so waiting first could hang both sides.
    std::string text = testing::read_all(out.get());
    auto status = tree->wait();
    EXPECT_TRUE(status.has_value());
    return {text, status.value_or(ExitStatus{})};
  }
};

TEST_F(Spawn, reports_exit_codes_and_signals) {
  EXPECT_EQ(run("exit 0").second, (ExitStatus{ExitStatus::Kind::exited, 0}));
  EXPECT_EQ(run("exit 42").second, (ExitStatus{ExitStatus::Kind::exited, 42}));
  // The shell signals itself through $$, so the status must carry the signal number rather than an
  // exit code.
  EXPECT_EQ(run("kill -9 $$").second, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
}

TEST_F(Spawn, the_child_leads_its_own_process_group) {
  // Where ps fails, field 5 of /proc/<pid>/stat gives the group instead. Extraction with >> skips
  // the padding ps may put before the number.
  auto [text, status] =
      run("ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat; echo $$");
  std::istringstream lines(text);
  std::string group, pid;
  lines >> group >> pid;
  EXPECT_EQ(group, pid);
  // Equality with its own pid proves leadership; this second check shows that the test process
  // stayed outside that group.
  EXPECT_NE(pid, std::to_string(::getpgrp()));
}

TEST_F(Spawn, every_child_carries_this_instances_marker_replacing_an_inherited_one) {
  testing::ScopedVariable inherited(std::string(kInstanceMarkerVariable).c_str(),
                                    "/other/.quillop");
  auto [text, status] = run("printf %s \"$QUILLOP_INSTANCE_DATA_DIR\"");
  EXPECT_EQ(text, (home() / ".quillop").string());

  // Here the caller supplies a whole environment with its own marker, /x. The marker is still
  // replaced by ours, and the extra entry is added, giving "<home>/.quillop:1".
  auto [given, given_status] =
      run("printf %s \"$QUILLOP_INSTANCE_DATA_DIR:$EXTRA\"",
          SpawnOptions{.environment = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                                               "QUILLOP_INSTANCE_DATA_DIR=/x"},
                       .extra_environment = {"EXTRA=1"}});
  EXPECT_EQ(given, (home() / ".quillop").string() + ":1");
}

TEST_F(Spawn, a_bare_name_among_the_changes_hides_the_variable_from_the_child) {
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist; an empty one
  // would print nothing, so removal and emptying stay distinguishable. The changes apply in list
  // order: LATER is set and then removed, while KEPT is untouched.
  auto [text, status] =
      run("printf %s \"${GONE-unset}:${KEPT}:${LATER-unset}\"",
          SpawnOptions{.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "GONE=inherited", "KEPT=1"},
                       .extra_environment = {"GONE", "LATER=set first", "LATER"}});
  EXPECT_EQ(text, "unset:1:unset") << "a removal also undoes an earlier change of the list";
  auto [again, again_status] =
      run("printf %s \"${BACK-unset}\"", SpawnOptions{.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                         .extra_environment = {"BACK", "BACK=2"}});
  EXPECT_EQ(again, "2") << "a later set wins over the removal";
}

TEST_F(Spawn, the_child_does_not_inherit_ignored_sigpipe) {
  // An ignored signal stays ignored across exec, unlike a handler, which exec resets. Without a
  // reset on the spawn path, the child would start with SIGPIPE ignored and keep writing to closed
  // pipes with only an error to notice.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto [text, status] = run("grep SigIgn /proc/$$/status | cut -f2");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(text.empty());
  // SigIgn is a hexadecimal mask in which signal n occupies bit n - 1. SIGPIPE is 13, so the bit
  // tested is 12, or 0x1000.
  unsigned long long const mask = std::stoull(text, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(Spawn, the_parents_descriptors_do_not_leak_into_the_child) {
  // A first child is kept alive so that this process holds its pidfd and pipe ends while the
  // second one is spawned. A leaked write end would keep the first child's input open even after
  // the parent closed its own copy.
  auto first = spawn_process_group(SpawnOptions{.program = "/bin/sleep",
                                                .arguments = {"sleep", "30"},
                                                .stdin_mode = Stdio::pipe,
                                                .stdout_mode = Stdio::pipe}, timings_, clock_);
  ASSERT_TRUE(first);
  auto first_stdin = first->take_stdin();
  auto first_stdout = first->take_stdout();
  std::vector<int> const held = {first->pidfd(), first_stdin.get(), first_stdout.get()};

  auto [text, status] = run("ls /proc/$$/fd");
  std::istringstream listed(text);
  std::vector<int> child_fds;
  for (int fd = 0; listed >> fd;) child_fds.push_back(fd);
  // An inherited descriptor keeps its number across fork and exec, so comparing numbers is enough
  // to spot a leak.
  for (int fd : held) {
    EXPECT_EQ(std::count(child_fds.begin(), child_fds.end(), fd), 0) << "descriptor " << fd;
  }
  // The sleep would otherwise last 30 seconds; it is killed and then reaped.
  ASSERT_TRUE(first->terminate(Force::yes));
  ASSERT_TRUE(first->wait());
}

TEST_F(Spawn, the_child_holds_only_its_three_streams_even_beside_inheritable_descriptors) {
  // Descriptors another part of this process opened without close-on-exec, as a library or
  // an accept without the flag leaves them.
  int pair[2];
  // No SOCK_CLOEXEC here, nor the matching flags below: these five descriptors would survive an
  // exec unless the spawn closes them in the child.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  int const file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  std::vector<int> const open_here{pair[0], pair[1], ends[0], ends[1], file};

  struct Case {
    std::string name;
    SpawnOptions options;
  };
  // run() always pipes stdout, so the first case needs to name only the other two streams. A set
  // makes the order of the listing irrelevant.
  std::vector<Case> const cases{
      {"three pipes", SpawnOptions{.stdin_mode = Stdio::pipe, .stderr_mode = Stdio::pipe}},
      {"inherited streams", SpawnOptions{.stdin_mode = Stdio::inherit}},
      {"null streams", SpawnOptions{.stderr_mode = Stdio::null}},
  };
  for (auto const& c : cases) {
    auto [text, status] = run("ls /proc/$$/fd", c.options);
    std::istringstream listed(text);
    std::set<int> child_fds;
    for (int fd = 0; listed >> fd;) child_fds.insert(fd);
    EXPECT_EQ(child_fds, (std::set<int>{0, 1, 2})) << c.name << ": " << text;
    EXPECT_TRUE(status.success()) << c.name;
  }
  for (int fd : open_here) ::close(fd);
}

TEST_F(Spawn, a_missing_program_is_an_error_and_leaves_nothing_running) {
  // The failed exec surfaces as the spawn's own error, not as a started tree whose child exits
  // with a failure code.
  auto tree = spawn_process_group(SpawnOptions{.program = (home() / "missing").string()}, timings_, clock_);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error(), std::errc::no_such_file_or_directory);
}

TEST_F(Spawn, wait_for_answers_nothing_before_the_exit_and_the_status_after) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/sh",
                                               .arguments = {"/bin/sh", "-c", "read x; exit 3"},
                                               .stdin_mode = Stdio::pipe}, timings_, clock_);
  ASSERT_TRUE(tree);
  // wait_for() blocks until the exit or the deadline on the manual clock, so it needs a thread of
  // its own while this one moves the clock.
  auto waiting = std::async(std::launch::async, [&] { return tree->wait_for(milliseconds(30)); });
  // The child waits for input, so only the clock passing the deadline ends this wait.
  ASSERT_TRUE(testing::eventually([&] {
    // The clock advances on every attempt because the first advance may come before the other
    // thread has fixed its deadline. A later one then carries the clock past it.
    clock_.advance(milliseconds(30));
    return waiting.wait_for(milliseconds(0)) == std::future_status::ready;
  }));
  auto early = waiting.get();
  // The result has two layers: the outer one reports failure of the wait itself, and the inner one
  // is empty while the child still runs.
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  // Closing the only write end makes the shell's read fail at end of input, after which it goes on
  // to exit 3.
  tree->take_stdin().reset();  // end of input lets it exit
  // The clock stays put: the exit alone ends this wait.
  auto later = tree->wait_for(milliseconds(5000));
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ(**later, (ExitStatus{ExitStatus::Kind::exited, 3}));
  // The child has been reaped by now, so this answer has to come from a remembered status.
  EXPECT_EQ(tree->try_wait().value(), **later) << "the status stays available";
}

TEST_F(Spawn, a_prefill_is_in_the_input_pipe_before_the_child_starts) {
  struct Case {
    std::size_t size;
    std::size_t at_least;  // the pipe takes this much even without a raised capacity
  };
  // 5 bytes must fit whole. Of 200000 bytes, at least 65536 must fit, the usual Linux pipe
  // capacity; the test accepts any amount from there up to the full size.
  for (auto const c : {Case{5, 5}, Case{200000, 65536}}) {
    std::string input(c.size, '\0');
    // A repeating alphabet, rather than one repeated byte, makes lost or shifted data visible in
    // the comparison.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    auto tree = spawn_process_group(SpawnOptions{.program = "/bin/cat",
                                                 .stdin_mode = Stdio::pipe,
                                                 .stdout_mode = Stdio::pipe,
                                                 .stdin_prefill = input},
                                    timings_, clock_);
    ASSERT_TRUE(tree);
    EXPECT_GE(tree->stdin_prefilled(), c.at_least);
    EXPECT_LE(tree->stdin_prefilled(), c.size);
    // cat ends only when its input does, so the write end must be closed before the output is read
    // to its end. Nothing more is written, which is why the expected text is just the prefilled
    // part.
    tree->take_stdin().reset();
    auto out = tree->take_stdout();
    EXPECT_EQ(testing::read_all(out.get()), input.substr(0, tree->stdin_prefilled()))
        << "the child reads the prefill and then the end of its input";
    ASSERT_TRUE(tree->wait());
  }
}

TEST_F(Spawn, runs_in_the_given_working_directory) {
  auto [text, status] = run("pwd", SpawnOptions{.working_directory = home()});
  EXPECT_EQ(text, home().string() + "\n");
}

TEST_F(Spawn, the_marker_can_be_left_out_and_an_inherited_one_then_passes_through) {
  struct Case {
    InstanceMarker marker;
    std::optional<std::string> inherited;
    std::string expected;
  };
  std::string const ours = (home() / ".quillop").string();
  // An absent inherited value means the variable is unset in this process, so the second case
  // shows that nothing adds it. The third shows that leaving the marker out does not strip one
  // already there.
  for (auto const& c : {Case{InstanceMarker::added, std::nullopt, ours},
                        Case{InstanceMarker::left_out, std::nullopt, "<unset>"},
                        Case{InstanceMarker::left_out, "/other/.quillop", "/other/.quillop"}}) {
    testing::ScopedVariable inherited(std::string(kInstanceMarkerVariable).c_str(), c.inherited);
    auto [text, status] = run("printf %s \"${QUILLOP_INSTANCE_DATA_DIR-<unset>}\"",
                              SpawnOptions{.instance_marker = c.marker});
    EXPECT_EQ(text, c.expected);
    // Built from no entries and no changes, the environment can contain only the marker, so it is
    // empty exactly when that is left out.
    EXPECT_EQ(child_environment({}, {}, c.marker).empty(), c.marker == InstanceMarker::left_out);
  }
}

// A pseudo-terminal pair whose slave this test never opens: only the child's file action does.
struct TestTerminal {
  TestTerminal() {
    // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal, and
    // O_CLOEXEC keeps the master out of the child. On a later failure slave stays empty, which the
    // test checks, and the destructor still closes the master.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    char name[128];
    if (::ptsname_r(master, name, sizeof name) == 0) slave = name;
  }
  ~TestTerminal() {
    if (master >= 0) ::close(master);
  }
  // Everything the child wrote, up to the hang-up that follows its end.
  std::string read_to_end() const {
    std::string text;
    char buffer[512];
    while (true) {
      ssize_t const count = ::read(master, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      // On Linux a master read fails with EIO once the last slave descriptor is closed, so an
      // error here is the normal end of output and is treated like zero.
      if (count <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  int master = -1;
  std::string slave;
};

TEST_F(Spawn, the_session_form_leads_a_session_whose_controlling_terminal_is_the_slave) {
  TestTerminal terminal;
  ASSERT_FALSE(terminal.slave.empty());
  // st_rdev, compared below, is the device the node stands for; st_dev would name the filesystem
  // that holds it.
  struct stat device {};
  ASSERT_EQ(::stat(terminal.slave.c_str(), &device), 0);
  // Fields 5 to 7 of stat: group, session, controlling terminal's device number.
  auto tree = spawn_process_group(
      SpawnOptions{.program = "/bin/sh",
                   .arguments = {"/bin/sh", "-c",
                                 "read -r _ _ _ _ g s t _ < /proc/$$/stat; echo \"$$ $g $s $t\"; "
                                 "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo streams-on-terminal; "
                                 // No pipeline: the shell would hold its pipe's ends
                                 // while the listing runs.
                                 "ls /proc/$$/fd"},
                   .controlling_terminal = std::filesystem::path(terminal.slave)},
      timings_, clock_);
  ASSERT_TRUE(tree) << tree.error().message();
  auto const text = terminal.read_to_end();
  ASSERT_TRUE(tree->wait());
  std::istringstream fields(text);
  long pid = 0, group = 0, session = 0, tty = 0;
  std::string streams, fd0, fd1, fd2, rest;
  // Extraction splits on whitespace, so the carriage returns a terminal adds to line ends do no
  // harm. The first three listed descriptors are joined to "012", and anything left over is
  // collected as unexpected.
  fields >> pid >> group >> session >> tty >> streams >> fd0 >> fd1 >> fd2;
  EXPECT_EQ(pid, tree->pid());
  EXPECT_EQ(group, pid) << "the group equals the session, so group signals reach it";
  EXPECT_EQ(session, pid);
  EXPECT_EQ(static_cast<dev_t>(tty), device.st_rdev) << text;
  EXPECT_EQ(streams, "streams-on-terminal");
  EXPECT_EQ(fd0 + fd1 + fd2, "012");
  // Nothing but the three streams is open in the shell.
  for (std::string more; fields >> more;) rest += more + " ";
  EXPECT_EQ(rest, "") << text;
}

TEST_F(Spawn, the_session_form_is_refused_for_a_contained_child_and_fails_on_a_missing_terminal) {
  // /dev/null exists, so the refusal concerns the combination of options and not a path that could
  // not be opened.
  EXPECT_EQ(spawn_contained(SpawnOptions{.program = "/bin/true", .controlling_terminal = "/dev/null"},
                            timings_, clock_)
                .error(),
            std::errc::invalid_argument);
  // The program itself exists, which leaves the terminal path as the source of the not-found
  // error.
  auto missing = spawn_process_group(
      SpawnOptions{.program = "/bin/true", .controlling_terminal = home() / "no-such-terminal"}, timings_, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quillop::process
