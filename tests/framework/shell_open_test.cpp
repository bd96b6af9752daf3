// The shell plugin's opener: started with the target as its one argument, in a process group
// of its own, and reaped once it ends.

#include "framework/shell_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/scratch.hpp"

namespace quillop::framework {
namespace {

using namespace std::chrono_literals;

// Waits in real time, only as long as a start or an exit needs, for `done`.
template <class Done>
bool eventually(Done done) {
  auto const give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ShellOpenTest : public ::testing::Test {
 protected:
  // A stand-in opener that records its arguments, its pid and its process group, and then
  // exits.
  std::filesystem::path recorder() {
    auto const script = scratch_ / "opener";
    auto const part = (scratch_ / "record.part").string();
    test_support::write_file(
        script,
        "#!/bin/sh\n"
        "{ printf '%s\\n' \"$#\" \"$1\" \"$$\"; cut -d' ' -f5 /proc/$$/stat; } > '" +
            part + "'\n" + "mv '" + part + "' '" + record().string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  std::filesystem::path record() const { return scratch_ / "record"; }

  test_support::ScratchDir scratch_;
};

TEST_F(ShellOpenTest, TheTargetIsOneArgumentOfAnOpenerInItsOwnGroupThatIsReaped) {
  ShellOpen opener(recorder().string());
  std::string const target = "/tmp/a folder; $(touch " + (scratch_ / "pwned").string() + ")";
  ASSERT_TRUE(opener.open(target).has_value());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record()); }));
  auto lines = test_support::read_lines(record());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], target);
  EXPECT_EQ(lines[3], lines[2]) << "the opener leads a group of its own";
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "pwned"));
  // A child nobody waits for stays in the process table as a zombie.
  auto const proc = std::filesystem::path("/proc") / lines[2];
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
}

TEST_F(ShellOpenTest, AnOpenerThatCannotStartAnswersTheSystemsText) {
  ShellOpen opener((scratch_ / "missing").string());
  auto opened = opener.open("/tmp");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory");
  EXPECT_EQ(ShellOpen().program(), "xdg-open");
}

}  // namespace
}  // namespace quillop::framework
