/*
 * Checks what a dying process leaves behind once the hook is installed. Each death test runs its
 * crash in a child process, so the test process keeps its own signal handling and afterwards reads
 * the report from the shared temporary folder. The child's error output is matched as well, which
 * shows what is still reported when no file can be written.
 */
#include "app/panic_hook.hpp"

#include "app/temporary_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace quillop::app::panic_hook {
namespace {

using testing::TemporaryFolder;

std::vector<std::filesystem::path> reports_in(std::filesystem::path const& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  for (auto const& entry : std::filesystem::directory_iterator(folder, ec)) found.push_back(entry.path());
  return found;
}

// True when `text` has the shape of `pattern`, where '9' stands for any digit.
bool shaped_like(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, so that one index is valid for both texts in the loop.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  return true;
}

void expect_one_report(std::filesystem::path const& folder, std::string const& info) {
  auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 1u);
  auto name = reports[0].filename().string();
  ASSERT_TRUE(name.starts_with("panic-")) << name;
  // "panic-" fills positions 0 to 5, so the search from 6 finds the dash that ends the next part
  // of the name; the stamp is what follows.
  auto stamp = name.substr(name.find('-', 6) + 1);
  EXPECT_TRUE(shaped_like(stamp, "99999999-999999.999.log")) << name;
  auto text = testing::read_file(reports[0]);
  ASSERT_TRUE(text.starts_with("TIME: ")) << text;
  auto time = text.substr(6, text.find('\n') - 6);
  auto zone = time.substr(time.size() - 6);
  // The date and time take 19 characters and the zone 6, so whatever lies between is the fraction.
  // A time of 29 characters leaves 29 - 25 = 4, such as ".123"; one of 25 has no fraction.
  auto fraction = time.substr(19, time.size() - 25);
  EXPECT_TRUE(shaped_like(time.substr(0, 19), "9999-99-99T99:99:99")) << time;
  EXPECT_TRUE(shaped_like(zone, "+99:99") || shaped_like(zone, "-99:99")) << time;
  EXPECT_TRUE(fraction.empty() || shaped_like(fraction, ".999") || shaped_like(fraction, ".999999") ||
              shaped_like(fraction, ".999999999"))
      << time;
  EXPECT_NE(text.find("\nPID: "), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: " + info), std::string::npos) << text;
  EXPECT_NE(text.find("\nLOCATION: <unknown>\n\nBACKTRACE:\n"), std::string::npos) << text;
}

TEST(PanicHookDeathTest, a_fatal_signal_leaves_a_report_and_the_previous_handling_still_runs) {
  TemporaryFolder folder;
  // Neither of these two folders exists yet, so a report can only appear if they are created along
  // the way.
  auto logs = folder.path / "nested" / "logs";
  EXPECT_DEATH(
      {
        install(logs);
        ::raise(SIGSEGV);
      },
      "\\[PANIC-HOOK\\] wrote .*panic-");
  expect_one_report(logs, "fatal signal 11");
}

TEST(PanicHookDeathTest, an_uncaught_exception_leaves_one_report_with_its_message) {
  TemporaryFolder folder;
  // The exception is thrown on a thread of its own because googletest would catch one that left
  // the statement directly, and terminate would never be reached. The way from terminate to the
  // end of the process must not add a second report.
  EXPECT_DEATH(
      {
        install(folder.path);
        std::thread([] { throw std::runtime_error("the disk is gone"); }).join();
      },
      "the disk is gone");
  expect_one_report(folder.path, "terminate called after throwing an exception: the disk is gone");
}

TEST(PanicHookDeathTest, an_unwritable_folder_loses_only_the_file) {
  TemporaryFolder folder;
  // A regular file stands where a parent folder is needed, so the log folder cannot be created.
  // The report's text must still reach the error output.
  folder.write("file", "x");
  EXPECT_DEATH(
      {
        install(folder.path / "file" / "logs");
        ::raise(SIGBUS);
      },
      "INFO: fatal signal 7");
  // The one entry is the file written above, so no report landed elsewhere in the folder.
  EXPECT_EQ(reports_in(folder.path).size(), 1u);
}

}  // namespace
}  // namespace quillop::app::panic_hook
