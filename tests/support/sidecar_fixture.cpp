#include "support/process_session.hpp"
#include "support/sidecar_fixture.hpp"

#include "log/logger.hpp"
#include "process/instance_marker.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "sidecar/spawn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillop::test_support {

namespace {

}  // namespace

FakeResources::FakeResources() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillop-fake-resources-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "nodejs" / "bin");
  auto node = std::filesystem::canonical(std::filesystem::path(QUILLOP_APP_DIR) / "Resources" /
                                         "nodejs" / "bin" / "node");
  std::filesystem::create_symlink(node, dir_ / "nodejs" / "bin" / "node");
  std::filesystem::copy_file(
      std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_sidecar" / "fake_sidecar.js",
      dir_ / "server-dist.js");
  std::ofstream(dir_ / "package.json") << R"({"type":"module"})";
  configure({});
}

FakeResources::~FakeResources() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeResources::configure(boost::json::object config) const {
  config["log"] = log_file().string();
  std::ofstream(dir_ / "fake_sidecar.config.json") << boost::json::serialize(config);
}

std::vector<boost::json::object> FakeResources::events(std::string_view event) const {
  std::vector<boost::json::object> found;
  std::ifstream in(log_file());
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    auto& object = value.as_object();
    if (event.empty() || (object.contains("event") && object.at("event").as_string() == event))
      found.push_back(std::move(object));
  }
  return found;
}

std::expected<void, std::string> TestHost::emit(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), std::string(payload));
  return {};
}

std::vector<std::pair<std::string, std::string>> TestHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

SidecarSweep::~SidecarSweep() {
  std::string marker = process::instance_marker_entry();
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string const environ = read_proc_file(entry.path() / "environ");
    if (std::stoi(name) != ::getpid() && environ.find(marker + '\0') != std::string::npos)
      ::kill(std::stoi(name), SIGKILL);
  }
}

PortOccupier::PortOccupier(FakeResources const& resources, sidecar::SidecarManager& manager)
    : pid_file_(resources.dir() / "occupier.pid") {
  resources.configure({{"occupyPortOnce",
                        {{"marker", (resources.dir() / "occupied").string()}, {"pidFile", pid_file_.string()}}}});
  do first_port_ = manager.take_port_candidate();
  while (!sidecar::spawn::is_port_available(first_port_));
  manager.next_port = first_port_;
}

PortOccupier::~PortOccupier() {
  std::ifstream in(pid_file_);
  int pid = 0;
  if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
}

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

uint16_t free_port_for_fake() {
  auto const band = sidecar::sidecar_port_range();
  for (uint16_t port = band.last; port >= band.first; --port)
    if (sidecar::spawn::is_port_available(port)) return port;
  std::abort();
}

bool eventually(std::function<bool()> const& predicate, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

bool process_running(int pid) {
  std::string const text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool exited(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

namespace {

process::ChildTree spawn_or_abort(std::string program, std::vector<std::string> arguments) {
  process::SpawnOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  return std::move(*child);
}

}  // namespace

process::ChildTree sleeper_child() {
  return spawn_or_abort("/bin/sleep", {"/bin/sleep", "60"});
}

process::ChildTree exited_child() {
  auto child = spawn_or_abort("/bin/true", {"/bin/true"});
  (void)child.wait();
  return child;
}

}  // namespace quillop::test_support
