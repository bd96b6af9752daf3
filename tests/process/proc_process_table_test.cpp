/*
 * Checks how process facts are read from a /proc tree and how single processes are killed. Most
 * tests point the table at a hand-made folder, where odd names, missing files and foreign entries
 * can be set up exactly. The last two use the system table: one follows a real child from start to
 * zombie, the other tries ids that must be refused.
 */
#include "process/proc_process_table.hpp"

#include "process/instance_marker.hpp"
#include "process/process_test_support.hpp"
#include "process/spawn.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quillop::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the content is on file before a table reads it.
void write_file(fs::path const& path, std::string const& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A hand-made /proc with a few processes.
class FakeProc : public ::testing::Test {
 protected:
  // Process 100 has every file, 200 is a zombie with nothing but its stat, and 300 has an empty
  // command line. The self folder and cpuinfo are not numeric and must not be listed.
  FakeProc() {
    auto const root = folder_.path();
    using namespace std::string_literals;
    // The name itself holds spaces and parentheses, so it runs to the last closing one: my (odd)
    // name, followed by state S and parent 1. Stopping at the first would shift the later fields.
    write_file(root / "100/stat", "100 (my (odd) name) S 1 100 100 0 -1 4194560");
    // The s suffix keeps the embedded NULs that separate the arguments; a plain literal would be
    // cut after node.
    write_file(root / "100/cmdline", "node\0server.js\0--quillop-sidecar\0"s);
    write_file(root / "100/environ", "HOME=/h\0QUILLOP_INSTANCE_DATA_DIR=/h/.quillop\0X=1\0"s);
    fs::create_symlink("/usr/bin/node", root / "100/exe");
    write_file(root / "200/stat", "200 (gone) Z 100 200 200 0 -1 0");
    write_file(root / "300/stat", "300 (kworker/0:1) I 2 0 0 0 -1 0");
    write_file(root / "300/cmdline", "");
    write_file(root / "self/stat", "1 (not a pid folder) S 0");
    write_file(root / "cpuinfo", "x");
  }

  process::testing::TemporaryFolder folder_;
};

TEST_F(FakeProc, reads_name_parent_arguments_executable_and_marker) {
  ProcProcessTable table(folder_.path().string());
  uint32_t const ids[] = {100};
  auto const found = table.refresh(ids);
  ASSERT_EQ(found.size(), 1u);
  auto const& info = found.front();
  EXPECT_EQ(info.pid, 100u);
  EXPECT_EQ(info.name, "my (odd) name");
  EXPECT_EQ(info.parent, 1u);
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"node", "server.js", "--quillop-sidecar"}));
  EXPECT_EQ(info.executable, "/usr/bin/node");
  EXPECT_EQ(info.instance_marker, "/h/.quillop");
  EXPECT_FALSE(info.zombie);
}

TEST_F(FakeProc, a_snapshot_lists_numeric_folders_and_leaves_unreadable_fields_empty) {
  ProcProcessTable table(folder_.path().string());
  auto snapshot = table.snapshot();
  // Folder iteration has no fixed order. After sorting, indexes 0, 1 and 2 are processes 100, 200
  // and 300.
  std::sort(snapshot.begin(), snapshot.end(),
            [](auto const& a, auto const& b) { return a.pid < b.pid; });
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_TRUE(snapshot[1].zombie);
  EXPECT_EQ(snapshot[1].parent, 100u);
  EXPECT_FALSE(snapshot[1].instance_marker.has_value());
  EXPECT_FALSE(snapshot[1].executable.has_value());
  EXPECT_EQ(snapshot[2].name, "kworker/0:1");
  EXPECT_EQ(snapshot[2].parent, 2u);
  EXPECT_TRUE(snapshot[2].arguments.empty());
}

// Results do not line up with the request once an id is missing: for 300, 999, 100, 300 the entry
// at index 1 is process 100. Callers have to match by pid.
TEST_F(FakeProc, refresh_keeps_the_order_and_duplicates_and_drops_missing_ids) {
  ProcProcessTable table(folder_.path().string());
  uint32_t const ids[] = {300, 999, 100, 300};
  auto const found = table.refresh(ids);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].pid, 300u);
  EXPECT_EQ(found[1].pid, 100u);
  EXPECT_EQ(found[2].pid, 300u);
}

TEST(ProcProcessTable, reads_a_real_child_of_this_test_with_its_marker) {
  process::testing::TemporaryFolder home;
  // Set before the spawn, so that the child inherits the same HOME under which the expected marker
  // is computed below.
  process::testing::ScopedVariable home_variable("HOME", home.path().string());
  runtime::ManualClock clock;
  auto tree = process::spawn_process_group(
      process::SpawnOptions{.program = "/bin/sleep", .arguments = {"sleep", "30"}}, process::Timings{}, clock);
  ASSERT_TRUE(tree);
  uint32_t const ids[] = {static_cast<uint32_t>(tree->pid())};
  auto& table = system_process_table();
  // posix_spawn returns while the kernel may still be setting up the new image, whose
  // arguments and environment read as empty until then.
  auto found = table.refresh(ids);
  auto const deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  // An empty result also ends the loop, and the size check after it then fails at once instead of
  // at the deadline.
  while (!found.empty() && found[0].arguments.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
    found = table.refresh(ids);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].parent, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(found[0].arguments, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(found[0].name, "sleep");
  EXPECT_EQ(found[0].instance_marker, process::instance_marker_value());
  ASSERT_TRUE(found[0].executable.has_value());
  EXPECT_EQ(fs::path(*found[0].executable).filename(), "sleep");

  EXPECT_TRUE(table.send_kill(ids[0]));
  // This wait reports the status without reaping the child, which is why the table still finds it
  // as a zombie afterwards.
  auto status = tree->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value, SIGKILL);
  auto const after = table.refresh(ids);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].zombie) << "killed but not reaped yet";
  // Keeps the tree's destructor from starting a termination for a group that has already been
  // killed.
  tree->mark_terminated();
}

// To kill(), 0 means the caller's own group and -1 every process it may signal. The unsigned id
// 4294967295 would turn into -1 as a pid_t, so both must be refused before any signal is sent.
TEST(ProcProcessTable, never_signals_a_group_or_everything) {
  auto& table = system_process_table();
  EXPECT_FALSE(table.send_kill(0));
  EXPECT_FALSE(table.send_kill(static_cast<uint32_t>(-1)));
  EXPECT_EQ(table.self_pid(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace quillop::process
