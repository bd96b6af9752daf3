// The slash-command listing of a workspace against what its work cannot avoid: 200 user
// skills and 100 command files, the workspace's links already current.
// - `slash::list_slash_commands` (the body of `cmd_list_slash_commands`: the link refresh,
//   the four folder scans, the front matter of every file, the merge);
// - a loop that lists the user's two folders and reads each file once.
// Goal: the listing within 4 times the loop at the median, and under 50 ms.
// Run: build/bench/programs/slash_commands_bench [samples]
//
// The program points HOME at a temporary folder of its own and removes it.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/slash.hpp"
#include "timing.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace slash = quillop::skills::slash;
using Clock = std::chrono::steady_clock;

constexpr int kSkills = 200;
constexpr int kCommands = 100;

void write_file(fs::path const& path, std::string const& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A front matter and a body of the size a real skill file has.
std::string skill_text(std::string const& name) {
  std::string text = "---\nname: " + name + "\ndescription: \"Helps with " + name +
                     ": when to use it, what it needs, what it gives back.\"\n---\n\n# " + name + "\n\n";
  for (int line = 0; line < 40; ++line) text += "Step " + std::to_string(line) + ": do the next part of the work.\n";
  return text;
}

// Lists `folder` and reads each entry's file (`inner` below it when given) once.
std::size_t list_and_read(fs::path const& folder, char const* inner) {
  std::size_t bytes = 0;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  char buffer[16384];
  while (dirent const* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    fs::path path = folder / entry->d_name;
    if (inner != nullptr) path /= inner;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<std::size_t>(count);
    ::close(fd);
  }
  ::closedir(listing);
  return bytes;
}

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  std::string pattern = (fs::temp_directory_path() / "slash-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  fs::path const base = fs::canonical(pattern);
  fs::path const home = base / "home";
  fs::path const data = home / ".quillop";
  fs::path const workspace = base / "ws";
  ::setenv("HOME", home.c_str(), 1);
  fs::create_directories(workspace);
  for (int i = 0; i < kSkills; ++i) {
    std::string const name = "skill-" + std::to_string(i);
    write_file(data / "skills" / name / "SKILL.md", skill_text(name));
  }
  for (int i = 0; i < kCommands; ++i) {
    std::string const name = "command-" + std::to_string(i);
    write_file(data / "commands" / (name + ".md"), skill_text(name));
  }

  // The first listing makes the links; the measured ones find them current.
  auto first = slash::list_slash_commands(workspace.string());
  if (!first || first->commands.size() != kSkills + kCommands + 8) {
    std::fprintf(stderr, "unexpected listing: %s\n", first ? "wrong size" : first.error().c_str());
    return 2;
  }

  std::vector<double> listing;
  std::vector<double> loop;
  std::size_t sink = 0;
  for (int sample = 0; sample < samples; ++sample) {
    auto start = Clock::now();
    auto listed = slash::list_slash_commands(workspace.string());
    listing.push_back(millis_since(start));
    sink += listed ? listed->commands.size() : 0;
    start = Clock::now();
    sink += list_and_read(data / "skills", "SKILL.md");
    sink += list_and_read(data / "commands", nullptr);
    loop.push_back(millis_since(start));
  }

  double const listing_ms = median(listing);
  double const loop_ms = median(loop);
  double const ratio = listing_ms / loop_ms;
  std::printf("%d skills, %d command files, links current; %d samples (sink %zu)\n", kSkills, kCommands, samples,
              sink);
  std::printf("list_slash_commands p50 %.2f ms; list-and-read loop p50 %.2f ms; ratio %.2f (goal <= 4, < 50 ms)\n",
              listing_ms, loop_ms, ratio);
  bool const met = ratio <= 4.0 && listing_ms < 50.0;
  std::printf("%s\n", met ? "goals met" : "goals NOT met");
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return met ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::main(argc, argv); }
