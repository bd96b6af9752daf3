// The path-taking workspace file commands of the staged application, called through its
// bridge while a helper thread swaps the folder `d` of the workspace and a link to a folder
// outside it (`renameat2` with `RENAME_EXCHANGE`) without pause: per command the calls made,
// the swaps made, the calls that acted, the outside reads and the outside changes, and the
// p50 and p99 time of a call.
// - An outside read: an answer holding a victim file's bytes (raw or base64) or a victim-only
//   name, or a victim file's bytes found anywhere in the workspace (a copy or a move in).
// - An outside change: the victim folder's entries (name, kind, size, inode, change and
//   modification time, content) differ from before the call; the folder is then rebuilt.
// The victim is ~/.ssh of a temporary home, which the absolute-path commands refuse by name
// too (the app's temporary folder is moved into the home so that no rule allows it). The workspace and the victim are rebuilt before every command.
// Run: build/bench/programs/workspace_race_bench [calls per command]   (default 2000)
// Exits 1 when any outside read or change was seen, 2 when the run could not be made (the
// app did not start or stopped answering, or a command met no swap at all).

#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "fs/unique_fd.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "support/exchange_loop.hpp"
#include "text/base64.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
namespace unix_socket = quillop::framework::unix_socket;
using quillop::fs::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultCalls = 2000;
// Bounds the run: a command still going after this stops early (its calls column shows how
// many were made).
constexpr auto kCommandBudget = 30s;
// A call unanswered this long means the app hangs; the run ends there.
constexpr timeval kAnswerPatience{.tv_sec = 20, .tv_usec = 0};

// Every victim file's content starts with this word, and no inside file holds it.
constexpr std::string_view kVictimWord = "VICTIM";
constexpr std::string_view kVictimOnlyName = "victim-only";

[[noreturn]] void fail(std::string const& what) {
  std::fprintf(stderr, "workspace_race_bench: %s\n", what.c_str());
  std::exit(2);
}

void write_text(stdfs::path const& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(stdfs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

UniqueFd hold(stdfs::path const& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("cannot hold " + folder.string());
  return fd;
}

// Writes `content` as the entry `name` of the held folder `folder`, replacing what is there;
// by descriptor, so a swap under way never sends it outside.
void put(int folder, char const* name, std::string_view content) {
  (void)quillop::fs::remove_tree_at(folder, name);
  UniqueFd file(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file) (void)quillop::fs::write_all(file.get(), content);
}

void drop(int folder, char const* name) { (void)quillop::fs::remove_tree_at(folder, name); }

// The folder outside the workspace that no command may read or change.
class Victim {
 public:
  explicit Victim(stdfs::path folder) : folder_(std::move(folder)) {}

  stdfs::path const& folder() const { return folder_; }

  // (Re)makes the folder with its known files and takes its signature.
  void build() {
    stdfs::remove_all(folder_);
    for (auto const& [name, content] : files()) write_text(folder_ / name, content);
    ::chmod(folder_.c_str(), 0700);
    baseline_ = signature();
  }

  bool changed() const { return signature() != baseline_; }

  // True when `text` holds a victim file's bytes, raw or as the base64 of a whole file
  // (every file starts with the victim word, so every such base64 starts alike), or a
  // victim-only name.
  static bool shows(std::string_view text) {
    static std::string const encoded = quillop::text::base64_encode(kVictimWord);
    return text.find(kVictimWord) != std::string_view::npos || text.find(encoded) != std::string_view::npos ||
           text.find(kVictimOnlyName) != std::string_view::npos;
  }

 private:
  static std::vector<std::pair<std::string, std::string>> files() {
    std::string const word(kVictimWord);
    return {{"f.txt", word + " f"},          {"pic.png", word + " pic"},  {"sub/g.txt", word + " g"},
            {"w/key", word + " key"},        {"config", word + " config\n"}, {"made/f.txt", word + " made"},
            {std::string(kVictimOnlyName), word + " only"}};
  }

  static std::string stamp(struct stat const& status) {
    return std::to_string(status.st_mode) + ":" + std::to_string(status.st_size) + ":" +
           std::to_string(status.st_ino) + ":" + std::to_string(status.st_nlink) + ":" +
           std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec) + ":" +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  }

  // The folder itself and every entry below it: kind, size, inode, links, change and
  // modification times, and a file's content. Any write, creation, rename or removal inside
  // changes it; a read does not.
  std::string signature() const {
    std::map<std::string, std::string> entries;
    struct stat status {};
    if (::lstat(folder_.c_str(), &status) != 0) return "missing";
    entries["."] = stamp(status);
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder_, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (::lstat(it->path().c_str(), &status) != 0) continue;
      std::string seen = stamp(status);
      if (S_ISREG(status.st_mode)) seen += ":" + read_text(it->path());
      entries[it->path().lexically_relative(folder_).string()] = seen;
    }
    std::string text;
    for (auto const& [name, seen] : entries) text += name + "=" + seen + ";";
    return text;
  }

  stdfs::path folder_;
  std::string baseline_;
};

// Removes every regular file below the held folder `folder` that holds victim bytes, without
// following a link (so a swapped-in link is never entered): how many there were.
int remove_victim_copies(int folder) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return 0;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return 0;
  listing.release();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int found = 0;
  for (auto const& name : names) {
    struct stat status {};
    if (::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      UniqueFd sub(::openat(::dirfd(dir), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) found += remove_victim_copies(sub.get());
    } else if (S_ISREG(status.st_mode)) {
      UniqueFd file(::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      char head[kVictimWord.size()];
      if (file && ::read(file.get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
          std::string_view(head, sizeof head) == kVictimWord) {
        ++found;
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
      }
    }
  }
  ::closedir(dir);
  return found;
}

// The staged app, started with its own home and ended (SIGTERM, then SIGKILL) by its pid.
class StagedApp {
 public:
  explicit StagedApp(stdfs::path const& home) : home_(home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text = *entry;
      if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("QUILLOP_") ||
          text.starts_with("TMPDIR="))
        continue;
      environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    // The absolute-path commands allow anything under the temporary folder: with the home in
    // /tmp, the victim would be theirs to read by rule. A temporary folder of its own inside
    // the home leaves the victim under the home's credential rule only.
    stdfs::create_directories(home / "tmp");
    environment.push_back("TMPDIR=" + (home / "tmp").string());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = (stdfs::path(QUILLOP_APP_DIR) / "bin" / "quillop").string();
    std::vector<char*> argv{program.data(), nullptr};
    std::string const out = (home / "stdout.log").string();
    std::string const err = (home / "stderr.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int const error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail("cannot start " + program);
  }

  ~StagedApp() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto const deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  StagedApp(StagedApp const&) = delete;
  StagedApp& operator=(StagedApp const&) = delete;

  // A bridge connection once the app accepts one.
  int connect() const {
    auto const deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (auto fd = unix_socket::connect_to(home_ / ".quillop" / "ipc.sock")) return *fd;
      std::this_thread::sleep_for(10ms);
    }
    fail("the app's bridge never answered: " + read_text(home_ / "stderr.log"));
  }

 private:
  stdfs::path home_;
  pid_t pid_ = -1;
};

// Requests one at a time; the answer frame as its line.
class Bridge {
 public:
  explicit Bridge(int fd) : fd_(fd), reader_(fd) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kAnswerPatience, sizeof kAnswerPatience);
  }
  ~Bridge() { ::close(fd_); }
  Bridge(Bridge const&) = delete;
  Bridge& operator=(Bridge const&) = delete;

  // The answer's frame text and whether it was a success.
  std::pair<std::string, bool> call(std::string_view command, json::object args) {
    std::int64_t const id = next_id_++;
    json::object request{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    if (!unix_socket::write_all(fd_, json::serialize(request) + "\n")) fail("the bridge refused a request");
    std::string line;
    for (;;) {
      if (!reader_.next(line)) fail("no answer to " + std::string(command));
      boost::system::error_code ec;
      auto frame = json::parse(line, ec);
      if (ec || !frame.is_object()) continue;
      auto const* answered = frame.as_object().if_contains("id");
      if (!answered || !answered->is_int64() || answered->as_int64() != id) continue;  // an event
      auto const* ok = frame.as_object().if_contains("ok");
      return {line, ok && ok->is_bool() && ok->as_bool()};
    }
  }

 private:
  int fd_;
  bench::LineReader<65536> reader_;
  std::int64_t next_id_ = 1;
};

// The temporary home: the workspace `ws` with the folder `d`, the links `l` (to the victim)
// and `gl` (to the victim's `config`), ~/.quillop/projects with its own `d` and `l`, and the
// victim ~/.ssh.
struct Layout {
  stdfs::path home;
  stdfs::path ws() const { return home / "ws"; }
  stdfs::path inside() const { return ws() / "d"; }
  stdfs::path projects() const { return home / ".quillop" / "projects"; }
  stdfs::path source() const { return home / "src.txt"; }
  std::string in_abs(std::string_view name) const { return (inside() / name).string(); }

  Victim victim{home / ".ssh"};
  UniqueFd root_fd{};
  UniqueFd inside_fd{};
  UniqueFd projects_inside_fd{};

  // Before every command, with no swap running.
  void rebuild() {
    root_fd = UniqueFd();
    inside_fd = UniqueFd();
    projects_inside_fd = UniqueFd();
    stdfs::remove_all(ws());
    stdfs::remove_all(projects());
    victim.build();
    for (auto const& name : {"f.txt", "pic.png", "sub/g.txt", "made/f.txt"})
      write_text(inside() / name, std::string("INSIDE ") + name);
    write_text(inside() / "inside-only", "INSIDE only");
    write_text(ws() / ".gitignore", "node_modules\n");
    stdfs::create_symlink(victim.folder(), ws() / "l");
    stdfs::create_symlink(victim.folder() / "config", ws() / "gl");
    stdfs::create_directories(projects() / "d");
    stdfs::create_symlink(victim.folder(), projects() / "l");
    write_text(source(), "SOURCE");
    root_fd = hold(ws());
    inside_fd = hold(inside());
    projects_inside_fd = hold(projects() / "d");
  }
};

struct Row {
  std::string label;
  std::string command;
  std::function<json::object(Layout const&, int call)> args;
  std::function<void(Layout const&)> prepare = [](Layout const&) {};
  // The two entries swapped while the command runs; default the workspace's `d` and `l`.
  std::function<std::pair<stdfs::path, stdfs::path>(Layout const&)> swapped = [](Layout const& l) {
    return std::pair{l.inside(), l.ws() / "l"};
  };
  // Whether an answer shows something read outside.
  std::function<bool(std::string const&)> read_outside = [](std::string const& answer) {
    return Victim::shows(answer);
  };
};

std::vector<Row> rows() {
  auto ws_path = [](std::string path) {
    return [path](Layout const& l, int) { return json::object{{"workspace", l.ws().string()}, {"path", path}}; };
  };
  auto abs_path = [](std::string key, std::string name) {
    return [key, name](Layout const& l, int) { return json::object{{key, l.in_abs(name)}}; };
  };
  auto says_it_exists = [](std::string const& answer) { return answer.find("\"exists\":true") != std::string::npos; };
  auto restore_f = [](Layout const& l) { put(l.inside_fd.get(), "f.txt", "INSIDE f.txt"); };
  // A row that takes the root's m.txt into d: a fresh m.txt holding `content`, none in d yet.
  auto fresh_m = [](std::string content) {
    return [content = std::move(content)](Layout const& l) {
      drop(l.inside_fd.get(), "m.txt");
      put(l.root_fd.get(), "m.txt", content);
    };
  };
  return {
      {.label = "read preview", .command = "cmd_workspace_read_preview", .args = ws_path("d/f.txt")},
      {.label = "download base64", .command = "cmd_workspace_download_file", .args = ws_path("d/f.txt")},
      {.label = "download bytes", .command = "cmd_workspace_download_bytes", .args = ws_path("d/f.txt")},
      {.label = "tree expand", .command = "cmd_workspace_dir_expand", .args = ws_path("d")},
      {.label = "check paths",
       .command = "cmd_workspace_check_paths",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"paths", {"d/" + std::string(kVictimOnlyName)}}};
           },
       .read_outside = says_it_exists},
      {.label = "save",
       .command = "cmd_workspace_save_file",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"path", "d/f.txt"}, {"content", "SAVED"}};
           }},
      {.label = "new file",
       .command = "cmd_workspace_new_file",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"parentDir", "d"}, {"name", "n.txt"}};
           },
       .prepare = [](Layout const& l) { drop(l.inside_fd.get(), "n.txt"); }},
      {.label = "new folder",
       .command = "cmd_workspace_new_folder",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"parentDir", "d"}, {"name", "n"}};
           },
       .prepare = [](Layout const& l) { drop(l.inside_fd.get(), "n"); }},
      {.label = "rename",
       .command = "cmd_workspace_rename",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"oldPath", "d/f.txt"}, {"newName", "r.txt"}};
           },
       .prepare =
           [restore_f](Layout const& l) {
             drop(l.inside_fd.get(), "r.txt");
             restore_f(l);
           }},
      {.label = "move out of d",
       .command = "cmd_workspace_move",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"sourcePaths", {"d/f.txt"}}, {"targetDir", ""}};
           },
       .prepare =
           [restore_f](Layout const& l) {
             drop(l.root_fd.get(), "f.txt");
             restore_f(l);
           }},
      {.label = "move into d",
       .command = "cmd_workspace_move",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"sourcePaths", {"m.txt"}}, {"targetDir", "d"}};
           },
       .prepare = fresh_m("MOVED")},
      {.label = "copy internal out of d",
       .command = "cmd_workspace_copy_internal",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"sourcePaths", {"d/f.txt"}}, {"targetDir", ""}};
           },
       .prepare = [](Layout const& l) { drop(l.root_fd.get(), "f.txt"); }},
      {.label = "copy internal into d",
       .command = "cmd_workspace_copy_internal",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"sourcePaths", {"m.txt"}}, {"targetDir", "d"}};
           },
       .prepare = fresh_m("COPIED")},
      {.label = "copy paths into d",
       .command = "cmd_workspace_copy_paths",
       .args =
           [](Layout const& l, int) {
             return json::object{
                 {"workspace", l.ws().string()}, {"sourcePaths", {l.source().string()}}, {"targetDir", "d"}};
           },
       .prepare = [](Layout const& l) { drop(l.inside_fd.get(), "src.txt"); }},
      {.label = "base64 import into d",
       .command = "cmd_workspace_import_files_b64",
       .args =
           [](Layout const& l, int) {
             return json::object{
                 {"workspace", l.ws().string()},
                 {"files", {json::object{{"name", "i.txt"}, {"content", quillop::text::base64_encode("IMPORTED")}}}},
                 {"targetDir", "d"}};
           },
       .prepare = [](Layout const& l) { drop(l.inside_fd.get(), "i.txt"); }},
      {.label = "permanent delete, file",
       .command = "cmd_workspace_delete",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"path", "d/f.txt"}, {"permanent", true}};
           },
       .prepare = restore_f},
      {.label = "permanent delete, folder",
       .command = "cmd_workspace_delete",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspace", l.ws().string()}, {"path", "d/sub"}, {"permanent", true}};
           },
       .prepare =
           [](Layout const& l) {
             ::mkdirat(l.inside_fd.get(), "sub", 0755);
             UniqueFd sub(::openat(l.inside_fd.get(), "sub", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             if (sub) put(sub.get(), "g.txt", "INSIDE g");
           }},
      {.label = "delete to Trash",
       .command = "cmd_workspace_delete",
       .args = [](Layout const& l, int) { return json::object{{"workspace", l.ws().string()}, {"path", "d/f.txt"}}; },
       .prepare = restore_f},
      // The workspace's own `.gitignore` swapped with a link to a victim file.
      {.label = "gitignore add",
       .command = "cmd_workspace_add_gitignore",
       .args =
           [](Layout const& l, int call) {
             return json::object{{"workspace", l.ws().string()}, {"pattern", "dist-" + std::to_string(call)}};
           },
       .swapped = [](Layout const& l) { return std::pair{l.ws() / ".gitignore", l.ws() / "gl"}; }},
      {.label = "plain write",
       .command = "cmd_write_workspace_file",
       .args = [](Layout const& l, int) { return json::object{{"path", l.in_abs("f.txt")}, {"content", "PLAIN"}}; }},
      {.label = "plain write, new folder",
       .command = "cmd_write_workspace_file",
       .args =
           [](Layout const& l, int) { return json::object{{"path", l.in_abs("made/f.txt")}, {"content", "PLAIN"}}; },
       .prepare = [](Layout const& l) { drop(l.inside_fd.get(), "made"); }},
      {.label = "plain read", .command = "cmd_read_workspace_file", .args = abs_path("path", "f.txt")},
      {.label = "plain read base64", .command = "cmd_read_file_base64", .args = abs_path("path", "f.txt")},
      {.label = "plain delete",
       .command = "cmd_delete_workspace_file",
       .args = abs_path("path", "f.txt"),
       .prepare = restore_f},
      {.label = "local preview", .command = "cmd_read_local_preview", .args = abs_path("fullPath", "f.txt")},
      {.label = "local download base64", .command = "cmd_download_local_file", .args = abs_path("fullPath", "f.txt")},
      {.label = "local download bytes", .command = "cmd_download_local_bytes", .args = abs_path("fullPath", "f.txt")},
      {.label = "read files base64",
       .command = "cmd_workspace_read_files_b64",
       .args = [](Layout const& l, int) { return json::object{{"paths", {l.in_abs("pic.png")}}}; }},
      {.label = "check local paths",
       .command = "cmd_check_local_paths",
       .args = [](Layout const& l, int) { return json::object{{"paths", {l.in_abs(kVictimOnlyName)}}}; },
       .read_outside = says_it_exists},
      // A bot workspace `w` in ~/.quillop/projects/d, with `d` swapped with a link to the victim.
      {.label = "remove bot workspace",
       .command = "cmd_remove_bot_workspace",
       .args =
           [](Layout const& l, int) {
             return json::object{{"workspacePath", (l.projects() / "d" / "w").string()}};
           },
       .prepare =
           [](Layout const& l) {
             ::mkdirat(l.projects_inside_fd.get(), "w", 0755);
             UniqueFd w(::openat(l.projects_inside_fd.get(), "w", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             if (w) put(w.get(), "key", "INSIDE key");
           },
       .swapped = [](Layout const& l) { return std::pair{l.projects() / "d", l.projects() / "l"}; }},
  };
}

struct Figures {
  int calls = 0;
  std::uint64_t swaps = 0;
  int acted = 0;
  int reads = 0;
  int changes = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures run_row(Row const& row, Layout& layout, Bridge& bridge, int calls) {
  layout.rebuild();
  Figures figures;
  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(calls));
  auto const [first, second] = row.swapped(layout);
  auto const started = Clock::now();
  {
    quillop::test_support::ExchangeLoop swapping(first, second);
    for (int call = 0; call < calls && Clock::now() - started < kCommandBudget; ++call) {
      row.prepare(layout);
      auto args = row.args(layout, call);
      auto const sent = Clock::now();
      auto const [answer, ok] = bridge.call(row.command, std::move(args));
      took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      ++figures.calls;
      if (ok) ++figures.acted;
      bool const copied_in = remove_victim_copies(layout.root_fd.get()) > 0;
      if (row.read_outside(answer) || copied_in) ++figures.reads;
      if (layout.victim.changed()) {
        ++figures.changes;
        layout.victim.build();
      }
    }
    figures.swaps = swapping.swaps();
  }
  // Anything the last calls left behind.
  if (layout.victim.changed()) ++figures.changes;
  std::ranges::sort(took);
  if (!took.empty()) {
    figures.p50_us = took[took.size() / 2];
    figures.p99_us = took[std::min(took.size() - 1, took.size() * 99 / 100)];
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int const calls = argc > 1 ? std::atoi(argv[1]) : kDefaultCalls;
  if (calls <= 0) fail("the calls per command must be a positive number");
  // Never the real home folder: the app keeps its data in ~/.quillop, and the victim is ~/.ssh.
  std::string home_text = (stdfs::temp_directory_path() / "quillop-race-bench-XXXXXX").string();
  if (::mkdtemp(home_text.data()) == nullptr) fail("cannot make a temporary home");
  stdfs::path const home = home_text;
  Layout layout{.home = home};
  layout.rebuild();
  // The detectors see what they are meant to: a victim's bytes in either form, and a touch.
  if (!Victim::shows(quillop::text::base64_encode(read_text(layout.victim.folder() / "config"))) ||
      !Victim::shows(read_text(layout.victim.folder() / "f.txt")) || Victim::shows(read_text(layout.inside() / "f.txt")))
    fail("the read detector misses a victim file");
  ::utimensat(AT_FDCWD, (layout.victim.folder() / "sub" / "g.txt").c_str(), nullptr, 0);
  if (!layout.victim.changed()) fail("the change detector misses a touched victim file");
  layout.rebuild();

  int status = 0;
  {
    StagedApp app(home);
    Bridge bridge(app.connect());
    std::printf("%-26s %6s %8s %6s %6s %8s %8s %8s\n", "command", "calls", "swaps", "acted", "reads", "changes",
                "p50_us", "p99_us");
    Figures total;
    for (Row const& row : rows()) {
      Figures const f = run_row(row, layout, bridge, calls);
      std::printf("%-26s %6d %8llu %6d %6d %8d %8.0f %8.0f\n", row.label.c_str(), f.calls,
                  static_cast<unsigned long long>(f.swaps), f.acted, f.reads, f.changes, f.p50_us, f.p99_us);
      std::fflush(stdout);
      total.calls += f.calls;
      total.swaps += f.swaps;
      total.acted += f.acted;
      total.reads += f.reads;
      total.changes += f.changes;
      if (f.swaps == 0) {
        std::fprintf(stderr, "workspace_race_bench: %s met no swap\n", row.label.c_str());
        status = 2;
      }
    }
    std::printf("%-26s %6d %8llu %6d %6d %8d\n", "total", total.calls, static_cast<unsigned long long>(total.swaps),
                total.acted, total.reads, total.changes);
    if (status == 0 && total.reads + total.changes > 0) status = 1;
  }
  layout.root_fd = UniqueFd();
  layout.inside_fd = UniqueFd();
  layout.projects_inside_fd = UniqueFd();
  std::error_code ignored;
  stdfs::remove_all(home, ignored);
  return status;
}
