#include "support/fake_download_host.hpp"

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

FakeDownloadHost::FakeDownloadHost(TestCertificates const& tls) {
  std::string const script =
      (std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_download_host" / "fake_download_host.js").string();
  std::vector<std::string> args = {"node", script, state_.path().string(), "--cert", tls.cert.string(),
                                   "--key", tls.key.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start the fake download host";
    return;
  }
  // The port file is written after the key file, once the host listens.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(state_ / "port");
    unsigned value = 0;
    if (file >> value && value != 0) {
      port_ = static_cast<std::uint16_t>(value);
      std::ifstream key(state_ / "public_key");
      std::getline(key, public_key_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the fake download host did not listen";
}

FakeDownloadHost::~FakeDownloadHost() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void FakeDownloadHost::script(boost::json::object const& script) const {
  auto const temporary = state_ / "script.json.tmp";
  std::ofstream(temporary) << boost::json::serialize(script);
  std::filesystem::rename(temporary, state_ / "script.json");
}

std::vector<boost::json::object> FakeDownloadHost::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream file(state_ / "requests.jsonl");
  std::string line;
  while (std::getline(file, line))
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  return out;
}

std::size_t FakeDownloadHost::count_ending_with(std::string const& suffix) const {
  std::size_t count = 0;
  for (auto const& request : requests()) {
    std::string path(request.at("path").as_string());
    path = path.substr(0, path.find('?'));
    if (path.ends_with(suffix)) ++count;
  }
  return count;
}

}  // namespace quillop::test_support
