// A memory write killed midway: a child process runs 200 writes of one topic note from eight
// threads at once, each a whole version of its own; the parent kills it with SIGKILL after a
// seeded number of file events in the topic folder (so a kill lands in any phase of a write)
// and checks that the note holds exactly one whole version, then lets the next child go on.
#include "workspace_files/memory_files.hpp"

#include "support/crash_round.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace quillop::workspace_files::memory_files {
namespace {

namespace stdfs = std::filesystem;

constexpr int kWrites = 200;
constexpr int kThreads = 8;
constexpr unsigned kSeed = 20261218;
constexpr std::string_view kNote = "memory/topics/plan.md";

// Version `number`: a header naming it and a body long enough that a write takes several
// system calls, every byte telling which version it belongs to.
std::string version(int number) {
  std::string text = "version " + std::to_string(number) + "\n";
  text.append(48 * 1024 + static_cast<std::size_t>(number) * 7,
              static_cast<char>('a' + number % 26));
  return text;
}

bool is_whole_version(std::string const& text) {
  if (!text.starts_with("version ")) return false;
  std::size_t const end = text.find('\n');
  if (end == std::string::npos) return false;
  int const number = std::stoi(text.substr(8, end - 8));
  return number >= -1 && number < kWrites && text == version(number);
}

class MemoryCrash : public testing::ScratchHome {
 protected:
  MemoryCrash() { stdfs::create_directories(root_ / "memory/topics"); }

  // Writes versions `first` onwards from eight threads, one byte on `report` per finished
  // write. Never returns.
  [[noreturn]] void run_child(int first, int report) const {
    std::atomic<int> next{first};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
          for (int number = next++; number < kWrites; number = next++) {
            if (!memory_write(root_.string(), kNote, version(number), std::nullopt)) failed = true;
            char const done = 1;
            if (::write(report, &done, 1) != 1) failed = true;
          }
        });
      }
    }
    ::_exit(failed ? 4 : 0);
  }

  stdfs::path const root_ = home() / "ws";
};

TEST_F(MemoryCrash, a_killed_writer_leaves_one_whole_version) {
  ASSERT_TRUE(memory_write(root_.string(), kNote, version(-1), std::nullopt));
  std::mt19937 kills(kSeed);
  int done = 0;
  int rounds = 0;
  int interrupted = 0;  // kills that stopped a child before its last write
  while (done < kWrites) {
    std::optional<int> kill_after;
    if (rounds < 6) kill_after = 1 + static_cast<int>(kills() % 600);
    test_support::FolderEvents const watch((root_ / "memory/topics"));
    int const first = done;
    done += test_support::run_crash_round([&](int report) { run_child(first, report); },
                                          watch.events(),
                                          kill_after);
    ++rounds;
    if (kill_after && done < kWrites) ++interrupted;
    if (HasFailure()) return;

    std::string const text = read(root_ / kNote);
    ASSERT_TRUE(is_whole_version(text))
        << "after round " << rounds << ": " << text.size() << " bytes, " << text.substr(0, 20);
    auto inventory = memory_inventory(root_.string());
    ASSERT_TRUE(inventory) << inventory.error();
  }
  EXPECT_GT(interrupted, 0) << "no kill landed amid the writes";
}

}  // namespace
}  // namespace quillop::workspace_files::memory_files
