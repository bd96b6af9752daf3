/*
 * Pins down the stored and displayed form of the records: strict JSON reading, key order on
 * writing, timestamps, SHA-256 text and paths. Most checks are tables of input and exact output,
 * because other readers of the JSON depend on the spelling. The path test uses the fixture's
 * temporary home and then unsets HOME to reach the failure.
 */
#include "managed_codex/records.hpp"

#include "json/json.hpp"
#include "managed_codex_fixture.hpp"

namespace quillop::managed_codex {
namespace {

using testing::ManagedCodexTest;

TEST(ManagedCodexRecords, the_install_state_reads_strictly) {
  struct Case {
    char const* name;
    char const* text;
    bool readable;
    bool usable;
  };
  // Status is required, and usable is false when left out. A null reads like a missing key and
  // unknown keys are skipped, but a wrong type, a repeated key, a negative or a fractional count
  // makes the whole read fail. The percent has the range of an unsigned byte: 255 is read, 256 is
  // refused and not wrapped to 0.
  Case const cases[] = {
      {"only a status", R"({"status":"installed"})", true, false},
      {"usable and unknown keys", R"({"status":"installed","usable":true,"extra":[1]})", true, true},
      {"nulls read as absent", R"({"status":"downloading","usable":false,"downloadedBytes":null,"error":null})", true, false},
      {"no status", R"({"usable":true})", false, false},
      {"usable as text", R"({"status":"installed","usable":"true"})", false, false},
      {"a key twice", R"({"status":"installed","status":"error"})", false, false},
      {"a negative count", R"({"status":"downloading","downloadedBytes":-1})", false, false},
      {"a fractional count", R"({"status":"downloading","totalBytes":1.5})", false, false},
      {"a percent above 255", R"({"status":"downloading","progressPercent":256})", false, false},
      {"a percent of 255", R"({"status":"downloading","progressPercent":255})", true, false},
      {"keys are case-sensitive", R"({"Status":"installed"})", false, false},
      {"not an object", R"(["installed",true])", false, false},
  };
  for (auto const& c : cases) {
    auto const read = quillop::json::from_text<ManagedCodexRuntimeInstallState>(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    // A failed read has no record to look into, so the usable column counts for readable rows
    // alone.
    if (read) {
      EXPECT_EQ(read->usable, c.usable) << c.name;
    }
  }
}

TEST(ManagedCodexRecords, every_key_is_written_in_declared_order_with_nulls) {
  // Fields not named here keep their defaults, and the expected text shows them written as null,
  // or false for usable, and not dropped.
  ManagedCodexRuntimeInstallState const install{.status = "downloading", .downloadedBytes = 7, .progressPercent = 3};
  EXPECT_EQ(quillop::json::to_text(install),
            R"({"status":"downloading","usable":false,"requiredVersion":null,"installedVersion":null,)"
            R"("platform":null,"installedAt":null,"lastCheckedAt":null,"downloadedBytes":7,"totalBytes":null,)"
            R"("progressPercent":3,"error":null})");
  EXPECT_EQ(quillop::json::to_text(ManagedCodexAuthState{.status = "unknown"}),
            R"({"status":"unknown","authMethod":null,"accountEmail":null,"verifiedAt":null,"error":null})");
  ManagedCodexStatus const view{.runtimeInstall = {.status = "not-installed"}, .auth = {.status = "unknown"}};
  // Checking both ends fixes which member comes first and which come last, without repeating the
  // nested records in between.
  auto const text = quillop::json::to_text(view);
  EXPECT_TRUE(text.starts_with(R"({"runtimeInstall":{"status":"not-installed")")) << text;
  EXPECT_TRUE(text.ends_with(R"("codexHome":null,"runtimePath":null})")) << text;
}

TEST(ManagedCodexRecords, now_iso_writes_a_numeric_offset_and_the_fewest_fraction_digits) {
  struct Case {
    std::chrono::milliseconds system_time;
    char const* text;
  };
  // 1'700'000'000 seconds after the epoch is 22:13:20 UTC on 14 November 2023. A whole second has
  // no fraction; otherwise milliseconds take three digits, so 500 gives .500 and 1 gives .001. The
  // offset is written as +00:00 and not as Z.
  Case const cases[] = {
      {std::chrono::milliseconds(1'700'000'000'000), "2023-11-14T22:13:20+00:00"},
      {std::chrono::milliseconds(1'700'000'000'500), "2023-11-14T22:13:20.500+00:00"},
      {std::chrono::milliseconds(1'700'000'000'001), "2023-11-14T22:13:20.001+00:00"},
  };
  for (auto const& c : cases) {
    // The first argument starts the monotonic time at zero; the timestamp comes from the second,
    // the wall-clock time.
    runtime::ManualClock clock(std::chrono::milliseconds(0), c.system_time);
    EXPECT_EQ(now_iso(clock), c.text);
  }
}

TEST(ManagedCodexRecords, sha256_text_is_normalised_or_refused_with_a_short_quote) {
  struct Case {
    std::string text;
    std::string answer;
    bool ok;
  };
  // Surrounding blanks are trimmed and capitals lowered before the check for 64 hex digits. The
  // row ending in "g" has the right length but a wrong digit. A refusal quotes the first 16
  // characters, not bytes: é takes two bytes, so a 16-byte cut would keep eight of them.
  Case const cases[] = {
      {"  " + std::string(64, 'A') + "\t", std::string(64, 'a'), true},
      {std::string(32, '0') + std::string(32, 'f'), std::string(32, '0') + std::string(32, 'f'), true},
      {std::string(63, 'a'), "Invalid SHA-256 value in Managed Codex manifest: " + std::string(16, 'a'), false},
      {std::string(63, 'a') + "g", "Invalid SHA-256 value in Managed Codex manifest: " + std::string(16, 'a'), false},
      {"ééééééééééééééééééé", "Invalid SHA-256 value in Managed Codex manifest: éééééééééééééééé", false},
  };
  for (auto const& c : cases) {
    auto const normalised = normalize_sha256_hex(c.text);
    // This must stop the test on a mismatch, since the next line reads the value or the error
    // according to the expected outcome.
    ASSERT_EQ(normalised.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *normalised : normalised.error(), c.answer);
  }
}

TEST_F(ManagedCodexTest, paths_come_from_the_home_folder_and_fail_without_one) {
  EXPECT_EQ(codex_home().value(), home() / ".quillop" / "codex");
  EXPECT_EQ(config_path().value(), home() / ".quillop" / "config.json");
  EXPECT_EQ(runtime_root().value(), home() / ".quillop" / "runtimes" / "codex");
  EXPECT_FALSE(std::filesystem::exists(data())) << "naming a path creates nothing";
  // Unsets HOME until the end of the scope, so the three calls below run without a home folder.
  test_support::ScopedVariable no_home("HOME", std::nullopt);
  for (auto const& path : {codex_home(), config_path(), runtime_root()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), kNoHomeText);
  }
}

TEST(ManagedCodexRecords, out_paths_replace_invalid_utf8_and_keep_the_rest) {
  EXPECT_EQ(normalize_out_path("/home/u/caf\xC3\xA9"), "/home/u/caf\xC3\xA9");
  // FF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD, while the text around
  // it stays as it was.
  EXPECT_EQ(normalize_out_path("/home/u/bad\xFF/x"), "/home/u/bad\xEF\xBF\xBD/x");
}

}  // namespace
}  // namespace quillop::managed_codex
