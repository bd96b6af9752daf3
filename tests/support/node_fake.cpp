/*
 * Starts a Node.js script as a child process and talks to it through files in a state folder. The
 * constructor blocks until the port file holds a usable number or 30 seconds pass; after a failure
 * port_ stays 0, so tests should look at running() first.
 */
#include "support/node_fake.hpp"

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

NodeFake::NodeFake(std::filesystem::path const& script, std::vector<std::string> const& args, std::string what) {
  std::vector<std::string> command = {"node", (std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / script).string(),
                                      state_.path().string()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of command, so command must be complete by now: growing it later
  // could move them.
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start the " << what;
    return;
  }
  // Node takes a moment to start; the port file appears once it listens.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(state_ / "port");
    unsigned value = 0;
    // An empty file or a 0 counts as not ready yet, and the loop looks again.
    if (file >> value && value != 0) {
      port_ = static_cast<std::uint16_t>(value);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the " << what << " did not listen";
}

NodeFake::~NodeFake() {
  // Needed because kill with pid -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void NodeFake::script(boost::json::object const& script) const {
  auto const temporary = state_ / "script.json.tmp";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // rename swaps it in and the reader never sees half a script.
  std::ofstream(temporary) << boost::json::serialize(script);
  std::filesystem::rename(temporary, state_ / "script.json");
}

std::vector<boost::json::object> NodeFake::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream file(state_ / "requests.jsonl");
  std::string line;
  // getline sets eof when the last line has no line feed, which leaves out a record still being
  // written.
  while (std::getline(file, line) && !file.eof())
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  return out;
}

std::vector<boost::json::object> NodeFake::requests_to(std::string const& method_and_path) const {
  std::vector<boost::json::object> out;
  for (auto& request : requests()) {
    std::string path(request.at("path").as_string());
    // "/a?x=1" becomes "/a"; without a '?' find gives npos and the whole path stays.
    path = path.substr(0, path.find('?'));
    if (std::string(request.at("method").as_string()) + " " + path == method_and_path) out.push_back(request);
  }
  return out;
}

}  // namespace quillop::test_support
