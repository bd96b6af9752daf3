// The small pure pieces: arguments, tokens, limits, exit texts, durations, lookups.
#include "sidecar/sidecar_command.hpp"
#include "sidecar/duration_text.hpp"
#include "sidecar/health.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/timings.hpp"
#include "sidecar/types.hpp"
#include "support/scoped_variable.hpp"
#include "support/sidecar_fixture.hpp"
#include "time/uuid.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::sidecar {
namespace {

using test_support::LogCapture;
using namespace std::chrono_literals;

// An ending of exactly ".ts" puts "--import tsx/esm" ahead of the script. The match is
// case-sensitive, so index.TS runs plainly. The file named just ".ts" does too, in line with
// std::filesystem, which sees a leading dot as part of the name and not as an extension.
TEST(EntryPoint, arguments_follow_the_script_kind_and_role) {
  struct Case {
    char const* script;
    SidecarRole role;
    std::vector<std::string> expected;
  };
  // The order of the words matters: Node.js reads options before the script path as its own and
  // passes what follows the path to the script. The loader option must therefore come first, and
  // the port, marker and role after the path.
  Case const cases[] = {
      {"/r/server-dist.js",
       SidecarRole::session,
       {"/r/server-dist.js", "--port", "31415", "--quillop-sidecar", "--sidecar-role", "session"}},
      {"/r/server/index.ts",
       SidecarRole::global,
       {"--import", "tsx/esm", "/r/server/index.ts", "--port", "31415", "--quillop-sidecar",
        "--sidecar-role", "global"}},
      {"/r/server/index.TS",
       SidecarRole::global,
       {"/r/server/index.TS", "--port", "31415", "--quillop-sidecar", "--sidecar-role", "global"}},
      {"/r/.ts",
       SidecarRole::global,
       {"/r/.ts", "--port", "31415", "--quillop-sidecar", "--sidecar-role", "global"}},
  };
  for (auto const& c : cases) {
    SidecarCommand command;
    append_sidecar_entrypoint_args(command, c.script, 31415, c.role);
    EXPECT_EQ(command.arguments, c.expected) << c.script;
  }
}

// The session role gets an empty result and leaves the command's environment untouched. The global
// role gets the token twice, once as the return value and once in the child's environment.
TEST(EntryPoint, only_the_global_role_gets_a_delete_authority) {
  SidecarCommand session;
  EXPECT_FALSE(configure_session_delete_authority(session, SidecarRole::session));
  EXPECT_TRUE(session.environment_changes.empty());
  SidecarCommand global;
  auto token = configure_session_delete_authority(global, SidecarRole::global);
  ASSERT_TRUE(token);
  EXPECT_TRUE(time::is_hyphenated_uuid(*token)) << *token;
  EXPECT_EQ(token->size(), 36u);
  // The two copies must agree, because a child holding a different token from the one the caller
  // keeps could not be matched with it.
  EXPECT_EQ(global.env("QUILLOP_SESSION_DELETE_AUTHORITY"), token);
  SidecarCommand other;
  EXPECT_NE(configure_session_delete_authority(other, SidecarRole::global), token)
      << "fresh for each launch";
  // Setting a name that is already there replaces its entry. The count of 1 also shows that
  // configuring the authority added just one change.
  global.set_env("QUILLOP_SESSION_DELETE_AUTHORITY", "x");
  EXPECT_EQ(global.environment_changes.size(), 1u);
}

// The management endpoint goes to a sidecar whole or not at all: a token only beside a port.
TEST(HostEnvironment, the_management_token_goes_only_beside_a_port) {
  std::string const token(64, 'f');
  struct Case {
    char const* name;
    std::optional<uint16_t> port;
    std::optional<std::string> token;
    std::optional<std::string> expected_port;
    std::optional<std::string> expected_token;
  };
  // Port 0 counts as no port and takes the token down with it. An empty token is dropped by
  // itself, and the port still goes out. An expected std::nullopt means that the variable is not
  // set on the command at all.
  Case const cases[] = {
      {"both", 4242, token, "4242", token},
      {"port only", 4242, std::nullopt, "4242", std::nullopt},
      {"token only", std::nullopt, token, std::nullopt, std::nullopt},
      {"port 0", 0, token, std::nullopt, std::nullopt},
      {"empty token", 4242, "", "4242", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    // A new host and a new command for each row keep a variable set by one row from showing up in
    // the next.
    test_support::TestHost host("/r");
    host.management_port_ = c.port;
    host.management_token_ = c.token;
    SidecarCommand command;
    add_host_environment(command, host);
    EXPECT_EQ(command.env("QUILLOP_MANAGEMENT_PORT"), c.expected_port) << c.name;
    EXPECT_EQ(command.env("QUILLOP_MANAGEMENT_TOKEN"), c.expected_token) << c.name;
  }
}

// Each launch sets these itself; a value this process inherited must never reach a sidecar.
TEST(HostEnvironment, the_inherited_environment_leaves_out_every_per_launch_variable) {
  // The names are spelled out here and not taken from the code under test, so a name dropped there
  // by mistake makes this test fail. A new per-launch variable needs an entry here to be covered.
  char const* const contract[] = {"QUILLOP_SESSION_DELETE_AUTHORITY", "QUILLOP_SIDECAR_CALLER_SECRET",
                                  "QUILLOP_SIDECAR_ID",               "QUILLOP_SIDECAR_GENERATION",
                                  "QUILLOP_MANAGEMENT_PORT",          "QUILLOP_MANAGEMENT_TOKEN",
                                  "QUILLOP_RUNTIME",                  "QUILLOP_RUNTIME_SOURCE",
                                  "QUILLOP_REMOTE_AUTHORITY"};
  // The variables must stay set until the environment has been read, so their holders live in the
  // vector to the end of the test. Holding them by pointer lets the vector grow without moving
  // them.
  std::vector<std::unique_ptr<test_support::ScopedVariable>> inherited;
  for (char const* name : contract)
    inherited.push_back(std::make_unique<test_support::ScopedVariable>(name, "inherited"));
  // This name begins with a listed one and goes on. A filter that compared only the beginning of
  // names would wrongly drop it.
  test_support::ScopedVariable unrelated("QUILLOP_MANAGEMENT_TOKENISH", "kept");
  auto entries = inherited_sidecar_environment();
  for (char const* name : contract) {
    // The "=" closes the name, so the longer QUILLOP_MANAGEMENT_TOKENISH entry is not mistaken for
    // QUILLOP_MANAGEMENT_TOKEN.
    std::string const prefix = std::string(name) + "=";
    EXPECT_FALSE(std::ranges::any_of(entries, [&](auto const& e) { return e.starts_with(prefix); }))
        << name;
  }
  EXPECT_TRUE(std::ranges::count(entries, std::string("QUILLOP_MANAGEMENT_TOKENISH=kept")) == 1)
      << "only the exact names are left out";
}

// The flag says that the hard limit is unlimited, and the number is then ignored: 0 with the flag
// gives 65536, not 0. Without it the smaller value wins, so 10240 stays and 1048576 becomes 65536.
TEST(OpenFiles, target_is_the_hard_limit_capped_at_65536) {
  EXPECT_EQ(open_files_target(10240, false), 10240u);
  EXPECT_EQ(open_files_target(1u << 20, false), 65536u);
  EXPECT_EQ(open_files_target(0, true), 65536u);
}

TEST(OpenFiles, the_raise_runs_once_and_never_lowers_the_limit) {
  // The capture has to exist before the first call, since that call is the one expected to write
  // the line.
  LogCapture log;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  raise_open_files_limit_once();
  raise_open_files_limit_once();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  // Which of the three lines appears depends on the limits of the machine. Their sum is checked
  // instead: two calls must leave exactly one line between them.
  EXPECT_EQ(log.count("[sidecar] Increased file descriptor limit") +
                log.count("[sidecar] File descriptor limit already sufficient") +
                log.count("[sidecar] Failed to increase file descriptor limit"),
            1u);
}

TEST(ExitStatus, texts_for_codes_and_signals) {
  using Kind = process::ExitStatus::Kind;
  EXPECT_EQ(spawn::describe_exit_status({Kind::exited, 1}), "exited with code 1");
  EXPECT_EQ(spawn::describe_exit_status({Kind::signaled, 9}), "terminated by signal 9 (SIGKILL)");
  // Not every signal number has a name in the text. One without a name still shows its number,
  // followed by "unknown".
  EXPECT_EQ(spawn::describe_exit_status({Kind::signaled, 5}), "terminated by signal 5 (unknown)");
  EXPECT_TRUE(spawn::describe_exit_status({Kind::signaled, 11})
                  .starts_with("terminated by signal 11 (SIGSEGV) — memory fault"));
  // These are raw wait statuses, in which the exit code sits in the second byte: 1 << 8 is 256 and
  // means code 1. A plain 15 has its signal number in the low seven bits.
  EXPECT_EQ(spawn::describe_wait_status(1 << 8), "exited with code 1");
  EXPECT_EQ(spawn::describe_wait_status(15), "terminated by signal 15 (SIGTERM)");
  // A low byte of 0x7f marks a stopped child, which has neither exited nor been killed. It must
  // not be reported as an exit code or as a fatal signal.
  EXPECT_EQ(spawn::describe_wait_status(0x137f), "exited with unknown status");
  LogCapture log;
  // The diagnosis does two things: it returns the text for the caller and also logs it as an
  // error. The path appears in quotes.
  auto text = spawn::diagnose_immediate_exit({Kind::exited, 1}, "/n/node");
  EXPECT_EQ(text, "Node process exited immediately: exited with code 1. node_path: \"/n/node\"");
  EXPECT_EQ(log.level_of("[sidecar] Node process exited immediately"), log::LogLevel::error);
}

// The unit is the largest one in which the value is at least 1, and seconds are the top: 300s does
// not turn into minutes. Trailing zeros are dropped, so 1500ms gives "1.5s" while 1001ms needs
// three digits and 12345678ns needs six.
TEST(Durations, largest_unit_with_needed_fraction_digits) {
  std::pair<std::chrono::nanoseconds, char const*> const cases[] = {
      {0ns, "0ns"},     {999ns, "999ns"},   {1500ns, "1.5µs"},           {250ms, "250ms"},
      {1500ms, "1.5s"}, {1001ms, "1.001s"}, {12345678ns, "12.345678ms"}, {300s, "300s"},
  };
  for (auto const& [value, text] : cases) EXPECT_EQ(format_duration(value), text);
}

TEST(DebugNotation, quotes_escapes_and_optionals) {
  // Quotes inside the path get a backslash, so the outer pair still shows where the path begins
  // and ends.
  EXPECT_EQ(debug_path("/a \"b\""), R"("/a \"b\"")");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("x")), "Some(\"x\")");
}

// The pause after attempt n is 50 ms doubled n - 1 times, held at 500 ms. The fifth would be 800
// ms and is cut to 500.
TEST(HealthPauses, double_from_fifty_milliseconds_up_to_half_a_second) {
  Timings const timings;
  std::vector<std::chrono::nanoseconds> pauses;
  for (int attempt = 1; attempt <= 6; ++attempt)
    pauses.push_back(health::health_pause_after(timings, attempt));
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::nanoseconds>{50ms, 100ms, 200ms, 400ms, 500ms, 500ms}));
  // Doubling 599 times would overflow an integer count, so a late attempt must still give the cap.
  // With 600 attempts there are 599 pauses: the first four add up to 750 ms and the other 595 take
  // 500 ms each, 298.25 s together.
  EXPECT_EQ(health::health_pause_after(timings, 600), 500ms);
  // The whole wait of a live but silent process: about 298 s.
  EXPECT_EQ(timings.monitor_start_bound, 750ms + 595 * 500ms);
}

TEST(TimingsValue, scaling_shrinks_every_wait_but_not_the_request_time_outs_or_counts) {
  Timings const base;
  // The expected values are a tenth of the defaults, for example 50 ms to 5 ms for the first
  // pause. The last two rows keep their full length, since a real connection or request does not
  // get faster with the scale.
  auto const t = base.scaled(0.1);
  struct Case {
    char const* name;
    std::chrono::nanoseconds scaled, expected;
  };
  Case const cases[] = {
      {"health_first_pause", t.health_first_pause, 5ms},
      {"health_max_pause", t.health_max_pause, 50ms},
      {"readiness_poll", t.readiness_poll, 25ms},
      {"immediate_exit_pause", t.immediate_exit_pause, 10ms},
      {"relay_drain", t.relay_drain, 500ms},
      {"monitor_period", t.monitor_period, 1500ms},
      {"monitor_max_pause", t.monitor_max_pause, 30s},
      {"monitor_startup_grace", t.monitor_startup_grace, 4500ms},
      {"monitor_start_bound", t.monitor_start_bound, 75ms + 595 * 50ms},
      {"barrier_timeout", t.barrier_timeout, 1500ms},
      {"barrier_poll", t.barrier_poll, 2500us},
      {"barrier_log_threshold", t.barrier_log_threshold, 10ms},
      {"update_deadline", t.update_deadline, 2s},
      {"update_first_pause", t.update_first_pause, 10ms},
      {"update_max_pause", t.update_max_pause, 100ms},
      {"health_connect_timeout", t.health_connect_timeout, 100ms},
      {"http_request_timeout", t.http_request_timeout, 2s},
  };
  for (auto const& c : cases) EXPECT_EQ(c.scaled, c.expected) << c.name;
  // With the attempt count unchanged, the total bound shrinks by the same factor as the pauses.
  EXPECT_EQ(t.health_attempts, 600);
  EXPECT_EQ(t.health_probe_every, 5);
  // The scaled poll is 2.5 ms and the clock counts whole milliseconds. Cutting the fraction off
  // would turn a wait below one millisecond into zero and the polling into a busy loop.
  EXPECT_EQ(runtime::clock_span(t.barrier_poll), 3ms) << "a clock wait rounds up, never to none";
}

// The upper bound is inclusive: 1000 passes and 1001 does not. The whole text must be the number,
// so a trailing "x" or a leading space is refused, although strtod would skip the space and stop
// at the letter.
TEST(TimingsValue, the_scale_text_is_a_whole_positive_decimal_of_at_most_a_thousand) {
  struct Case {
    char const* text;
    std::optional<double> scale;
  };
  Case const cases[] = {{"0.05", 0.05}, {"2", 2.0},         {"1000", 1000.0},      {"0", std::nullopt},
                        {"-1", std::nullopt}, {"1001", std::nullopt}, {"0.5x", std::nullopt},
                        {"", std::nullopt},   {" 1", std::nullopt}};
  for (auto const& c : cases) EXPECT_EQ(parse_timing_scale(c.text), c.scale) << c.text;
}

TEST(Ports, a_listening_port_is_taken_and_a_free_one_stays_free) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname then reports which, in
  // network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  uint16_t taken = ntohs(address.sin_port);
  EXPECT_FALSE(spawn::is_port_available(taken));
  ::close(fd);
  EXPECT_TRUE(spawn::is_port_available(taken));
  // A second yes is possible only if the first probe let go of the port.
  EXPECT_TRUE(spawn::is_port_available(taken)) << "the probe frees the port again";
}

// GoogleTest builds a new fixture for each test. The log capture is declared first, so it exists
// before the resources are set up and outlasts them.
class Lookups : public ::testing::Test {
 protected:
  LogCapture log;
  test_support::FakeResources resources;
};

// The script lookup is walked down its order of preference. With both scripts present
// server-dist.js wins, without it server/index.ts is taken, and with neither the result is empty
// and a line is logged.
TEST_F(Lookups, the_bundled_runtime_and_script_win) {
  test_support::TestHost host(resources.dir());
  auto node = spawn::find_node_executable(host);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, resources.dir() / "nodejs" / "bin" / "node");
  EXPECT_TRUE(log.contains("Using bundled node: " + node->string()));
  EXPECT_FALSE(log.contains("Using system node"));
  std::filesystem::create_directories(resources.dir() / "server");
  // An empty file is enough, because the lookup goes by the file's presence and not by its
  // content.
  std::ofstream(resources.dir() / "server" / "index.ts") << "";
  EXPECT_EQ(spawn::find_server_script(host), resources.dir() / "server-dist.js");
  std::filesystem::remove(resources.dir() / "server-dist.js");
  EXPECT_EQ(spawn::find_server_script(host), resources.dir() / "server" / "index.ts");
  std::filesystem::remove(resources.dir() / "server" / "index.ts");
  EXPECT_FALSE(spawn::find_server_script(host));
  EXPECT_TRUE(log.contains("[sidecar] Server script not found in any location"));
}

TEST_F(
    Lookups,
    without_a_bundled_runtime_the_search_path_is_used_and_the_diagnosis_names_what_was_looked_at) {
  std::filesystem::remove(resources.dir() / "nodejs" / "bin" / "node");
  test_support::TestHost host(resources.dir());
  auto node = spawn::find_node_executable(host);
  // This test needs a node on the search path of the machine that runs it; without one it stops
  // here.
  ASSERT_TRUE(node) << "the test machine has node on its search path";
  EXPECT_TRUE(log.contains("Using system node: " + node->string()));
  auto text = spawn::diagnose_node_not_found(host);
  // Only the text up to "current_exe: " is compared whole, because the path of the test binary
  // differs between builds. The causes that follow are looked for separately.
  auto expected_start =
      "Node.js runtime not found. resource_dir: " + resources.dir().string() +
      "; bundled Node.js missing at " + (resources.dir() / "nodejs" / "bin" / "node").string() +
      " — build scripts may not have run scripts/setup/download_nodejs.sh; current_exe: ";
  EXPECT_TRUE(text.starts_with(expected_start)) << text;
  EXPECT_NE(text.find(" | Possible causes: (1) Bundled Node not downloaded"), std::string::npos);
}

}  // namespace
}  // namespace quillop::sidecar
