/*
 * Runs the workspace probe over real files in scratch folders and compares what it reports with
 * tables of expected values. A scan test builds a tree with put, calls scan_fingerprints, then
 * looks at the result in walk order through paths_of, as a plain set through scanned, or one entry
 * at a time through find. The gitignore tests check the same rules twice, first on rule text
 * parsed in memory and then through a scan that reads ignore files from disk. Diff and record
 * tests need no files and build their fingerprints with print. No state passes between tests: each
 * makes the folders, clock or rules it uses.
 */
#include "wiki/probe.hpp"

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace quillop::wiki {
namespace {

namespace stdfs = std::filesystem;
using test_support::ScratchDir;

// Parent folders are made first because an ofstream does not create them. Binary mode keeps the
// bytes as given, which the digest and invalid UTF-8 tests depend on, and truncation lets a test
// replace a file by putting it again.
void put(stdfs::path const& path, std::string const& content = "x") {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Keeps the order of the scan, so a comparison with a vector also checks the walk order.
std::vector<std::string> paths_of(std::vector<probe::FileFingerprint> const& prints) {
  std::vector<std::string> paths;
  for (auto const& print : prints) paths.push_back(print.path);
  return paths;
}

// Drops the order on purpose, for tests that only ask which files were listed.
std::set<std::string> scanned(stdfs::path const& workspace) {
  auto const paths = paths_of(probe::scan_fingerprints(workspace));
  return {paths.begin(), paths.end()};
}

// The pointer leads into the caller's vector, so the vector must be a named variable that outlives
// it. An absent path gives nullptr, which callers assert on before they read a field.
probe::FileFingerprint const* find(std::vector<probe::FileFingerprint> const& prints, std::string const& path) {
  auto it = std::ranges::find(prints, path, &probe::FileFingerprint::path);
  return it == prints.end() ? nullptr : &*it;
}

// ---- hashes and sizes -------------------------------------------------------------------

TEST(ProbeHash, FilesHashToTheirKnownDigestsUpToTheLimit) {
  // A hash of nullopt means the file must still be listed with its size and time, only without a
  // digest.
  struct Case {
    char const* name;
    std::string content;
    std::optional<std::string> hash;
  };
  // The limit is inclusive: a file of exactly kMaxHashedBytes is hashed, while one of 3 MiB is
  // not. The third digest belongs to that many zero bytes, so a change of the constant needs a new
  // digest here.
  std::vector<Case> const cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than the read buffer, so the digest spans several reads.
      {"limit", std::string(probe::kMaxHashedBytes, '\0'),
       "5647f05ec18958947d32874eeb788fa396a05d0bab7c1b71f112ceb7e9b31eee"},
      {"over", std::string(3 * 1024 * 1024, 'z'), std::nullopt},
  };
  ScratchDir dir;
  for (auto const& c : cases) put(dir / c.name, c.content);
  auto const prints = probe::scan_fingerprints(dir.path());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan returns names in byte order, not in the order of the table, so each entry is looked
    // up by name.
    auto const* print = find(prints, c.name);
    ASSERT_NE(print, nullptr);
    EXPECT_EQ(print->size, c.content.size());
    EXPECT_EQ(print->hash, c.hash);
    EXPECT_GT(print->mtime_ms, 0);
  }
  // Calling content_hash directly must agree with the scan. The index 1 refers to the "abc" row
  // and has to follow it if the table is reordered.
  EXPECT_EQ(probe::content_hash(dir / "abc"), cases[1].hash);
  // The whole file, whatever its size.
  EXPECT_EQ(probe::content_hash(dir / "over").value_or("").size(), 64u);
  // A missing file and a folder both give an empty optional rather than an error or the digest of
  // no bytes.
  EXPECT_EQ(probe::content_hash(dir / "missing"), std::nullopt);
  EXPECT_EQ(probe::content_hash(dir.path()), std::nullopt);
}

TEST(ProbeHash, AnUnreadableFileKeepsItsMetadataWithoutAHash) {
  // Root bypasses the permission bits, so the file would be hashed and the last expectation would
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  put(dir / "secret", "hidden");
  // Removing all permissions from the file blocks opening it but not reading its metadata, which
  // depends on access to the folder. That is why the size of 6, the length of "hidden", is still
  // expected.
  stdfs::permissions(dir / "secret", stdfs::perms::none);
  auto const prints = probe::scan_fingerprints(dir.path());
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].size, 6u);
  EXPECT_EQ(prints[0].hash, std::nullopt);
}

TEST(ProbeScan, ModificationTimesAreWholeMillisecondsAndNeverBefore1970) {
  struct Case {
    char const* name;
    timespec time;
    std::int64_t millis;
  };
  // Fractions are cut, not rounded: 123,987,654 ns is 123.98 ms and must come out as 123. Five
  // seconds before the epoch would be -5000 and is raised to 0.
  std::vector<Case> const cases = {
      {"fraction", {1'700'000'000, 123'987'654}, 1'700'000'000'123},
      {"epoch", {0, 0}, 0},
      {"before", {-5, 0}, 0},
  };
  ScratchDir dir;
  for (auto const& c : cases) {
    put(dir / c.name);
    // The pair holds access time and modification time in that order, and the scan reports the
    // second. It is set after put, because writing the file would stamp it with the current time.
    timespec const times[2] = {c.time, c.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
  }
  auto const prints = probe::scan_fingerprints(dir.path());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const* print = find(prints, c.name);
    ASSERT_NE(print, nullptr);
    EXPECT_EQ(print->mtime_ms, c.millis);
  }
}

// ---- walk order, limit, skipped entries ---------------------------------------------------

TEST(ProbeScan, WalksNamesInByteOrderEnteringFoldersWhereTheySort) {
  ScratchDir dir;
  // In byte order "B" (0x42) comes before "_" (0x5f) and "a" (0x61). The folder "a" is a prefix of
  // "a-b" and "a.c", so it is entered first and its files precede both.
  for (auto const* path : {"a.c", "a-b", "a/x", "a/B/y", "B", "_", "b"}) put(dir / path);
  // Sorting the whole paths would put "a-b" and "a.c" before "a/x"; names sort per folder.
  EXPECT_EQ(paths_of(probe::scan_fingerprints(dir.path())),
            (std::vector<std::string>{"B", "_", "a/B/y", "a/x", "a-b", "a.c", "b"}));
}

TEST(ProbeScan, StopsAtTheFirstTenThousandFilesInWalkOrder) {
  ScratchDir dir;
  std::vector<std::string> walk;
  // Records each path as it is created, so the calls must be made in the order the walk is
  // expected to take.
  auto add = [&](std::string const& path) {
    put(dir / path, "");
    walk.push_back(path);
  };
  char name[16];
  for (int i = 0; i < 6000; ++i) {
    // Zero padding makes byte order equal to number order; without it "a/10" would sort before
    // "a/2".
    std::snprintf(name, sizeof name, "a/%05d", i);
    add(name);
  }
  // Sorts after the whole folder "a", whose name is its prefix, and before "b", so it takes place
  // 6,001 in the walk.
  add("a.txt");
  for (int i = 0; i < 5999; ++i) {
    std::snprintf(name, sizeof name, "b/%05d", i);
    add(name);
  }
  // The tree holds 6,000 + 1 + 5,999 = 12,000 files. With a limit of 10,000 the cut falls inside
  // folder "b" after 3,999 of its files, so the scan has to stop in the middle of a folder.
  walk.resize(probe::kMaxFingerprints);
  EXPECT_EQ(paths_of(probe::scan_fingerprints(dir.path())), walk);
}

TEST(ProbeScan, SkipsLinksAndSpecialFiles) {
  ScratchDir dir;
  put(dir / "real/file.txt");
  // The target lies inside the workspace, so a scan that followed the links would list the same
  // file again as "file-link" or "folder-link/file.txt".
  stdfs::create_symlink(dir / "real/file.txt", dir / "file-link");
  stdfs::create_directory_symlink(dir / "real", dir / "folder-link");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(paths_of(probe::scan_fingerprints(dir.path())), std::vector<std::string>{"real/file.txt"});
}

TEST(ProbeScan, PipesInPlaceOfIgnoreFilesAreNotWaitedOn) {
  ScratchDir dir;
  put(dir / "a.txt");
  put(dir / "sub/b.txt");
  // mkfifo does not create parent folders, so .git/info has to exist before the loop below. The
  // folder "sub" is already there from the put above.
  stdfs::create_directories(dir / ".git/info");
  // Nobody ever writes to these: a blocking open would never return.
  for (auto const* pipe : {".gitignore", ".git/info/exclude", "sub/.gitignore"})
    ASSERT_EQ(::mkfifo((dir / pipe).c_str(), 0600), 0) << pipe;
  EXPECT_EQ(paths_of(probe::scan_fingerprints(dir.path())), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

TEST(ProbeScan, NeverEntersTheFixedFolders) {
  struct Case {
    char const* path;
    bool kept;
  };
  // The names match a whole folder name at any depth. "node_modules2" and "targets" only begin
  // with a listed name, and ".gi" is only the beginning of one, so all three are entered.
  std::vector<Case> const cases = {
      {"node_modules/a.js", false}, {"deep/er/node_modules/a.js", false}, {"target/a", false},
      {"sub/target/a", false},      {".github/workflows/ci.yml", false},  {"x/.github/a", false},
      {".gitlab/a", false},         {".git/config", false},               {".quillop/repowiki/a", false},
      {"dist/a", false},            {"build/a", false},                   {"out/a", false},
      {"__pycache__/a.pyc", false}, {".venv/a", false},                   {"coverage/a", false},
      {"node_modules2/a.js", true}, {"targets/a", true},                  {"src/a.rs", true},
      {".gi/a", true},              {"lib/target", true},  // a file of that name is no folder
  };
  ScratchDir dir;
  // All rows share one tree, so a scan that gave up at the first skipped folder would also lose
  // the rows that must be kept.
  for (auto const& c : cases) put(dir / c.path);
  auto const found = scanned(dir.path());
  for (auto const& c : cases) EXPECT_EQ(found.contains(c.path), c.kept) << c.path;
}

TEST(ProbeScan, PathsAreLossyUtf8WithForwardSlashes) {
  ScratchDir dir;
  // The byte 0xff cannot occur in UTF-8 and is reported as U+FFFD, the bytes ef bf bd. The
  // reported path is therefore not always the name on disk.
  put(dir / "bad\xff" "name");
  // On a POSIX system the backslash is an ordinary character in this name, yet the reported path
  // has a forward slash in its place.
  put(dir / "back\\slash");
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, \xa9 and the "e" would be read as one value too large for a char.
  put(dir / "f\xc3\xa9" "e/x");
  EXPECT_EQ(scanned(dir.path()),
            (std::set<std::string>{"bad\xef\xbf\xbd" "name", "back/slash", "f\xc3\xa9" "e/x"}));
}

TEST(ProbeScan, AMissingWorkspaceGivesNothing) {
  ScratchDir dir;
  EXPECT_TRUE(probe::scan_fingerprints(dir / "absent").empty());
  // A regular file given as the workspace is treated like a missing one, with an empty result and
  // no error.
  put(dir / "plain");
  EXPECT_TRUE(probe::scan_fingerprints(dir / "plain").empty());
}

// ---- gitignore ------------------------------------------------------------------------------

TEST(Gitignore, GlobsTranslateToExpressionBodies) {
  struct Case {
    char const* glob;
    char const* body;
  };
  std::vector<Case> const cases = {
      {"**/x", "(?:.*/)?x"},   {"a**b", "a.*b"},        {"**", ".*"},          {"*.log", "[^/]*\\.log"},
      {"?", "[^/]"},           {"[0-9]x", "[0-9]x"},    {"[!a]", "[!a]"},      {"[abc", "\\[abc"},
      {"a]", "a\\]"},          {".+^$", "\\.\\+\\^\\$"}, {"{}()|", "\\{\\}\\(\\)\\|"},
      {"\\#", "\\\\#"},        {"a/b c", "a/b c"},      {"a/**/b", "a/(?:.*/)?b"},
  };
  for (auto const& c : cases) EXPECT_EQ(gitignore::glob_to_body(c.glob), c.body) << c.glob;
}

TEST(Gitignore, LinesWithoutAPatternGiveNoRule) {
  // The input holds a comment, an empty line, markers with no name behind them and lines of blanks
  // only. Once the marks are taken off nothing is left to match, so none may become a rule.
  EXPECT_TRUE(gitignore::parse_rules("# comment\n\n!\n/\n!/\n   \n\t\r\n").empty());
  // A range that does not compile drops its own line only.
  auto const rules = gitignore::parse_rules("[z-a]\r\n!keep/\n");
  // The one rule comes from "!keep/": the leading mark sets negated and the trailing slash sets
  // dir_only.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].negated);
  EXPECT_TRUE(rules[0].dir_only);
}

TEST(Gitignore, RulesDecideAsTheLastMatchingLine) {
  // Nothing exists on disk here, so the folder field tells the matcher what kind of entry the path
  // stands for. It matters for "docs/", which ignores a folder of that name but not a file.
  struct Case {
    char const* rules;
    char const* path;
    bool folder;
    bool ignored;
  };
  std::vector<Case> const cases = {
      {"*.log", "a.log", false, true},
      {"*.log", "sub/dir/b.log", false, true},
      {"*.log", "a.logx", false, false},
      {"/build.log", "build.log", false, true},
      {"/build.log", "sub/build.log", false, false},
      {"docs/", "docs", true, true},
      {"docs/", "sub/docs", true, true},
      {"docs/", "docs", false, false},
      {"docs/*.md", "docs/x.md", false, true},
      {"docs/*.md", "sub/docs/x.md", false, false},
      {"docs/*.md", "docs/a/x.md", false, false},
      {"*.md\n!README.md", "README.md", false, false},
      {"*.md\n!README.md", "notes.md", false, true},
      {"!README.md\n*.md", "README.md", false, true},
      {"**/temp", "temp", false, true},
      {"**/temp", "a/temp", true, true},
      {"**/temp", "a/b/temp/file", false, true},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "x/a/b", true, false},
      {"file[0-9].txt", "file3.txt", false, true},
      {"file[0-9].txt", "filex.txt", false, false},
      {"[abc", "[abc", false, true},
      {"[abc", "a", false, false},
      {"\\#note", "\\#note", false, true},
      {"\\#note", "#note", false, false},
      {" lead", " lead", false, true},
      {" lead", "lead", false, false},
      {"trail   ", "trail", false, true},
      {"*.log\r\n", "x.log", false, true},
      {"out", "out/deep/file", false, true},
      {"a?c", "a/c", false, false},
  };
  for (auto const& c : cases) {
    // An empty base places the rules at the workspace root.
    std::vector<gitignore::Matcher> const matchers = {{"", gitignore::parse_rules(c.rules)}};
    EXPECT_EQ(gitignore::is_ignored(matchers, c.path, c.folder), c.ignored) << c.rules << " vs " << c.path;
  }
}

TEST(Gitignore, ADeeperFileOverridesForItsOwnFolderOnly) {
  // Matchers run from the root downwards, so the deeper file speaks last. For "sub/other.log" it
  // has no matching line and the root's "*.log" still decides.
  std::vector<gitignore::Matcher> const matchers = {{"", gitignore::parse_rules("*.log")},
                                                    {"sub", gitignore::parse_rules("!keep.log")}};
  EXPECT_FALSE(gitignore::is_ignored(matchers, "sub/keep.log", false));
  EXPECT_TRUE(gitignore::is_ignored(matchers, "sub/other.log", false));
  EXPECT_TRUE(gitignore::is_ignored(matchers, "other/keep.log", false));
  // The base has to end at a slash: "subx" begins with "sub" but is a different folder, so the
  // negation does not reach it.
  EXPECT_TRUE(gitignore::is_ignored(matchers, "subx/keep.log", false));
}

TEST(Gitignore, TheScanHonoursIgnoreFilesAtEveryLevel) {
  ScratchDir dir;
  put(dir / ".gitignore", "*.log\ndocs/\n/top.txt\n");
  put(dir / ".git/info/exclude", "secret*\n");
  put(dir / "sub/.gitignore", "!keep.log\nlocal/\n");
  // One invalid byte discards the whole ignore file. Had the text been decoded loosely, its rule
  // would match the file of the same name, and that file is expected to be listed.
  put(dir / "bad/.gitignore", "ignored-only-if-utf8\xff\n");
  for (auto const* path : {"a.log", "keep.log", "sub/keep.log", "sub/x.log", "other/keep.log", "docs/x.md",
                           "sub/docs/y.md", "top.txt", "sub/top.txt", "secret.txt", "sub/local/a", "local/a",
                           "bad/ignored-only-if-utf8\xff", "main.c"})
    put(dir / path);
  // "docs/" has no leading slash and hides "sub/docs" too, while "/top.txt" leaves "sub/top.txt"
  // alone. "local/" belongs to sub, so the root's "local/a" stays. The .gitignore files exist as
  // well but are missing from the set: the scan does not report them.
  EXPECT_EQ(scanned(dir.path()),
            (std::set<std::string>{"sub/keep.log", "sub/top.txt", "local/a", "bad/ignored-only-if-utf8\xef\xbf\xbd",
                                   "main.c"}));
}

TEST(Gitignore, RootMatchersTakeTheIgnoreFileThenTheExcludeFile) {
  ScratchDir dir;
  EXPECT_TRUE(gitignore::root_matchers(dir.path()).empty());
  // A file of blanks yields no rules and then no matcher at all, rather than an empty one.
  put(dir / ".gitignore", "  \n\t\n");
  EXPECT_TRUE(gitignore::root_matchers(dir.path()).empty());
  put(dir / ".gitignore", "a\nb\n");
  put(dir / ".git/info/exclude", "c\n");
  auto const matchers = gitignore::root_matchers(dir.path());
  ASSERT_EQ(matchers.size(), 2u);
  // The different rule counts, two and one, show which file each matcher came from. The order
  // matters because a later matcher overrides an earlier one.
  EXPECT_EQ(matchers[0].rules.size(), 2u);
  EXPECT_EQ(matchers[1].rules.size(), 1u);
  EXPECT_EQ(matchers[1].base, "");

  put(dir / "x/y/.gitignore", "z\n");
  // The given list stays as it was and the result is a longer one, so siblings can extend the same
  // parent list. Folder "x" has no ignore file of its own and gets no third matcher, although
  // "x/y" below it has one.
  auto const deeper = gitignore::extend_matchers(dir.path(), "x/y", matchers);
  ASSERT_EQ(deeper.size(), 3u);
  EXPECT_EQ(deeper[2].base, "x/y");
  EXPECT_EQ(gitignore::extend_matchers(dir.path(), "x", matchers).size(), 2u);
}

TEST(Gitignore, ReadTextSafeRefusesWhatIsNotUtf8Text) {
  ScratchDir dir;
  put(dir / "good", "caf\xc3\xa9\n");
  // A lone 0xe9 is Latin-1 for the accented letter but an unfinished sequence in UTF-8, so the
  // text is refused as a whole.
  put(dir / "bad", "caf\xe9\n");
  stdfs::create_directory(dir / "folder");
  EXPECT_EQ(gitignore::read_text_safe(dir / "good"), "caf\xc3\xa9\n");
  EXPECT_EQ(gitignore::read_text_safe(dir / "bad"), std::nullopt);
  EXPECT_EQ(gitignore::read_text_safe(dir / "folder"), std::nullopt);
  EXPECT_EQ(gitignore::read_text_safe(dir / "missing"), std::nullopt);
}

// ---- diff -----------------------------------------------------------------------------------

probe::FileFingerprint print(std::string path, std::uint64_t size = 1, std::int64_t time = 1,
                             std::optional<std::string> hash = "h") {
  // The order is path, size, time, hash. With the defaults two prints of one path are equal, so a
  // case spells out only what differs.
  return {std::move(path), size, time, std::move(hash)};
}

TEST(ProbeDiff, ChangesFollowSizeThenTimeThenHash) {
  struct Case {
    char const* name;
    std::vector<probe::FileFingerprint> stored;
    std::vector<probe::FileFingerprint> fresh;
    std::vector<std::string> changed;
    double ratio;
    bool structural;
  };
  // The ratio is the number of changed paths over the number of stored entries, with at least 1 as
  // divisor: five new files against nothing give 5.0. Duplicates count in the divisor, so 2
  // changes over 4 entries give 0.5, and the last stored "a" is the one compared. A differing time
  // counts as a change unless both hashes exist and agree. Only exact names at the root are
  // structural.
  std::vector<Case> const cases = {
      {"nothing stored", {}, {print("e"), print("d"), print("c"), print("b"), print("a")},
       {"a", "b", "c", "d", "e"}, 5.0, false},
      {"same", {print("a")}, {print("a")}, {}, 0.0, false},
      {"time only, same hash", {print("a", 1, 1)}, {print("a", 1, 2)}, {}, 0.0, false},
      {"time, stored hash null", {print("a", 1, 1, std::nullopt)}, {print("a", 1, 2)}, {"a"}, 1.0, false},
      {"time, fresh hash null", {print("a", 1, 1)}, {print("a", 1, 2, std::nullopt)}, {"a"}, 1.0, false},
      {"time and hash", {print("a", 1, 1, "x")}, {print("a", 1, 2, "y")}, {"a"}, 1.0, false},
      {"size, same time", {print("a", 1, 1)}, {print("a", 2, 1)}, {"a"}, 1.0, false},
      {"hash alone is not looked at", {print("a", 1, 1, "x")}, {print("a", 1, 1, "y")}, {}, 0.0, false},
      {"removed and added", {print("b"), print("a"), print("c")}, {print("a"), print("d")}, {"b", "c", "d"}, 1.0,
       false},
      {"duplicates count in the ratio", {print("a", 2), print("a", 1), print("b"), print("c")}, {print("a", 1)},
       {"b", "c"}, 0.5, false},
      {"root package.json", {print("package.json", 1)}, {print("package.json", 2)}, {"package.json"}, 1.0, true},
      {"nested package.json", {print("web/package.json", 1)}, {print("web/package.json", 2)},
       {"web/package.json"}, 1.0, false},
      {"go.mod removed", {print("go.mod"), print("a")}, {print("a")}, {"go.mod"}, 0.5, true},
      {"README.md added", {print("a")}, {print("a"), print("README.md")}, {"README.md"}, 1.0, true},
      {"readme.md is not", {}, {print("readme.md")}, {"readme.md"}, 1.0, false},
      {"byte order", {}, {print("b"), print("B"), print("a/b"), print("a-b")}, {"B", "a-b", "a/b", "b"}, 4.0, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored prints come first. Swapping the arguments would keep the added and removed paths
    // in the result but take the divisor from the wrong side.
    auto const diff = probe::diff_fingerprints(c.stored, c.fresh);
    EXPECT_EQ(diff.changed, c.changed);
    EXPECT_DOUBLE_EQ(diff.ratio, c.ratio);
    EXPECT_EQ(diff.structural, c.structural);
  }
}

// ---- record ----------------------------------------------------------------------------------

TEST(ProbeRecord, HashIsWrittenAsNullAndMayBeMissingOnRead) {
  // The text pins the key order and the name mtimeMs, and an absent hash is written as null rather
  // than left out.
  EXPECT_EQ(json::to_text(print("a/b", 3, -0, std::nullopt)), R"({"path":"a/b","size":3,"mtimeMs":0,"hash":null})");
  // The size is the largest unsigned 64-bit value, which neither a signed integer nor a double
  // could carry exactly.
  EXPECT_EQ(json::to_text(print("a", 18446744073709551615ull, 1700000000123, "ab")),
            R"({"path":"a","size":18446744073709551615,"mtimeMs":1700000000123,"hash":"ab"})");
  auto const missing = json::from_text<probe::FileFingerprint>(R"({"path":"p","size":1,"mtimeMs":2})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, print("p", 1, 2, std::nullopt));
  auto const null_hash = json::from_text<probe::FileFingerprint>(R"({"path":"p","size":1,"mtimeMs":2,"hash":null})");
  ASSERT_TRUE(null_hash);
  EXPECT_EQ(null_hash->hash, std::nullopt);
  // Path, size and time are required; each text leaves out one of them and must fail to parse as a
  // whole.
  for (auto const* text : {R"({"path":"p","size":1})", R"({"size":1,"mtimeMs":2})", R"({"path":"p","mtimeMs":2})"})
    EXPECT_FALSE(json::from_text<probe::FileFingerprint>(text)) << text;
}

// ---- book project ------------------------------------------------------------------------------

TEST(ProbeNovel, LooksForBookJsonThreeLevelsDeepOutsideDotFolders) {
  struct Case {
    char const* path;
    bool novel;
  };
  // The root counts as the first level, so "a/b/book.json" is the deepest place searched. A dot at
  // the start of any folder on the way hides what is below it.
  std::vector<Case> const cases = {
      {"book.json", true},          {"a/book.json", true},        {"a/b/book.json", true},
      {"a/b/c/book.json", false},   {".hidden/book.json", false}, {"a/.b/book.json", false},
      {"a/book.json/", false},  // a folder of that name
      {"node_modules/book.json", true},  // no skip list here
      {"other.json", false},
  };
  for (auto const& c : cases) {
    // A fresh folder for each row, since a book.json left by an earlier row would make every later
    // one true.
    ScratchDir dir;
    std::string const path = c.path;
    if (path.ends_with('/'))
      stdfs::create_directories(dir / path);
    else
      put(dir / path, "{}");
    EXPECT_EQ(probe::workspace_is_novel(dir.path()), c.novel) << c.path;
  }
}

TEST(ProbeNovel, FollowsLinksToFoldersAndFiles) {
  ScratchDir dir;
  ScratchDir elsewhere;
  put(elsewhere / "shelf/book.json", "{}");
  // This search goes through links, unlike the fingerprint scan, which skips them.
  stdfs::create_directory_symlink(elsewhere / "shelf", dir / "linked");
  EXPECT_TRUE(probe::workspace_is_novel(dir.path()));

  // A second workspace keeps the linked folder above from answering for the linked file.
  ScratchDir file_link;
  stdfs::create_symlink(elsewhere / "shelf/book.json", file_link / "book.json");
  EXPECT_TRUE(probe::workspace_is_novel(file_link.path()));
  EXPECT_FALSE(probe::workspace_is_novel(dir / "missing"));
}

TEST(ProbeNovel, LooksInAtMost64FoldersPerLevel) {
  ScratchDir dir;
  for (int i = 0; i < 80; ++i) stdfs::create_directory(dir / ("f" + std::to_string(i)));
  // The probe takes the folders in the order the system lists them; so does this test.
  std::vector<stdfs::path> listed;
  for (auto const& entry : stdfs::directory_iterator(dir.path())) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 80u);

  // Index 64 is the 65th folder, one past the limit. This check has to come before the file at
  // index 63 is added, because a single hit is enough for true.
  put(listed[64] / "book.json", "{}");
  EXPECT_FALSE(probe::workspace_is_novel(dir.path()));
  put(listed[63] / "book.json", "{}");
  EXPECT_TRUE(probe::workspace_is_novel(dir.path()));
}

// ---- cooldown ----------------------------------------------------------------------------------

TEST(ProbeCooldown, RecentOrFutureUpdatesAreWithinThirtyMinutes) {
  // The manual clock's wall time starts at 2023-11-14T22:13:20Z.
  runtime::ManualClock clock;
  struct Case {
    std::optional<std::string> timestamp;
    bool within;
  };
  // The window is open at its far end: 29:59.999 is inside and exactly 30:00 is not. Offsets are
  // applied first, so 05:43:21+08:00 on the 15th equals 21:43:21Z on the 14th. A blank in place of
  // the T and a small z are accepted; text without an offset, unreadable text and no text count as
  // outside.
  std::vector<Case> const cases = {
      {"2023-11-14T21:43:21Z", true},         // 29:59 ago
      {"2023-11-14T21:43:20Z", false},        // exactly 30:00
      {"2023-11-14T21:43:20.001Z", true},     // 29:59.999
      {"2023-11-14T21:43:19.999Z", false},
      {"2023-11-15T05:43:21+08:00", true},    // 29:59 ago, another offset
      {"2023-11-15T05:43:20+08:00", false},
      {"2023-11-14T16:43:21-05:00", true},
      {"2023-11-14 22:00:00z", true},
      {"2023-11-15T22:13:20Z", true},         // tomorrow
      {"9999-12-31T23:59:59Z", true},
      {"0001-01-01T00:00:00Z", false},
      {"2023-11-14T22:13:20", false},         // no offset
      {"yesterday", false},
      {"", false},
      {std::nullopt, false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(probe::within_auto_cooldown(c.timestamp, clock), c.within) << c.timestamp.value_or("<none>");

  // The same instant falls out of the window as the clock moves.
  std::optional<std::string> const stamp = "2023-11-14T22:13:20Z";
  // The stamp equals the clock's start, so this makes it 29:59 old; the next second brings it to
  // exactly 30:00 and out of the window.
  clock.advance(std::chrono::minutes(29) + std::chrono::seconds(59));
  EXPECT_TRUE(probe::within_auto_cooldown(stamp, clock));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(probe::within_auto_cooldown(stamp, clock));
}

}  // namespace
}  // namespace quillop::wiki
