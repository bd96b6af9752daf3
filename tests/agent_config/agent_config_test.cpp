/*
 * Runs the agent list loader against files in the data folder and compares both the entries it
 * returns and the "[agent]" lines it logs. For each table row, lay_out replaces the three copies,
 * a fresh LogCapture records one load, and the row's expected warnings are built and compared in
 * order. The data folder and HOME are shared by the whole process, so a row must clear what the
 * last one left, and a test that moves HOME must put it back before another looks the folder up.
 */
#include "agent_config/agent_config.hpp"

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillop::agent_config {
namespace {

namespace stdfs = std::filesystem;
using test_support::LogCapture;

// The names are listed in the order the tests expect the loader to try them. A copy outside this
// list would not be cleared between rows.
constexpr char const* kCopies[] = {"config.json", "config.json.bak", "config.json.tmp"};

// What a copy holds: text, or a folder in its place.
struct Copy {
  // Ignored when `folder` is true, because lay_out then makes a directory under the copy's name.
  std::string text;
  bool folder = false;
};

Copy text(std::string content) { return Copy{.text = std::move(content), .folder = false}; }
Copy folder() { return Copy{.text = {}, .folder = true}; }

// The empty default is what the tests expect for an entry without "workspacePath", and equally for
// one that holds an empty text there.
AgentConfigEntry entry(std::string id, std::string workspace_path = {}) {
  return AgentConfigEntry{.id = std::move(id), .workspace_path = std::move(workspace_path)};
}

// Leaves exactly the given copies in place. `remove_all` copes with a file, a folder or nothing
// under the name, so a row cannot inherit a copy from the row before it; a name missing from
// `copies` stays missing on disk.
void lay_out(stdfs::path const& data, std::map<std::string, Copy> const& copies) {
  stdfs::create_directories(data);
  for (auto const* name : kCopies) stdfs::remove_all(data / name);
  for (auto const& [name, copy] : copies) {
    if (copy.folder)
      stdfs::create_directories(data / name);
    else
      test_support::write_file(data / name, copy.text);
  }
}

// The WARN line for a copy that does not parse, built from the reader's own message.
std::string corrupted_line(stdfs::path const& path, std::string const& content) {
  auto const parsed = json::parse(content);
  // Content that parses after all is a mistake in the table: it fails here, and the message stays
  // empty instead of being taken from an error that does not exist.
  EXPECT_FALSE(parsed) << content;
  std::string const message = parsed ? std::string() : parsed.error().render(json::Rendering::with_position);
  return fmt::format("[agent] Config file \"{}\" corrupted (invalid JSON), trying next: {}", path.string(), message);
}

// Puts the level into the text, so that an agent line logged at another level shows up as "other
// ..." and breaks the comparison instead of being dropped.
std::vector<std::string> agent_lines(LogCapture const& capture) {
  std::vector<std::string> lines;
  for (auto const& [level, line] : capture.lines()) {
    if (line.starts_with("[agent]")) lines.push_back((level == log::LogLevel::warn ? "WARN " : "other ") + line);
  }
  return lines;
}

// The ids name the copy they come from, so the returned list shows which file was used.
std::string const kBackup = R"({"agents":[{"id":"from-backup","workspacePath":"/b"}]})";
std::string const kTemporary = R"({"agents":[{"id":"from-temporary"}]})";

// A copy that parses ends the search even when it holds no usable agents, as with
// `{"theme":"dark"}` or `null`: the list is then empty although the backup has an agent. A syntax
// error moves on with a warning, while bytes that are not UTF-8 or a folder in the file's place
// move on without one.
TEST(ReadAgentConfigs, the_first_copy_that_parses_decides) {
  struct Case {
    std::string name;
    std::map<std::string, Copy> copies;
    std::vector<AgentConfigEntry> expected;
    std::vector<std::string> corrupted;  // the copies logged as invalid, in order
  };
  // Cut off before the closing brackets, so the agent in it must not be returned even though its
  // own text could be made out.
  std::string const truncated = R"({"agents":[{"id":"a","workspacePath":"/w")";
  // The three leading bytes are the UTF-8 byte-order mark. The row expects them to count as
  // invalid JSON, so the backup decides and config.json is logged.
  std::string const bom = "\xEF\xBB\xBF" R"({"agents":[{"id":"bom"}]})";
  // A complete value followed by one stray character; the row proves that the parser reads to the
  // end of the text and does not stop at the closing brace.
  std::string const trailing = R"({"agents":[{"id":"t"}]}x)";
  Case const cases[] = {
      {"only config.json", {{"config.json", text(R"({"agents":[{"id":"a","workspacePath":"/w"}]})")}},
       {entry("a", "/w")}, {}},
      {"config.json missing, the backup valid", {{"config.json.bak", text(kBackup)}}, {entry("from-backup", "/b")}, {}},
      {"config.json truncated", {{"config.json", text(truncated)}, {"config.json.bak", text(kBackup)}},
       {entry("from-backup", "/b")}, {"config.json"}},
      {"all three invalid",
       {{"config.json", text("{")}, {"config.json.bak", text("[1,")}, {"config.json.tmp", text("nul")}},
       {}, {"config.json", "config.json.bak", "config.json.tmp"}},
      {"the temporary after two invalid copies",
       {{"config.json", text("")}, {"config.json.bak", text("}")}, {"config.json.tmp", text(kTemporary)}},
       {entry("from-temporary")}, {"config.json", "config.json.bak"}},
      {"valid without agents, the backup not read",
       {{"config.json", text(R"({"theme":"dark"})")}, {"config.json.bak", text(kBackup)}}, {}, {}},
      {"agents an object", {{"config.json", text(R"({"agents":{"id":"a"}})")}, {"config.json.bak", text(kBackup)}},
       {}, {}},
      {"a top-level array", {{"config.json", text(R"([{"id":"a"}])")}, {"config.json.bak", text(kBackup)}}, {}, {}},
      {"a top-level null", {{"config.json", text("null")}, {"config.json.bak", text(kBackup)}}, {}, {}},
      {"a byte-order mark", {{"config.json", text(bom)}, {"config.json.bak", text(kBackup)}},
       {entry("from-backup", "/b")}, {"config.json"}},
      {"characters after the value", {{"config.json", text(trailing)}, {"config.json.bak", text(kBackup)}},
       {entry("from-backup", "/b")}, {"config.json"}},
      {"white space after the value", {{"config.json", text(" \n{\"agents\":[{\"id\":\"w\"}]}\r\n\t ")}},
       {entry("w")}, {}},
      {"an empty file", {{"config.json", text("")}, {"config.json.bak", text(kBackup)}}, {entry("from-backup", "/b")},
       {"config.json"}},
      {"not UTF-8, passed over silently",
       {{"config.json", text("{\"agents\":[{\"id\":\"\xff\"}]}")}, {"config.json.bak", text(kBackup)}},
       {entry("from-backup", "/b")}, {}},
      {"a folder in the file's place", {{"config.json", folder()}, {"config.json.bak", text(kBackup)}},
       {entry("from-backup", "/b")}, {}},
      {"no copy at all", {}, {}, {}},
      {"other keys skipped, array order kept",
       {{"config.json", text(R"({"agents":[{"id":"b","theme":null,"heartbeat":"not read"},)"
                             R"({"workspacePath":"/z","id":"a"},{"id":"b","workspacePath":""}]})")}},
       {entry("b"), entry("a", "/z"), entry("b")}, {}},
      {"an empty agents array, the backup not read",
       {{"config.json", text(R"({"agents":[]})")}, {"config.json.bak", text(kBackup)}}, {}, {}},
  };
  auto const data = *identity::quillop_data_dir();
  for (auto const& c : cases) {
    lay_out(data, c.copies);
    // Made anew for each row, after the files are laid out, so that warnings from earlier rows do
    // not count.
    LogCapture capture;
    EXPECT_EQ(read_agent_configs_from_disk(), c.expected) << c.name;
    std::vector<std::string> expected_lines;
    // The order of `corrupted` is the order of the expected lines. `at` throws when a row names a
    // copy it did not lay out.
    for (auto const& name : c.corrupted) expected_lines.push_back("WARN " + corrupted_line(data / name, c.copies.at(name).text));
    EXPECT_EQ(agent_lines(capture), expected_lines) << c.name;
    // The loader never repairs, moves or writes a copy.
    for (auto const& [name, copy] : c.copies) {
      if (copy.folder) continue;
      EXPECT_EQ(test_support::read_file(data / name), copy.text) << c.name << " " << name;
    }
  }
}

// A bad element costs just itself and one warning, and the good ones keep their order. For
// `["a",{"id":"b"},7]` the list is the single entry "b", with a warning for the string first and
// one for the number after it. A null workspace path is an error here, unlike a missing one.
TEST(ReadAgentConfigs, an_entry_that_does_not_read_is_logged_and_left_out) {
  struct Case {
    std::string name;
    std::string agents;
    std::vector<AgentConfigEntry> expected;
    std::vector<std::string> skipped;  // the reader messages, in order
  };
  Case const cases[] = {
      {"the middle one lacks an id", R"([{"id":"a"},{"workspacePath":"/m"},{"id":"c","workspacePath":"/c"}])",
       {entry("a"), entry("c", "/c")}, {"missing field `id`"}},
      {"an id of another type", R"([{"id":5},{"id":"b"}])", {entry("b")},
       {"invalid type: integer `5`, expected a string"}},
      {"a null id", R"([{"id":null}])", {}, {"invalid type: null, expected a string"}},
      {"a null workspace path", R"([{"id":"a","workspacePath":null}])", {},
       {"invalid type: null, expected a string"}},
      {"a workspace path of another type", R"([{"id":"a","workspacePath":["/w"]}])", {},
       {"invalid type: sequence, expected a string"}},
      {"elements that are not objects", R"(["a",{"id":"b"},7])", {entry("b")},
       {R"(invalid type: string "a", expected struct AgentConfigEntry)",
        "invalid type: integer `7`, expected struct AgentConfigEntry"}},
  };
  auto const data = *identity::quillop_data_dir();
  for (auto const& c : cases) {
    // The row's array is wrapped into an otherwise valid config.json with no other copy beside it,
    // so a wrong result cannot come from a fallback.
    lay_out(data, {{"config.json", text(R"({"agents":)" + c.agents + "}")}});
    LogCapture capture;
    EXPECT_EQ(read_agent_configs_from_disk(), c.expected) << c.name;
    std::vector<std::string> expected_lines;
    for (auto const& message : c.skipped) expected_lines.push_back("WARN [agent] Skipping unparseable agent entry: " + message);
    EXPECT_EQ(agent_lines(capture), expected_lines) << c.name;
  }
}

// Points HOME elsewhere for one test and puts it back.
class HomeOverride {
 public:
  // No value removes the variable, which is a different state from an empty one; the tests use
  // both.
  explicit HomeOverride(std::optional<stdfs::path> home) {
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv or unsetenv.
    if (char const* current = std::getenv("HOME")) saved_ = current;
    if (home)
      ::setenv("HOME", home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // Tells a variable that was unset from one that had a value, so that an unset HOME is not put
  // back as an empty text.
  ~HomeOverride() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // A copy would restore HOME a second time, possibly in the middle of another override.
  HomeOverride(HomeOverride const&) = delete;
  HomeOverride& operator=(HomeOverride const&) = delete;

 private:
  // Holds no value when HOME was not set at construction.
  std::optional<std::string> saved_;
};

TEST(ReadAgentConfigs, the_logged_path_escapes_quotes_and_backslashes) {
  test_support::ScratchDir dir;
  auto const home = dir / "odd \"home\" \\ here";
  auto const data = identity::data_folder_in(home);
  lay_out(data, {{"config.json", text("{")}});
  // HOME changes after the file is written, since `data` was derived from `home` directly. From
  // here on the loader finds that same folder through the variable.
  HomeOverride override(home);
  LogCapture capture;
  EXPECT_TRUE(read_agent_configs_from_disk().empty());
  // In the log each quote gains a backslash and the backslash is doubled. The scratch folder's own
  // path goes in as it is, so it must hold nothing that needs escaping.
  std::string const escaped_home = fmt::format("{}/odd \\\"home\\\" \\\\ here", dir.path().string());
  EXPECT_EQ(agent_lines(capture),
            (std::vector<std::string>{fmt::format(
                "WARN [agent] Config file \"{}/.quillop/config.json\" corrupted (invalid JSON), trying next: {}",
                escaped_home, json::parse("{").error().render(json::Rendering::with_position))}));
}

TEST(ReadAgentConfigs, no_home_folder_gives_an_empty_list_without_a_log_line) {
  // A readable copy is written while HOME still leads to the data folder; an empty list below
  // therefore comes from the missing home and not from a missing file.
  lay_out(*identity::quillop_data_dir(), {{"config.json", text(R"({"agents":[{"id":"a"}]})")}});
  // Goes through HOME unset and HOME set to an empty text; both must count as having no home.
  for (std::optional<stdfs::path> home : {std::optional<stdfs::path>(), std::optional<stdfs::path>("")}) {
    HomeOverride override(home);
    LogCapture capture;
    EXPECT_TRUE(read_agent_configs_from_disk().empty());
    EXPECT_TRUE(agent_lines(capture).empty());
  }
  // With HOME back the same copy reads.
  EXPECT_EQ(read_agent_configs_from_disk(), (std::vector<AgentConfigEntry>{entry("a")}));
}

}  // namespace
}  // namespace quillop::agent_config
