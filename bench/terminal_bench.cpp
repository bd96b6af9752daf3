// The terminals' two costs against a bare pseudo-terminal of the same machine.
//
// Throughput: `cat` of a 64 MiB file in a terminal of the application's own components (the
// framework's app with its bridge, the terminal manager waiting on the app's `Outflow`), the
// bytes joined from one bridge client's "terminal:data:" events, against a loop that reads the
// same `cat` from a pseudo-terminal of its own in 4,096-byte reads. Meanwhile a second client
// asks `cmd_get_platform` over and over; its slowest answer is reported. Goal: at least 0.25 of
// the bare rate, every answer within 50 ms.
//
// Latency: one byte written to a terminal whose line discipline echoes it (raw mode, `cat`
// reading into /dev/null), to the event that carries the echo, 1,000 times; against writing
// the byte to a bare master and reading its echo. Goal: the p99 within 2 ms of the bare p99.
#include "app/ipc_table.hpp"
#include "framework/app.hpp"
#include "framework/outflow.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "terminal/manager.hpp"
#include "terminal/pty.hpp"

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using namespace std::chrono_literals;
namespace unix_socket = framework::unix_socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 64u << 20;
constexpr int kKeystrokes = 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is rounded
// down: for 1,000 values a share of 0.99 gives 989.01, so the value at index 989 is returned.
// `values` must not be empty.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// A file of printable lines, as a build log or a listing would be.
std::filesystem::path make_file(std::filesystem::path const& folder) {
  auto const path = folder / "big.txt";
  std::ofstream out(path, std::ios::binary);
  std::string line;
  // 127 characters from '!' up to 'z', starting over after 90, and a newline make 128 bytes. The
  // file size divides evenly by that, so 524,288 lines give exactly 64 MiB.
  for (int i = 0; i < 127; ++i) line.push_back(static_cast<char>('!' + i % 90));
  line.push_back('\n');
  for (std::size_t written = 0; written < kFileBytes; written += line.size()) out << line;
  return path;
}

// Reads the master until the child's end; answers the bytes read.
std::size_t drain(int master) {
  std::size_t total = 0;
  char buffer[4096];
  while (true) {
    // The wait is capped at one second, after which the read is tried anyway. A read with nothing
    // to give reports EAGAIN and the loop goes round again.
    pollfd entry{.fd = master, .events = POLLIN, .revents = 0};
    ::poll(&entry, 1, 1000);
    ssize_t const n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    // Any other error, or a read of zero bytes, counts as the end. On Linux a master reports EIO
    // once the last holder of the slave side has closed it.
    return total;
  }
}

// Starts a program with the slave side of `pty` as its controlling terminal. `arguments` must not
// be empty, since its first element is also the program to run. A failed start is thrown and ends
// the benchmark.
process::ChildTree start_on(terminal::Pty const& pty, std::vector<std::string> arguments, runtime::Clock& clock) {
  auto tree = process::spawn_process_group(
      process::SpawnOptions{.program = arguments.front(), .arguments = arguments,
                            .controlling_terminal = std::filesystem::path(pty.slave_path)},
      process::Timings{}, clock);
  if (!tree) throw std::runtime_error(tree.error().message());
  return std::move(*tree);
}

int connect_client(std::filesystem::path const& socket) {
  auto fd = unix_socket::connect_to(socket);
  // The app runs on a thread of its own and its socket may not accept connections yet, so the
  // connection is retried every 5 ms.
  while (!fd) {
    std::this_thread::sleep_for(5ms);
    fd = unix_socket::connect_to(socket);
  }
  return *fd;
}

// One bridge client: requests, and the events it is sent.
class Client {
 public:
  // `reader_` is built from `fd_`, which works because `fd_` is declared first and members are
  // initialised in that order.
  explicit Client(std::filesystem::path const& socket) : fd_(connect_client(socket)), reader_(fd_) {}
  ~Client() { ::close(fd_); }
  // Sends one request and blocks until the frame with its id arrives. Other frames read on the
  // way, events included, are dropped, so a client that needs its events must not call this while
  // they are arriving. An ended connection gives an empty object.
  boost::json::object call(std::string const& command, boost::json::object args) {
    int const id = next_++;
    unix_socket::write_all(fd_, boost::json::serialize(boost::json::object{{"id", id}, {"cmd", command}, {"args", args}}) + "\n");
    std::string line;
    while (reader_.next(line)) {
      auto frame = boost::json::parse(line).as_object();
      if (auto const* answered = frame.if_contains("id"); answered && *answered == id) return frame;
    }
    return {};
  }
  // The next event frame.
  bool next_event(std::string& name, boost::json::value& payload) {
    std::string line;
    while (reader_.next(line)) {
      auto frame = boost::json::parse(line).as_object();
      // Skips answers, such as those to `write_bytes`, which nobody waits for.
      if (!frame.contains("event")) continue;
      name = frame["event"].as_string();
      payload = std::move(frame["payload"]);
      return true;
    }
    return false;
  }
  // The next event frame as its raw line.
  bool next_line(std::string& line) { return reader_.next(line); }
  // Sends the input without waiting for the answer, so a keystroke's time runs straight on to its
  // echo and no event is lost in `call`.
  void write_bytes(std::string const& id, std::string const& text) {
    boost::json::array bytes;
    // Going through `unsigned char` sends bytes above 127 as 128 to 255 instead of negative
    // numbers.
    for (unsigned char byte : text) bytes.push_back(byte);
    unix_socket::write_all(fd_, boost::json::serialize(boost::json::object{
                                    {"id", next_++}, {"cmd", "cmd_terminal_write"},
                                    {"args", {{"terminalId", id}, {"data", bytes}}}}) + "\n");
  }

 private:
  int fd_;
  ::bench::LineReader<65536> reader_;
  // Shared by `call` and `write_bytes`, so a late answer to a write cannot be taken for the answer
  // to a later call.
  int next_ = 1;
};

// The app, its bridge and the terminal manager in one process, working in a temporary folder. The
// constructor wires them and starts the app's thread; the destructor takes them down in the
// opposite direction. The runtime and the gate are declared before the app and the manager, so
// they outlive both.
struct Bench {
  Bench() {
    char pattern[] = "/tmp/quillop-terminal-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    framework::Builder builder;
    builder.invoke_handler([](framework::AppHandle const& app, framework::Invocation& invocation) {
      return app::invoke_command(app, invocation);
    });
    app = std::move(*builder.build({.package = {"Quillop", "1", "bench"}, .bridge_folder = folder, .log_folder = {}, .runtime = &runtime}));
    auto handle = app->handle();
    terminal::TerminalHost host;
    host.emit = [handle](std::string name, boost::json::value payload) { (void)handle.emit(std::move(name), payload); };
    // The manager's `room` comes from the app's own `Outflow`, so the measured rate includes the
    // waiting that a slow client causes.
    auto outflow = handle.try_state<framework::Outflow>();
    host.room = [outflow] { return outflow->room(); };
    manager = std::make_shared<terminal::TerminalManager>(runtime, runtime::system_clock(), terminal::Timings{}, gate, std::move(host));
    handle.manage(manager);
    // `run` occupies its thread until the exit request in the destructor, so it cannot share the
    // benchmark's thread.
    runner = std::thread([this] { app->run([](auto const&, auto&) {}); });
  }
  ~Bench() {
    // The order matters: terminals are closed while the app and runtime still work, then the app
    // is asked to exit, and only after the join is it destroyed. The folder goes last because the
    // bridge's socket lies in it.
    runtime.block_on(terminal::close_all_terminals(manager));
    app->handle().request_exit(0);
    runner.join();
    app.reset();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path socket() const { return folder / "ipc.sock"; }

  std::filesystem::path folder;
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8, .name = "bench"}};
  sidecar::shutdown::UpdateGate gate;
  std::unique_ptr<framework::App> app;
  std::shared_ptr<terminal::TerminalManager> manager;
  std::thread runner;
};

// Both halves read the same file one after the other, so they do not compete for the machine. Each
// clock starts before `cat` does, so both times include starting it.
void BM_terminal_throughput(benchmark::State& state) {
  for (auto _ : state) {
    Bench bench;
    auto const file = make_file(bench.folder);

    auto bare_pty = terminal::Pty::open(24, 80);
    auto const bare_start = Clock::now();
    auto bare = start_on(*bare_pty, {"/bin/cat", file.string()}, runtime::system_clock());
    auto const bare_bytes = drain(bare_pty->master.get());
    double const bare_seconds = seconds_since(bare_start);
    (void)bare.wait();

    Client reader(bench.socket());
    // A connection of its own, because `call` on the reading client would throw away the
    // terminal's data events.
    Client asker(bench.socket());
    auto created = reader.call("cmd_terminal_create", {{"workspacePath", bench.folder.string()}, {"rows", 24}, {"cols", 80}, {"terminalId", "bench"}});
    if (!created["ok"].as_bool()) throw std::runtime_error(boost::json::serialize(created));
    // The terminal may echo the typed command, but that text holds "ready-$((1+1))". Only the
    // shell's own output contains "ready-2", so seeing it proves that the shell has run the line
    // and that echo is off.
    reader.write_bytes("bench", "stty -echo; echo ready-$((1+1))\n");
    std::string name;
    boost::json::value payload;
    std::string seen;
    while (seen.find("ready-2") == std::string::npos && reader.next_event(name, payload))
      if (name == "terminal:data:bench")
        for (auto const& byte : payload.as_array()) seen.push_back(static_cast<char>(byte.to_number<int>()));

    std::atomic<bool> done = false;
    double slowest_ms = 0;
    // Asks again 5 ms after each answer and keeps the longest wait, which shows whether the stream
    // of output holds up other requests.
    std::thread asking([&] {
      while (!done) {
        auto const asked = Clock::now();
        asker.call("cmd_get_platform", {});
        slowest_ms = std::max(slowest_ms, seconds_since(asked) * 1000);
        std::this_thread::sleep_for(5ms);
      }
    });
    auto const app_start = Clock::now();
    // With `exec` the shell is replaced by `cat`, so the end of the file also ends the terminal,
    // and its exit event ends the reading loop below.
    reader.write_bytes("bench", "exec cat " + file.string() + "\n");
    // The bytes joined as an interface joins them, decoded straight from the frame's text.
    std::string const data_prefix = R"({"event":"terminal:data:bench","payload":[)";
    // Both prefixes are compared as raw text, so they depend on the event name coming first and on
    // there being no spaces. If the frame's layout changes, data lines no longer match and are
    // skipped.
    std::string const exit_prefix = R"({"event":"terminal:exit:bench")";
    std::string joined;
    // Leaves 1 MiB to spare, so the string need not grow while being timed. A carriage return
    // added to each 128-byte line would take half of that.
    joined.reserve(kFileBytes + kFileBytes / 64);
    std::string line;
    while (reader.next_line(line)) {
      if (line.starts_with(exit_prefix)) break;
      if (!line.starts_with(data_prefix)) continue;
      int byte = 0;
      // Digits build up a number, and a comma or the closing bracket ends it. For `104,105]` the
      // comma stores 104 ('h'), the bracket stores 105 ('i') and stops the scan.
      for (std::size_t at = data_prefix.size(); at < line.size(); ++at) {
        char const c = line[at];
        if (c >= '0' && c <= '9') {
          byte = byte * 10 + (c - '0');
        } else {
          joined.push_back(static_cast<char>(byte));
          byte = 0;
          if (c == ']') break;
        }
      }
    }
    std::size_t const app_bytes = joined.size();
    double const app_seconds = seconds_since(app_start);
    done = true;
    // `slowest_ms` is a plain double written by the asking thread, so it may be read only after
    // this join.
    asking.join();

    double const bare_rate = static_cast<double>(bare_bytes) / bare_seconds / (1 << 20);
    double const app_rate = static_cast<double>(app_bytes) / app_seconds / (1 << 20);
    state.counters["bare_MiB_per_s"] = bare_rate;
    state.counters["app_MiB_per_s"] = app_rate;
    state.counters["rate_ratio"] = app_rate / bare_rate;
    state.counters["app_MiB"] = static_cast<double>(app_bytes) / (1 << 20);
    state.counters["platform_slowest_ms"] = slowest_ms;
  }
}

// Both halves send one key at a time and wait for its echo before the next, so the samples never
// overlap.
void BM_terminal_keystroke_echo(benchmark::State& state) {
  for (auto _ : state) {
    Bench bench;
    std::vector<double> bare_us;
    {
      auto pty = terminal::Pty::open(24, 80);
      // `cat` discards its input into /dev/null, so what comes back for a key is the echo of the
      // line discipline, not program output.
      auto child = start_on(*pty, {"/bin/sh", "-c", "stty raw; exec cat > /dev/null"}, runtime::system_clock());
      std::this_thread::sleep_for(200ms);  // until the raw mode is in place
      char echo;
      for (int i = 0; i < kKeystrokes; ++i) {
        char const key = static_cast<char>('a' + i % 26);
        auto const start = Clock::now();
        (void)!::write(pty->master.get(), &key, 1);
        while (true) {
          pollfd entry{.fd = pty->master.get(), .events = POLLIN, .revents = 0};
          ::poll(&entry, 1, 1000);
          // Reads byte by byte and passes over anything that is not the awaited key; a read that
          // finds nothing goes back to the poll.
          if (::read(pty->master.get(), &echo, 1) == 1 && echo == key) break;
        }
        bare_us.push_back(seconds_since(start) * 1e6);
      }
      (void)child.terminate(process::Force::yes);
    }

    Client client(bench.socket());
    client.call("cmd_terminal_create", {{"workspacePath", bench.folder.string()}, {"rows", 24}, {"cols", 80}, {"terminalId", "keys"}});
    client.write_bytes("keys", "stty raw; exec cat > /dev/null\n");
    // Longer than the bare wait, since here a shell has to start and read the command before raw
    // mode is set.
    std::this_thread::sleep_for(500ms);
    std::string name;
    boost::json::value payload;
    std::vector<double> app_us;
    for (int i = 0; i < kKeystrokes; ++i) {
      char const key = static_cast<char>('a' + i % 26);
      auto const start = Clock::now();
      client.write_bytes("keys", std::string(1, key));
      bool echoed = false;
      while (!echoed && client.next_event(name, payload)) {
        if (name != "terminal:data:keys") continue;
        // One event may carry several bytes, so the whole payload is searched for the key.
        for (auto const& byte : payload.as_array()) echoed = echoed || byte.to_number<int>() == key;
      }
      app_us.push_back(seconds_since(start) * 1e6);
    }
    state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
    state.counters["app_p99_us"] = percentile(app_us, 0.99);
    // The difference between the two p99 values, not the p99 of paired differences. This is the
    // number the 2 ms goal is about; the unit is microseconds, so the limit reads 2000.
    state.counters["p99_gap_us"] = percentile(app_us, 0.99) - percentile(bare_us, 0.99);
    state.counters["app_p50_us"] = percentile(app_us, 0.5);
  }
}

// One iteration is enough because each sets up a whole app and repeats its work inside. The
// counters are assigned, not added up, so more iterations would keep only the last result. Real
// time is used because much of the work happens in other threads and processes.
BENCHMARK(BM_terminal_throughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_terminal_keystroke_echo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
