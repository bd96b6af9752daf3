#pragma once

// Each test gets a home folder of its own (HOME pointed at a fresh scratch folder), a manual
// clock and the helpers to plant the fake tool and read what it saw.

#include "managed_codex/runner.hpp"
#include "support/fake_codex_install.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <sstream>
#include <string>

namespace quillop::managed_codex::testing {

class ManagedCodexTest : public ::testing::Test {
 public:
  std::filesystem::path const& home() const { return scratch_.path(); }
  std::filesystem::path data() const { return home() / ".quillop"; }
  std::filesystem::path codex_home_folder() const { return data() / "codex"; }
  std::filesystem::path config_file() const { return data() / "config.json"; }

  RunContext context() { return RunContext{.clock = &clock_, .timings = Timings{}, .process_timings = {}}; }

  std::filesystem::path plant(boost::json::object const& record = test_support::proven_install_record(),
                              std::string const& relative = "codex") {
    return test_support::plant_fake_codex(home(), record, relative);
  }
  // A steering file of the fake tool.
  void steer(std::string const& name, std::string const& content = "") {
    std::ofstream(test_support::fake_codex_home(home()) / name) << content;
  }
  std::string tool_file(std::string const& name) const {
    std::ifstream in(codex_home_folder() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The environment the fake tool saw at its last call.
  std::map<std::string, std::string> tool_environment() const {
    std::map<std::string, std::string> out;
    std::istringstream lines(tool_file("fake-env.log"));
    for (std::string line; std::getline(lines, line);) {
      auto const equals = line.find('=');
      if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return out;
  }
  boost::json::value config() const {
    std::ifstream in(config_file());
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
  }
  void write_config(std::string const& text) {
    std::filesystem::create_directories(data());
    std::ofstream(config_file(), std::ios::trunc) << text;
  }
  unsigned mode_of(std::filesystem::path const& path) const {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
  }

  test_support::ScratchDir scratch_;
  test_support::ScopedVariable home_variable_{"HOME", scratch_.path().string()};
  runtime::ManualClock clock_;
};

}  // namespace quillop::managed_codex::testing
