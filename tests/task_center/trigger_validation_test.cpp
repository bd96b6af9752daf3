/*
 * Checks which triggers validate_task_trigger lets pass and which message it gives when a trigger
 * breaks more than one rule. The rows fix this order: NUL in the executable or arguments, then the
 * time-out, then the folder, then the form of the executable. The rules for folders and absolute
 * programs look at the disk, so the second test first builds a scratch folder holding a folder, a
 * file and a link to each.
 */
#include "task_center/trigger_validation.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace quillop::task_center {
namespace {

using namespace std::string_literals;

// The defaults leave out arguments, folder and time-out, so a row names just the fields its rule
// looks at. Nothing is checked here, which lets the rows hold values that must be refused.
TaskTrigger command_trigger(std::string executable, std::vector<std::string> args = {},
                            std::optional<std::string> cwd = std::nullopt,
                            std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  TaskTrigger trigger;
  trigger.detector = CommandDetector{
      TaskTriggerCommand{std::move(executable), std::move(args), std::move(cwd)}, timeout_ms};
  return trigger;
}

// A default trigger has the always detector, which has no command to check.
TEST(TriggerValidation, an_always_detector_passes) {
  EXPECT_TRUE(validate_task_trigger(TaskTrigger{}));
}

TEST(TriggerValidation, command_detectors_answer_the_first_failing_rule) {
  // The rows hold paths, not files, and the disk is looked at when a row is validated. The entries
  // made below must therefore stay in place until the loop has ended.
  test_support::ScratchDir scratch;
  auto const folder = (scratch / "work").string();
  auto const program = (scratch / "probe").string();
  std::filesystem::create_directory(folder);
  test_support::write_file(program, "#!/bin/sh\n");
  // The rows that use these links show that the checks follow a link to the folder or file behind
  // it.
  std::filesystem::create_directory_symlink(folder, scratch / "folder-link");
  std::filesystem::create_symlink(program, scratch / "program-link");
  // Nothing is created under this name. The path is absolute and well formed, so existence is the
  // one rule it breaks.
  auto const missing = (scratch / "missing").string();

  struct Case {
    char const* name;
    TaskTrigger trigger;
    std::string expected;  // empty: passes
  };
  // The s suffix keeps all six bytes of the name. Without it the string would end at "pro", a
  // valid bare name, and the rows for NUL would pass validation.
  std::string const nul_in_name = "pro\0be"s;
  // Both time-out bounds belong to the range: 1000 and 300000 pass, 999 and 300001 do not. White
  // space is treated in two ways, Unicode spaces included: around an executable it is trimmed
  // before the checks, around a folder it is refused. A bare name is not looked up, so
  // "probe-nowhere" passes.
  std::vector<Case> const cases = {
      {"a bare name that no folder holds", command_trigger("probe-nowhere"), ""},
      {"a bare name inside white space", command_trigger(" \u00a0probe\t"), ""},
      {"an absolute program", command_trigger(program), ""},
      {"an absolute program through a link", command_trigger((scratch / "program-link").string()),
       ""},
      {"a trailing separator adds no component", command_trigger("probe/"), ""},
      {"everything given and sound", command_trigger(program, {"-q", ""}, folder, 1000), ""},
      {"the upper time-out bound", command_trigger("probe", {}, std::nullopt, 300000), ""},
      {"a folder through a link", command_trigger("probe", {}, (scratch / "folder-link").string()),
       ""},
      {"an empty executable", command_trigger(""), "trigger command executable is empty"},
      {"white space only", command_trigger(" \u3000\n"), "trigger command executable is empty"},
      {"NUL in the executable", command_trigger(nul_in_name),
       "trigger command executable/args may not contain NUL"},
      {"NUL before a bad time-out", command_trigger(nul_in_name, {}, std::nullopt, 5),
       "trigger command executable/args may not contain NUL"},
      {"NUL in an argument", command_trigger("probe", {"ok", "a\0b"s}),
       "trigger command executable/args may not contain NUL"},
      {"a time-out of zero", command_trigger("probe", {}, std::nullopt, 0),
       "trigger timeoutMs must be between 1000 and 300000"},
      {"just below the lower bound", command_trigger("probe", {}, std::nullopt, 999),
       "trigger timeoutMs must be between 1000 and 300000"},
      {"just above the upper bound", command_trigger("probe", {}, std::nullopt, 300001),
       "trigger timeoutMs must be between 1000 and 300000"},
      {"a bad time-out before a bad folder", command_trigger("probe", {}, "", 1),
       "trigger timeoutMs must be between 1000 and 300000"},
      {"NUL in the folder", command_trigger("probe", {}, folder + "\0x"s),
       "trigger command cwd may not contain NUL"},
      {"a folder with a leading space", command_trigger("probe", {}, " " + folder),
       "trigger command cwd may not have surrounding whitespace"},
      {"a folder with a trailing no-break space", command_trigger("probe", {}, folder + "\u00a0"),
       "trigger command cwd may not have surrounding whitespace"},
      {"an empty folder", command_trigger("probe", {}, ""),
       "trigger command cwd must be an absolute directory"},
      {"a relative folder", command_trigger("probe", {}, "work"),
       "trigger command cwd must be an absolute directory"},
      {"a folder that does not exist", command_trigger("probe", {}, missing),
       "trigger command cwd does not exist or is not a directory: " + missing},
      {"a folder that is a file", command_trigger("probe", {}, program),
       "trigger command cwd does not exist or is not a directory: " + program},
      {"a bad folder before a relative path", command_trigger("tools/check", {}, "relative"),
       "trigger command cwd must be an absolute directory"},
      {"a name with a folder part", command_trigger("tools/check"),
       "trigger command executable must be a bare name or absolute path"},
      {"a name after ./", command_trigger("./check"),
       "trigger command executable must be a bare name or absolute path"},
      {"a name after ../", command_trigger("../check"),
       "trigger command executable must be a bare name or absolute path"},
      {"an absolute path that does not exist", command_trigger(missing),
       "trigger command executable does not exist or is not a file: " + missing},
      {"an absolute path naming a folder", command_trigger(folder),
       "trigger command executable does not exist or is not a file: " + folder},
      {"the message names the trimmed path", command_trigger("  " + missing + " "),
       "trigger command executable does not exist or is not a file: " + missing},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const result = validate_task_trigger(c.trigger);
    // An empty expectation stands for a pass, so a row cannot ask for a refusal with an empty
    // message.
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // A trigger that wrongly passes must stop the test here, since error() may not be read from
      // a success.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quillop::task_center
