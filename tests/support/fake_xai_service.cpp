#include "support/fake_xai_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace quillop::test_support {

FakeXaiService::FakeXaiService() {
  std::filesystem::create_directories(state_ / "tls");
  certificates_ = TestCertificates::make(state_ / "tls", "auth.x.ai", "127.0.0.1");
  std::string const script =
      (std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_xai_service" / "fake_xai_service.js").string();
  std::vector<std::string> args = {"node", script, state_.path().string(), "--cert", certificates_.cert.string(),
                                   "--key", certificates_.key.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start the fake xAI service";
    return;
  }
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
  ADD_FAILURE() << "the fake xAI service did not listen";
}

FakeXaiService::~FakeXaiService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FakeXaiService::connect_to() const { return "auth.x.ai:443:127.0.0.1:" + std::to_string(port_); }

net::OutsideNetworkSettings FakeXaiService::outside() const {
  return net::OutsideNetworkSettings{.ca_file = certificates_.ca.string(), .connect_to = {connect_to()}};
}

void FakeXaiService::script(boost::json::object const& script) const {
  auto const path = state_ / "script.json";
  auto const temporary = state_ / "script.json.tmp";
  std::ofstream(temporary) << boost::json::serialize(script);
  std::filesystem::rename(temporary, path);
}

std::vector<boost::json::object> FakeXaiService::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream file(state_ / "requests.jsonl");
  std::string line;
  // A line without its line feed is still being appended: left for the next look.
  while (std::getline(file, line) && !file.eof())
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  return out;
}

std::vector<boost::json::object> FakeXaiService::requests_to(std::string const& method_and_path) const {
  std::vector<boost::json::object> out;
  for (auto& request : requests()) {
    std::string path(request.at("path").as_string());
    path = path.substr(0, path.find('?'));
    if (std::string(request.at("method").as_string()) + " " + path == method_and_path) out.push_back(request);
  }
  return out;
}

}  // namespace quillop::test_support
