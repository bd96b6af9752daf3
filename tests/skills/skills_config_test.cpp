/*
 * Checks how two JSON files in the data folder are read and which skill names count as required.
 * The file tests write skills-config.json or config.json under data() in the scratch tree and pass
 * that folder to the reader. For the broken content tried here both readers fall back to a
 * default, an empty list or false, rather than report an error.
 */
#include "skills/skills_config.hpp"

#include "skills/skills_scratch.hpp"
#include "skills/system_skills.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillop::skills::skills_config {
namespace {

namespace fs = std::filesystem;

class SkillsConfigFiles : public testing::SkillsScratch {};

using Names = std::vector<std::string>;

TEST_F(SkillsConfigFiles, disabled_list_drops_required_names_and_defaults_on_any_fault) {
  struct Case {
    char const* label;
    std::optional<std::string> content;  // nothing: no file
    Names expected;
  };
  // One wrong element costs the whole list: ["a", 3] reads as empty, not as ["a"]. Required names
  // drop out by exact match, so "quillop-cli" goes while "Quillop-CLI" stays.
  Case const cases[] = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"a JSON string", "\"agent-browser\"", {}},
      {"a number", "12", {}},
      {"no disabled key", R"({"other": [1, 2]})", {}},
      {"required names removed", R"({"disabled": ["quillop-cli", "agent-browser"]})", {"agent-browser"}},
      {"order and repeats kept", R"( {"disabled": ["b", "a", "b"], "x": {}} )", {"b", "a", "b"}},
      {"case differs from a required name", R"({"disabled": ["Quillop-CLI"]})", {"Quillop-CLI"}},
      {"a number among strings", R"({"disabled": ["a", 3]})", {}},
      {"disabled given twice", R"({"disabled": ["a"], "disabled": ["b"]})", {}},
      {"disabled is null", R"({"disabled": null})", {}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"disabled\": [\"a\"]}", {}},
      {"trailing text", R"({"disabled": ["a"]} x)", {}},
      {"not UTF-8", "{\"disabled\": [\"\xFF\"]}", {}},
  };
  for (auto const& c : cases) {
    // The row before leaves its file behind, and a row without content needs none there. Removing
    // a file that does not exist is no error, so the first row passes here too.
    fs::remove(data() / "skills-config.json");
    if (c.content) write(data() / "skills-config.json", *c.content);
    EXPECT_EQ(read_disabled_list(data()), c.expected) << c.label;
  }
}

TEST_F(SkillsConfigFiles, a_folder_or_a_link_to_a_file_is_judged_by_what_it_leads_to) {
  fs::create_directories(data() / "skills-config.json");
  EXPECT_EQ(read_disabled_list(data()), Names{});
  // The folder is empty, so remove can delete it; create_symlink below would fail if the name were
  // still taken.
  fs::remove(data() / "skills-config.json");
  write(outside() / "real.json", R"({"disabled": ["prompt-writer"]})");
  fs::create_symlink(outside() / "real.json", data() / "skills-config.json");
  EXPECT_EQ(read_disabled_list(data()), Names{"prompt-writer"});
}

TEST_F(SkillsConfigFiles, registry_gate_reads_only_a_true_boolean) {
  struct Case {
    char const* label;
    std::optional<std::string> content;
    bool expected;
  };
  // Only the JSON value true opens the gate; the text "true" does not, and a repeated key closes
  // it even when both values agree. A byte-order mark is skipped here, whereas the disabled list
  // reads as empty behind one.
  Case const cases[] = {
      {"no file", std::nullopt, false},
      {"true", R"({"cliToolRegistryEnabled": true, "agents": []})", true},
      {"false", R"({"cliToolRegistryEnabled": false})", false},
      {"absent", R"({"proxy": {"enabled": true}})", false},
      {"a string", R"({"cliToolRegistryEnabled": "true"})", false},
      {"given twice", R"({"cliToolRegistryEnabled": true, "cliToolRegistryEnabled": true})", false},
      {"byte-order mark skipped", "\xEF\xBB\xBF{\"cliToolRegistryEnabled\": true}", true},
      {"not an object", "[true]", false},
      {"malformed", R"({"cliToolRegistryEnabled": true)", false},
  };
  for (auto const& c : cases) {
    fs::remove(data() / "config.json");
    if (c.content) write(data() / "config.json", *c.content);
    EXPECT_EQ(read_cli_tool_registry_enabled(data()), c.expected) << c.label;
  }
}

TEST(RequiredSystemSkills, exactly_the_nine_names_in_their_exact_case) {
  for (auto const name : kRequiredSystemSkills) {
    EXPECT_TRUE(is_required_system_skill(name)) << name;
    // Ties the two lists together: a required name that is renamed or removed among the shipped
    // skills fails here.
    EXPECT_NE(std::ranges::find(skills::kSystemSkills, name), skills::kSystemSkills.end())
        << name << " is no shipped skill";
  }
  for (char const* name : {"agent-browser", "tool-creator", "download-anything", "prompt-writer", "Quillop-cli", ""})
    EXPECT_FALSE(is_required_system_skill(name)) << name;
}

}  // namespace
}  // namespace quillop::skills::skills_config
