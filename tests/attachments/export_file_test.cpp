// Export destinations and the atomic write: which paths are accepted and in what form, what a
// write leaves behind, and a writer killed amid exports to one file.
#include "attachments/attachment_export.hpp"

#include "support/crash_round.hpp"
#include "support/scratch.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace quillop::attachments::attachment_export {
namespace {

namespace stdfs = std::filesystem;
using test_support::entries_of;
using test_support::read_file;
using test_support::write_file;

// Builds the sibling name a write is expected to use, so tests can occupy or look for it. For
// process 4242, file "existing.txt" and attempt 0 it gives
// ".existing.txt.quillop-export-4242-0.tmp". The process id is this test's own, so the name only
// matches writes made in this process.
std::string temp_name(std::string const& file, int attempt) {
  return "." + file + ".quillop-export-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

// Lays out one entry of each kind a destination can run into: folders, regular files, links to a
// file, to a folder and to nothing, and a pipe. Each test gets its own tree, so writes in one do
// not show in another.
class ExportDestination : public ::testing::Test {
 protected:
  // The root is resolved first because the accepted paths are compared as text with canonical
  // ones; a link in the scratch path itself would make those comparisons fail.
  ExportDestination() : root_(stdfs::canonical(scratch_.path())) {
    stdfs::create_directories(root_ / "real");
    stdfs::create_directories(root_ / "folder");
    write_file(root_ / "existing.txt", "old");
    write_file(root_ / "file.txt", "a file");
    stdfs::create_symlink(root_ / "existing.txt", root_ / "link.txt");
    // The target is not created, so a check that follows links would take this name for a free
    // one.
    stdfs::create_symlink(root_ / "nowhere", root_ / "dangling.txt");
    stdfs::create_directory_symlink(root_ / "real", root_ / "linked");
    stdfs::create_directory_symlink("/etc", root_ / "to-etc");
    ::mkfifo((root_ / "pipe").c_str(), 0600);
  }
  std::string at(std::string const& relative) const { return (root_ / relative).string(); }

  test_support::ScratchDir scratch_;
  // Must stay declared after scratch_: members are built in declaration order, and this one reads
  // the scratch path.
  stdfs::path root_;
};

TEST_F(ExportDestination, accepts_a_new_or_regular_file_under_its_canonical_folder_and_refuses_the_rest) {
  struct Case {
    std::string path;
    std::string outcome;  // the destination, or the refusal
  };
  // The accepted rows also pin the form of the answer: outer whitespace trimmed, a linked folder
  // replaced by its target, and ".." folded away. The link rows differ by position: a link in the
  // folder part is followed, a link as the last name is refused.
  Case const cases[] = {
      {at("new.txt"), at("new.txt")},
      {" \t" + at("new.txt") + "\n", at("new.txt")},
      {at("existing.txt"), at("existing.txt")},
      {at("linked/new.txt"), at("real/new.txt")},
      {at("folder/../new.txt"), at("new.txt")},
      {"", "destinationPath is required"},
      {"  \t ", "destinationPath is required"},
      {"relative/x.txt", "Path must be absolute"},
      {"/", "Destination filename is invalid"},
      {"/etc/x.txt", "Access denied: protected system directory"},
      {at("to-etc/x.txt"), "Access denied: protected system directory"},
      {at("missing/x.txt"), "Destination parent directory does not exist"},
      {at("file.txt/x.txt"), "Destination parent is not a directory"},
      {at("folder"), "Destination is not a regular file"},
      {at("pipe"), "Destination is not a regular file"},
      {at("link.txt"), "Destination cannot be a symlink"},
      {at("dangling.txt"), "Destination cannot be a symlink"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    auto destination = validate_export_destination(c.path);
    // Folds both results into one string, so an unexpected refusal prints its text next to the
    // expected path.
    EXPECT_EQ(destination ? destination->string() : destination.error(), c.outcome);
  }
  EXPECT_FALSE(stdfs::exists(root_ / "new.txt")) << "a check writes nothing";
}

TEST_F(ExportDestination, reports_an_entry_it_cannot_read) {
  // The superuser can search a folder whatever its mode, so the lookup below would succeed and
  // there would be no error to report.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  stdfs::create_directories(root_ / "closed");
  ::chmod((root_ / "closed").c_str(), 0600);  // listed, not searchable
  auto destination = validate_export_destination(at("closed/x.txt"));
  ::chmod((root_ / "closed").c_str(), 0700);
  // Checked only after the mode is restored: a failed ASSERT leaves the test at once, and the
  // folder would stay closed during clean-up.
  ASSERT_FALSE(destination);
  EXPECT_TRUE(destination.error().starts_with("Destination is not accessible: ")) << destination.error();
}

TEST_F(ExportDestination, writes_through_a_temporary_sibling_and_leaves_only_the_destination) {
  auto const before = entries_of(root_);
  ASSERT_TRUE(write_export_file(root_ / "new.txt", "fresh content"));
  ASSERT_TRUE(write_export_file(root_ / "existing.txt", "replaced"));
  ASSERT_TRUE(write_export_file(root_ / "empty.txt", ""));
  EXPECT_EQ(read_file(root_ / "new.txt"), "fresh content");
  EXPECT_EQ(read_file(root_ / "existing.txt"), "replaced");
  EXPECT_EQ(read_file(root_ / "empty.txt"), "");
  // "existing.txt" is already in the snapshot, so only two names are added. A temporary file left
  // behind would be an extra entry and break the equality.
  auto after = before;
  after.insert({"new.txt", "empty.txt"});
  EXPECT_EQ(entries_of(root_), after);

  // The mask can only be read by setting it, so the next call puts the old value straight back.
  mode_t const mask = ::umask(022);
  ::umask(mask);
  struct stat entry {};
  ASSERT_EQ(::stat((root_ / "new.txt").c_str(), &entry), 0);
  // With a mask of 022 this expects 0644, the mode of an ordinarily created file. A temporary file
  // made private with 0600 and then renamed would fail here.
  EXPECT_EQ(entry.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ExportDestination, takes_the_first_free_attempt_and_gives_up_after_the_hundredth) {
  // Occupies attempts 0 to 98, which leaves 99 as the only free name.
  for (int attempt = 0; attempt < 99; ++attempt) write_file(root_ / temp_name("existing.txt", attempt), "taken");
  ASSERT_TRUE(write_export_file(root_ / "existing.txt", "through attempt 99"));
  EXPECT_EQ(read_file(root_ / "existing.txt"), "through attempt 99");
  EXPECT_FALSE(stdfs::exists(root_ / temp_name("existing.txt", 99)));

  // Restores known content so that the refused write below can be seen to leave it alone.
  write_file(root_ / "existing.txt", "old");
  // Now 0 to 99 are all taken, and a hundred failed attempts must end in an error rather than in
  // overwriting one of them.
  write_file(root_ / temp_name("existing.txt", 99), "taken");
  auto const before = entries_of(root_);
  auto written = write_export_file(root_ / "existing.txt", "never written");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to allocate export temp file");
  EXPECT_EQ(read_file(root_ / "existing.txt"), "old");
  EXPECT_EQ(entries_of(root_), before);
  EXPECT_EQ(read_file(root_ / temp_name("existing.txt", 0)), "taken") << "names it did not make stay";
}

TEST_F(ExportDestination, refuses_a_destination_it_cannot_build_a_sibling_for) {
  struct Case {
    stdfs::path destination;
    std::string_view error;  // the text, or its prefix when it ends in ": "
  };
  // The rows are a bare name with no parent, a path ending in a slash and so without a filename, a
  // folder that does not exist, and a name holding the byte FF, which cannot occur in valid UTF-8.
  Case const cases[] = {
      {"x.txt", "Destination parent directory is invalid"},
      {root_ / "real" / "", "Destination filename is invalid"},
      {root_ / "missing" / "x.txt", "Failed to create export temp file: "},
      {root_ / "real" / "bad\xFFname", "Destination filename is invalid"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.destination.string());
    auto written = write_export_file(c.destination, "content");
    ASSERT_FALSE(written);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    else
      EXPECT_EQ(written.error(), c.error);
  }
  // Two of the refused destinations lie in this folder, so it also shows that neither left a
  // temporary file there.
  EXPECT_TRUE(stdfs::is_empty(root_ / "real"));
}

// Compares serialized text rather than parsed values, because parsing would hide the order of the
// keys.
TEST(ExportResult, names_the_path_and_the_byte_count_in_that_order) {
  EXPECT_EQ(boost::json::serialize(export_result_json("/data/out.bin", 26214400)),
            R"({"destinationPath":"/data/out.bin","bytes":26214400})");
  // JSON text must be valid UTF-8, so the stray byte FF is expected as the replacement character
  // U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(boost::json::serialize(export_result_json("/data/bad\xFF.bin", 0)),
            "{\"destinationPath\":\"/data/bad\xEF\xBF\xBD.bin\",\"bytes\":0}");
}

// A killed writer: a child exports 100 different contents to one file, the parent kills it
// after a seeded number of file events in the folder, and the file must then hold the old
// content or one whole export, never a part or a mix.
constexpr int kExports = 100;
// A fixed seed repeats the same kill counts in each run, though what the child has reached by then
// still depends on scheduling.
constexpr unsigned kSeed = 20261218;

// 192 KiB naming its export on every line, so a torn or mixed file cannot pass for whole.
std::string export_content(int index) {
  // Each line is brought to 64 bytes, newline included, so 3072 of them make exactly 196608 bytes.
  // Export 27 is padded with "b", as is export 1; the number at the start keeps the two apart.
  std::string line = "export " + std::to_string(index) + " ";
  line.resize(64, static_cast<char>('a' + index % 26));
  line.back() = '\n';
  std::string content;
  while (content.size() < 192 * 1024) content += line;
  return content;
}

// Exports from index `first` onwards and leaves only through _exit, which skips destructors and
// exit handlers inherited from the test program. Codes 4 and 5 tell a failed export from a failed
// report.
[[noreturn]] void run_export_child(stdfs::path const& destination, int first, int report) {
  for (int index = first; index < kExports; ++index) {
    if (!write_export_file(destination, export_content(index))) ::_exit(4);
    // One byte is sent per export, and only once the write has returned. A kill between the two
    // leaves a finished export unreported, so the parent's count can be one behind the file.
    char const done = 1;
    if (::write(report, &done, 1) != 1) ::_exit(5);
  }
  ::_exit(0);
}

int run_export_round(stdfs::path const& destination, int first, std::optional<int> kill_after) {
  // Watches the folder and not the file, since the temporary sibling and the rename show up there.
  // It is set up before the child starts, so early events are not lost.
  test_support::FolderEvents const watch(destination.parent_path(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  int const reported = test_support::run_crash_round([&](int report) { run_export_child(destination, first, report); },
                                                     watch.events(), kill_after);
  return reported;
}

TEST(ExportCrash, a_killed_export_leaves_the_old_content_or_one_whole_new_one) {
  test_support::ScratchDir scratch;
  stdfs::path const folder = stdfs::canonical(scratch.path());
  stdfs::path const destination = folder / "report.txt";
  write_file(destination, "the old report\n");

  std::mt19937 kills(kSeed);
  // Counts the exports reported over all rounds and is also the index the next child starts from.
  int done = 0;
  int interrupted = 0;
  for (int round = 0; done < kExports; ++round) {
    // Left empty, it lets the child run to its end. The remainder of 40 plus one gives kill points
    // from 1 to 40 events.
    std::optional<int> kill_after;
    // Twelve kills at seeded points within the next few exports (each is a handful of file
    // events), then the rest to the end.
    if (round < 12) kill_after = 1 + static_cast<int>(kills() % 40);
    // If 5 exports were done and this child reports 3 more, the next one starts at index 8. An
    // export renamed but not reported is simply written again with the same content.
    done += run_export_round(destination, done, kill_after);
    if (kill_after && done < kExports) ++interrupted;
    // A failure noted inside the round does not leave this function by itself, and going on could
    // repeat a failing round without end.
    if (::testing::Test::HasFailure()) return;

    std::string const held = read_file(destination);
    // The last reported export, or the one in flight when its rename beat its report.
    bool const whole = (done == 0 ? held == "the old report\n" : held == export_content(done - 1)) ||
                       (done < kExports && held == export_content(done));
    // With 8 exports reported, the file may hold export 7 or export 8 and nothing else.
    ASSERT_TRUE(whole) << "after round " << round << " with " << done << " exports reported, the file holds "
                       << held.size() << " bytes starting " << held.substr(0, 16);
  }
  // The child runs on while the parent counts, so not every kill lands before its last export.
  EXPECT_GE(interrupted, 1);
  EXPECT_EQ(read_file(destination), export_content(kExports - 1));
}

}  // namespace
}  // namespace quillop::attachments::attachment_export
