// The staged application's workspace edits through `quillop-ipc`, with HOME and the workspace
// in a temporary folder: creating, renaming, moving and deleting entries (to the Trash and at
// once), links that lead out of the workspace, `.gitignore` edits under their lock folder, and
// the git branch with a `git` that never answers.
#include "fs/file_lock.hpp"
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Every entry below `folder`, links not followed, with a file's content or a link's target, so
// two snapshots differ when anything was changed.
std::map<std::string, std::string> snapshot(fs::path const& folder) {
  // The entries are kept in a map sorted by key, so the order in which the file system lists a
  // folder cannot make two snapshots of the same tree differ.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    auto const relative = fs::relative(it->path(), folder).string();
    // The link test has to come first: `is_regular_file` follows links, so a link to a file would
    // otherwise be recorded with its target's content and a swapped link could go unnoticed.
    if (it->is_symlink())
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      entries[relative] = read_text(it->path());
    else
      entries[relative] = "<dir>";
  }
  return entries;
}

// An output stream does not create folders, so the parents are made first. The stream is a
// temporary and closes at the end of its statement, which means the bytes are written out before
// the caller launches the application.
void put(fs::path const& path, std::string const& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Launching is left to each test, because each one first lays out its files, and the git test also
// changes `PATH` and the launch options.
class WorkspaceEditApp : public ::testing::Test {
 protected:
  // The answer's JSON, or the error text with a leading "error: ".
  std::string call(std::string const& command, json::object args, std::string const& tag = "ipc") {
    // `args` is a copy, and any "workspace" already in it is replaced by `root()`. A call that
    // needs another workspace has to go through `run_ipc_tool` directly.
    args["workspace"] = root().string();
    auto const run = run_ipc_tool(home_.path, command, json::serialize(args), tag);
    // Parsing and serializing again drops the tool's trailing newline and any spacing but keeps
    // the order of the keys, so the tests can compare a whole answer as one string.
    if (run.exit_code == 0) return json::serialize(json::parse(run.out));
    std::string error = run.err;
    if (!error.empty() && error.back() == '\n') error.pop_back();
    return "error: " + error;
  }
  fs::path root() const { return home_.path / "ws"; }

  // Members are destroyed in reverse order, so `app_` goes before the home folder that the
  // application runs in.
  TemporaryHome home_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(WorkspaceEditApp, creates_renames_moves_and_deletes_and_refuses_changes_that_escape) {
  fs::path const outside = home_.path / "outside";
  put(outside / "keep", "outside");
  put(home_.path / ".ssh" / "id", "secret");
  put(root() / "linked" / "kept.txt", "k");
  put(root() / "dest" / "report.pdf", "old");
  put(root() / "docs" / "report.pdf", "new");
  // The three links cover different cases: `out` leads to a plain folder outside the workspace,
  // `keys` to a credential folder outside it, and `lnk` to a folder inside it.
  fs::create_symlink(outside, root() / "out");
  fs::create_symlink(home_.path / ".ssh", root() / "keys");
  fs::create_symlink(root() / "linked", root() / "lnk");
  ASSERT_NO_FATAL_FAILURE(launch_app(home_, app_));

  // The blanks around " notes.md " are trimmed, and the answer names the entry as it was really
  // created.
  EXPECT_EQ(call("cmd_workspace_new_file", {{"parentDir", ""}, {"name", " notes.md "}}),
            R"({"success":true,"path":"notes.md"})");
  EXPECT_TRUE(fs::is_regular_file(root() / "notes.md"));
  EXPECT_EQ(call("cmd_workspace_new_folder", {{"parentDir", "docs"}, {"name", "drafts"}}),
            R"({"success":true,"path":"docs/drafts"})");
  EXPECT_EQ(call("cmd_workspace_rename", {{"oldPath", "docs/drafts"}, {"newName", "old drafts"}}),
            R"({"success":true,"newPath":"docs/old drafts"})");
  // Each source is judged on its own. `dest/report.pdf` exists, so the moved file becomes `report
  // (1).pdf` instead of replacing it, while `../x` only adds a line to "errors" and leaves
  // "success" true.
  EXPECT_EQ(
      call("cmd_workspace_move",
           {{"sourcePaths", json::array{"docs/report.pdf", "../x"}}, {"targetDir", "dest"}}),
      R"({"success":true,"movedFiles":[{"oldPath":"docs/report.pdf","newPath":"dest/report (1).pdf"}],)"
      R"("errors":["Invalid source ../x: Path escapes workspace root"]})");
  EXPECT_EQ(read_text(root() / "dest" / "report (1).pdf"), "new");
  EXPECT_EQ(read_text(root() / "dest" / "report.pdf"), "old");

  // The snapshots are taken after the edits that succeed, so `notes.md`, `docs/old drafts` and the
  // moved report belong to the state that the refusals must leave as it is.
  auto const workspace_before = snapshot(root());
  auto const outside_before = snapshot(outside);
  auto const keys_before = snapshot(home_.path / ".ssh");
  // `error` holds the bare text; the loop below puts "error: " in front of it, as `call` does.
  struct Refusal {
    std::string command;
    json::object args;
    std::string error;
  };
  // The first case relies on the `notes.md` made above. `a/..` and `src/../../x` name folders that
  // do not exist, so they are refused by where the path ends up: the first at the workspace
  // itself, the second above it. `keys` also leads out through a link, yet it must give the
  // credential message. The deletions here are permanent, so one that slipped through would
  // destroy a file outside.
  std::vector<Refusal> const refusals = {
      {"cmd_workspace_new_file", {{"parentDir", ""}, {"name", "notes.md"}}, "File already exists"},
      {"cmd_workspace_new_file",
       {{"parentDir", "src/../../x"}, {"name", "a.txt"}},
       "Path escapes workspace root"},
      {"cmd_workspace_delete", {{"path", "a/.."}}, "Refusing to delete workspace root"},
      {"cmd_workspace_new_file",
       {{"parentDir", "out"}, {"name", "new.txt"}},
       "Path escapes workspace root via symlink"},
      {"cmd_workspace_new_folder",
       {{"parentDir", "out"}, {"name", "new"}},
       "Path escapes workspace root via symlink"},
      {"cmd_workspace_delete",
       {{"path", "out/keep"}, {"permanent", true}},
       "Path escapes workspace root via symlink"},
      {"cmd_workspace_rename",
       {{"oldPath", "out/keep"}, {"newName", "moved"}},
       "Path escapes workspace root via symlink"},
      {"cmd_workspace_move",
       {{"sourcePaths", json::array{"notes.md"}}, {"targetDir", "out"}},
       "Path escapes workspace root via symlink"},
      {"cmd_workspace_new_file",
       {{"parentDir", "keys"}, {"name", "id_new"}},
       "Access denied: protected credential directory"},
      {"cmd_workspace_delete",
       {{"path", "keys/id"}, {"permanent", true}},
       "Access denied: protected credential directory"},
      {"cmd_workspace_rename",
       {{"oldPath", ""}, {"newName", "elsewhere"}},
       "Path escaped workspace"},
  };
  // A failed expectation does not end the loop, so the command and its arguments are printed to
  // tell which refusals went wrong.
  for (auto const& refusal : refusals)
    EXPECT_EQ(call(refusal.command, refusal.args), "error: " + refusal.error)
        << refusal.command << " " << json::serialize(refusal.args);
  EXPECT_EQ(snapshot(root()), workspace_before) << "a refusal changed the workspace";
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(snapshot(home_.path / ".ssh"), keys_before);

  // Deleted to the Trash by default, with the record the file manager restores it from.
  EXPECT_EQ(call("cmd_workspace_delete", {{"path", "notes.md"}}),
            R"({"success":true,"deleted":true})");
  EXPECT_FALSE(fs::exists(root() / "notes.md"));
  // The application runs with the temporary home, so its Trash is found below `home_.path`. A
  // trashed entry has two parts there: the entry in `files` and a record of the same name plus
  // `.trashinfo` in `info`.
  fs::path const trash = home_.path / ".local" / "share" / "Trash";
  EXPECT_TRUE(fs::is_regular_file(trash / "files" / "notes.md"));
  EXPECT_NE(read_text(trash / "info" / "notes.md.trashinfo")
                .find("Path=" + (root() / "notes.md").string()),
            std::string::npos);
  // A link goes as a link, never through the Trash: its folder stays.
  EXPECT_EQ(call("cmd_workspace_delete", {{"path", "lnk"}}), R"({"success":true,"deleted":true})");
  // `symlink_status` looks at the link itself. A plain `exists` follows it, and would also report
  // false for a link left dangling because its folder had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "lnk")));
  EXPECT_EQ(read_text(root() / "linked" / "kept.txt"), "k");
  EXPECT_FALSE(fs::exists(fs::symlink_status(trash / "files" / "lnk")));
  // `docs` still holds `old drafts`, so this deletes a folder that is not empty.
  EXPECT_EQ(call("cmd_workspace_delete", {{"path", "docs"}, {"permanent", true}}),
            R"({"success":true,"deleted":true})");
  EXPECT_FALSE(fs::exists(root() / "docs"));
  // Deleting an entry that is already gone counts as a success, and only "deleted" tells the two
  // cases apart.
  EXPECT_EQ(call("cmd_workspace_delete", {{"path", "docs"}}),
            R"({"success":true,"deleted":false})");
  EXPECT_EQ(app_->stop(), 0);
}

TEST_F(WorkspaceEditApp, gitignore_adds_take_turns_and_a_live_holder_keeps_the_lock) {
  fs::create_directories(root());
  put(home_.path / ".bashrc", "export A=1\n");
  fs::path const linked_root = home_.path / "linked-ws";
  fs::create_directories(linked_root);
  // The second workspace has a `.gitignore` that is a link to the shell settings in the home
  // folder, so an add that followed it would change `.bashrc`.
  fs::create_symlink(home_.path / ".bashrc", linked_root / ".gitignore");
  ASSERT_NO_FATAL_FAILURE(launch_app(home_, app_));

  // All twenty tools are started before the first one is waited for, so their adds can overlap and
  // compete for the same lock.
  std::vector<IpcToolChild> adds;
  json::object const args{{"workspace", root().string()}, {"pattern", "dist"}};
  for (int i = 0; i < 20; ++i)
    adds.push_back(start_ipc_tool(home_.path, "cmd_workspace_add_gitignore", json::serialize(args),
                                  "add-" + std::to_string(i)));
  int created = 0;
  for (auto const& add : adds) {
    auto const run = finish_ipc_tool(add);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto const answer = json::parse(run.out).as_object();
    if (answer.at("added").as_bool()) ++created;
    // The two reasons must match the flag: the add that gets there first creates the file, and the
    // others read it under the lock and find the pattern.
    EXPECT_EQ(answer.at("reason"),
              answer.at("added").as_bool() ? "created new .gitignore" : "pattern already exists");
  }
  // Both checks are needed. The count shows that one add alone claimed the change, and the file's
  // content shows that no second "dist" line was written.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(read_text(root() / ".gitignore"), "dist\n");

  // `call` would overwrite the workspace with `root()`, so the tool is run directly here. Its
  // error therefore has no "error: " in front and keeps its newline.
  auto const refused = run_ipc_tool(
      home_.path, "cmd_workspace_add_gitignore",
      json::serialize(json::object{{"workspace", linked_root.string()}, {"pattern", "x"}}));
  EXPECT_EQ(refused.err,
            "Failed to lock .gitignore: [file-lock] I/O error: Path escapes workspace root via "
            "symlink\n");
  EXPECT_EQ(read_text(home_.path / ".bashrc"), "export A=1\n");

  // This test process is alive, so its lock is never broken: the add waits the whole 5 s.
  auto held = quillop::fs::file_lock::acquire_blocking(root() / ".gitignore.lock",
                                                       {.timeout = std::chrono::milliseconds(0),
                                                        .stale_after = std::chrono::seconds(30),
                                                        .poll = std::chrono::milliseconds(1)});
  // Every add above has answered by now, so the lock should be free and a zero timeout is enough.
  // Without the lock the busy answer below could not be expected. `held` stays in scope until the
  // test ends, so the application meets a taken lock.
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(call("cmd_workspace_add_gitignore", {{"pattern", "build"}}),
            "error: Failed to lock .gitignore: [file-lock] File busy: could not acquire lock " +
                (root() / ".gitignore.lock").string() + " within 5000ms; retry");
  // The add that gave up must not have written "build" without the lock.
  EXPECT_EQ(read_text(root() / ".gitignore"), "dist\n");
  EXPECT_EQ(app_->stop(), 0);
}

TEST_F(WorkspaceEditApp, a_git_that_never_answers_is_ended_at_the_scaled_bound) {
  fs::create_directories(root());
  fs::path const bin = home_.path / "bin";
  fs::path const pids = home_.path / "git-pids";
  fs::create_directories(bin);
  auto const write_git = [&](std::string const& body) {
    // The stream is closed at the end of this statement, before the script can be run; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(bin / "git") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / "git").c_str(), 0755);
  };
  // `exec` turns the shell into `sleep` under the same process number, so the number written to
  // the file is that of the process that really hangs.
  write_git("echo $$ >> '" + pids.string() + "'; exec sleep 600");
  char const* path = std::getenv("PATH");
  // The stub's folder comes first in `PATH`, ahead of any real `git`, and it is set before the
  // launch so that the application starts with it.
  test_support::ScopedVariable on_path("PATH", bin.string() + ":" + (path ? path : ""));
  LaunchOptions options;
  options.environment = {{"QUILLOP_WORKSPACE_TIMING_SCALE", "0.1"}};
  ASSERT_NO_FATAL_FAILURE(launch_app(home_, app_, options));

  // The time is checked from below: an answer in less than a second would mean that the command
  // failed early instead of waiting for the stub.
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cmd_workspace_git_branch", {}), R"({"branch":null})");
  // The bound is 10 s scaled by 0.1; the stub alone would take 600 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  std::ifstream recorded(pids);
  int pid = 0;
  int seen = 0;
  // The stub appends one number per run, so every `git` that was started is checked, however many
  // there were.
  while (recorded >> pid) {
    ++seen;
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but was not waited for still counts as existing, so `ESRCH` also shows that it was
    // collected.
    EXPECT_EQ(::kill(pid, 0), -1) << "git " << pid << " still runs";
    EXPECT_EQ(errno, ESRCH);
  }
  // Without this, a stub that never ran would leave the file empty and the loop above would pass
  // without checking anything.
  EXPECT_GE(seen, 1);

  // The same running application now finds a `git` that answers, so the earlier null must not have
  // been kept. The blanks and the newline around the name are trimmed.
  write_git("printf ' main \\n'");
  EXPECT_EQ(call("cmd_workspace_git_branch", {}), R"({"branch":"main"})");
  EXPECT_EQ(app_->stop(), 0);
}

}  // namespace
}  // namespace quillop::integration
