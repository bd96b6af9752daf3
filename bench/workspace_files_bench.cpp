// The workspace file tree and the fuzzy name search on a large workspace, against what their
// work cannot avoid: 100,000 files in 2,000 folders, 30,000 of them under `node_modules` and
// 5,000 under `.git` (a real repository whose index lists the ordinary files).
// - `tree::build_tree` against a plain getdents + fstatat scan of the folders the tree reads
//   (goal: within 2 at the median);
// - `search::walk_and_match` for "cmpnt" against the same scan of the entries the search
//   examines, by the same skip and limit rules, without matching (goal: within 1.5);
// - `find` over the whole workspace and `git ls-files` beside them, for scale;
// - a download, a preview and an inside copy of 200 files three folders down, each as the
//   commands resolve and read it (no goal: compared with the same program built before a
//   change).
// Run: build/bench/programs/workspace_files_bench [samples]
//
// The program works in a temporary folder of its own and removes it.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "timing.hpp"
#include "workspace_files/download.hpp"
#include "workspace_files/file_search.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/preview.hpp"
#include "workspace_files/transfer.hpp"
#include "workspace_files/tree.hpp"

// Built before the commands held their files open, this program resolves by path; the same
// source then measures both forms.
#if __has_include("fs/beneath.hpp")
#define QUILLOP_BENCH_HELD_FILES 1
#endif

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
namespace tree = quillop::workspace_files::tree;
namespace search = quillop::workspace_files::search;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 50;
constexpr char const* kKinds[] = {"Component", "service", "helper", "model", "view",
                                  "store",     "types",   "index",  "utils", "config"};
constexpr char const* kExtensions[] = {".tsx", ".ts", ".js", ".md", ".json"};

void write_file(fs::path const& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  [[maybe_unused]] ssize_t const written = ::write(fd, "x\n", 2);
  ::close(fd);
}

// `count` files in `folder`, named like a source tree's.
void fill(fs::path const& folder, int count, int& serial) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i, ++serial) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%05d%s", kKinds[serial % 10], serial, kExtensions[serial % 5]);
    write_file(folder / name);
  }
}

std::size_t count_files(fs::path const& folder, std::size_t* folders) {
  std::size_t files = 0;
  for (auto const& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory()) ++*folders;
    else ++files;
  }
  return files;
}

// Runs `argv` in `cwd` with its output discarded; its exit status.
int run(std::vector<std::string> const& argv, fs::path const& cwd, fs::path const& home) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::vector<char*> args;
    for (auto const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// 100,000 files in 2,000 folders: `src` (1 + 36 modules + 36 * 35 parts), `docs`, `tests` and
// `scripts` hold 65,000; `node_modules` (1 + 599 packages) 30,000; `.git` 5,000 in 100 folders,
// the repository's own files padded with filler.
void build_workspace(fs::path const& root, fs::path const& home) {
  int serial = 0;
  fill(root / "docs", kFilesPerFolder, serial);
  fill(root / "tests", kFilesPerFolder, serial);
  fill(root / "scripts", kFilesPerFolder, serial);
  fill(root / "src", kFilesPerFolder, serial);
  for (int m = 0; m < 36; ++m) {
    char module[16];
    std::snprintf(module, sizeof module, "m%02d", m);
    fill(root / "src" / module, kFilesPerFolder, serial);
    for (int p = 0; p < 35; ++p) {
      char part[16];
      std::snprintf(part, sizeof part, "part%02d", p);
      fill(root / "src" / module / part, kFilesPerFolder, serial);
    }
  }
  fill(root / "node_modules", kFilesPerFolder, serial);
  for (int p = 0; p < 599; ++p) fill(root / "node_modules" / ("pkg" + std::to_string(p)), kFilesPerFolder, serial);

  if (run({"git", "init", "-q"}, root, home) != 0 ||
      run({"git", "config", "user.email", "bench@example.invalid"}, root, home) != 0) {
    std::fprintf(stderr, "git init failed\n");
    std::exit(2);
  }
  std::ofstream(root / ".git" / "info" / "exclude", std::ios::app) << "node_modules/\n";
  if (run({"git", "add", "-A"}, root, home) != 0) {
    std::fprintf(stderr, "git add failed\n");
    std::exit(2);
  }
  std::size_t git_folders = 0;
  int const git_files = static_cast<int>(count_files(root / ".git", &git_folders));
  // Pad `.git` to 5,000 files in 100 folders (itself and "filler" among them).
  int const filler_folders = std::max(1, 100 - static_cast<int>(git_folders) - 2);
  int const needed = std::max(0, 5'000 - git_files);
  for (int f = 0; f < filler_folders; ++f) {
    int const here = needed / filler_folders + (f + 1 == filler_folders ? needed % filler_folders : 0);
    fs::path const folder = root / ".git" / "filler" / std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < here; ++i) write_file(folder / ("object" + std::to_string(i)));
  }
}

// The system calls a folder scan cannot avoid: open, getdents, one fstatat per entry.
struct Scan {
  std::array<char, 32 * 1024> buffer{};

  // Calls `visit(fd, name, status)` for each entry of the open folder `fd`.
  template <class Visit>
  void entries(int fd, Visit&& visit) {
    for (;;) {
      long const n = ::getdents64(fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      for (long offset = 0; offset < n;) {
        auto const* entry = reinterpret_cast<dirent64 const*>(buffer.data() + offset);
        offset += entry->d_reclen;
        char const* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat status {};
        if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!visit(fd, name, status)) return;
      }
    }
  }
};

// Every folder the tree read (its loaded folders, the root among them), as absolute paths.
void loaded_folders(tree::DirectoryTreeNode const& node, fs::path const& root, std::vector<fs::path>& out) {
  if (node.type != tree::NodeKind::dir || !node.loaded) return;
  out.push_back(node.path.empty() ? root : root / node.path);
  for (auto const& child : node.children) loaded_folders(child, root, out);
}

std::size_t scan_folders(std::vector<fs::path> const& folders) {
  Scan scan;
  std::size_t seen = 0;
  for (auto const& folder : folders) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    scan.entries(fd, [&](int, char const*, struct stat const&) {
      ++seen;
      return true;
    });
    ::close(fd);
  }
  return seen;
}

// The search's walk without the matching: the same limit, skips and descent.
struct SearchScan {
  std::size_t examined = 0;
  void folder(int parent, char const* name, int level) {
    if (level > 8 || examined >= search::kEntriesExamined) return;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A buffer per level: a subfolder is read while its parent's listing is open.
    Scan scan;
    for (;;) {
      long const n = ::getdents64(fd, scan.buffer.data(), scan.buffer.size());
      if (n <= 0) break;
      bool stop = false;
      for (long offset = 0; offset < n && !stop;) {
        auto const* entry = reinterpret_cast<dirent64 const*>(scan.buffer.data() + offset);
        offset += entry->d_reclen;
        char const* entry_name = entry->d_name;
        if (entry_name[0] == '.' && (entry_name[1] == '\0' || (entry_name[1] == '.' && entry_name[2] == '\0')))
          continue;
        if (examined >= search::kEntriesExamined) {
          stop = true;
          break;
        }
        ++examined;
        if (entry_name[0] == '.' || std::strcmp(entry_name, "node_modules") == 0) continue;
        struct stat status {};
        if (::fstatat(fd, entry_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(status.st_mode)) continue;
        if (S_ISDIR(status.st_mode)) folder(fd, entry_name, level + 1);
      }
      if (stop) break;
    }
    ::close(fd);
  }
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

template <class Work>
std::vector<double> sample(int samples, Work&& work) {
  work();  // warm the caches and the allocator
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    auto const start = Clock::now();
    work();
    times.push_back(millis_since(start));
  }
  return times;
}

// Samples `work` and `baseline` in turns, so that a busy machine slows both alike.
template <class Work, class Baseline>
std::pair<std::vector<double>, std::vector<double>> sample_in_turns(int samples, Work&& work, Baseline&& baseline) {
  work();
  baseline();
  std::vector<double> work_times;
  std::vector<double> baseline_times;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    work();
    work_times.push_back(millis_since(start));
    start = Clock::now();
    baseline();
    baseline_times.push_back(millis_since(start));
  }
  return {work_times, baseline_times};
}

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char pattern[] = "/tmp/quillop-ws-bench-XXXXXX";
  fs::path const base = ::mkdtemp(pattern);
  fs::path const root = base / "workspace";
  fs::path const home = base / "home";
  fs::create_directories(root);
  fs::create_directories(home);

  auto const made = Clock::now();
  build_workspace(root, home);
  std::size_t folders = 0;
  std::size_t const files = count_files(root, &folders);
  std::printf("workspace: %zu files in %zu folders (made in %.0f ms)\n", files, folders, millis_since(made));

  bool met = true;

  // The tree.
  tree::DirectoryTreeResult shape = tree::build_tree(root);
  std::vector<fs::path> read_folders;
  loaded_folders(shape.tree, root, read_folders);
  std::size_t const scanned = scan_folders(read_folders);
  auto const [tree_times, scan_times] =
      sample_in_turns(samples, [&] { shape = tree::build_tree(root); }, [&] { scan_folders(read_folders); });
  std::size_t json_bytes = 0;
  auto const tree_json_times =
      sample(samples, [&] { json_bytes = boost::json::serialize(tree::to_json(tree::build_tree(root))).size(); });
  double const tree_ratio = ratio(median(tree_times), median(scan_times));
  met = met && tree_ratio <= 2.0;
  std::printf(
      "tree: %llu files, %llu folders, truncated %d; %zu folders read holding %zu entries\n"
      "  build_tree p50 %.2f ms (with JSON, %zu bytes: %.2f ms); getdents+fstatat of the same folders p50 "
      "%.2f ms; ratio %.2f (goal <= 2)\n",
      static_cast<unsigned long long>(shape.summary.total_files),
      static_cast<unsigned long long>(shape.summary.total_dirs), shape.truncated ? 1 : 0, read_folders.size(),
      scanned, median(tree_times), json_bytes, median(tree_json_times), median(scan_times), tree_ratio);

  // The search.
  std::vector<quillop::workspace_files::FileSearchResult> found;
  std::size_t examined = 0;
  auto const [search_times, walk_times] = sample_in_turns(
      samples, [&] { found = search::walk_and_match(root, "cmpnt"); },
      [&] {
        SearchScan scan;
        scan.folder(AT_FDCWD, root.c_str(), 0);
        examined = scan.examined;
      });
  double const search_ratio = ratio(median(search_times), median(walk_times));
  met = met && search_ratio <= 1.5;
  std::printf(
      "search \"cmpnt\": %zu answered (best %s); %zu entries examined\n"
      "  walk_and_match p50 %.2f ms; getdents+fstatat of the same entries p50 %.2f ms; ratio %.2f (goal <= 1.5)\n",
      found.size(), found.empty() ? "-" : found.front().path.c_str(), examined, median(search_times),
      median(walk_times), search_ratio);

  // Downloads, previews and inside copies, each resolved as its command resolves it.
  namespace ws = quillop::workspace_files;
  fs::path const real_root = fs::canonical(root);
  constexpr int kLooseFiles = 200;
  fs::create_directories(root / "deep" / "a" / "b");
  std::string const body(16 * 1024, 'x');
  for (int i = 0; i < kLooseFiles; ++i) {
    std::ofstream(root / "deep" / "a" / "b" / ("file_" + std::to_string(i) + ".txt")) << body;
  }
  auto const relative = [](int i) { return "deep/a/b/file_" + std::to_string(i) + ".txt"; };
  std::size_t bytes_read = 0;
  auto const download_all = [&] {
    for (int i = 0; i < kLooseFiles; ++i) {
#ifdef QUILLOP_BENCH_HELD_FILES
      auto held = ws::path_safety::open_existing_inside_workspace(real_root, relative(i), ws::path_safety::HeldFor::reading);
      auto bytes = ws::download::read_bounded_bytes(held->fd.get());
#else
      auto path = ws::path_safety::resolve_existing_inside_workspace(real_root, relative(i));
      auto bytes = ws::download::read_bounded_bytes(*path);
#endif
      bytes_read += bytes ? bytes->size() : 0;
    }
  };
  auto const preview_all = [&] {
    for (int i = 0; i < kLooseFiles; ++i) {
#ifdef QUILLOP_BENCH_HELD_FILES
      auto held = ws::path_safety::open_existing_inside_workspace(real_root, relative(i), ws::path_safety::HeldFor::reading);
      auto preview = ws::read_preview::read_preview_resolved(held->fd.get(), relative(i));
#else
      auto path = ws::path_safety::resolve_existing_inside_workspace(real_root, relative(i));
      auto preview = ws::read_preview::read_preview_resolved(*path, relative(i));
#endif
      bytes_read += preview ? preview->size : 0;
    }
  };
  int copy_round = 0;
  std::size_t copied = 0;
  auto const copy_all = [&] {
    std::string const target = "copies/" + std::to_string(copy_round++);
    fs::create_directories(root / target);
    ws::transfer::CopyInternalRequest request{.workspace = real_root.string(), .source_paths = {}, .target_dir = target};
    for (int i = 0; i < kLooseFiles; ++i) request.source_paths.push_back(relative(i));
    auto result = ws::transfer::copy_internal(request);
    copied += result ? result->copied_files.size() : 0;
  };
  auto const download_times = sample(samples, download_all);
  auto const preview_times = sample(samples, preview_all);
  auto const copy_times = sample(samples, copy_all);
  std::printf(
      "files: %d files of %zu bytes three folders down (%zu bytes read, %zu copied)\n"
      "  download p50 %.2f ms; preview p50 %.2f ms; inside copy p50 %.2f ms\n",
      kLooseFiles, body.size(), bytes_read, copied, median(download_times), median(preview_times),
      median(copy_times));

  // Outside tools, for scale.
  int const tool_samples = std::max(1, samples / 3);
  auto const find_times = sample(tool_samples, [&] { run({"find", root.string(), "-mindepth", "1"}, root, home); });
  auto const git_times = sample(tool_samples, [&] { run({"git", "ls-files"}, root, home); });
  std::printf("beside: find over all %zu entries p50 %.2f ms; git ls-files p50 %.2f ms\n", files + folders,
              median(find_times), median(git_times));

  std::printf("%s\n", met ? "goals met" : "goals NOT met");
  fs::remove_all(base);
  return met ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::main(argc, argv); }
