/*
 * Checks the answer of cmd_all_agents_status against config files laid out in the data folder. For
 * each row the fixture replaces the three copies, calls the command through a harness that runs on
 * a real runtime, and compares the serialized answer as text, which makes the order of keys count.
 * The copies must be in place before `call`, since the answer is taken from the files.
 */
#include "agent_config/commands.hpp"

#include "identity/data_folder.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillop::agent_config {
namespace {

namespace stdfs = std::filesystem;

class AgentStatusCommand : public ::testing::Test {
 protected:
  void lay_out(std::map<std::string, std::string> const& copies) {
    auto const data = *identity::quillop_data_dir();
    stdfs::create_directories(data);
    // Clears all three names first, so that a backup from an earlier row cannot answer for a row
    // without one.
    for (auto const* name : {"config.json", "config.json.bak", "config.json.tmp"}) stdfs::remove_all(data / name);
    for (auto const& [name, text] : copies) test_support::write_file(data / name, text);
  }
  framework::CommandResult call() {
    return harness_.call(commands_, "cmd_all_agents_status", boost::json::value(boost::json::object()));
  }

  std::vector<framework::Command> const commands_ = commands();
  // Must stay above harness_, which is constructed with a reference to it and, being declared
  // later, is destroyed first.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(AgentStatusCommand, answers_each_agent_by_id_from_the_file_alone) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> copies;
    std::string expected;  // the answer's compact text, keys as held
  };
  // Missing names and switches come out as "" and false. For ids in the order b, a, b the answer
  // lists b before a, but with the values of the second b: the later entry replaces the earlier
  // one without moving it.
  Case const cases[] = {
      {"no config.json", {}, "{}"},
      {"no agents array", {{"config.json", R"({"theme":"dark"})"}}, "{}"},
      {"name and switch missing, an entry without id left out",
       {{"config.json", R"({"agents":[{"id":"a"},{"name":"no id","enabled":true}]})"}},
       R"({"a":{"agentId":"a","agentName":"","enabled":false}})"},
      {"the later of two entries of one id, in the place the id first appears",
       {{"config.json", R"({"agents":[{"id":"b","name":"first","enabled":true},{"id":"a","name":"A"},)"
                        R"({"id":"b","name":"second","enabled":false}]})"}},
       R"({"b":{"agentId":"b","agentName":"second","enabled":false},"a":{"agentId":"a","agentName":"A","enabled":false}})"},
      {"a damaged config.json, the backup's agents",
       {{"config.json", R"({"agents":[)"}, {"config.json.bak", R"({"agents":[{"id":"k","name":"K","enabled":true}]})"}},
       R"({"k":{"agentId":"k","agentName":"K","enabled":true}})"},
      {"an unreadable entry drops only itself",
       {{"config.json", R"({"agents":[{"id":"x","memoryAutoUpdate":{"intervalHours":-1}},{"id":"y","enabled":true}]})"}},
       R"({"y":{"agentId":"y","agentName":"","enabled":true}})"},
  };
  for (auto const& c : cases) {
    lay_out(c.copies);
    auto const answer = call();
    // Stops the test on a failed call, because the following lines dereference the answer.
    ASSERT_TRUE(answer) << c.name << ": " << test_support::error_text(answer);
    ASSERT_TRUE(answer->is_object()) << c.name;
    // Compares text and not JSON values, as an object comparison would overlook a changed order.
    EXPECT_EQ(boost::json::serialize(*answer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillop::agent_config
