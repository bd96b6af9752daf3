/*
 * Runs the staged application as a child process for the integration tests and carries their
 * traffic to it. `launch_app` ties the pieces together: it spawns the process with a filtered
 * environment, polls the bridge socket under the home until it accepts, and can then open a
 * `BridgeClient`, which exchanges one JSON object per line. The home folder is the shared state:
 * socket, day logs and captured output are all found by path beneath it. It must therefore outlive
 * the process, whose destructor stops it before the home's destructor kills leftover sidecars and
 * deletes the folder.
 */
#include "integration/app_process.hpp"

#include "framework/unix_socket.hpp"
#include "sidecar/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

// POSIX leaves this declaration to the program. It stays outside the namespace, where it would
// name a different variable.
extern char** environ;

namespace quillop::integration {
namespace unix_socket = framework::unix_socket;

void place_staged_executable(std::filesystem::path const& target) {
  auto const staged = std::filesystem::path(QUILLOP_APP_DIR) / "bin" / "quillop";
  std::filesystem::create_directories(target.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(staged, target, linked);
  // `copy_file` throws when `target` already exists, so callers must pass a path that is still
  // free; `app_tree_with_resources` checks for that first.
  if (linked) std::filesystem::copy_file(staged, target);
}

std::filesystem::path app_tree_with_resources(std::filesystem::path const& home,
                                              std::filesystem::path const& resources) {
  auto const root = home / "app";
  // The executable alone marks the tree as made: a later call with other `resources` keeps the
  // first link. The result is the root of the tree, so callers append bin/quillop themselves.
  if (!std::filesystem::exists(root / "bin" / "quillop")) {
    place_staged_executable(root / "bin" / "quillop");
    std::filesystem::create_symlink(resources, root / "Resources");
  }
  return root;
}

std::string day_logs(TemporaryHome const& home) {
  std::string text;
  std::error_code ec;
  // With the error code, a missing logs folder gives an empty loop instead of an exception.
  // Directory order is unspecified, so the text of several files need not be in order of time.
  for (auto const& file : std::filesystem::directory_iterator(home.data() / "logs", ec))
    if (file.is_regular_file()) text += read_text(file.path());
  return text;
}

std::optional<LoopbackReply> exchange_on_loopback(std::uint16_t port, std::string const& bytes) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::nullopt;
  // Bounds a hang of the app under test; nothing here waits on time to pass.
  timeval patience{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  asio::write(socket, asio::buffer(bytes), ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits the size of a response body by default; lifting the limit lets large answers
  // through whole.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto const& message = parser.get();
  // A missing Cache-Control header reads as an empty string, so the caller cannot tell it from an
  // empty one.
  return LoopbackReply{.status = message.result_int(),
                       .body = message.body(),
                       .cache_control = std::string(message[http::field::cache_control])};
}

TemporaryHome::TemporaryHome() {
  // `mkdtemp` replaces the six X's in place, so this has to be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/quillop-home-XXXXXX";
  path = ::mkdtemp(pattern);
}

namespace {

// Sidecars outlive an app that was ended by a signal; whatever carries this home's
// data-folder marker was started on this test's behalf and must not outlive it.
void end_processes_of(std::filesystem::path const& home) {
  std::string const marker = "QUILLOP_INSTANCE_DATA_DIR=" + (home / ".quillop").string();
  std::error_code ec;
  for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto const name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    // The entries of environ end in NUL, not in a newline. A file that cannot be read yields no
    // variables, and that process is passed over.
    while (std::getline(in, variable, '\0')) {
      // The whole variable is compared, so a home whose path merely starts with this one does not
      // match.
      if (variable != marker) continue;
      int const pid = std::stoi(name);
      // A pid of 0 would signal the test's own process group, and 1 is init; the test process
      // itself is spared as well.
      if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
      break;
    }
  }
}

}  // namespace

TemporaryHome::~TemporaryHome() {
  // The processes go first: one that is still writing could put files back while the folder is
  // being removed.
  end_processes_of(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TemporaryHome::write(std::filesystem::path const& relative, std::string_view text) const {
  std::filesystem::create_directories((path / relative).parent_path());
  // The temporary stream is closed at the end of the statement, so the text has been handed to the
  // system when `write` returns. An absolute `relative` would replace `path` altogether and land
  // outside the home.
  std::ofstream(path / relative, std::ios::binary) << text;
}

std::string read_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::unique_ptr<AppProcess> AppProcess::start(LaunchOptions options) {
  auto ports = test_support::PortBand::take();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    // Inherited settings of these kinds could lead the application to the developer's own folders
    // or change its behaviour. A test that needs one passes it in `options.environment`, which is
    // added below.
    if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("QUILLOP_"))
      continue;
    // A variable the test sets replaces the inherited one (a display, a session bus).
    auto name = text.substr(0, text.find('='));
    if (std::any_of(options.environment.begin(), options.environment.end(),
                    [&](auto const& entry) { return entry.first == name; }))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + options.home.string());
  environment.push_back(std::string(sidecar::kTestPortBaseVariable) + "=" + ports.base());
  // The application stays headless unless the test asks for the gtk backend: a developer's
  // display must not get windows from the suite.
  bool const backend_chosen = std::any_of(options.environment.begin(), options.environment.end(),
                                          [](auto const& entry) { return entry.first == "QUILLOP_BACKEND"; });
  if (!backend_chosen) environment.push_back("QUILLOP_BACKEND=headless");
  for (auto const& [name, value] : options.environment) environment.push_back(name + "=" + value);
  // The pointers lead into the strings of `environment`, so they are taken only after its last
  // `push_back`: growing the vector would move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = options.executable.string();
  // `argv` wants writable characters that stay put until the spawn, hence these local copies.
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out = (options.home / (options.output_prefix + "stdout.log")).string();
  auto err = (options.home / (options.output_prefix + "stderr.log")).string();
  // The child opens the files itself, so the test process holds no descriptor for them. They are
  // truncated: a second launch in the same home needs its own `output_prefix` if the first
  // launch's output is still wanted, "second-" giving second-stdout.log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0 || pid <= 0) return nullptr;
  // The constructor is private, which rules out `make_unique`.
  return std::unique_ptr<AppProcess>(new AppProcess(pid, std::move(options), std::move(ports)));
}

AppProcess::~AppProcess() {
  stop();
}

bool AppProcess::wait_for_bridge(std::chrono::milliseconds patience) const {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    // This connection only proves that the socket accepts and is closed at once;
    // `BridgeClient::connect` opens its own.
    if (auto fd = unix_socket::connect_to(options_.home / ".quillop" / "ipc.sock")) {
      ::close(*fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> AppProcess::wait_for_exit(std::chrono::milliseconds patience) {
  // A child can be reaped only once, so the status is kept and later calls return it.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    auto reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      // An exit code of 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Once reaped, the number may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
      return status_;
    }
    // The deadline is checked after the attempt, so even a patience of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> AppProcess::stop() {
  // A repeated call, such as the destructor's after a test's own, returns the known status and
  // signals nothing.
  if (status_ || pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  if (auto status = wait_for_exit(std::chrono::seconds(10))) return status;
  // `kill` with -1 would reach every process the user may signal.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  return wait_for_exit(std::chrono::seconds(10));
}

std::string AppProcess::output() const {
  return read_text(options_.home / (options_.output_prefix + "stdout.log"));
}
std::string AppProcess::errors() const {
  return read_text(options_.home / (options_.output_prefix + "stderr.log"));
}

std::optional<BridgeClient> BridgeClient::connect(std::filesystem::path const& home) {
  auto fd = unix_socket::connect_to(home / ".quillop" / "ipc.sock");
  if (!fd) return std::nullopt;
  return BridgeClient(*fd);
}

BridgeClient::~BridgeClient() {
  // Moving from a client leaves -1 behind, so just one object closes the descriptor.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<boost::json::object> BridgeClient::next_frame(std::chrono::milliseconds patience) {
  std::string line;
  // A time-out, a closed connection, text that is not JSON and a value that is not an object all
  // come back as none.
  if (!unix_socket::read_line(fd_, line, patience)) return std::nullopt;
  boost::system::error_code ec;
  auto frame = boost::json::parse(line, ec);
  if (ec || !frame.is_object()) return std::nullopt;
  return frame.as_object();
}

boost::json::object BridgeClient::call(std::string const& command, boost::json::value const& args) {
  int id = next_id_++;
  boost::json::object request{{"id", id}, {"cmd", command}, {"args", args}};
  if (!unix_socket::write_all(fd_, boost::json::serialize(request) + "\n"))
    return {{"ok", false}, {"error", "write failed"}};
  for (;;) {
    // The 60 s hold for each frame, not for the whole call: every event that arrives starts them
    // anew.
    auto frame = next_frame(std::chrono::seconds(60));
    if (!frame) return {{"ok", false}, {"error", "no answer"}};
    if (frame->contains("event")) {
      // Events that arrive before the answer are kept for `wait_for_event`, which would otherwise
      // miss them.
      held_events_.push_back(std::move(*frame));
      continue;
    }
    if (auto const* answered = frame->if_contains("id"); answered && *answered == id) return *frame;
  }
}

std::optional<boost::json::object> BridgeClient::wait_for_event(
    std::string const& name, std::chrono::milliseconds patience) {
  // Held events come first, oldest first; the others stay held. Only frames with an "event" member
  // are put here, so `at` finds it.
  for (auto it = held_events_.begin(); it != held_events_.end(); ++it)
    if (it->at("event") == name.c_str()) {
      auto frame = std::move(*it);
      held_events_.erase(it);
      return frame;
    }
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The patience covers the whole wait: of 60 s, a frame read after 20 s leaves 40 s for the
    // next.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame) return std::nullopt;
    if (auto const* event = frame->if_contains("event"); event && *event == name.c_str())
      return frame;
  }
}

std::vector<std::string> nonempty_lines(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a" and "b"; a line of blanks counts as holding something.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

namespace {

constexpr std::string_view kRecoveryDone = "[task-scheduler] startup recovery complete";

// Counts over all day logs of the home, earlier launches included, so only a rise in the number
// tells of a new recovery.
std::size_t recoveries_logged(TemporaryHome const& home) {
  auto const text = day_logs(home);
  std::size_t count = 0;
  for (auto at = text.find(kRecoveryDone); at != std::string::npos;
       at = text.find(kRecoveryDone, at + kRecoveryDone.size()))
    ++count;
  return count;
}

}  // namespace

void launch_app(TemporaryHome const& home, std::unique_ptr<AppProcess>& app,
                LaunchOptions options) {
  options.home = home.path;
  // Read here because `options` is moved from below.
  bool const await_task_center = options.await_task_center;
  // The day logs outlive a launch: only a recovery logged after this start counts.
  std::size_t const earlier = await_task_center ? recoveries_logged(home) : 0;
  // The new process starts before the assignment destroys one already held in `app`, so a test
  // that relaunches should stop the old one first.
  app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();
  if (!await_task_center) return;
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // If one recovery was logged before the start, the wait ends when the logs hold two.
  while (recoveries_logged(home) <= earlier) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "the task center's start-up recovery never ended\n"
        << app->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void launch_app(TemporaryHome const& home, std::unique_ptr<AppProcess>& app,
                std::optional<std::optional<BridgeClient>>& client, LaunchOptions options) {
  // A failed assertion returns only from the function it stands in; without this wrapper the
  // connection would be tried after a failed launch.
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, std::move(options)));
  client.emplace(BridgeClient::connect(home.path));
  ASSERT_TRUE(*client);
}

}  // namespace quillop::integration
