/*
 * Checks how the state of an installed runtime follows from its install record and the files on
 * disk, and which version strings and archive paths are accepted. Each install case arranges a
 * fresh data folder, then asks for both the state and the executable's path, so the two answers
 * are compared for the same disk. The version and archive path tests touch no files. The last test
 * uses real links to show that removal leaves a link's target alone.
 */
#include "managed_codex/lookup.hpp"

#include "managed_codex_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <functional>

namespace quillop::managed_codex {
namespace {

using testing::ManagedCodexTest;
namespace json = boost::json;

class InstallLookup : public ManagedCodexTest {
 public:
  std::filesystem::path root() const { return test_support::fake_runtime_root(home()); }
  std::filesystem::path install_dir(std::string const& version = "0.146.0") const {
    return root() / version / "linux-x64";
  }
};

// A record that can't be read as a whole counts as no install, without an error; a readable record
// that lacks a valid proof asks for an update, with an error. An older version with full proof
// stays usable and is answered from its own folder.
TEST_F(InstallLookup, the_install_record_and_the_disk_give_the_state_and_the_executable) {
  struct Case {
    char const* name;
    std::function<void(InstallLookup&)> arrange;
    char const* status;
    bool usable;
    std::optional<std::string> error;
    // Relative to the runtime root; nothing when no executable is answered.
    std::optional<std::string> executable;
  };
  // Edits a fresh proven record on each run, so rows can't affect one another. The relative
  // argument says where the tool is really put, apart from the path in the record: the fallback
  // row records tools/codex but plants bin/codex. Captures are by value because the returned
  // function runs after this one has ended.
  auto with = [](std::function<void(json::object&)> change, std::string relative = "codex") {
    return [change, relative](InstallLookup& test) {
      auto record = test_support::proven_install_record();
      change(record);
      test.plant(record, relative);
    };
  };
  auto const missing = "Installed metadata exists, but the managed Codex binary is missing";
  auto const unsigned_record = "Managed Codex runtime requires refreshed signed install metadata";
  Case const cases[] = {
      {"no record", [](InstallLookup&) {}, "not-installed", false, {}, {}},
      {"a proven record", with([](json::object&) {}), "installed", true, {}, "0.146.0/linux-x64/codex"},
      {"extra keys are ignored", with([](json::object& r) { r["later"] = json::array{1}; }), "installed", true, {},
       "0.146.0/linux-x64/codex"},
      {"an older proven version", with([](json::object& r) { r["version"] = "0.145.0"; }), "update-required", true, {},
       "0.145.0/linux-x64/codex"},
      {"the executable gone",
       [](InstallLookup& test) {
         // The record stays behind, which makes this an error and not the plain not-installed of
         // the row without a record.
         test.plant();
         std::filesystem::remove(test.install_dir() / "codex");
       },
       "error", false, missing, {}},
      {"no platform proof", with([](json::object& r) { r.erase("platformSignature"); }), "update-required", false,
       unsigned_record, {}},
      {"a macOS proof on this platform",
       with([](json::object& r) {
         r["platformSignature"].as_object()["type"] = "codesign";
         r["platformSignature"].as_object()["teamId"] = "TEAM";
       }),
       "update-required", false, unsigned_record, {}},
      {"a blank manifest signature", with([](json::object& r) { r["manifestSignature"] = " \n"; }), "update-required",
       false, unsigned_record, {}},
      {"an artifact signature not verified", with([](json::object& r) { r["artifactSignatureVerified"] = false; }),
       "update-required", false, unsigned_record, {}},
      {"a verified flag written as text", with([](json::object& r) { r["artifactSignatureVerified"] = "true"; }),
       "not-installed", false, {}, {}},
      {"no platform", with([](json::object& r) { r.erase("platform"); }), "not-installed", false, {}, {}},
      {"a key twice",
       [](InstallLookup& test) {
         // A JSON object in memory can't hold a key twice, so the second version is spliced into
         // the text. Position 1 is just after the opening brace, and the inserted comma joins it
         // to the first real key.
         test.plant();
         auto text = json::serialize(test_support::proven_install_record());
         text.insert(1, R"("version":"0.146.0",)");
         test_support::write_install_record_text(test.home(), text);
       },
       "not-installed", false, {}, {}},
      {"a record that is no object",
       [](InstallLookup& test) {
         test.plant();
         test_support::write_install_record_text(test.home(), "[]");
       },
       "not-installed", false, {}, {}},
      {"a backslash path", with([](json::object& r) { r["executableRelativePath"] = "bin\\codex"; }, "bin/codex"),
       "installed", true, {}, "0.146.0/linux-x64/bin/codex"},
      {"a recorded executable missing falls back to bin/codex",
       with([](json::object& r) { r["executableRelativePath"] = "tools/codex"; }, "bin/codex"), "installed", true, {},
       "0.146.0/linux-x64/bin/codex"},
      {"an executable that is a link",
       [](InstallLookup& test) {
         // The link leads to a real tool in the same folder, so the refusal is about the link
         // itself, not a missing or outside target.
         auto const real = test.plant(test_support::proven_install_record(), "real-codex");
         std::filesystem::create_symlink(real, test.install_dir() / "codex");
       },
       "error", false, missing, {}},
      {"an install folder that links out of the root",
       [](InstallLookup& test) {
         auto const outside = test.home() / "outside";
         std::filesystem::create_directories(outside);
         std::filesystem::copy_file(test_support::fake_codex_tool(), outside / "codex");
         // Only the parent is made as a real folder, because the link itself must take the name
         // linux-x64. The executable behind it is an ordinary file.
         std::filesystem::create_directories(test.root() / "0.146.0");
         std::filesystem::create_directory_symlink(outside, test.install_dir());
         test_support::write_install_record_text(test.home(),
                                                 json::serialize(test_support::proven_install_record()));
       },
       "error", false, missing, {}},
  };
  for (auto const& c : cases) {
    // All rows share one home folder, so an earlier record or tool would leak into the next row.
    // Removal doesn't follow links.
    std::filesystem::remove_all(data());
    c.arrange(*this);
    auto const state = runtime_install_state(clock_);
    EXPECT_EQ(state.status, c.status) << c.name;
    EXPECT_EQ(state.usable, c.usable) << c.name;
    EXPECT_EQ(state.error, c.error) << c.name;
    EXPECT_EQ(state.requiredVersion, "0.146.0") << c.name;
    EXPECT_EQ(state.platform, "linux-x64") << c.name;
    EXPECT_EQ(state.lastCheckedAt, "2023-11-14T22:13:20+00:00") << c.name;
    // In each row a path is answered exactly when the state is usable.
    auto const binary = managed_codex_binary_path(kPlatform);
    if (c.executable) {
      EXPECT_EQ(binary, root() / *c.executable) << c.name;
    } else {
      EXPECT_EQ(binary, std::nullopt) << c.name;
    }
  }
}

// Leading zeros pass, so two spellings can name one version. Hyphens may appear inside the suffix,
// as in rc-1, but the suffix can't be empty.
TEST(ManagedCodexVersions, only_canonical_runtime_versions_pass) {
  for (auto const* good : {"0.146.0", "00.146.0", "0.146.0-beta.1", "1.2.3-rc-1"})
    EXPECT_TRUE(is_canonical_runtime_version(good)) << good;
  for (auto const* bad : {"0.146", "0.146.0.1", "v0.146.0", "0.146.0-", "0.146.0+build", " 0.146.0", "0.146.0 ", "",
                          "0..0", "0.146.0-b_1"})
    EXPECT_FALSE(is_canonical_runtime_version(bad)) << bad;
}

TEST(ManagedCodexArchivePaths, the_path_rules_normalise_or_refuse) {
  struct Case {
    char const* text;
    std::string answer;  // the key, or the refusal
  };
  // A dot segment inside the path and a trailing slash are dropped, while a leading ./ is refused.
  // Device names are refused in either case and with an extension (aux.json), but COM0 and CONSOLE
  // pass. A trailing tab passes where a trailing space or dot doesn't.
  Case const cases[] = {
      {"bin/./codex", "bin/codex"},
      {"bin/codex/", "bin/codex"},
      {"CONSOLE/COM0/.hidden/tab\t", "CONSOLE/COM0/.hidden/tab\t"},
      {"", "Archive entry path is empty"},
      {"bin//codex", "Archive entry contains an unsafe separator: bin//codex"},
      {"bin\\codex", "Archive entry contains an unsafe separator: bin\\codex"},
      {"./codex", "Archive entry must be a relative normalized path: ./codex"},
      {"bin/../codex", "Archive entry must be a relative normalized path: bin/../codex"},
      {"/codex", "Archive entry must be a relative normalized path: /codex"},
      {"a/CON", "Archive entry contains unsafe segment: a/CON"},
      {"aux.json", "Archive entry contains unsafe segment: aux.json"},
      {"lpt9", "Archive entry contains unsafe segment: lpt9"},
      {"dot.", "Archive entry contains unsafe segment: dot."},
      {"space ", "Archive entry contains unsafe segment: space "},
      {"a:b", "Archive entry contains unsafe segment: a:b"},
  };
  for (auto const& c : cases) {
    auto const segments = validate_relative_archive_path(c.text);
    std::string key;
    if (segments)
      for (auto const& segment : *segments) key += (key.empty() ? "" : "/") + segment;
    EXPECT_EQ(segments ? key : segments.error(), c.answer) << c.text;
  }
  // Sixty-four repeats of d/ plus x make 65 segments, one too many; without the last slash exactly
  // 64 remain and pass.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "d/";
  EXPECT_FALSE(validate_relative_archive_path(deep + "x").has_value());
  EXPECT_TRUE(validate_relative_archive_path(deep.substr(0, deep.size() - 1)).has_value());
  EXPECT_TRUE(validate_relative_archive_path(std::string(255, 's')).has_value());
  EXPECT_FALSE(validate_relative_archive_path(std::string(256, 's')).has_value());

  // The general check drops a trailing slash, but here it is refused because it names a folder.
  EXPECT_EQ(validate_executable_relative_path("bin/").error(), "Managed Codex executable path must point to a file");
  EXPECT_EQ(validate_executable_relative_path("bin/tool").error(),
            "Managed Codex executable must be codex/codex.exe/codex.cmd, got bin/tool");
  for (auto const* name : {"codex", "codex.exe", "bin/codex.cmd"})
    EXPECT_TRUE(validate_executable_relative_path(name).has_value()) << name;
}

TEST_F(ManagedCodexTest, path_entries_are_seen_and_removed_without_following_links) {
  auto const target = home() / "target";
  std::filesystem::create_directories(target / "inner");
  std::ofstream(target / "inner" / "kept") << "x";
  auto const link = home() / "link";
  std::filesystem::create_directory_symlink(target, link);
  auto const dangling = home() / "dangling";
  std::filesystem::create_symlink(home() / "nowhere", dangling);
  auto const folder = home() / "folder";
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_symlink(target, folder / "sub" / "out");

  EXPECT_EQ(has_path_entry(dangling), true);
  EXPECT_EQ(has_path_entry(home() / "nowhere"), false);
  // The missing path is in the list too: removing nothing counts as success.
  for (auto const& entry : {link, dangling, folder, home() / "nowhere"}) {
    ASSERT_TRUE(remove_path_entry(entry)) << entry;
    EXPECT_EQ(has_path_entry(entry), false) << entry;
  }
  EXPECT_TRUE(std::filesystem::exists(target / "inner" / "kept")) << "a link's target is never removed";
  // The parent is a regular file, so this is an error rather than an absent entry. EXPECT_FALSE
  // tests whether a value is present; a plain false answer would fail here.
  auto const blocked = has_path_entry(home() / "target" / "inner" / "kept" / "below");
  EXPECT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("[managed-codex] Failed to inspect path ")) << blocked.error();
}

}  // namespace
}  // namespace quillop::managed_codex
