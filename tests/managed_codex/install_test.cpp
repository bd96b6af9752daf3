/*
 * Tests the install of a fetched archive and the clearing up after interrupted installs, on real
 * folders under a test home. An install checks the entries, swaps the new tree in for the previous
 * runtime and writes installed.json; a failure must leave the earlier tree and record as they
 * were. Faults injected at named steps stand in for disk errors during the swap. Reclaim then
 * deals with what a broken-off run leaves: it restores a fitting backup where the install folder
 * is missing and removes the other leftovers.
 */
#include "managed_codex/install.hpp"

#include "managed_codex/lookup.hpp"
#include "managed_codex/reclaim.hpp"
#include "managed_codex_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_artifact.hpp"

#include <sys/stat.h>

#include <functional>

namespace quillop::managed_codex {
namespace {

using test_support::ZipEntry;

// Not fetched here; the install copies it into the record as sourceUrl.
constexpr char const* kUrl = "https://runtime-host.test/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/codex.zip";

// install() writes a zip from a list of entries and installs it for linux-x64. The tests compare
// the home folder before and after, so the same helpers serve good and broken archives.
class Install : public testing::ManagedCodexTest {
 public:
  std::filesystem::path root() const { return test_support::fake_runtime_root(home()); }
  std::filesystem::path install_dir() const { return root() / "0.146.0" / "linux-x64"; }
  // Lies beside the runtime root and not inside it, so listings of the root do not show it.
  std::filesystem::path archive() const { return home() / "codex-runtime.zip"; }
  // Everything below the home folder but the archive itself, as "kind path" lines.
  std::set<std::string> tree() const {
    // Holds kinds and names but no contents, which is why the tests compare the text of
    // installed.json separately.
    std::set<std::string> out;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(home())) {
      // install() writes the archive after the first listing was taken, so it would show up as a
      // difference.
      if (entry.path() == archive()) continue;
      // The link test comes first because is_directory() follows links and would report a link to
      // a folder as a folder.
      auto const kind = entry.is_symlink() ? "link " : entry.is_directory() ? "dir " : "file ";
      out.insert(kind + std::filesystem::relative(entry.path(), home()).string());
    }
    return out;
  }
  // The digest and signature here are mere fillers, yet a good install succeeds with them:
  // checking the archive against them is up to the caller, before the install. The allow-list also
  // names share/doc/readme, which good_entries() lacks, so a listed file may be absent from the
  // archive.
  static ManagedCodexArtifact artifact() {
    return ManagedCodexArtifact{.url = kUrl,
                                .sha256 = std::string(64, 'a'),
                                .signature = "sig",
                                .signing = ManagedCodexArtifactSigning{.type = "minisign"},
                                .executableRelativePath = "bin/codex",
                                .fileAllowlist = {"bin/codex", "LICENSE", "share/doc/readme"}};
  }
  // The folder bin/ is accepted without being listed because a listed file lies below it. The
  // executable is packed with mode 0600 so that a test can see the install set its own. The two
  // files hold 19 + 5 = 24 bytes, a sum the size cases rely on.
  static std::vector<ZipEntry> good_entries() {
    return {{.name = "bin/", .mode = 040755},
            {.name = "bin/codex", .data = "#!/bin/sh\necho new\n", .mode = 0100600},
            {.name = "LICENSE", .data = "terms", .mode = 0100644}};
  }
  // The fixture's clock supplies the times in the record, so the expected text can be fixed.
  InstallContext context(InstallFault fault = {}) {
    return InstallContext{.signature_check = {.clock = &clock_}, .fault = std::move(fault)};
  }
  std::expected<void, std::string> install(std::vector<ZipEntry> const& entries,
                                           ManagedCodexArtifact const& with = artifact(), InstallFault fault = {}) {
    test_support::write_zip(archive(), entries);
    // The digest of b's is the one that ends up in the record, not the a's of the artifact, so a
    // mix-up of the two would show.
    return install_verified_artifact("linux-x64", with, archive(), std::string(64, 'b'), "untrusted comment: m\nsig",
                                     context(std::move(fault)));
  }
  // A previous runtime: the fake tool and its proven record.
  void plant_previous() { plant(test_support::proven_install_record(), "bin/codex"); }
};

// Pins the record as exact text: the order of the keys, the indentation, the nulls that are
// written out and the absence of a final newline.
TEST_F(Install, a_first_install_writes_the_tree_modes_and_an_exact_record) {
  ASSERT_TRUE(install(good_entries()).has_value());
  EXPECT_EQ(test_support::read_file(install_dir() / "bin" / "codex"), "#!/bin/sh\necho new\n");
  // The archive says 0600 for this file; the install makes the declared executable 0755
  // regardless.
  EXPECT_EQ(mode_of(install_dir() / "bin" / "codex"), 0755u);
  EXPECT_EQ(mode_of(install_dir() / "LICENSE"), 0644u);
  // With the full set compared, a staging or backup folder left behind would fail here.
  EXPECT_EQ(test_support::entries_of(root()), (std::set<std::string>{"0.146.0", "installed.json"}));
  EXPECT_EQ(test_support::read_file(root() / "installed.json"),
            "{\n"
            "  \"version\": \"0.146.0\",\n"
            "  \"platform\": \"linux-x64\",\n"
            "  \"sha256\": \"" + std::string(64, 'b') + "\",\n"
            "  \"manifestSignature\": \"untrusted comment: m\\nsig\",\n"
            "  \"artifactSignatureVerified\": true,\n"
            "  \"platformSignature\": {\n"
            "    \"type\": \"minisign\",\n"
            "    \"verifiedAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "    \"teamId\": null,\n"
            "    \"signingIdentity\": null,\n"
            "    \"publisher\": null,\n"
            "    \"certificateSha256\": null,\n"
            "    \"notarization\": null\n"
            "  },\n"
            "  \"installedAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "  \"sourceUrl\": \"" + std::string(kUrl) + "\",\n"
            "  \"executableRelativePath\": \"bin/codex\"\n"
            "}");
  // The lookup side has to accept what the install has just written, record and executable alike.
  EXPECT_EQ(runtime_install_state(clock_).status, "installed");
  EXPECT_EQ(managed_codex_binary_path("linux-x64"), install_dir() / "bin" / "codex");
}

// The name share/./doc/readme is matched against the allow-list as share/doc/readme and lands
// there. A dot segment at the very start is refused, as the next test shows.
TEST_F(Install, an_entry_without_a_unix_mode_keeps_the_default_and_a_dot_segment_is_its_key) {
  auto entries = good_entries();
  entries.push_back({.name = "share/./doc/readme", .data = "r", .mode = std::nullopt});
  ASSERT_TRUE(install(entries).has_value());
  auto const readme = install_dir() / "share" / "doc" / "readme";
  ASSERT_TRUE(std::filesystem::is_regular_file(readme));
  // libarchive's mode for an entry made elsewhere stands.
  EXPECT_NE(mode_of(readme) & 0400u, 0u);
}

// All cases run on one planted runtime that is not renewed between them. This works because each
// must leave the tree and the record untouched, and it means that a change made by one case would
// also show in those after it.
TEST_F(Install, a_hostile_or_broken_archive_changes_nothing_and_leaves_nothing) {
  struct Case {
    char const* name;
    std::function<std::vector<ZipEntry>()> entries;
    std::string message;
    std::function<void(ManagedCodexArtifact&)> change = {};
  };
  // Puts the bad entry after the good ones, so a refusal has to hold for the archive as a whole,
  // however well it begins. The entry is captured by value because the returned function outlives
  // the call.
  auto good_then = [](ZipEntry bad) {
    return [bad] {
      auto entries = good_entries();
      entries.push_back(bad);
      return entries;
    };
  };
  // 65 nested folders with the file f in the last one; each segment is a single letter, so no
  // segment is too long by itself.
  auto const deep = [] {
    std::string name;
    for (int i = 0; i < 65; ++i) name += "d/";
    return name + "f";
  }();
  // One byte more than the 255 that Linux file systems commonly allow for a name.
  std::string const long_segment(256, 's');
  // Names are judged before the allow-list: ../x is reported for its path, not for being unlisted.
  // The link, with mode 0120777, uses the listed name LICENSE, so its type is what gets it
  // refused. In the inflating case the count stops one byte past the declared size, hence got 2
  // and not 64 MiB.
  Case const cases[] = {
      {"a parent escape after a good entry", good_then({.name = "../x", .data = "x"}),
       "Archive entry must be a relative normalized path: ../x"},
      {"an absolute name", good_then({.name = "/codex", .data = "x"}),
       "Archive entry must be a relative normalized path: /codex"},
      {"a leading dot", good_then({.name = "./codex", .data = "x"}),
       "Archive entry must be a relative normalized path: ./codex"},
      {"a double separator", good_then({.name = "bin//codex", .data = "x"}),
       "Archive entry contains an unsafe separator: bin//codex"},
      {"a colon", good_then({.name = "a:b", .data = "x"}), "Archive entry contains unsafe segment: a:b"},
      {"a device name", good_then({.name = "CON", .data = "x"}), "Archive entry contains unsafe segment: CON"},
      {"65 segments", good_then({.name = deep, .data = "x"}), "Archive entry path is too deep or too long: " + deep},
      {"a 256-byte segment", good_then({.name = long_segment, .data = "x"}),
       "Archive entry path is too deep or too long: " + long_segment},
      {"an allow-listed link", good_then({.name = "LICENSE", .data = "/etc/passwd", .mode = 0120777}),
       "[managed-codex] Symlinks are not allowed in runtime artifact: LICENSE"},
      {"an unlisted file", good_then({.name = "extra", .data = "x"}),
       "[managed-codex] File is not in artifact fileAllowlist: extra"},
      {"an unlisted folder", good_then({.name = "lib/", .mode = 040755}),
       "[managed-codex] Directory is not in artifact fileAllowlist: lib/"},
      {"no entries", [] { return std::vector<ZipEntry>{}; },
       "[managed-codex] Artifact zip entry count is outside allowed bounds: 0"},
      {"4,097 entries",
       [] {
         // All entries but the first share the name LICENSE; the expected error shows that the
         // number of entries is reported ahead of the repeated name.
         std::vector<ZipEntry> entries(4097, ZipEntry{.name = "LICENSE", .data = "", .deflate = false});
         entries[0] = {.name = "bin/codex", .data = "x"};
         return entries;
       },
       "[managed-codex] Artifact zip entry count is outside allowed bounds: 4097"},
      {"a declared entry count that differs", [] { return good_entries(); },
       "[managed-codex] Artifact entry count mismatch: expected 4, got 3",
       [](ManagedCodexArtifact& a) { a.entryCount = 4; }},
      {"943,718,401 declared bytes",
       [] {
         auto entries = good_entries();
         // The good entries bring 24 bytes, so the declared sum is 943,718,401, one byte above 900
         // MiB. The data itself is a single byte: the limit is applied to the declared sizes,
         // without inflating that much.
         entries.push_back({.name = "share/doc/readme", .data = "x", .declared_size = 943718401ull - 24});
         return entries;
       },
       "[managed-codex] Artifact unpacked size exceeded limit"},
      {"1 byte inflating to 64 MiB", good_then({.name = "share/doc/readme", .data = std::string(64u << 20, 'z'), .declared_size = 1}),
       "[managed-codex] Zip entry size mismatch for share/doc/readme: expected 1, got 2"},
      {"a declared unpacked size that differs", [] { return good_entries(); },
       "[managed-codex] Artifact unpacked size mismatch: expected 5, got 24",
       [](ManagedCodexArtifact& a) { a.unpackedSizeBytes = 5; }},
      {"no executable", [] { return std::vector<ZipEntry>{{.name = "LICENSE", .data = "terms"}}; },
       "[managed-codex] Artifact did not install declared executable: bin/codex"},
      {"no signing record", [] { return good_entries(); }, "[managed-codex] artifact signing metadata missing",
       [](ManagedCodexArtifact& a) { a.signing.reset(); }},
      {"not a zip", [] { return std::vector<ZipEntry>{}; }, "[managed-codex] Failed to read artifact zip: ", {}},
  };
  // With a runtime in place, a failure that removed or replaced it would be seen, which an empty
  // root could not show.
  plant_previous();
  auto const before = tree();
  auto const record_before = test_support::read_file(root() / "installed.json");
  for (auto const& c : cases) {
    auto with = artifact();
    // Changes this case's own copy of the artifact, so a signing record taken away here is back
    // for the next one.
    if (c.change) c.change(with);
    std::expected<void, std::string> result;
    // write_zip() cannot produce such a file, so this case writes the bytes itself and calls the
    // install directly. Its message is compared by its start because the reading library's own
    // reason follows.
    if (std::string(c.name) == "not a zip") {
      test_support::write_file(archive(), "PK but not really a zip archive at all");
      result = install_verified_artifact("linux-x64", with, archive(), "d", "m", context());
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    } else {
      result = install(c.entries(), with);
      EXPECT_EQ(result ? std::string("installed") : result.error(), c.message) << c.name;
    }
    EXPECT_EQ(tree(), before) << c.name;
    EXPECT_EQ(test_support::read_file(root() / "installed.json"), record_before) << c.name;
  }
}

// A failure while moving the old runtime aside, publishing the new one or writing the record must
// end with the old state back in place. Removing the backup is different: the new runtime and its
// record already stand, so the install succeeds and a failure there is only logged.
TEST_F(Install, the_swap_puts_the_previous_runtime_back_when_a_rename_or_the_record_fails) {
  struct Case {
    char const* name;
    InstallStep failing;
    std::string message;
    bool succeeds;
  };
  Case const cases[] = {
      {"the final rename", InstallStep::publish,
       "[managed-codex] Failed to publish managed runtime: Permission denied", false},
      {"the record write", InstallStep::write_record,
       "[managed-codex] Failed to write install metadata: Permission denied", false},
      {"moving the previous runtime aside", InstallStep::stage_existing,
       "[managed-codex] Failed to stage existing runtime: Permission denied", false},
      {"removing the backup", InstallStep::remove_backup, "", true},
  };
  for (auto const& c : cases) {
    // Unlike the archive cases, one of these replaces the runtime, so each starts from a newly
    // planted one.
    std::filesystem::remove_all(root());
    plant_previous();
    auto const before = tree();
    auto const record_before = test_support::read_file(root() / "installed.json");
    test_support::LogCapture log;
    // Fails just the step of this case. The steps that undo the work are not touched, so the
    // restore itself can run.
    auto const fault = [&](InstallStep step) -> std::optional<std::error_code> {
      if (step == c.failing) return std::make_error_code(std::errc::permission_denied);
      return std::nullopt;
    };
    auto const result = install(good_entries(), artifact(), fault);
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(test_support::read_file(install_dir() / "bin" / "codex"), "#!/bin/sh\necho new\n");
      EXPECT_EQ(log.count(log::LogLevel::warn, "[managed-codex] installed runtime but could not remove backup "), 1u);
      // The backup stays for the next download's reclaim, which removes it.
      std::size_t backups = 0;
      // The prefix ends with a hyphen and leaves the rest of the name open, so the test does not
      // depend on what tells two backups apart.
      for (auto const& name : test_support::entries_of(root())) backups += name.starts_with(".backup-0.146.0-linux-x64-");
      EXPECT_EQ(backups, 1u);
      // The install folder exists, so reclaim deletes the backup and does not restore it.
      ASSERT_TRUE(reclaim_interrupted_install_artifacts(root(), "linux-x64").has_value());
      EXPECT_EQ(test_support::entries_of(root()), (std::set<std::string>{"0.146.0", "installed.json"}));
    } else {
      EXPECT_EQ(result ? std::string("installed") : result.error(), c.message) << c.name;
      EXPECT_EQ(tree(), before) << c.name;
      EXPECT_EQ(test_support::read_file(root() / "installed.json"), record_before) << c.name;
    }
  }
}

// When the restore fails too, the error keeps the first cause and adds the second. The caller then
// learns that the previous runtime is not back in place, which the publish error alone would not
// say.
TEST_F(Install, a_failed_restore_is_named_in_the_error) {
  plant_previous();
  auto const fault = [](InstallStep step) -> std::optional<std::error_code> {
    if (step == InstallStep::publish || step == InstallStep::restore) return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  };
  auto const result = install(good_entries(), artifact(), fault);
  EXPECT_EQ(result.error(),
            "[managed-codex] Failed to publish managed runtime: Input/output error; failed to restore previous runtime: "
            "Input/output error");
}

// Uses the paths of Install but makes the leftovers by hand, without running an install.
class Reclaim : public Install {
 public:
  // The inner folder serves two ends: removal has to work on a folder that is not empty, and a
  // backup moved into place can be recognised by it.
  void make(std::string const& name) { std::filesystem::create_directories(root() / name / "inside"); }
};

// Each case lays out a root, runs both clean-ups and checks three things: the remaining names, the
// log lines and whether the backup's content has reached the install folder.
TEST_F(Reclaim, leftovers_are_removed_and_a_backup_is_restored_where_the_install_folder_is_missing) {
  // Only backups with this version and platform in their names belong to the install folder under
  // test; the suffixes 1 and 2 tell them apart.
  std::string const current = ".backup-0.146.0-linux-x64-";
  struct Case {
    char const* name;
    std::vector<std::string> folders;  // under the runtime root
    bool install_folder;
    bool version_folder;
    std::set<std::string> left;        // the root's entries afterwards
    std::vector<std::string> lines;    // INFO lines, by their start
    bool restored;                     // the install folder holds a backup's content
  };
  // The count in the log includes a restored backup: of two backups one is moved into place and
  // the other deleted, and the line says 2. The wording changes between one and several, so both
  // forms are pinned. Names such as .staging without the hyphen are not taken for leftovers.
  Case const cases[] = {
      {"nothing to do", {}, true, true, {"0.146.0", "installed.json", "install.lock"}, {}, false},
      {"a backup restored", {current + "1"}, false, true, {"0.146.0", "installed.json", "install.lock"},
       {"[managed-codex] restored interrupted runtime install from backup ",
        "[managed-codex] reclaimed 1 interrupted install artifact"}, true},
      {"a backup beside an install folder", {current + "1"}, true, true, {"0.146.0", "installed.json", "install.lock"},
       {"[managed-codex] reclaimed 1 interrupted install artifact"}, false},
      {"two backups", {current + "1", current + "2"}, false, true, {"0.146.0", "installed.json", "install.lock"},
       {"[managed-codex] restored", "[managed-codex] reclaimed 2 interrupted install artifacts"}, true},
      {"other versions and platforms are never restored",
       {".backup-0.145.0-linux-x64-1", ".backup-0.146.0-darwin-arm64-1"}, false, true,
       {"0.146.0", "installed.json", "install.lock"}, {"[managed-codex] reclaimed 2 interrupted install artifacts"}, false},
      {"staging of any kind", {".staging-0.146.0-linux-x64-1", ".staging-", ".staging-0.1-x-2"}, true, true,
       {"0.146.0", "installed.json", "install.lock"}, {"[managed-codex] reclaimed 3 interrupted install artifacts"}, false},
      {"names without the hyphen stay", {".staging", ".stagingx", ".backup", ".download"}, true, true,
       {"0.146.0", "installed.json", "install.lock", ".staging", ".stagingx", ".backup", ".download"}, {}, false},
      {"downloads", {".download-a", ".download-b", ".download-"}, true, true,
       {"0.146.0", "installed.json", "install.lock"}, {"[managed-codex] removed 3 abandoned download directories"}, false},
      {"one download", {".download-a"}, true, true, {"0.146.0", "installed.json", "install.lock"},
       {"[managed-codex] removed 1 abandoned download directory"}, false},
      // The version folder itself gone: it is made again, so the backup can come back.
      {"no version folder", {current + "1"}, false, false, {"0.146.0", "installed.json", "install.lock"},
       {"[managed-codex] restored", "[managed-codex] reclaimed 1 interrupted install artifact"}, true},
  };
  for (auto const& c : cases) {
    std::filesystem::remove_all(root());
    // The lock folder is there from the start and expected in each result, so the clean-up has to
    // leave it alone.
    std::filesystem::create_directories(root() / "install.lock");
    // An empty object is enough as a record: whether a backup is restored depends on the folders
    // here and not on the record's contents.
    test_support::write_file(root() / "installed.json", "{}");
    // Matters only for cases without an install folder, because making that folder creates the
    // version folder as well.
    if (c.version_folder) std::filesystem::create_directories(root() / "0.146.0");
    if (c.install_folder) {
      std::filesystem::create_directories(install_dir());
      // Marks the runtime in use, so a backup put over it would be noticed by the missing file.
      test_support::write_file(install_dir() / "live", "live");
    }
    for (auto const& name : c.folders) make(name);
    // Capturing starts after the layout is made, so the lines come from the two clean-up calls
    // alone.
    test_support::LogCapture log;
    ASSERT_TRUE(cleanup_abandoned_download_dirs(root()).has_value()) << c.name;
    ASSERT_TRUE(reclaim_interrupted_install_artifacts(root(), "linux-x64").has_value()) << c.name;
    EXPECT_EQ(test_support::entries_of(root()), c.left) << c.name;
    std::vector<std::string> lines;
    for (auto const& [level, text] : log.lines())
      if (text.starts_with("[managed-codex] ")) lines.push_back(text);
    // The sizes must agree before the loop below uses one index for both lists, hence the assert.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << c.name << ": " << lines[i];
    EXPECT_EQ(std::filesystem::exists(install_dir() / "inside"), c.restored) << c.name;
    if (c.install_folder) {
      EXPECT_TRUE(std::filesystem::exists(install_dir() / "live")) << c.name;
    }
  }
}

// A missing root is normal before the first install, so both calls treat it as nothing to do.
TEST_F(Reclaim, a_link_is_removed_as_a_link_and_a_missing_root_is_no_failure) {
  EXPECT_TRUE(cleanup_abandoned_download_dirs(root()).has_value());
  EXPECT_TRUE(reclaim_interrupted_install_artifacts(root(), "linux-x64").has_value());
  std::filesystem::create_directories(root());
  auto const target = home() / "kept";
  std::filesystem::create_directories(target);
  test_support::write_file(target / "file", "x");
  // The link points to a folder outside the root. Following it during removal would delete the
  // file in kept, which the last check looks for.
  std::filesystem::create_directory_symlink(target, root() / ".download-link");
  // A plain file with the prefix is removed too; the name decides and not the kind.
  test_support::write_file(root() / ".staging-file", "x");
  ASSERT_TRUE(cleanup_abandoned_download_dirs(root()).has_value());
  ASSERT_TRUE(reclaim_interrupted_install_artifacts(root(), "linux-x64").has_value());
  EXPECT_TRUE(test_support::entries_of(root()).empty());
  EXPECT_EQ(test_support::read_file(target / "file"), "x");
}

// Needs a removal that really fails, and root is not held back by folder permissions, so the test
// is skipped for that user.
TEST_F(Reclaim, a_removal_that_fails_stops_with_its_text) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  // Removing child needs write permission on its parent, which mode 0500 takes away from locked.
  std::filesystem::create_directories(root() / ".staging-a" / "locked" / "child");
  ::chmod((root() / ".staging-a" / "locked").c_str(), 0500);
  auto const result = reclaim_interrupted_install_artifacts(root(), "linux-x64");
  ::chmod((root() / ".staging-a" / "locked").c_str(), 0700);
  // The permissions are given back before this assert, which leaves the test when it fails;
  // otherwise the locked folder would still be in the way when the test's home is removed.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("[managed-codex] Failed to remove directory ")) << result.error();
}

}  // namespace
}  // namespace quillop::managed_codex
