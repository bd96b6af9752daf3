/*
 * Switches an autostart entry on and off in a temporary folder, checking the whole text of the
 * written desktop file and that `is_enabled` follows along.
 */
#include "framework/launch_at_login.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quillop::framework {
namespace {

TEST(LaunchAtLogin, writes_and_removes_an_autostart_entry_with_quoted_arguments) {
  // `mkdtemp` overwrites the X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/quillop-autostart-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  // The `autostart` subfolder does not exist yet, so `enable` has to create it.
  LaunchAtLogin plugin{.application_name = "Quillop",
                       .executable = "/opt/Quillop app/bin/quillop",
                       .arguments = {"--minimized"},
                       .autostart_folder = folder / "autostart"};
  EXPECT_FALSE(plugin.is_enabled());
  ASSERT_TRUE(plugin.enable().has_value());
  EXPECT_TRUE(plugin.is_enabled());
  std::ifstream in(plugin.entry_path());
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Quillop\nExec=\"/opt/Quillop app/bin/quillop\" \"--minimized\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(plugin.disable().has_value());
  EXPECT_FALSE(plugin.is_enabled());
  // Disabling with no entry left still succeeds.
  EXPECT_TRUE(plugin.disable().has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillop::framework
