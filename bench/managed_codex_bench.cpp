// Two figures of the managed command-line runtime.
//
// Status: `cmd_managed_codex_status` through the bridge with a signed-in install of the fake
// tool and a 116 KB `config.json`, against what it cannot avoid: one posix_spawn and wait of
// the tool's status command line plus one locked write of the same file. Median of 200 each,
// the two runs interleaved; goal: at most 1.3 times the baseline.
//
// Redaction: redacting 1,000,000 characters of tool-like output against one White_Space
// split of the same text. Median of 20 each; goal: at most 3 times the split.

#include "app/ipc_table.hpp"
#include "config/config_io.hpp"
#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/service.hpp"
#include "runtime/runtime.hpp"
#include "text/white_space.hpp"
#include "timing.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

// Builds a throwaway home folder, serves it through a running app on a second thread, and times
// status requests over its Unix socket, each followed by a hand-made spawn and locked config write
// on the same home. A second benchmark needs no home: it times splitting and redacting one
// generated text in turn. Both collect their own samples inside a single library iteration and
// publish medians and their ratio as counters, so the time the library itself prints covers all
// the rounds together.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace unix_socket = quillop::framework::unix_socket;
constexpr int kStatusRounds = 200;
constexpr int kRedactRounds = 20;

// Every third agent, starting with number 0, gets the provider `codex-sub`, which makes 200 of the
// 600; agent 3, for example, has `codex-sub` and `model-3`.
std::string config_text() {
  boost::json::object config;
  boost::json::array agents;
  for (int i = 0; agents.size() < 600; ++i)
    agents.push_back(boost::json::object{{"workspacePath", "/home/user/projects/workspace-" + std::to_string(i)},
                                         {"name", "Agent " + std::to_string(i)},
                                         {"providerId", i % 3 == 0 ? "codex-sub" : "builtin"},
                                         {"model", "model-" + std::to_string(i % 7)},
                                         {"runtime", "builtin"}});
  config["agents"] = std::move(agents);
  return boost::json::serialize(config);
}

// A home with a proven install of the fake tool, signed in, and the large configuration.
fs::path prepare_home() {
  // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/quillop-codex-bench-XXXXXX";
  fs::path const home = ::mkdtemp(pattern);
  // The version and platform in this path repeat those in `installed.json` below and in the
  // baseline's `argv`; change all of them together.
  auto const install = home / ".quillop/runtimes/codex/0.146.0/linux-x64";
  fs::create_directories(install);
  fs::copy_file(fs::path(QUILLOP_SOURCE_DIR) / "tests/fake_codex/codex", install / "codex");
  // The copy has to carry the execute bit, because the baseline spawns this very file.
  fs::permissions(install / "codex", fs::perms(0755));
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // record is on disk before the function returns.
  std::ofstream(home / ".quillop/runtimes/codex/installed.json")
      << R"({"version":"0.146.0","platform":"linux-x64","sha256":null,"manifestSignature":"sig",)"
         R"("artifactSignatureVerified":true,"platformSignature":{"type":"minisign","verifiedAt":"2026-01-01T00:00:00+00:00"},)"
         R"("installedAt":null,"sourceUrl":null,"executableRelativePath":"codex"})";
  fs::create_directories(home / ".quillop/codex");
  // The baseline passes this same folder to the tool as `CODEX_HOME`.
  std::ofstream(home / ".quillop/codex/auth.json") << "{}";
  std::ofstream(home / ".quillop/config.json") << config_text();
  return home;
}

// Spawns the tool, waits for it to end, then rewrites one field of the configuration under the
// lock, and returns the milliseconds for all of it. Building the argument and environment arrays
// is inside the timed span too.
double status_baseline_once(fs::path const& home, std::vector<std::string> const& argv, int round) {
  auto const start = std::chrono::steady_clock::now();
  std::vector<char*> args;
  // The array only borrows the characters of `argv`, which must outlive the spawn; the null
  // pointer pushed after the loop ends the list.
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string codex_home = "CODEX_HOME=" + (home / ".quillop/codex").string();
  std::string path = std::string("PATH=") + std::getenv("PATH");
  // The child gets these two variables and nothing else of this process's environment.
  // `codex_home` and `path` are named locals because the array points into them.
  char* env[] = {codex_home.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and error output are discarded, so there is no pipe to drain before waiting for the
  // child.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)quillop::config::config_io::with_config_lock(
      home / ".quillop/config.json", quillop::config::config_io::Backup::no,
      [round](boost::json::value& value) -> std::expected<void, std::string> {
        // The round number differs from the one the previous round stored, so the document really
        // changes each time.
        value.as_object()["benchRound"] = round;
        return {};
      });
  return bench::millis_since(start);
}

void status_through_the_bridge(benchmark::State& state) {
  // The home must exist, and HOME must point at it, before the runtime, the app and the service
  // are built.
  auto const home = prepare_home();
  ::setenv("HOME", home.c_str(), 1);
  quillop::runtime::Runtime runtime;
  quillop::framework::Builder builder;
  builder.invoke_handler(quillop::app::invoke_command);
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = home / ".quillop",
                            .log_folder = {},
                            .runtime = &runtime});
  (*app)->handle().manage(std::make_shared<quillop::managed_codex::ManagedCodexService>(
      runtime, quillop::runtime::system_clock(), quillop::managed_codex::Timings{}));
  // `run` occupies its thread until the exit request at the end, so it gets one of its own and
  // this thread plays the client.
  std::thread runner([&] { (void)(*app)->run([](auto const&, auto&) {}); });
  // Starts as an error so that the loop tries at least once; it then retries every 5 ms until the
  // app listens on its socket.
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(home / ".quillop/ipc.sock")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bench::LineReader<1 << 16> reader(*fd);
  // The newline ends the request, as the exchange is one line each way.
  std::string const request = R"({"id":1,"cmd":"cmd_managed_codex_status","args":{}})"
                              "\n";
  auto argv = std::vector<std::string>{(home / ".quillop/runtimes/codex/0.146.0/linux-x64/codex").string()};
  for (auto const& a : quillop::managed_codex::status_arguments()) argv.push_back(a);

  std::vector<double> through_bridge;
  std::vector<double> baseline;
  std::string line;
  // Registered with one iteration, so this loop runs once and the rounds are counted by the inner
  // one.
  for (auto _ : state) {
    for (int round = 0; round < kStatusRounds; ++round) {
      auto const start = std::chrono::steady_clock::now();
      unix_socket::write_all(*fd, request);
      if (!reader.next(line) || line.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError(("status failed: " + line).c_str());
        break;
      }
      through_bridge.push_back(bench::millis_since(start));
      // Taken right after the bridge sample of the same round, so a slow spell of the machine
      // falls on both series.
      baseline.push_back(status_baseline_once(home, argv, round));
    }
  }
  // `line` still holds the last answer. An answer can be `ok` without reporting a valid sign-in,
  // which would measure a different case.
  if (line.find(R"("status":"valid")") == std::string::npos) state.SkipWithError("the install was not signed in");
  state.counters["status_median_ms"] = bench::median(through_bridge);
  state.counters["baseline_median_ms"] = bench::median(baseline);
  // This is the ratio of the two medians, not the median of the rounds' ratios: 6 ms against 5 ms
  // gives 1.2.
  state.counters["ratio"] = bench::median(through_bridge) / bench::median(baseline);
  ::close(*fd);
  (*app)->handle().request_exit(0);
  // The thread is joined before the home is deleted, since the running app keeps its socket there,
  // and before `app`, which it uses, is destroyed.
  runner.join();
  fs::remove_all(home);
}

// Cycles through the pieces until the byte count reaches the target, so the result may overshoot
// by part of a piece. `token=` has no trailing space, so it joins the dotted string after it into
// one word.
std::string tool_like_output(std::size_t characters) {
  std::string const pieces[] = {"Logged ", "in ", "using ", "ChatGPT ", "(plan: plus)\n", "token=",
                                "eyJhbGciOiJSUzI1NiJ9.payload.signature ", "see ", "https://chatgpt.example/x ",
                                "état ", "已登录 ", "\t", "{\"access_token\":\"abc\",", "\"expires\":1} "};
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; count < characters; ++i) {
    auto const& piece = pieces[i % std::size(pieces)];
    out += piece;
    // Counts bytes: "état " adds 6 for 5 characters and "已登录 " adds 10 for 4.
    count += piece.size();  // close enough to characters for the few multi-byte ones
  }
  return out;
}

void redaction_against_a_split(benchmark::State& state) {
  auto const text = tool_like_output(1'000'000);
  std::vector<double> redact;
  std::vector<double> split;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRedactRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto const words = quillop::text::split_white_space(text);
      // Keeps the compiler from dropping a split whose result is not otherwise used; the
      // redaction's result is used through `kept`.
      benchmark::DoNotOptimize(words.data());
      split.push_back(bench::millis_since(start));
      start = std::chrono::steady_clock::now();
      auto const redacted = quillop::managed_codex::redact_managed_codex_output(text);
      kept = redacted.size();
      // `words` and `redacted` are freed at the end of the round, after both samples are taken, so
      // neither figure includes that.
      redact.push_back(bench::millis_since(start));
    }
  }
  state.counters["redact_median_ms"] = bench::median(redact);
  state.counters["split_median_ms"] = bench::median(split);
  state.counters["ratio"] = bench::median(redact) / bench::median(split);
  // Size of the last redacted text, which shows how much of the input came through.
  state.counters["kept_bytes"] = static_cast<double>(kept);
}

BENCHMARK(status_through_the_bridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(redaction_against_a_split)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
