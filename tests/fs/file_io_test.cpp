/*
 * Runs the file readers and the atomic writers against real files in scratch folders and compares
 * bytes, modes, error codes and folder listings. A write first puts its bytes into a temporary
 * beside the target and then moves that into place; StagedWrite shows the two steps as stage and
 * commit, while write_file_atomically covers both in one call. The failure tests therefore check
 * three things together: the step named, the untouched target, and a folder without a stray
 * temporary. Some tests change the umask, the file-size limit or a signal handler, which belong to
 * the whole process, and put them back before they end.
 */
#include "fs/file_io.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

namespace quillop::fs::file_io_tests {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;
using test_support::ScratchDir;
using test_support::entries_of;
using test_support::write_file;

// A text of `size` bytes that is not one repeated byte, so that a lost or doubled piece shows.
std::string pattern_of(std::size_t size) {
  std::string text(size, '\0');
  // Steps of 7 give 26 neighbours 26 different letters, and i / 4096 shifts the series once more
  // per block, so blocks put in the wrong order show as well: text[0] is 'a', text[1] is 'h',
  // text[4096] is 'v'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// Sets the umask for one test and puts the former one back.
class Umask {
 public:
  // umask sets the new mask and answers the former one in the same call, so this one call both
  // saves and changes it.
  explicit Umask(mode_t mask) : former_(::umask(mask)) {}
  // Runs on an early return from a failed ASSERT too, so the mask does not leak into the next
  // test.
  ~Umask() { ::umask(former_); }
  // A copy would put the former mask back a second time, at some later moment.
  Umask(Umask const&) = delete;
  Umask& operator=(Umask const&) = delete;

 private:
  mode_t former_;
};

// Answers the permission bits with the set-id and sticky bits, without the file type. Links are
// followed, and 0 stands for a failed stat, which matches none of the modes expected below.
mode_t mode_of(stdfs::path const& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(ReadFile, answers_the_bytes_of_a_regular_file_or_the_reason_it_could_not) {
  ScratchDir dir;
  write_file(dir / "empty", "");
  // The s suffix keeps all five bytes; as a plain C string the text would end at the zero byte
  // after "a".
  write_file(dir / "short", "a\0b\r\n"s);
  // The extra 123 bytes make a reader that works in blocks of 4096 bytes, or a multiple of that,
  // end on a partial block.
  std::string const large = pattern_of(5 * 1024 * 1024 + 123);
  write_file(dir / "large", large);
  stdfs::create_directory(dir / "folder");
  write_file(dir / "plain", "x");
  stdfs::create_symlink(dir / "short", dir / "link");
  // Nobody writes to it: a read that opened it blocking would never return.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    char const* name;
    stdfs::path path;
    std::optional<std::string> bytes;  // nothing: a failure
    std::errc error{};
    // What is_missing_file should say of the error. A path below a plain file does not exist
    // either, but fails with ENOTDIR and does not count as missing.
    bool missing = false;
  };
  Case const cases[] = {
      {"an empty file", dir / "empty", ""},
      {"bytes kept as they are", dir / "short", "a\0b\r\n"s},
      {"a file larger than one read", dir / "large", large},
      {"a link to a file, followed", dir / "link", "a\0b\r\n"s},
      {"nothing there", dir / "absent", std::nullopt, std::errc::no_such_file_or_directory, true},
      {"nothing there, in a missing folder", dir / "gone/absent", std::nullopt,
       std::errc::no_such_file_or_directory, true},
      {"a folder in its place", dir / "folder", std::nullopt, std::errc::is_a_directory},
      {"a file where a folder should be", dir / "plain/inner", std::nullopt, std::errc::not_a_directory},
      {"a pipe in its place", dir / "pipe", std::nullopt, std::errc::invalid_argument},
      {"a device in its place", "/dev/zero", std::nullopt, std::errc::invalid_argument},
  };
  for (auto const& c : cases) {
    auto const read = quillop::fs::read_file(c.path);
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name << ": " << read.error().message();
      EXPECT_EQ(is_missing_file(read.error()), c.missing) << c.name << ": " << read.error().message();
    }
  }
}

TEST(ReadFile, reads_a_file_whose_size_the_system_does_not_know) {
  // /proc files report size 0 and still have content.
  auto const stat = quillop::fs::read_file("/proc/self/stat");
  ASSERT_TRUE(stat) << stat.error().message();
  // The line starts with the process id and the command name in parentheses, so this prefix shows
  // that real content came back although the reported size was 0.
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

TEST(ReadRegularFile, reads_only_regular_files_and_never_waits_on_a_pipe) {
  ScratchDir dir;
  write_file(dir / "plain", "bytes");
  stdfs::create_symlink(dir / "plain", dir / "link");
  stdfs::create_directory(dir / "folder");
  // Nobody writes to it: a blocking open would never return.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    char const* name;
    // Decides about a link in the last part of the path: the same link gives its target's bytes
    // under follow and ELOOP under refuse.
    LastLink last_link;
    std::string want_text;
    std::errc want_error{};
  };
  Case const cases[] = {
      {"plain", LastLink::refuse, "bytes"},
      {"link", LastLink::follow, "bytes"},
      {"link", LastLink::refuse, "", std::errc::too_many_symbolic_link_levels},
      {"folder", LastLink::follow, "", std::errc::is_a_directory},
      {"pipe", LastLink::follow, "", std::errc::invalid_argument},
      {"missing", LastLink::follow, "", std::errc::no_such_file_or_directory},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.last_link == LastLink::follow ? " followed" : " refused"));
    auto const got = read_regular_file(dir / c.name, c.last_link);
    // The zero errc marks the rows that expect success.
    if (c.want_error == std::errc{}) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_text);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // Compared as a condition: the reader reports the system's own code.
      EXPECT_EQ(got.error(), c.want_error) << got.error().message();
    }
  }
}

TEST(WriteFileAtomically, writes_or_replaces_the_whole_file_at_every_durability) {
  ScratchDir dir;
  struct Case {
    char const* name;
    Durability durability;
    std::optional<std::string> before;  // nothing: no file yet
    std::string bytes;
  };
  Case const cases[] = {
      {"a new file, nothing flushed", Durability::none, std::nullopt, "first"},
      {"a new file, file flushed", Durability::file, std::nullopt, "second"},
      {"a new file, file and folder flushed", Durability::file_and_folder, std::nullopt, "third"},
      {"a longer file replaced by a shorter", Durability::none, "a much longer former content", "short"},
      {"replaced by an empty file", Durability::file, "something", ""},
      {"replaced by a large file", Durability::file_and_folder, "small", pattern_of(3 * 1024 * 1024 + 5)},
  };
  // Each case gets a target of its own, and the earlier ones stay in the folder, so a later write
  // that disturbed the listing would show.
  int index = 0;
  for (auto const& c : cases) {
    auto const target = dir / ("target-" + std::to_string(index++));
    if (c.before) write_file(target, *c.before);
    // A second name for the former file: an in-place rewrite would show through it.
    auto const witness = dir / "witness";
    if (c.before) stdfs::create_hard_link(target, witness);
    auto const written = write_file_atomically(target, c.bytes, c.durability);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    // An expected equals a plain value only when it holds one, so a failed read fails this check
    // too.
    EXPECT_EQ(quillop::fs::read_file(target), c.bytes) << c.name;
    if (c.before) {
      // Both names shared one file until the write. Replacing the target gives that name a new
      // file, and the witness still reaches the former bytes.
      EXPECT_EQ(quillop::fs::read_file(witness), *c.before) << c.name;
      // The next case needs the name free, and the listing below allows nothing but targets.
      stdfs::remove(witness);
    }
    // The index has already moved on, so the set includes the present target: in the third case it
    // holds target-0 to target-2.
    std::set<std::string> expected;
    for (int i = 0; i < index; ++i) expected.insert("target-" + std::to_string(i));
    EXPECT_EQ(entries_of(dir.path()), expected) << c.name << ": no temporary is left";
  }
}

TEST(WriteFileAtomically, gives_the_new_file_the_mode_asked_for_less_the_umask) {
  ScratchDir dir;
  // A fixed mask makes the results independent of the shell that started the tests: 0666 without
  // 022 is 0644, 0777 becomes 0755, and 0600 has nothing to lose.
  Umask const umask(022);
  struct Case {
    char const* name;
    mode_t mode;
    mode_t expected;
  };
  Case const cases[] = {
      {"the default", 0666, 0644},
      {"owner only", 0600, 0600},
      {"readable by all", 0644, 0644},
      {"the umask applies", 0777, 0755},
  };
  for (auto const& c : cases) {
    auto const target = dir / "file";
    // The former mode is not kept.
    write_file(target, "old");
    // This sets 0620, a mode that no case expects, so a writer that carried the former mode over
    // would be noticed. The umask does not apply to a mode set this way.
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_write);
    auto const written = write_file_atomically(target, "new", WriteOptions{.durability = Durability::file, .mode = c.mode});
    ASSERT_TRUE(written) << c.name << ": " << written.error().error.message();
    EXPECT_EQ(mode_of(target), c.expected) << c.name;
  }
  ASSERT_TRUE(write_file_atomically(dir / "plain", "x", Durability::none));
  EXPECT_EQ(mode_of(dir / "plain"), 0644u) << "the overload without options creates 0666 less the umask";
}

TEST(WriteFileAtomically, a_failure_names_its_step_changes_nothing_and_leaves_no_temporary) {
  ScratchDir dir;
  stdfs::create_directory(dir / "folder");
  write_file(dir / "folder/inside", "kept");
  write_file(dir / "plain", "kept");
  struct Case {
    char const* name;
    stdfs::path target;
    WriteStep step;
    std::errc error;
  };
  // The first three rows fail before a temporary exists; dir.path() / "" ends in a separator,
  // which leaves the file name empty. The last row fails only when the finished temporary is to
  // take the folder's place, so it is the one that tests the removal of a temporary already
  // written.
  Case const cases[] = {
      {"the target folder is missing", dir / "missing/file", WriteStep::create_temporary,
       std::errc::no_such_file_or_directory},
      {"a file where the folder should be", dir / "plain/file", WriteStep::create_temporary, std::errc::not_a_directory},
      {"a target without a file name", dir.path() / "", WriteStep::create_temporary, std::errc::invalid_argument},
      {"a folder in the target's place", dir / "folder", WriteStep::replace, std::errc::is_a_directory},
  };
  for (auto const& c : cases) {
    // The two ends of the range: with no flush at all and with both flushes, the same step and the
    // same error must come out.
    for (auto durability : {Durability::none, Durability::file_and_folder}) {
      auto const written = write_file_atomically(c.target, "new", WriteOptions{.durability = durability});
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().step, c.step) << c.name;
      EXPECT_EQ(written.error().error, c.error) << c.name << ": " << written.error().error.message();
      EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"folder", "plain"})) << c.name;
      EXPECT_EQ(entries_of(dir / "folder"), (std::set<std::string>{"inside"})) << c.name;
      EXPECT_EQ(quillop::fs::read_file(dir / "plain"), "kept") << c.name;
    }
  }
  // Given a bare Durability, the call fails with the error code alone; given WriteOptions, it
  // fails with the step and the code.
  auto const plain = write_file_atomically(dir / "missing/file", "x", Durability::file);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), std::errc::no_such_file_or_directory) << "the short form answers the step's error";
}

TEST(WriteFileAtomically, a_failed_write_removes_its_temporary) {
  ScratchDir dir;
  write_file(dir / "target", "kept");
  // A file-size limit makes the write itself fail (EFBIG), also for a privileged user.
  rlimit former{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &former), 0);
  // Writing past the limit also raises SIGXFSZ, which ends the process by default. Ignored, it
  // leaves the write to fail with EFBIG.
  auto const former_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = former;
  // Only the soft limit goes down, so it can be raised again without privilege. 4,096 bytes are
  // far below the 64 KiB about to be written.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto const written = write_file_atomically(dir / "target", pattern_of(64 * 1024), WriteOptions{.durability = Durability::file});
  ::setrlimit(RLIMIT_FSIZE, &former);
  std::signal(SIGXFSZ, former_handler);
  // Checked only now that the limit and the handler are back: a failed ASSERT leaves the test at
  // once and would have kept both in force for the tests that follow.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::write_temporary);
  EXPECT_EQ(written.error().error, std::errc::file_too_large) << written.error().error.message();
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "kept");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"target"}));
}

TEST(WriteFileAtomically, a_read_only_folder_refuses_the_temporary) {
  ScratchDir dir;
  stdfs::create_directory(dir / "locked");
  write_file(dir / "locked/target", "kept");
  auto const read_only = stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::group_read |
                         stdfs::perms::group_exec | stdfs::perms::others_read | stdfs::perms::others_exec;
  // The scratch folder gets the same bits because the child runs as another user, who needs the
  // search permission for others on it to reach "locked".
  stdfs::permissions(dir.path(), read_only);
  stdfs::permissions(dir / "locked", read_only);
  // A privileged user writes into read-only folders: the write runs in a child that gives the
  // privilege up. Its exit code: 0 for the expected refusal, 1 for a success, 2 otherwise.
  auto attempt = [&] {
    auto const written = write_file_atomically(dir / "locked/target", "new", WriteOptions{});
    if (written) return 1;
    return written.error().step == WriteStep::create_temporary &&
                   written.error().error == std::errc::permission_denied
               ? 0
               : 2;
  };
  // A value that no attempt gives, so a path that forgot to set it would fail the check.
  int outcome = -1;
  if (::geteuid() != 0) {
    outcome = attempt();
  } else {
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Exit code
      // 3 tells a failed change of user from the results of the attempt. The child leaves by
      // _exit, so it runs no destructors or exit handlers and does not print the output buffered
      // by the parent a second time.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  }
  // Without write permission on the folders an unprivileged user could not remove what lies in
  // them.
  stdfs::permissions(dir.path(), stdfs::perms::owner_all);
  stdfs::permissions(dir / "locked", stdfs::perms::owner_all);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(quillop::fs::read_file(dir / "locked/target"), "kept");
  EXPECT_EQ(entries_of(dir / "locked"), (std::set<std::string>{"target"}));
}

TEST(WriteFileAtomically, a_left_temporary_of_the_same_name_is_stepped_over) {
  ScratchDir dir;
  // The counter the last staged write took, read from its temporary's name.
  auto counter_of = [](StagedWrite const& staged) {
    std::string const name = staged.temporary().filename().string();
    auto const dash = name.rfind('-');
    // Cuts out the digits between the last dash and ".tmp", which is 4 characters long. In
    // ".notes.md.quillop-4242-2.tmp" the dash is at 22 and the length 28, so one character is
    // taken from 23 on: "2".
    return std::stoull(name.substr(dash + 1, name.size() - dash - 1 - 4));
  };
  // The first write only reveals where the counter stands; its number cannot be known beforehand,
  // as earlier tests in the process may have staged writes too.
  auto first = StagedWrite::stage(dir / "target", "first", WriteOptions{});
  ASSERT_TRUE(first);
  auto const taken = counter_of(*first);
  ASSERT_TRUE(first->commit());
  // The next names are taken, as by an earlier process that had this process's id.
  std::set<std::string> expected = {"target"};
  // Blocks the next five numbers: if the first write took 7, then 8 to 12 are occupied.
  for (std::uint64_t counter = taken + 1; counter <= taken + 5; ++counter) {
    auto const name = temporary_sibling_name("target", ::getpid(), counter);
    write_file(dir / name, "left by an earlier process");
    expected.insert(name);
  }
  auto second = StagedWrite::stage(dir / "target", "second", WriteOptions{});
  ASSERT_TRUE(second) << second.error().error.message();
  // The second write had to pass over all five names and settle on a later number.
  EXPECT_GT(counter_of(*second), taken + 5);
  ASSERT_TRUE(second->commit());
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "second");
  // The files in the way are neither removed nor reused; the loop below also checks their content.
  EXPECT_EQ(entries_of(dir.path()), expected);
  for (auto const& name : expected) {
    if (name == "target") continue;
    EXPECT_EQ(quillop::fs::read_file(dir / name), "left by an earlier process") << name;
  }
}

// A writer under the target's lock names its temporary itself: what a crash left there goes
// with the next write, whatever its length or mode, and the new file has the mode asked for.
TEST(WriteFileAtomically, a_locked_writer_takes_over_the_temporary_a_crash_left) {
  ScratchDir dir;
  // The suffix is added to the target's name, so the temporary is "target.tmp.vesk" at each write.
  WriteOptions const locked{.durability = Durability::file, .mode = 0600, .locked_temporary_suffix = ".tmp.vesk"};
  struct Case {
    char const* name;
    std::optional<std::string> left;
  };
  Umask const umask(022);
  for (auto const& c : {Case{"nothing left", std::nullopt}, Case{"a longer leftover", std::string(10000, 'x')},
                        Case{"an empty leftover", std::string()}}) {
    // A leftover that was opened without being emptied would show: 9,997 of its 10,000 letters
    // would still follow "new".
    if (c.left) {
      write_file(dir / "target.tmp.vesk", *c.left);
      ::chmod((dir / "target.tmp.vesk").c_str(), 0666);
    }
    ASSERT_TRUE(write_file_atomically(dir / "target", "new", locked)) << c.name;
    EXPECT_EQ(quillop::fs::read_file(dir / "target"), "new") << c.name;
    EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"target"}) << c.name;
  }
  struct stat info {};
  // The last case left a temporary of mode 0666. A file that took over that mode would be told
  // from the 0600 asked for.
  ASSERT_EQ(::stat((dir / "target").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A writer that names its temporary itself gets exactly that name, made exclusively: a name
// already taken (a file, or a link planted there) fails the write and is left as it was.
TEST(WriteFileAtomically, a_chosen_temporary_name_is_created_exclusively_and_never_through_a_link) {
  ScratchDir dir;
  WriteOptions options{.durability = Durability::file_and_folder, .mode = 0600, .mode_rule = ModeRule::exact,
                       .temporary_name = ".target.chosen.tmp"};
  Umask const umask(077);
  ASSERT_TRUE(write_file_atomically(dir / "target", "first", options));
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "first");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"target"});
  struct stat info {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_file(dir / "elsewhere", "outside");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / ".target.chosen.tmp").c_str()), 0);
  auto through_link = write_file_atomically(dir / "target", "second", options);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().step, WriteStep::create_temporary);
  // Exclusive creation fails on a link as on a file, wherever the link points. So nothing is
  // written to "elsewhere".
  EXPECT_EQ(through_link.error().error, std::errc::file_exists);
  EXPECT_EQ(quillop::fs::read_file(dir / "elsewhere"), "outside");
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "first");
  // The failed write did not make this entry and so must not clear it away as its own temporary.
  EXPECT_TRUE(stdfs::is_symlink(dir / ".target.chosen.tmp"));

  // A chosen name must be a single name beside the target. The slash is refused as an invalid
  // argument, not looked up as a folder "sub" that happens to be missing.
  options.temporary_name = "sub/name.tmp";
  auto nested = write_file_atomically(dir / "target", "third", options);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().error, std::errc::invalid_argument);
}

TEST(StagedWrite, puts_the_bytes_in_place_only_on_commit_and_cleans_up_when_dropped) {
  ScratchDir dir;
  write_file(dir / "target", "old");
  {
    // The inner block ends the life of the staged write without a commit, which is what removes
    // the temporary.
    auto staged = StagedWrite::stage(dir / "target", "dropped", WriteOptions{.durability = Durability::file});
    ASSERT_TRUE(staged);
    EXPECT_EQ(quillop::fs::read_file(dir / "target"), "old");
    EXPECT_EQ(staged->temporary().parent_path(), dir.path());
    EXPECT_EQ(quillop::fs::read_file(staged->temporary()), "dropped");
    // The target and the temporary.
    EXPECT_EQ(entries_of(dir.path()).size(), 2u);
  }
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"target"}));
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "old");

  auto staged = StagedWrite::stage(dir / "target", "new", WriteOptions{.durability = Durability::file_and_folder});
  ASSERT_TRUE(staged);
  // The temporary passes to the new object, which can commit it; the one moved from no longer has
  // a write to finish.
  auto moved = std::move(*staged);
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "new");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"target"}));
  // The first commit used the temporary up. A second one is refused at the replace step and leaves
  // the target alone.
  auto const again = moved.commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, WriteStep::replace);
  EXPECT_EQ(again.error().error, std::errc::invalid_argument);
  EXPECT_EQ(quillop::fs::read_file(dir / "target"), "new");
}

// The work run while the bytes go to the device sees them whole in the temporary and the
// target untouched; it runs once per written temporary, for every durability, and not at all
// when the temporary could not be made.
TEST(StagedWrite, runs_the_work_given_for_the_flush_once_the_bytes_are_written) {
  ScratchDir dir;
  write_file(dir / "target", "old");
  for (auto const durability : {Durability::none, Durability::file, Durability::file_and_folder}) {
    std::vector<std::string> seen;
    // The suffix given below makes the temporary's name known in advance, so the work can open it
    // while stage is still running.
    auto const temporary = dir / "target.tmp";
    auto staged = StagedWrite::stage(dir / "target", "new bytes",
                                     WriteOptions{.durability = durability, .locked_temporary_suffix = ".tmp"}, [&] {
                                       seen.push_back(*quillop::fs::read_file(temporary));
                                       seen.push_back(*quillop::fs::read_file(dir / "target"));
                                     });
    ASSERT_TRUE(staged);
    // Each run adds two entries, so exactly two also means that the work ran once.
    EXPECT_EQ(seen, (std::vector<std::string>{"new bytes", "old"}));
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(quillop::fs::read_file(dir / "target"), "new bytes");
    // The next durability must again find "old" behind the target while its work runs.
    write_file(dir / "target", "old");
  }
  int runs = 0;
  auto const refused = StagedWrite::stage(dir / "missing" / "target", "x", WriteOptions{.durability = Durability::file},
                                          [&] { ++runs; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::create_temporary);
  EXPECT_EQ(runs, 0);
}

TEST(TemporarySiblingName, hides_the_name_and_tells_the_process_and_the_write) {
  // The leading dot hides the file from plain listings. counter_of above relies on the counter
  // standing between the last dash and ".tmp".
  EXPECT_EQ(temporary_sibling_name("notes.md", 4242, 2), ".notes.md.quillop-4242-2.tmp");
  EXPECT_EQ(temporary_sibling_name("config.json", 1, 0), ".config.json.quillop-1-0.tmp");
}

}  // namespace
}  // namespace quillop::fs::file_io_tests
