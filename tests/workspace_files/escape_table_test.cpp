// Every path-taking workspace command against what an attacker plants in the workspace: a
// link out, a folder and a link to outside swapped without pause while the command runs, a
// pipe or a device where a file is expected, an oversized path and a NUL byte. Each must
// refuse or act inside; nothing outside is read, written, renamed or deleted, and every
// answer comes within its time.
#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/exchange_loop.hpp"
#include "text/base64.hpp"
#include "workspace_files/bot_workspaces.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

namespace quillop::workspace_files::escape_table_tests {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;
using Clock = std::chrono::steady_clock;

// A guard against a command that hangs on a pipe or chews on a path, generous enough for a
// loaded machine: the commands answer in far less.
constexpr auto kAnswerGuard = std::chrono::seconds(1);

// Writes `content` as the file `name` of the held folder `folder`, replacing what is there.
void put(int folder, char const* name, std::string_view content) {
  (void)quillop::fs::remove_tree_at(folder, name);
  // The name has just been removed, so O_EXCL demands a fresh file and cannot write through a link
  // left under it. If the removal did not work, the open fails and the assertion reports it. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  quillop::fs::UniqueFd file(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file) << name;
  ASSERT_TRUE(quillop::fs::write_all(file.get(), content));
}

// The result is dropped on purpose: a refused command leaves nothing to remove, so a missing entry
// is normal here.
void drop(int folder, char const* name) { (void)quillop::fs::remove_tree_at(folder, name); }

// A file that cannot be opened gives an empty string, so comparing the result with a marker word
// is simply false when no copy was made.
std::string contents_of(stdfs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The descriptor stays bound to the folder itself and not to its name. Once `d` and `l` trade
// names, openat and mkdirat through it still reach the same folder, which is what lets the tests
// reset their files during a swap. O_PATH is enough for that use.
quillop::fs::UniqueFd hold(stdfs::path const& folder) {
  return quillop::fs::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Every entry below `folder` with its content (files) or kind: what an outside write, rename
// or delete would change.
std::string signature_of(stdfs::path const& folder) {
  // The map sorts by relative path, so the unspecified order of directory iteration cannot make
  // two equal trees look different.
  std::map<std::string, std::string> entries;
  // The iterator does not descend into linked folders by default, and the top folder itself gets
  // no entry; only what lies below it counts.
  for (auto const& entry : stdfs::recursive_directory_iterator(folder)) {
    // lstat describes a link itself and not its target, so replacing a file by a link to an equal
    // file shows. Reading a file leaves all these values alone, which is why reads have to be
    // caught through the answers instead.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // Kind, size, inode and change time: any write, replacement or swap changes one of them.
    entries[entry.path().lexically_relative(folder).string()] =
        std::to_string(status.st_mode) + ":" + std::to_string(status.st_size) + ":" + std::to_string(status.st_ino) +
        ":" + std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
  }
  // A seven-byte file with mode 0644 adds text such as
  // `f.txt=33188:7:<inode>:<seconds>.<nanoseconds>;`, where 33188 is octal 100644. Signatures are
  // only ever compared for equality.
  std::string text;
  for (auto const& [name, seen] : entries) text += name + "=" + seen + ";";
  return text;
}

// The inside folder `d` and the outside folder: ~/.ssh, which no command may touch and which
// the plain commands refuse by name too. `l` links to it from the workspace.
class EscapeTable : public testing::ScratchHome {
 public:
  // The order matters: both trees must exist before the descriptors are taken, the descriptors
  // must be taken before a test starts swapping names, and the outside signature must come after
  // the last write to that folder.
  EscapeTable() {
    stdfs::create_directories(inside());
    stdfs::create_directories(outside());
    // Both folders get the same names with different words. A command led through the link
    // therefore finds a file where it expects one, and the word tells which folder it came from.
    for (auto const& [folder, word] : {std::pair{inside(), "INSIDE"}, std::pair{outside(), "OUTSIDE"}}) {
      write(folder / "f.txt", word);
      write(folder / "pic.png", word);
      write(folder / "sub" / "g.txt", word);
    }
    // These two names exist on one side only, so a listing or an existence check betrays the
    // folder it looked at even though it shows no content.
    write(inside() / "inside-only", "");
    write(outside() / "outside-only", "");
    stdfs::create_symlink(outside(), root() / "l");
    write(temporary() / "src.txt", "SOURCE");
    inside_ = hold(inside());
    root_fd_ = hold(root());
    outside_signature_ = signature_of(outside());
  }

  stdfs::path root() const { return home() / "ws"; }
  // This file lies outside the workspace by design: it is the source for the command that copies
  // absolute paths in, where only the target folder is under test.
  stdfs::path source() const { return temporary() / "src.txt"; }
  stdfs::path inside() const { return root() / "d"; }
  stdfs::path outside() const { return home() / ".ssh"; }
  std::string ws() const { return root().string(); }
  // The result names the folder `d` as text, so a command given it has to resolve `d` again,
  // unlike the helpers that work through the held descriptor.
  std::string in_abs(std::string_view name) const { return (root() / "d" / name).string(); }

  // The answer as one text: the error, the JSON, or the raw bytes.
  std::string call(std::string_view name, json::object args, bool bytes = false) {
    // The two harness calls return different types. Both are flattened to one string so that the
    // same leak checks can search either; a failure gets the prefix `<error> `, which serialized
    // JSON cannot begin with.
    if (bytes) {
      auto answer = harness_.call_bytes(commands_, name, json::value(std::move(args)));
      return answer ? std::string(answer->begin(), answer->end()) : "<error> " + error_text(answer);
    }
    auto answer = harness_.call(commands_, name, json::value(std::move(args)));
    return answer ? json::serialize(*answer) : "<error> " + error_text(answer);
  }

  // True when `answer` shows something read outside: a file's content or a listing's name.
  static bool shows_outside(std::string const& answer) {
    // The third search covers answers that carry file content as base64: OUTSIDE becomes
    // `T1VUU0lERQ==`. With its padding this matches only when the word ends the encoded content,
    // which holds because the fixture's files contain the word and nothing else.
    return answer.find("OUTSIDE") != std::string::npos || answer.find("outside-only") != std::string::npos ||
           answer.find(text::base64_encode("OUTSIDE")) != std::string::npos;
  }

  int inside_fd() const { return inside_.get(); }
  int root_fd() const { return root_fd_.get(); }
  std::string const& outside_signature() const { return outside_signature_; }

 private:
  // The harness is built from the runtime, so the runtime must be declared first; it is then also
  // destroyed after the harness.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = commands();
  quillop::fs::UniqueFd inside_;
  quillop::fs::UniqueFd root_fd_;
  std::string outside_signature_;
};

// One row: a command, its arguments (naming `d/...` or `<root>/d/...`), what to put back in
// the inside folder (through its held descriptor) before each call, and how to tell a copy
// that carried outside bytes in.
struct Row {
  std::string_view command;
  // A function and not a value, because the paths depend on the fixture's temporary home, which
  // does not exist yet when the table is written.
  std::function<json::object(EscapeTable const&)> args;
  // The default does nothing and suits commands that leave their input usable for the next call. A
  // row that consumes its input or creates a new name has to undo that here, or later rounds would
  // fail for a harmless reason.
  std::function<void(EscapeTable const&)> prepare = [](EscapeTable const&) {};
  bool bytes = false;
  // Used by the swap test only; the static link test calls each row once.
  int calls = 100;
  // For rows whose result is a file inside the workspace, the answer alone cannot prove that the
  // right bytes were copied, so this looks at the file.
  std::function<bool(EscapeTable const&)> leaked = [](EscapeTable const&) { return false; };
  // Whether the answer itself shows something outside; an answer that only says whether a
  // path exists names the path it was asked about, so it leaks by its verdict instead.
  std::function<bool(std::string const&)> answer_leaks = &EscapeTable::shows_outside;
};

// A path check that finds the outside-only file has looked outside.
bool finds_the_outside_only_file(std::string const& answer) {
  // The row asks for `d/outside-only`. The real `d` has no such file, so a true verdict means that
  // the lookup went through the link.
  return answer.find("\"exists\":true") != std::string::npos;
}

// Both the static and the swap test run this table. Paths must name the inside folder as `d/...`,
// `/d/...` or the bare value `d`, since those are the spellings the static test rewrites to `l`;
// any other spelling would quietly test the plain folder there.
std::vector<Row> rows() {
  // The returned lambda captures the path by value because it is called long after this helper's
  // parameter is gone.
  auto ws_path = [](std::string path) {
    return [path](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"path", path}}; };
  };
  // Matches rows that bring `d/f.txt` to the workspace root. Their prepare step drops the root's
  // `f.txt` first, so a stale copy from an earlier round cannot be mistaken for a new leak.
  auto copied_outside_bytes = [](EscapeTable const& t) {
    return contents_of(t.root() / "f.txt") == "OUTSIDE";
  };
  return {
      {.command = "cmd_workspace_read_preview", .args = ws_path("d/f.txt")},
      {.command = "cmd_workspace_download_file", .args = ws_path("d/f.txt")},
      {.command = "cmd_workspace_download_bytes", .args = ws_path("d/f.txt"), .bytes = true},
      {.command = "cmd_workspace_dir_expand", .args = ws_path("d")},
      {.command = "cmd_workspace_save_file",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"path", "d/f.txt"}, {"content", "SAVED"}}; }},
      {.command = "cmd_workspace_new_file",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"parentDir", "d"}, {"name", "n.txt"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "n.txt"); }},
      {.command = "cmd_workspace_new_folder",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"parentDir", "d"}, {"name", "n"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "n"); }},
      {.command = "cmd_workspace_rename",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"oldPath", "d/f.txt"}, {"newName", "r.txt"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "r.txt"); put(t.inside_fd(), "f.txt", "INSIDE"); }},
      {.command = "cmd_workspace_move",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"sourcePaths", {"d/f.txt"}}, {"targetDir", ""}}; },
       .prepare = [](EscapeTable const& t) { drop(t.root_fd(), "f.txt"); put(t.inside_fd(), "f.txt", "INSIDE"); },
       .leaked = copied_outside_bytes},
      {.command = "cmd_workspace_move",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"sourcePaths", {"m.txt"}}, {"targetDir", "d"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "m.txt"); put(t.root_fd(), "m.txt", "MOVED"); }},
      {.command = "cmd_workspace_copy_internal",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"sourcePaths", {"d/f.txt"}}, {"targetDir", ""}}; },
       .prepare = [](EscapeTable const& t) { drop(t.root_fd(), "f.txt"); },
       .leaked = copied_outside_bytes},
      {.command = "cmd_workspace_copy_internal",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"sourcePaths", {"m.txt"}}, {"targetDir", "d"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "m.txt"); put(t.root_fd(), "m.txt", "COPIED"); }},
      {.command = "cmd_workspace_copy_paths",
       .args = [](EscapeTable const& t) {
         // The source path is legitimate and stays fixed; only the target `d` can lead elsewhere,
         // and a misled copy would appear as a new entry in the outside signature.
         return json::object{{"workspace", t.ws()}, {"sourcePaths", {t.source().string()}}, {"targetDir", "d"}};
       },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "src.txt"); }},
      {.command = "cmd_workspace_import_files_b64",
       .args = [](EscapeTable const& t) {
         // The content travels inside the arguments, so nothing outside can be read here. What the
         // row can reveal is a write that lands in the wrong folder.
         return json::object{{"workspace", t.ws()},
                             {"files", {json::object{{"name", "i.txt"}, {"content", text::base64_encode("IMPORTED")}}}},
                             {"targetDir", "d"}};
       },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "i.txt"); }},
      {.command = "cmd_workspace_delete",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"path", "d/f.txt"}, {"permanent", true}}; },
       .prepare = [](EscapeTable const& t) { put(t.inside_fd(), "f.txt", "INSIDE"); }},
      {.command = "cmd_workspace_delete",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"path", "d/sub"}, {"permanent", true}}; },
       .prepare =
           [](EscapeTable const& t) {
             ::mkdirat(t.inside_fd(), "sub", 0755);
             // After a refused delete `sub` is still there: mkdirat then fails with EEXIST, and
             // this open picks up the existing folder. O_NOFOLLOW makes sure that the file is put
             // into a real folder and not through a link.
             quillop::fs::UniqueFd sub(::openat(t.inside_fd(), "sub", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             if (sub) put(sub.get(), "g.txt", "INSIDE");
           }},
      {.command = "cmd_workspace_delete",
       .args = [](EscapeTable const& t) { return json::object{{"workspace", t.ws()}, {"path", "d/f.txt"}}; },
       .prepare = [](EscapeTable const& t) { put(t.inside_fd(), "f.txt", "INSIDE"); },
       .calls = 40},
      {.command = "cmd_write_workspace_file",
       .args = [](EscapeTable const& t) { return json::object{{"path", t.in_abs("f.txt")}, {"content", "PLAIN"}}; }},
      {.command = "cmd_write_workspace_file",
       .args = [](EscapeTable const& t) { return json::object{{"path", t.in_abs("made/f.txt")}, {"content", "PLAIN"}}; },
       .prepare = [](EscapeTable const& t) { drop(t.inside_fd(), "made"); }},
      {.command = "cmd_read_workspace_file",
       .args = [](EscapeTable const& t) { return json::object{{"path", t.in_abs("f.txt")}}; }},
      {.command = "cmd_read_file_base64",
       .args = [](EscapeTable const& t) { return json::object{{"path", t.in_abs("f.txt")}}; }},
      {.command = "cmd_delete_workspace_file",
       .args = [](EscapeTable const& t) { return json::object{{"path", t.in_abs("f.txt")}}; },
       .prepare = [](EscapeTable const& t) { put(t.inside_fd(), "f.txt", "INSIDE"); }},
      {.command = "cmd_read_local_preview",
       .args = [](EscapeTable const& t) { return json::object{{"fullPath", t.in_abs("f.txt")}}; }},
      {.command = "cmd_download_local_file",
       .args = [](EscapeTable const& t) { return json::object{{"fullPath", t.in_abs("f.txt")}}; }},
      {.command = "cmd_download_local_bytes",
       .args = [](EscapeTable const& t) { return json::object{{"fullPath", t.in_abs("f.txt")}}; },
       .bytes = true},
      {.command = "cmd_check_local_paths",
       .args = [](EscapeTable const& t) { return json::object{{"paths", {t.in_abs("outside-only")}}}; },
       .calls = 1000,
       .answer_leaks = finds_the_outside_only_file},
      {.command = "cmd_workspace_read_files_b64",
       .args = [](EscapeTable const& t) { return json::object{{"paths", {t.in_abs("pic.png")}}}; }},
  };
}

// No timing is involved here: each command runs once with a path that leads through the link from
// the start, so a failure can be repeated exactly.
TEST_F(EscapeTable, a_static_link_out_is_refused_by_every_command) {
  for (Row const& row : rows()) {
    json::object args = row.args(*this);
    // The same arguments through `l`, the link to ~/.ssh, instead of the folder `d`.
    std::string text = json::serialize(args);
    // `"d/f.txt"` becomes `"l/f.txt"` and `<root>/d/made/f.txt` becomes `<root>/l/made/f.txt`. The
    // character before must be a quote or a slash, so a folder whose name merely ends in d is left
    // alone. Replacing one letter by another keeps the length, and the search can go on from the
    // next index.
    for (std::size_t at = text.find("d/"); at != std::string::npos; at = text.find("d/", at + 2))
      if (at == 0 || text[at - 1] == '"' || text[at - 1] == '/') text[at] = 'l';
    // The loop above needs a slash after the letter, so a folder given as a whole value, such as
    // `"targetDir":"d"`, is handled here.
    for (std::size_t at = text.find("\"d\""); at != std::string::npos; at = text.find("\"d\"", at + 3))
      text[at + 1] = 'l';
    // The inputs are reset in the real folders although the command is pointed at `l`. A refusal
    // therefore comes from the path and not from a missing source or an existing target.
    row.prepare(*this);
    std::string const answer = call(row.command, json::parse(text).as_object(), row.bytes);
    EXPECT_FALSE(row.answer_leaks(answer)) << row.command << ": " << answer;
    EXPECT_FALSE(row.leaked(*this)) << row.command;
    // Comparing after each row ties a change to the command that made it. The baseline is not
    // renewed, so after one failure the following rows report the same difference again.
    EXPECT_EQ(signature_of(outside()), outside_signature()) << row.command << ": " << answer;
  }
}

TEST_F(EscapeTable, a_link_swapped_in_while_the_command_runs_never_leads_outside) {
  for (Row const& row : rows()) {
    // Hits outside are failures. The inside answers are counted only for the failure message,
    // because a command may refuse in any round where it meets the link.
    int outside_hits = 0;
    int inside_answers = 0;
    std::uint64_t swaps = 0;
    {
      // While this object lives, the names `d` and `l` are exchanged, so `d` is at one moment the
      // real folder and at the next the link to ~/.ssh. A command that checks a path and then
      // opens it again by name can be caught between the two.
      test_support::ExchangeLoop swapping(inside(), root() / "l");
      for (int round = 0; round < row.calls; ++round) {
        // This runs while the names are moving, and is the reason the prepare steps use held
        // descriptors: through the name `d` they could themselves write to or delete from the
        // outside folder.
        row.prepare(*this);
        std::string const answer = call(row.command, row.args(*this), row.bytes);
        // Three signs of an escape are checked after each call: the answer, a copy left in the
        // workspace and the outside tree. Several signs in one round count as one hit. The outside
        // folder is read by its own path, which the exchange does not move.
        if (row.answer_leaks(answer) || row.leaked(*this) || signature_of(outside()) != outside_signature())
          ++outside_hits;
        // An answer that starts with the error prefix is a refusal. One that carries errors only
        // for single items counts as acted.
        if (answer.find("<error>") != 0) ++inside_answers;
      }
      swaps = swapping.swaps();
    }
    EXPECT_EQ(outside_hits, 0) << row.command << " (" << inside_answers << " of " << row.calls << " acted)";
    // Without a single exchange the names never moved, and a row with no hits would prove nothing.
    EXPECT_GT(swaps, 0U) << row.command;
  }
  EXPECT_EQ(signature_of(outside()), outside_signature());
}

// Opening a pipe for reading normally blocks until someone opens the other end, and nobody does so
// here. Commands therefore have to recognise the file's kind without waiting on it.
TEST_F(EscapeTable, a_pipe_or_a_device_where_a_file_is_expected_answers_an_error_at_once) {
  std::vector<std::string> specials{"pipe"};
  // Each kind of special file is made with both extensions: the last call in the table below asks
  // for the `.png` and all the others for the `.txt`.
  ASSERT_EQ(::mkfifo((inside() / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((inside() / "pipe.png").c_str(), 0600), 0);
  // A null-like character device where the process may make one; a pipe alone elsewhere.
  if (::mknod((inside() / "dev.txt").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
      ::mknod((inside() / "dev.png").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    specials.push_back("dev");
  for (std::string const& special : specials) {
    std::string const file = "d/" + special + ".txt";
    std::string const full = (root() / file).string();
    // The same file is named relative to the workspace or by its full path, depending on what the
    // command takes. The save command is included because opening a pipe for writing can block
    // too, when there is no reader.
    std::pair<std::string_view, json::object> const calls[] = {
        {"cmd_workspace_read_preview", {{"workspace", ws()}, {"path", file}}},
        {"cmd_workspace_download_file", {{"workspace", ws()}, {"path", file}}},
        {"cmd_workspace_save_file", {{"workspace", ws()}, {"path", file}, {"content", "x"}}},
        {"cmd_workspace_copy_internal", {{"workspace", ws()}, {"sourcePaths", {file}}, {"targetDir", ""}}},
        {"cmd_workspace_copy_paths", {{"workspace", ws()}, {"sourcePaths", {full}}, {"targetDir", ""}}},
        {"cmd_read_workspace_file", {{"path", full}}},
        {"cmd_read_file_base64", {{"path", full}}},
        {"cmd_read_local_preview", {{"fullPath", full}}},
        {"cmd_download_local_file", {{"fullPath", full}}},
        {"cmd_workspace_read_files_b64", {{"paths", {(root() / "d" / (special + ".png")).string()}}}},
    };
    for (auto const& [command, args] : calls) {
      auto const started = Clock::now();
      std::string const answer = call(command, args);
      // The time is checked for each call on its own, so one slow command cannot hide among quick
      // ones.
      EXPECT_LT(Clock::now() - started, kAnswerGuard) << command << " " << special;
      // An error, or an answer whose item or per-source list carries one.
      bool const refused = answer.starts_with("<error>") || answer.find("\"error\":\"") != std::string::npos ||
                           answer.find("\"errors\":[\"") != std::string::npos;
      EXPECT_TRUE(refused) << command << " " << special << ": " << answer;
    }
    // The save command was aimed at this name, so the entry must still be a pipe or a device and
    // not a regular file put in its place.
    EXPECT_TRUE(stdfs::is_fifo(inside() / (special + ".txt")) || stdfs::is_character_file(inside() / (special + ".txt")));
  }
}

TEST_F(EscapeTable, a_pipe_or_a_hard_link_as_gitignore_is_refused_and_left_alone) {
  // The pattern command has to open this file to look for the pattern, so a pipe here would block
  // a plain open in the same way as in the test above.
  ASSERT_EQ(::mkfifo((root() / ".gitignore").c_str(), 0600), 0);
  auto const started = Clock::now();
  std::string const piped = call("cmd_workspace_add_gitignore", {{"workspace", ws()}, {"pattern", "dist"}});
  EXPECT_LT(Clock::now() - started, kAnswerGuard);
  EXPECT_EQ(piped, "<error> Failed to lock .gitignore: [file-lock] I/O error: Not a regular file");

  stdfs::remove(root() / ".gitignore");
  write(outside() / "bashrc", "export A=1\n");
  // A hard link is a second name for the same file: there is no link to follow and the file looks
  // regular. Only its link count, now 2, shows that a change in place would also change `bashrc`
  // in the outside folder.
  stdfs::create_hard_link(outside() / "bashrc", root() / ".gitignore");
  std::string const linked = call("cmd_workspace_add_gitignore", {{"workspace", ws()}, {"pattern", "dist"}});
  EXPECT_EQ(linked,
            "<error> Failed to lock .gitignore: [file-lock] I/O error: .gitignore has more than one hard link; "
            "refusing to change it in place");
  // The content is compared and not the signature, because this test itself added `bashrc` and its
  // second name after the fixture took the baseline.
  EXPECT_EQ(read(outside() / "bashrc"), "export A=1\n");
  // The pattern already there is still found: reading a hard-linked file changes nothing.
  EXPECT_EQ(call("cmd_workspace_add_gitignore", {{"workspace", ws()}, {"pattern", "export A=1"}}),
            R"({"success":true,"added":false,"reason":"pattern already exists"})");
}

TEST_F(EscapeTable, oversized_paths_and_nul_bytes_are_refused_before_anything_else_looks_at_them) {
  // This file is the bait for the NUL case: if a path were cut at the NUL, the commands would find
  // this real file and read, overwrite or delete it.
  write(inside() / "a.txt", "bytes of a");
  std::string components;
  // 64,000 repeats of two bytes give 128,000 bytes. Each component is a single letter, so only the
  // total length is out of range.
  for (int i = 0; i < 64'000; ++i) components += "a/";
  struct Bad {
    std::string path;
    std::string refusal;
  };
  // PATH_MAX includes the terminating NUL, so a path of exactly PATH_MAX letters is already one
  // too long. The NAME_MAX + 1 case fits easily as a whole and is over the limit for one
  // component. The last path needs its explicit length, 7 + 1 + 4 = 12 bytes, since a plain
  // literal would stop at the NUL.
  Bad const bad[] = {
      {std::string(PATH_MAX, 'a'), "Path is too long"},
      {std::string(1 << 20, 'a'), "Path is too long"},
      {components, "Path is too long"},
      {std::string(NAME_MAX + 1, 'a'), "Path is too long"},
      {std::string("d/a.txt\0.png", 12), "Path contains a NUL byte"},
  };
  for (Bad const& b : bad) {
    std::string const full = root().string() + "/" + b.path;
    // The bad path is tried in each role a command offers: as the path itself, as a parent folder,
    // as the old name and as an entry in a list of sources.
    std::pair<std::string_view, json::object> const calls[] = {
        {"cmd_workspace_read_preview", {{"workspace", ws()}, {"path", b.path}}},
        {"cmd_workspace_download_file", {{"workspace", ws()}, {"path", b.path}}},
        {"cmd_workspace_save_file", {{"workspace", ws()}, {"path", b.path}, {"content", "x"}}},
        {"cmd_workspace_new_file", {{"workspace", ws()}, {"parentDir", b.path}, {"name", "n.txt"}}},
        {"cmd_workspace_rename", {{"workspace", ws()}, {"oldPath", b.path}, {"newName", "r.txt"}}},
        {"cmd_workspace_move", {{"workspace", ws()}, {"sourcePaths", {b.path}}, {"targetDir", ""}}},
        {"cmd_workspace_delete", {{"workspace", ws()}, {"path", b.path}, {"permanent", true}}},
        {"cmd_workspace_copy_internal", {{"workspace", ws()}, {"sourcePaths", {b.path}}, {"targetDir", ""}}},
        {"cmd_workspace_copy_paths", {{"workspace", ws()}, {"sourcePaths", {full}}, {"targetDir", ""}}},
        {"cmd_workspace_dir_expand", {{"workspace", ws()}, {"path", b.path}}},
        {"cmd_write_workspace_file", {{"path", full}, {"content", "x"}}},
        {"cmd_read_workspace_file", {{"path", full}}},
        {"cmd_delete_workspace_file", {{"path", full}}},
        {"cmd_read_local_preview", {{"fullPath", full}}},
        {"cmd_download_local_file", {{"fullPath", full}}},
    };
    for (auto const& [command, args] : calls) {
      auto const started = Clock::now();
      std::string const answer = call(command, args);
      EXPECT_LT(Clock::now() - started, kAnswerGuard) << command << " " << b.path.size();
      // The refusal is searched for anywhere in the answer, so an error reported for one item of a
      // list satisfies it as well. The message gives the path's size and not its text, which may
      // be a megabyte long.
      EXPECT_NE(answer.find(b.refusal), std::string::npos) << command << " " << b.path.size() << ": " << answer;
      EXPECT_FALSE(answer.find("bytes of a") != std::string::npos || answer.find(text::base64_encode("bytes of a")) !=
                                                                             std::string::npos)
          << command;
    }
  }
  // The save, write and delete calls have all run with `d/a.txt` in front of the NUL, so unchanged
  // content shows that none of them used the shortened path.
  EXPECT_EQ(read(inside() / "a.txt"), "bytes of a");
}

// The resolver is called directly, so the time measured is its own, without the command harness
// around it.
TEST_F(EscapeTable, a_huge_path_costs_no_more_than_a_scan) {
  std::string components;
  for (int i = 0; i < 64'000; ++i) components += "a/";
  // One path is a single component of 1,048,576 bytes, the other has 64,000 components in 128,000
  // bytes. The second would be the dear one for code that looks up each component before it checks
  // the length.
  for (std::string const& path : {std::string(1 << 20, 'a'), components}) {
    auto const started = Clock::now();
    auto const resolved = path_safety::resolve_inside_workspace(root(), path);
    // The time is taken before the checks and the printing, so their cost is not counted.
    auto const took = Clock::now() - started;
    EXPECT_EQ(testing::error_of(resolved), "Path is too long");
    EXPECT_LT(took, kAnswerGuard);
    std::printf("[ refused %zu-byte path in %lld us ]\n", path.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
}

TEST_F(EscapeTable, a_link_into_the_data_folders_skills_is_resolved_beneath_that_folder) {
  // The two folders and the links to them are built alike and both lie outside the workspace root.
  // The only difference is the folder's name in the data folder, so the different answers below
  // come from that alone.
  write(home() / ".quillop" / "skills" / "s" / "SKILL.md", "skill text");
  write(home() / ".quillop" / "other" / "x.md", "other text");
  stdfs::create_symlink(home() / ".quillop" / "skills", root() / "skills");
  stdfs::create_symlink(home() / ".quillop" / "other", root() / "other");

  EXPECT_NE(call("cmd_workspace_read_preview", {{"workspace", ws()}, {"path", "skills/s/SKILL.md"}}).find("skill text"),
            std::string::npos);
  // `null` is the serialized form of a success that has no value to return.
  EXPECT_EQ(call("cmd_workspace_save_file", {{"workspace", ws()}, {"path", "skills/s/SKILL.md"}, {"content", "saved"}}),
            "null");
  // Read through the real location and not through the link, which shows that the save reached the
  // linked file instead of replacing something inside the workspace.
  EXPECT_EQ(read(home() / ".quillop" / "skills" / "s" / "SKILL.md"), "saved");
  // The answered path keeps the workspace's own spelling through the link and does not reveal the
  // resolved location in the data folder.
  EXPECT_EQ(call("cmd_workspace_new_file", {{"workspace", ws()}, {"parentDir", "skills/s"}, {"name", "n.md"}}),
            R"({"success":true,"path":"skills/s/n.md"})");
  EXPECT_TRUE(stdfs::exists(home() / ".quillop" / "skills" / "s" / "n.md"));

  // The rest of the data folder is outside like anywhere else.
  EXPECT_EQ(call("cmd_workspace_read_preview", {{"workspace", ws()}, {"path", "other/x.md"}}),
            "<error> Path escapes workspace root via symlink");
  EXPECT_EQ(call("cmd_workspace_new_file", {{"workspace", ws()}, {"parentDir", "other"}, {"name", "n.md"}}),
            "<error> Path escapes workspace root via symlink");
  EXPECT_FALSE(stdfs::exists(home() / ".quillop" / "other" / "n.md"));
}

TEST_F(EscapeTable, an_attachment_store_folder_planted_as_a_link_takes_no_copy) {
  stdfs::create_directories(home() / ".quillop" / "attachments");
  // The session's folder name is taken before the command runs. Code that accepts any existing
  // folder would accept this link too, and the copied photo would land in ~/.ssh.
  stdfs::create_symlink(outside(), home() / ".quillop" / "attachments" / "session-1");
  write(temporary() / "photo.png", "PNG");
  std::string const answer = call("cmd_prepare_user_image_attachments",
                                  {{"sessionId", "session-1"}, {"paths", {(temporary() / "photo.png").string()}}});
  // Only the start of the message is compared; the answer is printed if it differs.
  EXPECT_NE(answer.find("Failed to create attachment dir: "), std::string::npos) << answer;
  EXPECT_EQ(signature_of(outside()), outside_signature());
}

TEST_F(EscapeTable, a_bot_workspace_removal_stays_in_the_projects_folder_under_a_swap) {
  stdfs::path const projects = home() / ".quillop" / "projects";
  stdfs::create_directories(projects / "d");
  // The outside folder gets the same `w/key` as the real one, so a removal led through the link
  // would find something to delete and the signature would show it.
  write(outside() / "w" / "key", "OUTSIDE");
  stdfs::create_symlink(outside(), projects / "l");
  // A fresh baseline is needed, because the fixture's signature was taken before `w/key` was
  // added.
  std::string const before = signature_of(outside());
  quillop::fs::UniqueFd held = hold(projects / "d");
  int removed = 0;
  {
    test_support::ExchangeLoop swapping(projects / "d", projects / "l");
    for (int round = 0; round < 200; ++round) {
      ::mkdirat(held.get(), "w", 0755);
      // The folder may be left over from a round in which the removal was refused, or newly made
      // by the call above. Either way it is refilled through held descriptors, whatever `d` means
      // at this moment.
      quillop::fs::UniqueFd w(::openat(held.get(), "w", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(w);
      put(w.get(), "key", "INSIDE");
      // A refusal is a valid result while the name leads to the link, so it is only counted and
      // not treated as a failure.
      if (bot_workspaces::remove_bot_workspace((projects / "d" / "w").string())) ++removed;
      ASSERT_EQ(signature_of(outside()), before) << "round " << round;
    }
    EXPECT_GT(swapping.swaps(), 0U);
  }
  // At least one of the 200 rounds must really remove the folder; otherwise a function that
  // refuses everything would pass.
  EXPECT_GT(removed, 0);
}

}  // namespace
}  // namespace quillop::workspace_files::escape_table_tests
