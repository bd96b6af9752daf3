#include "support/fake_account_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace quillop::test_support {

namespace {

// Runs a program with `args` and waits; its exit status, or -1.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int const spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TestCertificates TestCertificates::make(std::filesystem::path const& folder, std::string const& dns_name,
                                        std::string const& ip) {
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  auto const ca_key = (folder / "ca.key").string();
  auto const csr = (folder / "server.csr").string();
  auto const extensions = folder / "server.ext";
  std::ofstream(extensions) << "subjectAltName=DNS:" << dns_name << ",IP:" << ip
                            << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key, "-out", out.ca.string(), "-days", "2", "-subj", "/CN=Throwaway Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}),
            0);
  EXPECT_EQ(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 out.key.string(), "-out", csr, "-subj", "/CN=" + dns_name}),
            0);
  EXPECT_EQ(run({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca.string(), "-CAkey", ca_key, "-CAcreateserial",
                 "-out", out.cert.string(), "-days", "2", "-extfile", extensions.string()}),
            0);
  return out;
}

FakeAccountService::FakeAccountService(Options options) : options_(std::move(options)) {
  std::string const script =
      (std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_account_service" / "fake_account_service.js").string();
  std::vector<std::string> args = {"node", script, state_.path().string(), "--host", options_.host};
  if (options_.tls) {
    args.insert(args.end(), {"--cert", options_.tls->cert.string(), "--key", options_.tls->key.string()});
  }
  if (!options_.prefix.empty()) args.insert(args.end(), {"--prefix", options_.prefix});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start the fake account service";
    return;
  }
  // Node takes a moment to start; the port file appears once it listens.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(state_ / "port");
    unsigned value = 0;
    if (file >> value && value != 0) {
      port_ = static_cast<std::uint16_t>(value);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the fake account service did not listen";
}

FakeAccountService::~FakeAccountService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FakeAccountService::base_url() const {
  return (options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

void FakeAccountService::script(boost::json::object const& script) const {
  auto const path = state_ / "script.json";
  auto const temporary = state_ / "script.json.tmp";
  std::ofstream(temporary) << boost::json::serialize(script);
  std::filesystem::rename(temporary, path);
}

std::vector<boost::json::object> FakeAccountService::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream file(state_ / "requests.jsonl");
  std::string line;
  while (std::getline(file, line))
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  return out;
}

std::vector<boost::json::object> FakeAccountService::requests_to(std::string const& method_and_path) const {
  std::vector<boost::json::object> out;
  for (auto& request : requests()) {
    std::string path(request.at("path").as_string());
    path = path.substr(0, path.find('?'));
    if (std::string(request.at("method").as_string()) + " " + path == method_and_path) out.push_back(request);
  }
  return out;
}

boost::json::value FakeAccountService::body_of(boost::json::object const& request) {
  return boost::json::parse(request.at("body").as_string());
}

}  // namespace quillop::test_support
