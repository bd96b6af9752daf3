// The updater's pure pieces: version order, the progress throttle, signatures and the
// installation of a package in place of a tree.
#include "support/update_package.hpp"
#include "support/scratch.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/progress.hpp"
#include "updater/version.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

// POSIX leaves this to be declared by the program; run passes it on so that a spawned tool sees
// the same environment.
extern char** environ;

namespace quillop::updater {
namespace {

using test_support::PackageEntry;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;
using test_support::error_of;

// Equal versions such as 1.2 and 1.2.0 give false both ways. Dropping a piece closes the gap, so
// 1.x.3 compares as 1.3. 18446744073709551615 is the largest unsigned 64-bit number and counts,
// while one more overflows and leaves just 1. Pre-release numbers compare by value, so rc.10 is
// above rc.9, and a numeric pre-release ranks below a word.
TEST(VersionOrder, compares_numbers_pre_releases_and_metadata) {
  struct Case {
    std::string_view a, b;
    bool greater;
  };
  Case const cases[] = {
      {"1.10", "1.9.9", true},         {"v1.10.0", "1.9.0", true},    {"1.9.0", "vv1.10.0", false},
      {"1.2", "1.2.0", false},         {"1.2.0", "1.2", false},       {"1.2.1", "1.2", true},
      {"99.0.0", "1.25.3", true},      {"1.25.3", "1.25.3", false},   {"3.1.0", "3.0.9", true},
      {"3.0.9", "3.1.0", false},
      // A pre-release ranks below its release and above the one before.
      {"1.2.2", "1.2.3-beta", false},  {"1.2.3-beta", "1.2.2", true}, {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},  {"2.0.0", "2.0.0-rc1", true},  {"2.0.0-rc1", "2.0.0", false},
      {"2.0.0-rc2", "2.0.0-rc1", true}, {"2.0.0-rc.10", "2.0.0-rc.9", true}, {"2.0.0-1", "2.0.0-alpha", false},
      // Build metadata is ignored.
      {"1.2.3+build9", "1.2.3", false}, {"1.2.3", "1.2.3+build9", false}, {"1.2.4+x", "1.2.3", true},
      // A piece's leading digits count; a piece without digits or one that overflows is dropped.
      {"1.2.3beta", "1.2.2", true},    {"1.x.3", "1.3", false},       {"1.+2", "1.2", false},
      {"1.18446744073709551616", "1.0", false}, {"1.18446744073709551615", "1.0", true},
      {"", "0", false},                {"1", "", true},
  };
  for (auto const& c : cases) EXPECT_EQ(is_version_greater(c.a, c.b), c.greater) << c.a << " > " << c.b;
}

// A chunk adds 0.1 percent, so the first report comes at 2 and the rest at steps of 2, 50 in all.
// A quarter is logged by the first report that reaches it: 25 and 75 fall between reports, so 26
// and 76 carry their log lines.
TEST(ProgressThrottle, reports_every_two_percent_and_logs_each_quarter_once) {
  ProgressThrottle throttle;
  std::vector<std::uint32_t> reported;
  std::vector<std::uint32_t> logged;
  for (int i = 0; i < 1000; ++i) {
    if (auto report = throttle.on_chunk(1, 1000)) {
      reported.push_back(*report->progress.percent);
      EXPECT_EQ(report->progress.total, 1000u);
      EXPECT_EQ(report->progress.downloaded, static_cast<std::uint64_t>(i + 1));
      if (report->log_line) logged.push_back(*report->progress.percent);
    }
  }
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), 2u);
  EXPECT_EQ(reported.back(), 100u);
  EXPECT_EQ(reported.size(), 50u);
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i], reported[i - 1] + 2);
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{26, 50, 76, 100}));
}

// The jump passes all four quarters at once but yields one report. A later empty chunk gains
// nothing on the last reported percentage and stays silent.
TEST(ProgressThrottle, one_chunk_of_a_known_size_reports_once_at_100) {
  ProgressThrottle throttle;
  auto report = throttle.on_chunk(100, 100);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->progress.percent, 100u);
  EXPECT_TRUE(report->log_line);
  EXPECT_FALSE(throttle.on_chunk(0, 100));
}

// A length of zero is treated like a missing one, so no percentage is worked out from it. With 64
// KiB chunks the 5 and 10 MiB marks are met exactly after 80 and 160 chunks, and the final 2 MiB
// cross no further mark.
TEST(ProgressThrottle, an_unknown_size_reports_at_each_five_mebibytes_crossed) {
  for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    ProgressThrottle throttle;
    std::vector<std::uint64_t> at;
    for (int i = 0; i < 12 * 16; ++i) {  // 12 MiB in 64 KiB chunks
      if (auto report = throttle.on_chunk(64 * 1024, length)) {
        EXPECT_FALSE(report->progress.total);
        EXPECT_FALSE(report->progress.percent);
        EXPECT_FALSE(report->log_line);
        at.push_back(report->progress.downloaded);
      }
    }
    EXPECT_EQ(at, (std::vector<std::uint64_t>{5u << 20, 10u << 20}));
  }
}

TEST(Minisign, parses_keys_and_signatures_and_refuses_malformed_ones) {
  test_support::TestSigner signer;
  EXPECT_TRUE(minisign::parse_public_key(signer.public_key_line()));
  EXPECT_TRUE(minisign::parse_public_key("untrusted comment: minisign public key\n" + signer.public_key_line() + "\n"));
  // The last entry keeps the length of a good key but overwrites its first four characters, so the
  // refusal has to come from the decoded content.
  for (std::string bad : std::vector<std::string>{"", "not base64!", "RWQ=", "AAAA" + signer.public_key_line().substr(4)})
    EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;

  auto good = signer.sign("bytes");
  EXPECT_TRUE(minisign::parse_signature(good));
  auto crlf = good;
  // After the insert the newline sits at at + 1, so stepping by two passes it; a step of one would
  // find the same newline again and loop forever.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  EXPECT_TRUE(minisign::parse_signature(crlf));
  auto lines_missing = good.substr(0, good.find("trusted comment: "));
  EXPECT_FALSE(minisign::parse_signature(lines_missing));
  EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
}

TEST(Minisign, verifies_both_algorithms_and_refuses_every_tampering) {
  ScratchDir dir;
  test_support::TestSigner signer, other;
  std::string const bytes(100000, 'q');
  auto const file = dir.path() / "package";
  write_file(file, bytes);
  auto key = *minisign::parse_public_key(signer.public_key_line());

  // One form signs a hash of the file and the other the file's bytes; both must verify against the
  // same key.
  for (bool prehashed : {true, false}) {
    auto signature = *minisign::parse_signature(signer.sign(bytes, prehashed));
    EXPECT_TRUE(minisign::verify_file(file, key, signature)) << prehashed;
  }
  // The digest computed while downloading stands in for reading the file again.
  minisign::Prehash hash;
  // Fed in two uneven pieces, to show that the digest does not depend on how the download was cut
  // up.
  hash.update(bytes.substr(0, 10));
  hash.update(bytes.substr(10));
  auto digest = hash.finish();
  EXPECT_TRUE(minisign::verify_file(file, key, *minisign::parse_signature(signer.sign(bytes)), &digest));

  auto flipped = bytes;
  flipped[500] ^= 1;
  auto const flipped_file = dir.path() / "flipped";
  write_file(flipped_file, flipped);
  auto signature = *minisign::parse_signature(signer.sign(bytes));
  EXPECT_EQ(error_of(minisign::verify_file(flipped_file, key, signature)), "signature does not verify");

  auto foreign = *minisign::parse_signature(other.sign(bytes));
  // Without this the key id check would refuse the signature first, as it does for other_id below,
  // and the signature itself would go untested.
  foreign.key_id = signature.key_id;  // the right id, the wrong key
  EXPECT_EQ(error_of(minisign::verify_file(file, key, foreign)), "signature does not verify");

  auto other_id = *minisign::parse_signature(other.sign(bytes));
  EXPECT_TRUE(error_of(minisign::verify_file(file, key, other_id)).starts_with("signature key id "));

  auto changed_comment = signature;
  // The comment is covered by a second signature, so the edit is refused with its own message
  // although the file still matches.
  changed_comment.trusted_comment += " edited";
  EXPECT_EQ(error_of(minisign::verify_file(file, key, changed_comment)), "trusted comment signature does not verify");
}

// Runs a program found on PATH with stdin_text as its input and returns its exit status. A failed
// pipe, a failed spawn and an end by signal give -1.
int run(std::vector<std::string> args, std::string const& stdin_text = "") {
  std::vector<char*> argv;
  // The pointers lead into args, which is held by value and so outlives the spawn. The list must
  // end in a null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  // Were the child to keep the write end, its input would stay open after the parent closes its
  // own copy, and it would not see end of file.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (!stdin_text.empty()) (void)!::write(pipe_fds[1], stdin_text.data(), stdin_text.size());
  ::close(pipe_fds[1]);
  // Checked after both ends are closed, so a failed spawn leaves no descriptor open.
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Minisign, accepts_a_signature_made_by_the_minisign_tool) {
  ScratchDir dir;
  auto const pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "package.tar.gz";
  write_file(file, std::string(300000, 'z'));
  // -W makes a key without a password, so the tool does not wait for one. This assertion also
  // fails when no minisign program is installed.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  ASSERT_EQ(run({"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-t", "trusted text"}), 0);
  auto key = minisign::parse_public_key(read_file(pub));
  ASSERT_TRUE(key) << key.error();
  auto signature = minisign::parse_signature(read_file(file.string() + ".minisig"));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "trusted text");
  EXPECT_TRUE(minisign::verify_file(file, *key, *signature));
  write_file(file, std::string(300000, 'y'));
  EXPECT_FALSE(minisign::verify_file(file, *key, *signature));
}

// Gives each test a scratch folder holding a small installed tree named app, with a description of
// it in before_. An installation uses names beside the tree, so siblings shows what it left there.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "app";
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "Resources");
    write_file(root_ / "bin" / "quillop", "old");
    write_file(root_ / "Resources" / "marker", "old marker");
    before_ = test_support::describe_tree(root_);
  }
  std::filesystem::path package(std::vector<PackageEntry> const& entries) {
    auto path = dir_.path() / fmt::format("package-{}.tar.gz", count_++);
    test_support::write_package(path, entries);
    return path;
  }
  std::set<std::string> siblings() { return test_support::entries_of(dir_.path()); }

  ScratchDir dir_;
  std::filesystem::path root_;
  std::string before_;
  int count_ = 0;
};

TEST_F(Install, a_good_package_replaces_the_tree_whole_and_keeps_the_old_beside_it) {
  auto archive = package(test_support::good_tree("new marker"));
  // The number becomes part of the names beside the tree, here app.old-1234, which stays until
  // remove_install_leftovers runs.
  ASSERT_TRUE(install_package(archive, root_, 1234));
  EXPECT_EQ(read_file(root_ / "Resources" / "marker"), "new marker");
  EXPECT_EQ(read_file(root_ / "bin" / "quillop"), "#!/bin/sh\necho new\n");
  struct stat info{};
  ASSERT_EQ(::stat((root_ / "bin" / "quillop").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // read_symlink shows that the entry was unpacked as a link and not as a copy of marker.
  EXPECT_EQ(std::filesystem::read_symlink(root_ / "Resources" / "link"), "marker");
  EXPECT_EQ(test_support::describe_tree(dir_.path() / "app.old-1234"), before_);

  remove_install_leftovers(root_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app.old-1234"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "bin" / "quillop"));
}

TEST_F(Install, a_hostile_or_incomplete_package_changes_nothing) {
  using Kind = PackageEntry::Kind;
  // Adds entries to a package that is otherwise good, so the added ones are the reason for the
  // refusal.
  auto with = [](std::vector<PackageEntry> extra) {
    auto entries = test_support::good_tree("new");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    std::string name;
    std::vector<PackageEntry> entries;
    std::string error;
  };
  // Unpacking happens in app.staging-77 beside app, so Resources/../../escaped would land in the
  // scratch folder itself, as would the file sent through the Resources/out link. That is why
  // escaped is looked for there below. A link named bin/quillop counts as no executable.
  Case const cases[] = {
      {"dot-dot", with({{.name = "Resources/../../escaped", .content = "x"}}), "leaves the tree"},
      {"absolute", with({{.name = "/tmp/quillop-absolute-entry", .content = "x"}}), "leaves the tree"},
      {"through a link",
       with({{.name = "Resources/out", .kind = Kind::symlink, .content = dir_.path().string()},
             {.name = "Resources/out/escaped", .content = "x"}}),
       "cannot be written"},
      {"hard link out", with({{.name = "Resources/hard", .kind = Kind::hardlink, .content = "../../victim"}}),
       "links out of the tree"},
      {"no executable", {{.name = "Resources/marker", .content = "new"}}, "the package has no bin/quillop"},
      {"executable is a link",
       {{.name = "bin/quillop", .kind = Kind::symlink, .content = "/bin/sh"}},
       "the package has no bin/quillop"},
  };
  for (auto const& c : cases) {
    auto archive = package(c.entries);
    auto result = install_package(archive, root_, 77);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(test_support::describe_tree(root_), before_) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escaped")) << c.name;
    EXPECT_FALSE(std::filesystem::exists("/tmp/quillop-absolute-entry")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app.staging-77")) << c.name;
  }
  // A file that is no gzip tar at all.
  write_file(dir_.path() / "junk.tar.gz", "not an archive");
  EXPECT_FALSE(install_package(dir_.path() / "junk.tar.gz", root_, 78));
  EXPECT_EQ(test_support::describe_tree(root_), before_);
}

TEST_F(Install, leftovers_of_an_interrupted_install_are_removed_without_following_links) {
  std::filesystem::create_directories(dir_.path() / "app.staging-5" / "bin");
  std::filesystem::create_directories(dir_.path() / "app.old-6");
  write_file(dir_.path() / "app.download-7", "partial");
  std::filesystem::create_directories(dir_.path() / "outside");
  write_file(dir_.path() / "outside" / "keep", "keep");
  // The link itself has to go while the folder it points to stays; removal that followed it would
  // delete keep.
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "app.old-8");
  // Begins with the letters app but not with the tree's whole name and a dot, so it must survive.
  write_file(dir_.path() / "application.old-9", "not ours");
  remove_install_leftovers(root_);
  EXPECT_EQ(siblings(), (std::set<std::string>{"app", "application.old-9", "outside"}));
  EXPECT_EQ(read_file(dir_.path() / "outside" / "keep"), "keep");
  EXPECT_EQ(test_support::describe_tree(root_), before_);
}

}  // namespace
}  // namespace quillop::updater

namespace quillop::updater {
namespace {

// Kills a child installing a package at chosen moments (when its staging folder appears, at
// the exchange, at random points between) and finds the tree old or new, whole, each time.
TEST_F(Install, a_kill_at_any_point_of_an_install_leaves_the_old_or_the_new_tree_whole) {
  auto entries = test_support::good_tree("new");
  // Three hundred files of 4 KiB make the unpacking long enough for a kill to land in the middle.
  for (int i = 0; i < 300; ++i)
    entries.push_back({.name = fmt::format("Resources/file-{}", i), .content = std::string(4096, 'a' + i % 26)});
  auto archive = package(entries);
  ScratchDir reference;
  std::filesystem::create_directories(reference.path() / "app");
  // The expected new tree is unpacked in another scratch folder, away from the one the kills
  // disturb.
  ASSERT_TRUE(extract_package(archive, reference.path() / "new"));
  std::string const after = test_support::describe_tree(reference.path() / "new");

  std::mt19937 random(5);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    // Round 0 ends the child as its staging folder appears, round 1 as the old tree is
    // renamed away after the exchange, the others after a random number of entries written.
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the fork so that no event of the child is missed. Creating the
    // staging folder raises IN_CREATE, and renaming the old tree raises IN_MOVED_TO.
    ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The child leaves through _exit below, so it does not run the fixture's destructors or the
      // rest of the test program.
      auto installed = install_package(archive, root_, 1000 + static_cast<std::uint64_t>(round));
      ::_exit(installed ? 0 : 1);
    }
    // From round 2 on, either one or two events are awaited, so the kill falls after the staging
    // folder appears or after the old tree is renamed, plus the delay below.
    std::size_t const events_before_kill = round == 0 ? 1 : round == 1 ? 2 : 1 + random() % 2;
    std::size_t seen = 0;
    alignas(inotify_event) char buffer[4096];
    while (seen < events_before_kill) {
      ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        std::string_view name = event->len ? event->name : "";
        if (name.starts_with("app.staging-") || name.starts_with("app.old-")) ++seen;
        // Records vary in size, a fixed header and then len bytes of name, and one read can return
        // several.
        at += sizeof(inotify_event) + event->len;
      }
    }
    // The empty asm keeps the compiler from removing the loop, which has no other effect.
    if (round >= 2) {
      // Somewhere while the entries are written.
      for (unsigned spin = random() % 200000; spin > 0; --spin) asm volatile("");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(watch);
    // The child has been reaped by now, so the tree can no longer change while it is described.
    auto const now = test_support::describe_tree(root_);
    if (now == before_) {
      ++saw_old;
    } else {
      EXPECT_EQ(now, after) << "round " << round;
      ++saw_new;
    }
    // The next start's clean-up, then the old tree back for the next round.
    remove_install_leftovers(root_);
    // The rebuilt tree must match the one SetUp made, as the next round compares it with before_
    // again.
    if (now != before_) {
      std::filesystem::remove_all(root_);
      std::filesystem::create_directories(root_ / "bin");
      std::filesystem::create_directories(root_ / "Resources");
      write_file(root_ / "bin" / "quillop", "old");
      write_file(root_ / "Resources" / "marker", "old marker");
    }
    // Nothing but the tree and this test's one package may be left, whatever step the kill cut
    // short.
    EXPECT_EQ(siblings(), (std::set<std::string>{"app", fmt::format("package-{}.tar.gz", count_ - 1)}));
  }
  // If the kills had all landed on one side of the exchange, the other outcome would be untested,
  // so both must have occurred.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
}  // namespace quillop::updater
