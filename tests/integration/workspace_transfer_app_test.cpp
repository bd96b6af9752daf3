// The staged application's transfer commands through `quillop-ipc`, with HOME and the
// workspace in temporary folders: what each command answers, what lands on disk and what the
// day log says about what was left out.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Every entry below `folder` with its content for files, sorted; links listed, not followed.
std::vector<std::string> snapshot(fs::path const& folder) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(folder)) {
    // `lexically_relative` works on the text of the path alone, so a link is listed under its own
    // name and not under its target's.
    std::string line = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink())
      line += " -> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      line += " = " + read_text(entry.path());
    entries.push_back(std::move(line));
  }
  // A directory iterator promises no order, so the lines are sorted before two snapshots are
  // compared.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Adds the quotes and escapes whatever needs it, so that paths can be joined into the JSON
// requests and expected answers written out by hand.
std::string as_json_text(std::string const& text) { return json::serialize(json::value(text)); }

class WorkspaceTransferApp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_ / "proj" / "out");
    test_support::write_file(workspace_ / "proj" / "main.c", "int main;");
    ASSERT_NO_FATAL_FAILURE(launch_app(home_, app_));
  }
  // This also runs when `SetUp` failed, and then there may be no application to stop.
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(app_->stop(), 0);
    }
  }

  // Runs the command; the answer's JSON on success, else a failure of the test.
  json::value answer(std::string const& command, std::string const& args) const {
    auto const run = run_ipc_tool(home_.path, command, args);
    EXPECT_EQ(run.exit_code, 0) << command << " " << args << ": " << run.err;
    // The failure is already recorded. Null is returned because the output of a failed run need
    // not be JSON, and parsing it would throw.
    if (run.exit_code != 0) return nullptr;
    return json::parse(run.out);
  }
  // Runs a command that must be refused; its error text.
  std::string refusal(std::string const& command, std::string const& args) const {
    // The error text is returned with its newline, which is why the expected texts below end in
    // one.
    auto const run = run_ipc_tool(home_.path, command, args);
    EXPECT_EQ(run.exit_code, 1) << command << " " << args << ": " << run.out;
    EXPECT_EQ(run.out, "");
    return run.err;
  }
  std::string ws() const { return as_json_text(workspace_); }

  TemporaryHome home_;
  test_support::ScratchDir workspace_folder_;
  // The scratch folder must be declared before this member, because members are initialized in the
  // order of declaration and `canonical` needs a path that exists. It also resolves links in the
  // temporary path, so that expected paths can be compared as text.
  fs::path const workspace_ = fs::canonical(workspace_folder_.path());
  test_support::ScratchDir outside_folder_;
  fs::path const outside_ = fs::canonical(outside_folder_.path());
  std::unique_ptr<AppProcess> app_;
};

TEST_F(WorkspaceTransferApp, an_import_stops_at_the_bad_entry_and_keeps_the_first_file) {
  // The bad entry stands between two good ones: "b25l" decodes to "one", while "!!!!" is not
  // base64. The third entry is written as a pair instead of an object.
  std::string const args = R"({"workspace":)" + ws() + R"(,"targetDir":"drop","files":[)"
                           R"({"name":"one.txt","content":"b25l"},)"
                           R"({"name":"two.txt","content":"!!!!"},)"
                           R"(["three.txt","dGhyZWU="]]})";
  // Symbol 33 is the character code of "!", found at the very start of the content.
  EXPECT_EQ(refusal("cmd_workspace_import_files_b64", args),
            "Invalid base64 for two.txt: Invalid symbol 33, offset 0.\n");
  // The entries are handled in order, and what was written before the bad one is not taken back.
  // Neither the bad entry nor the one after it leaves a file.
  EXPECT_EQ(read_text(workspace_ / "drop" / "one.txt"), "one");
  EXPECT_FALSE(fs::exists(workspace_ / "drop" / "three.txt"));
  EXPECT_FALSE(fs::exists(workspace_ / "drop" / "two.txt"));

  json::value const imported = answer(
      "cmd_workspace_import_files_b64",
      R"({"workspace":)" + ws() + R"(,"targetDir":"drop","files":[{"name":"one.txt","content":"MQ=="}]})");
  // `one.txt` is still there from the refused import, so the new file is numbered instead of
  // replacing it.
  EXPECT_EQ(json::serialize(imported), R"({"success":true,"files":["drop/one_1.txt"]})");
}

TEST_F(WorkspaceTransferApp, a_copied_home_leaves_its_credentials_and_special_files_behind) {
  // One ordinary file, which must be copied, and two credentials at different depths, which must
  // not.
  home_.write("notes.txt", "mine");
  home_.write(".ssh/id_ed25519", "secret key");
  home_.write(".quillop/credentials/token", "secret token");
  fs::path const source = outside_ / "src";
  fs::create_directories(source);
  test_support::write_file(source / "a.txt", "a");
  // Reading a pipe that has no writer would block, so the copy has to recognize it by its type and
  // pass over it.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

  json::value const copied =
      answer("cmd_workspace_copy_paths", R"({"workspace":)" + ws() + R"(,"targetDir":"in","sourcePaths":[)" +
                                             as_json_text(home_.path) + "," + as_json_text(source) + "]}");
  std::string const home_name = home_.path.filename().string();
  // What was left out does not appear in the answer: "errors" is empty and both sources count as
  // copied. The target folder `in` did not exist before and is made by the command.
  EXPECT_EQ(json::serialize(copied),
            R"({"success":true,"copiedFiles":[{"sourcePath":)" + as_json_text(home_.path) +
                R"(,"targetPath":"in/)" + home_name + R"(","renamed":false},{"sourcePath":)" +
                as_json_text(source) + R"(,"targetPath":"in/src","renamed":false}],"errors":[]})");
  fs::path const copy = workspace_ / "in" / home_name;
  EXPECT_EQ(read_text(copy / "notes.txt"), "mine");
  // `.quillop` itself is copied, so the missing `credentials` and socket below it were skipped one
  // by one and not lost with their parent.
  EXPECT_TRUE(fs::is_directory(copy / ".quillop"));
  EXPECT_FALSE(fs::exists(copy / ".ssh"));
  EXPECT_FALSE(fs::exists(copy / ".quillop" / "credentials"));
  // The bridge socket is no file to copy either.
  EXPECT_FALSE(fs::exists(copy / ".quillop" / "ipc.sock"));
  EXPECT_EQ(snapshot(workspace_ / "in" / "src"), (std::vector<std::string>{"a.txt = a"}));

  // The day log is written by its own thread, a moment after the answer.
  std::vector<std::string> const lines{
      "[workspace_files::transfer] skipped protected " + (home_.path / ".ssh").string(),
      "[workspace_files::transfer] skipped protected " +
          (home_.path / ".quillop" / "credentials").string(),
      "[workspace_files::transfer] skipped special file " + (source / "pipe").string(),
      "[workspace_files::transfer] skipped special file " +
          (home_.path / ".quillop" / "ipc.sock").string()};
  std::string logs;
  // The logs are read again on each try until all four lines are there. `logs` is captured by
  // reference, so a failure prints the last text that was read.
  EXPECT_TRUE(eventually([&] {
    logs = day_logs(home_);
    return std::ranges::all_of(lines, [&](auto const& line) { return logs.find(line) != std::string::npos; });
  })) << logs;
  // Checked once more line by line, so that a failure names the line that is missing.
  for (auto const& line : lines) EXPECT_NE(logs.find(line), std::string::npos) << line;
}

TEST_F(WorkspaceTransferApp, refusals_change_nothing_on_disk) {
  test_support::write_file(outside_ / "keep.txt", "keep");
  fs::create_directory_symlink(outside_, workspace_ / "docs");
  // Taken after the link is planted and before the first request, so one comparison at the end
  // covers every refusal in this test.
  auto const workspace_before = snapshot(workspace_);
  auto const outside_before = snapshot(outside_);

  // A folder copied into one of its own folders.
  json::value const into_itself =
      answer("cmd_workspace_copy_paths", R"({"workspace":)" + ws() + R"(,"targetDir":"proj/out","sourcePaths":[)" +
                                             as_json_text(workspace_ / "proj") + "]}");
  // A folder that cannot be copied is an error of that source alone; the request as a whole still
  // succeeds. Copying into `proj/out` would otherwise keep finding its own output below `proj`.
  EXPECT_EQ(json::serialize(into_itself),
            R"({"success":true,"copiedFiles":[],"errors":[)" +
                as_json_text((workspace_ / "proj").string() + ": Cannot copy folder into itself") + "]}");
  json::value const inside_into_itself = answer(
      "cmd_workspace_copy_internal",
      R"({"workspace":)" + ws() + R"(,"targetDir":"proj/out","sourcePaths":["proj"]})");
  // The error names the source as the request gave it: relative to the workspace here, a full path
  // above.
  EXPECT_EQ(json::serialize(inside_into_itself),
            R"({"success":true,"copiedFiles":[],"errors":["proj: Cannot copy folder into itself"]})");

  // A link inside the workspace that leads out of it.
  std::string const keep = as_json_text(outside_ / "keep.txt");
  EXPECT_EQ(refusal("cmd_workspace_copy_paths", R"({"workspace":)" + ws() +
                                                    R"(,"targetDir":"docs","sourcePaths":[)" +
                                                    keep + "]}"),
            "Path escapes workspace root via symlink\n");
  // `docs/new/deep` does not exist yet, so the link has to be noticed in the part of the path that
  // does. Making the missing folders first would already change the folder outside.
  EXPECT_EQ(refusal("cmd_workspace_copy_paths", R"({"workspace":)" + ws() +
                                                    R"(,"targetDir":"docs/new/deep","sourcePaths":[)" +
                                                    keep + "]}"),
            "Path escapes workspace root via symlink\n");
  EXPECT_EQ(refusal("cmd_workspace_import_files_b64",
                    R"({"workspace":)" + ws() +
                        R"(,"targetDir":"docs/new","files":[{"name":"a.txt","content":"YQ=="}]})"),
            "Path escapes workspace root via symlink\n");
  json::value const inside_out = answer(
      "cmd_workspace_copy_internal",
      R"({"workspace":)" + ws() + R"(,"targetDir":"docs","sourcePaths":["proj/main.c"]})");
  // Here the escape is reported for the source, in other words, where `cmd_workspace_copy_paths`
  // refuses the whole request for the same target.
  EXPECT_EQ(json::serialize(inside_out),
            R"({"success":true,"copiedFiles":[],"errors":["proj/main.c: Target escapes workspace root via symlink"]})");

  // Requests refused as a whole.
  EXPECT_EQ(refusal("cmd_workspace_copy_paths",
                    R"({"workspace":"/nowhere","targetDir":"","sourcePaths":[]})"),
            "sourcePaths is required\n");
  // `../up` leaves the workspace by its text alone, so the message does not speak of a link.
  EXPECT_EQ(refusal("cmd_workspace_import_files_b64",
                    R"({"workspace":)" + ws() + R"(,"targetDir":"../up","files":[{"name":"a","content":""}]})"),
            "Path escapes workspace root\n");
  // This command needs a target folder that is already there, while `cmd_workspace_copy_paths`
  // makes a missing one.
  EXPECT_EQ(refusal("cmd_workspace_copy_internal",
                    R"({"workspace":)" + ws() + R"(,"targetDir":"missing","sourcePaths":["proj"]})"),
            "Target must be an existing directory\n");

  // Compared only after all the requests, so a stray folder or partial copy left by one of them
  // would show here.
  EXPECT_EQ(snapshot(workspace_), workspace_before);
  EXPECT_EQ(snapshot(outside_), outside_before);
  std::string const skipped =
      "[workspace_files::copy] skipping " + (workspace_ / "proj").string() + ": Cannot copy folder into itself";
  EXPECT_TRUE(eventually([&] { return day_logs(home_).find(skipped) != std::string::npos; }))
      << day_logs(home_);
}

TEST_F(WorkspaceTransferApp, images_come_back_as_base64_with_their_type) {
  // The content is not a real image, so the type can only come from the name, and the capital
  // letters of the extension must not matter.
  test_support::write_file(outside_ / "Dot.PNG", "png");
  json::value const read = answer("cmd_workspace_read_files_b64",
                                  R"({"paths":[)" + as_json_text(outside_ / "Dot.PNG") + R"(,"/x/a.pdf"]})");
  // Each path gets its own entry in the order asked for. "cG5n" is "png" in base64, and the
  // refused PDF carries its error beside empty data without spoiling the image's answer.
  EXPECT_EQ(json::serialize(read),
            R"({"success":true,"files":[{"path":)" + as_json_text(outside_ / "Dot.PNG") +
                R"(,"name":"Dot.PNG","mimeType":"image/png","data":"cG5n","error":null},)"
                R"({"path":"/x/a.pdf","name":"a.pdf","mimeType":"","data":"","error":"Only image files are allowed"}]})");
  // An empty list is refused as a whole instead of being answered with no files.
  EXPECT_EQ(refusal("cmd_workspace_read_files_b64", R"({"paths":[]})"), "paths is required\n");
}

}  // namespace
}  // namespace quillop::integration
