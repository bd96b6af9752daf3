/*
 * Keeps docs/commands.md and the IPC table in step. The document is read from the source tree, its
 * command headings are counted by name, and the names are compared in both directions, so an
 * undescribed command, an unknown one and a repeated one each fail. A second test pins down which
 * lines count as headings.
 */
#include "app/ipc_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quillop::app {
namespace {

// The callers' reference names each command as a `### `name`` heading; the bridge's own
// controls, which the table does not hold, are rows of a table instead and are not read here.
std::map<std::string, int> documented_names(std::string const& text) {
  std::map<std::string, int> names;
  // One backquoted name must fill the heading. Trailing white space is allowed, which also covers
  // the carriage return that getline leaves on a CRLF line.
  std::regex const heading(R"(^### `([^`]+)`\s*$)");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch found;
    // A new name starts at 0, so the count is 1 for a single heading and higher for repeats, which
    // a set would hide.
    if (std::regex_match(line, found, heading)) ++names[found[1].str()];
  }
  return names;
}

TEST(CommandsReference, names_every_command_of_the_table_once_and_no_other) {
  std::ifstream file(std::string(QUILLOP_SOURCE_DIR) + "/docs/commands.md");
  // Stops here, since an unreadable file would otherwise report each command as undescribed.
  ASSERT_TRUE(file) << "docs/commands.md cannot be read";
  std::stringstream text;
  text << file.rdbuf();
  auto const documented = documented_names(text.str());
  std::set<std::string> listed;
  for (auto const& command : ipc_table().commands()) {
    listed.emplace(command.name);
    if (!documented.contains(std::string(command.name)))
      ADD_FAILURE() << "docs/commands.md does not describe " << command.name;
  }
  for (auto const& [name, count] : documented) {
    if (!listed.contains(name)) ADD_FAILURE() << "docs/commands.md describes " << name << ", which the IPC table does not hold";
    if (count > 1) ADD_FAILURE() << "docs/commands.md describes " << name << " " << count << " times";
  }
}

TEST(CommandsReference, reads_names_only_from_command_headings) {
  // "cmd_b" has one hash too many, "cmd_c" lacks the backquotes and "cmd_d" does not start its
  // line. "cmd_e" counts despite its two trailing blanks.
  auto const names = documented_names(
      "### `cmd_a`\n"
      "### `cmd_a`\n"
      "#### `cmd_b`\n"
      "### cmd_c\n"
      "text ### `cmd_d`\n"
      "| `__shell.quit` | exit |\n"
      "### `cmd_e`  \n");
  EXPECT_EQ(names, (std::map<std::string, int>{{"cmd_a", 2}, {"cmd_e", 1}}));
}

}  // namespace
}  // namespace quillop::app
