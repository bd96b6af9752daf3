/*
 * Checks the rules that a runtime manifest, its URLs and its signing record must meet, mostly by
 * comparing exact refusal texts. The manifest rules start from one valid manifest, apply a single
 * change per row and pass the result through typed reading and then the platform check. Strict
 * reading is tested from raw text, because some faults, such as a repeated key, exist only there.
 * The signing tests use a manual clock and a shell script in place of the macOS tool, so they need
 * neither the real time nor a Mac.
 */
#include "managed_codex/manifest.hpp"

#include "json/json.hpp"
#include "managed_codex/signing.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/scratch.hpp"

#include <functional>

namespace quillop::managed_codex {
namespace {

namespace bj = boost::json;

constexpr std::string_view kHost = "runtime-host.test";
// Ends in a slash so that a file name can be appended directly. It is written out in full, which
// lets the URL test compare the computed prefix with an independent value.
constexpr char const* kPrefix = "https://runtime-host.test/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/";

// Holds just enough to pass on linux-x64: 64 hex digits, minisign signing, and an allow-list that
// contains the executable. Archive type, sizes and entry count are left out; the type then reads
// as zip, and the size and count bounds apply only to values that are given. Each call returns a
// new object that a row may change freely.
bj::object good_artifact() {
  return bj::object{{"url", std::string(kPrefix) + "codex.zip"},
                    {"sha256", std::string(64, 'a')},
                    {"signature", "c2lnbmF0dXJl"},
                    {"signing", bj::object{{"type", "minisign"}}},
                    {"executableRelativePath", "bin/codex"},
                    {"fileAllowlist", bj::array{"bin/codex", "LICENSE"}}};
}

// The platform is named twice, in the platform field and as the key under artifacts. Rows change
// one without the other to tell the mismatch from the missing artifact.
bj::object good_manifest() {
  return bj::object{{"schemaVersion", 1},
                    {"runtimeSet", "codex-0.146.0"},
                    {"codexVersion", "0.146.0"},
                    {"platform", "linux-x64"},
                    {"artifacts", bj::object{{"linux-x64", good_artifact()}}}};
}

// Reading and checking can both fail, so a reading error gets the prefix "unreadable: " and can't
// pass for the message of a rule. The manifest is copied into a JSON value, which leaves the
// caller's object as it was.
std::expected<ManagedCodexArtifact, std::string> validate(bj::object const& manifest,
                                                          std::string_view platform = "linux-x64") {
  auto read = quillop::json::from_value<ManagedCodexManifest>(bj::value(manifest));
  if (!read) return std::unexpected("unreadable: " + read.error().message());
  return validate_manifest_for_platform(std::move(*read), platform, kHost);
}

TEST(ManagedCodexManifest, the_urls_are_built_from_the_host_and_the_platform) {
  // Only the host and platform are passed in; the set name codex-0.146.0 comes from the code under
  // test, so a new runtime version changes these texts.
  EXPECT_EQ(manifest_url_for_platform(kHost, "linux-x64"),
            "https://runtime-host.test/runtimes/codex/sets/codex-0.146.0/linux-x64/manifest-v1.json");
  EXPECT_EQ(manifest_signature_url_for_platform(kHost, "linux-x64"),
            "https://runtime-host.test/runtimes/codex/sets/codex-0.146.0/linux-x64/manifest-v1.json.sig");
  EXPECT_EQ(artifact_prefix_for_platform(kHost, "linux-x64"), kPrefix);
}

// The number in a row's name is the place of its rule in the checking order. Rows without a number
// cover the good manifest and the two ways to leave the platform unset, by absence or by null.
TEST(ManagedCodexManifest, the_rules_run_in_order_with_one_message_each) {
  using Change = std::function<void(bj::object&)>;
  // Turns a change to the artifact into a change to the whole manifest. It expects the linux-x64
  // entry to exist, since indexing a missing key would insert a null that is no object.
  auto artifact = [](Change change) -> Change {
    return [change](bj::object& m) { change(m["artifacts"].as_object()["linux-x64"].as_object()); };
  };
  struct Case {
    char const* name;
    Change change;
    std::string message;  // empty: passes
  };
  // Limits are tested on both sides: an archive of 536870912 bytes passes and one byte more fails,
  // and 4096 entries pass while 0 and 4097 fail. The digest message shows only the first 16 of the
  // 63 characters given. The http row also lies outside the artifact prefix, but the HTTPS rule
  // answers first. For the signature this stage only asks that it isn't blank, so one ending in a
  // line feed gets through.
  Case const cases[] = {
      {"a good manifest", [](bj::object&) {}, ""},
      {"no platform is any platform", [](bj::object& m) { m.erase("platform"); }, ""},
      {"a null platform is unset", [](bj::object& m) { m["platform"] = nullptr; }, ""},
      {"1 schema 2", [](bj::object& m) { m["schemaVersion"] = 2; }, "Unsupported Managed Codex manifest schema: 2"},
      {"2 another set", [](bj::object& m) { m["runtimeSet"] = "codex-0.145.0"; },
       "Managed Codex manifest runtimeSet mismatch: expected codex-0.146.0, got codex-0.145.0"},
      {"3 another version", [](bj::object& m) { m["codexVersion"] = "0.146.1"; },
       "Managed Codex manifest codexVersion mismatch: expected 0.146.0, got 0.146.1"},
      {"4 another platform first, though its artifact exists", [](bj::object& m) { m["platform"] = "darwin-x64"; },
       "Managed Codex manifest platform mismatch: expected linux-x64, got darwin-x64"},
      {"5 no artifact", [](bj::object& m) { m["artifacts"] = bj::object{{"darwin-x64", good_artifact()}}; },
       "Managed Codex manifest has no artifact for linux-x64"},
      {"6 archive type is case-sensitive", artifact([](bj::object& a) { a["archiveType"] = "ZIP"; }),
       "Unsupported Managed Codex archive type for linux-x64: ZIP"},
      {"7 the URL", artifact([](bj::object& a) { a["url"] = "http://runtime-host.test/runtimes/codex/x"; }),
       "Managed Codex URL must use HTTPS: http://runtime-host.test/runtimes/codex/x"},
      {"8 the digest", artifact([](bj::object& a) { a["sha256"] = std::string(63, 'b'); }),
       "Invalid SHA-256 value in Managed Codex manifest: bbbbbbbbbbbbbbbb"},
      {"9 the executable", artifact([](bj::object& a) { a["executableRelativePath"] = "bin/tool"; }),
       "Managed Codex executable must be codex/codex.exe/codex.cmd, got bin/tool"},
      {"10 the allow-list", artifact([](bj::object& a) { a["fileAllowlist"] = bj::array{"LICENSE"}; }),
       "Managed Codex fileAllowlist does not contain executable bin/codex"},
      {"10 an empty allow-list", artifact([](bj::object& a) { a.erase("fileAllowlist"); }),
       "Managed Codex artifact fileAllowlist is required"},
      {"10 a folder in the allow-list", artifact([](bj::object& a) { a["fileAllowlist"] = bj::array{"bin/codex", "bin/"}; }),
       "Managed Codex fileAllowlist entries must be files, got bin/"},
      {"11 a blank signature after the other checks", artifact([](bj::object& a) { a["signature"] = "   "; }),
       "Managed Codex artifact signature is required"},
      {"11 a signature ending in a line feed passes here", artifact([](bj::object& a) { a["signature"] = "abc\n"; }), ""},
      {"12 no signing record", artifact([](bj::object& a) { a.erase("signing"); }),
       "Managed Codex artifact signing metadata is required for linux-x64"},
      {"12 another signing type", artifact([](bj::object& a) { a["signing"] = bj::object{{"type", "codesign"}}; }),
       "Managed Codex Linux artifact must use minisign signing metadata, got codesign"},
      {"13 archive size 0", artifact([](bj::object& a) { a["archiveSizeBytes"] = 0; }),
       "Managed Codex artifact size is outside allowed bounds: 0 bytes"},
      {"13 archive size one past", artifact([](bj::object& a) { a["archiveSizeBytes"] = 536870913; }),
       "Managed Codex artifact size is outside allowed bounds: 536870913 bytes"},
      {"13 archive size at the cap", artifact([](bj::object& a) { a["archiveSizeBytes"] = 536870912; }), ""},
      {"14 unpacked at the cap", artifact([](bj::object& a) { a["unpackedSizeBytes"] = 943718400; }), ""},
      {"14 unpacked one past", artifact([](bj::object& a) { a["unpackedSizeBytes"] = 943718401; }),
       "Managed Codex unpacked size is outside allowed bounds: 943718401 bytes"},
      {"15 entries 0", artifact([](bj::object& a) { a["entryCount"] = 0; }),
       "Managed Codex archive entry count is outside allowed bounds: 0"},
      {"15 entries 4097", artifact([](bj::object& a) { a["entryCount"] = 4097; }),
       "Managed Codex archive entry count is outside allowed bounds: 4097"},
      {"15 entries 4096", artifact([](bj::object& a) { a["entryCount"] = 4096; }), ""},
  };
  for (auto const& c : cases) {
    // A new manifest for each row keeps changes from adding up.
    auto manifest = good_manifest();
    c.change(manifest);
    auto const result = validate(manifest);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      // Calling error() on a result that holds a value is undefined, so a row that passes by
      // mistake is reported as "passed".
      EXPECT_EQ(result ? std::string("passed") : result.error(), c.message) << c.name;
    }
  }
}

TEST(ManagedCodexManifest, download_and_artifact_urls_are_checked_against_the_host_and_prefix) {
  struct Case {
    std::string url;
    std::string message;  // empty: passes
  };
  // A std::string is needed here because the rows join it to literals with +, which two character
  // pointers can't do.
  std::string const p = kPrefix;
  // The upper-case host and the explicit port 443 get past the host rule but fail the prefix rule,
  // which compares the text as written. The path rule looks at the resolved path:
  // /runtimes/codex/../other/a becomes /runtimes/other/a and falls outside. A bare # counts as a
  // fragment even with nothing after it, while a query is allowed.
  Case const cases[] = {
      {p + "codex.zip", ""},
      {p + "codex.zip?v=1", ""},
      {"https://RUNTIME-HOST.test/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/codex.zip",
       "Managed Codex artifact URL must stay under " + p},
      {"https://runtime-host.test:443/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/codex.zip",
       "Managed Codex artifact URL must stay under " + p},
      {"https://runtime-host.test/runtimes/codex/sets/codex-0.146.0/darwin-x64/artifacts/codex.zip",
       "Managed Codex artifact URL must stay under " + p},
      {"http://runtime-host.test/runtimes/codex/a", "Managed Codex URL must use HTTPS: http://runtime-host.test/runtimes/codex/a"},
      {"https://other.test/runtimes/codex/a",
       "Managed Codex URL must be hosted on runtime-host.test: https://other.test/runtimes/codex/a"},
      {"https://runtime-host.test/runtimes/other/a",
       "Managed Codex URL must stay under /runtimes/codex/: https://runtime-host.test/runtimes/other/a"},
      {"https://runtime-host.test/runtimes/codex/../other/a",
       "Managed Codex URL must stay under /runtimes/codex/: https://runtime-host.test/runtimes/codex/../other/a"},
      {"https://user@runtime-host.test/runtimes/codex/a",
       "Managed Codex URL contains unsupported auth/fragment: https://user@runtime-host.test/runtimes/codex/a"},
      {"https://:pw@runtime-host.test/runtimes/codex/a",
       "Managed Codex URL contains unsupported auth/fragment: https://:pw@runtime-host.test/runtimes/codex/a"},
      {p + "codex.zip#", "Managed Codex URL contains unsupported auth/fragment: " + p + "codex.zip#"},
  };
  for (auto const& c : cases) {
    auto const result = validate_artifact_url(c.url, kHost, "linux-x64");
    EXPECT_EQ(result ? std::string() : result.error(), c.message) << c.url;
  }
  // A backslash, a tab inside the path and text without a scheme are refused as malformed, rather
  // than repaired and then judged by the host and path rules. Only the start of the message is
  // compared.
  for (std::string bad : {"https://runtime-host.test/runtimes/codex/a\\b", "https://runtime-host.test/runtimes/co\tdex/a",
                          "not a url"}) {
    auto const result = validate_download_url(bad, kHost);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(result.error().starts_with("Invalid Managed Codex URL: ")) << result.error();
  }
  // An unnamed host matches no URL, not even one without a host.
  EXPECT_FALSE(validate_download_url("https://runtime-host.test/runtimes/codex/a", "").has_value());
  EXPECT_FALSE(validate_download_url("https:///runtimes/codex/a", "").has_value());
}

TEST(ManagedCodexManifest, the_reader_is_strict_and_the_later_platform_key_wins) {
  struct Case {
    char const* name;
    std::string text;
    bool readable;
  };
  auto const artifact = bj::serialize(good_artifact());
  // The fields go right after the closing brace of artifacts, so they must begin with a comma.
  // Empty fields give a manifest without schemaVersion.
  auto manifest_with = [&](std::string const& fields) {
    return R"({"runtimeSet":"codex-0.146.0","codexVersion":"0.146.0","artifacts":{"linux-x64":)" + artifact + "}" +
           fields + "}";
  };
  auto manifest_of = [](bj::object const& a) {
    return R"({"schemaVersion":1,"runtimeSet":"codex-0.146.0","codexVersion":"0.146.0","artifacts":{"linux-x64":)" +
           bj::serialize(a) + "}}";
  };
  // Null isn't the same as absent for these two fields: a missing allow-list reads as empty and a
  // missing archive type as zip, but a null in either makes the manifest unreadable. The platform
  // field differs, as null there means unset.
  auto null_allowlist = good_artifact();
  null_allowlist["fileAllowlist"] = nullptr;
  auto null_type = good_artifact();
  null_type["archiveType"] = nullptr;
  // A size of -1 already fails on reading, whereas 0 can be read and is refused later by the size
  // bounds.
  auto negative_size = good_artifact();
  negative_size["archiveSizeBytes"] = -1;
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold. The last row has a good
  // linux-x64 entry, but the darwin-x64 entry lacks a url, and one broken entry makes the whole
  // manifest unreadable.
  Case const cases[] = {
      {"good", manifest_with(R"(,"schemaVersion":1)"), true},
      {"unknown keys skipped", manifest_with(R"(,"schemaVersion":1,"later":{"x":1})"), true},
      {"schema -1", manifest_with(R"(,"schemaVersion":-1)"), false},
      {"schema 1.5", manifest_with(R"(,"schemaVersion":1.5)"), false},
      {"schema beyond 32 bits", manifest_with(R"(,"schemaVersion":4294967296)"), false},
      {"schema missing", manifest_with(""), false},
      {"a key twice", manifest_with(R"(,"schemaVersion":1,"schemaVersion":1)"), false},
      {"null allow-list", manifest_of(null_allowlist), false},
      {"null archive type", manifest_of(null_type), false},
      {"negative size", manifest_of(negative_size), false},
      {"another platform's broken entry",
       R"({"schemaVersion":1,"runtimeSet":"codex-0.146.0","codexVersion":"0.146.0","artifacts":{"linux-x64":)" +
           artifact + R"(,"darwin-x64":{"sha256":"x","signature":"y","executableRelativePath":"codex"}}})",
       false},
  };
  for (auto const& c : cases) {
    auto const read = quillop::json::from_text<ManagedCodexManifest>(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name << ": " << (read ? "" : read.error().message());
  }
  // A repeated field is refused, but a repeated platform key under artifacts is not: the later
  // entry replaces the earlier one. Its short digest and signature are no obstacle, because
  // reading checks the shape and not the content.
  auto const twice = R"({"schemaVersion":1,"runtimeSet":"codex-0.146.0","codexVersion":"0.146.0","artifacts":{"linux-x64":)" +
                     artifact + R"(,"linux-x64":{"url":"u2","sha256":"s","signature":"g","executableRelativePath":"codex"}}})";
  auto const read = quillop::json::from_text<ManagedCodexManifest>(twice);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->artifacts.at("linux-x64").url, "u2");
  EXPECT_EQ(read->artifacts.at("linux-x64").archiveType, "zip");
  // The first entry listed two files, so an empty list shows that the entries are replaced as a
  // whole and not merged.
  EXPECT_TRUE(read->artifacts.at("linux-x64").fileAllowlist.empty());
}

TEST(ManagedCodexSigning, the_platform_rules_and_the_verification_of_each_platform) {
  using S = ManagedCodexArtifactSigning;
  struct Case {
    char const* platform;
    std::optional<S> signing;
    std::string message;  // empty: passes
  };
  // Upper-case hex digits are accepted as a SHA-256 value.
  std::string const digest(64, 'C');
  // Signing types are compared with regard to case, so Minisign and Codesign are refused. A teamId
  // of spaces counts as missing. An unknown platform is refused even with a record that linux-x64
  // would accept.
  Case const cases[] = {
      {"linux-x64", S{.type = "minisign"}, ""},
      {"linux-x64", std::nullopt, "Managed Codex artifact signing metadata is required for linux-x64"},
      {"linux-x64", S{.type = "Minisign"}, "Managed Codex Linux artifact must use minisign signing metadata, got Minisign"},
      {"darwin-x64", S{.type = "codesign", .teamId = "TEAM1"}, ""},
      {"darwin-arm64", S{.type = "Codesign", .teamId = "TEAM1"},
       "Managed Codex macOS artifact must use codesign signing metadata, got Codesign"},
      {"darwin-x64", S{.type = "codesign", .teamId = "   "}, "Managed Codex macOS artifact signing metadata requires teamId"},
      {"win32-x64", S{.type = "authenticode", .certificateSha256 = digest}, ""},
      {"win32-x64", S{.type = "authenticode"}, "Managed Codex Windows artifact signing metadata requires certificateSha256"},
      {"win32-x64", S{.type = "authenticode", .certificateSha256 = "abc"},
       "Invalid SHA-256 value in Managed Codex manifest: abc"},
      {"win32-x64", S{.type = "codesign"}, "Managed Codex Windows artifact must use authenticode signing metadata, got codesign"},
      {"freebsd-x64", S{.type = "minisign"}, "Managed Codex platform signing metadata is unsupported for freebsd-x64"},
  };
  for (auto const& c : cases) {
    // A null pointer stands for a missing signing record.
    auto const result = validate_platform_signing(c.platform, c.signing ? &*c.signing : nullptr);
    EXPECT_EQ(result ? std::string() : result.error(), c.message) << c.platform << " " << c.message;
  }
  runtime::ManualClock clock;
  PlatformSignatureCheck const check{.clock = &clock};
  S const minisign{.type = "minisign"};
  // The path doesn't exist and the check still passes: for linux-x64 this step records the signing
  // type and the time without opening the file.
  auto const linux = verify_platform_signature("linux-x64", "/nonexistent", &minisign, check);
  ASSERT_TRUE(linux.has_value()) << linux.error();
  // Comparing the text also pins the key order and that unset fields are written as null instead
  // of being left out.
  EXPECT_EQ(quillop::json::to_text(*linux),
            R"({"type":"minisign","verifiedAt":"2023-11-14T22:13:20+00:00","teamId":null,"signingIdentity":null,)"
            R"("publisher":null,"certificateSha256":null,"notarization":null})");
  // The metadata meets the Windows rules, so the refusal comes from the system the test runs on.
  S const windows{.type = "authenticode", .certificateSha256 = digest};
  EXPECT_EQ(verify_platform_signature("win32-x64", "/x", &windows, check).error(),
            "[managed-codex] Windows Authenticode verification can only run on Windows");
}

TEST(ManagedCodexSigning, the_darwin_check_runs_the_given_tool_and_compares_team_and_identity) {
  test_support::ScratchDir scratch;
  auto const tool = scratch.path() / "codesign";
  // Writes a script that answers both calls of the check. With --verify as first argument it
  // prints to the error stream and ends with the given code; otherwise it prints the details, also
  // to the error stream. The details stand between single quotes in the script, so they may span
  // lines but must not contain a single quote.
  auto const plant = [&](std::string const& details, int verify_exit = 0) {
    test_support::write_file(tool, "#!/bin/sh\nif [ \"$1\" = --verify ]; then echo verify-failed >&2; exit " +
                                       std::to_string(verify_exit) + "; fi\nprintf '%s\\n' '" + details + "' >&2\n");
    // Without the execute bit the script couldn't be started as a tool.
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
  };
  runtime::ManualClock clock;
  PlatformSignatureCheck const check{.clock = &clock, .codesign_tool = tool};
  using S = ManagedCodexArtifactSigning;
  struct Case {
    char const* name;
    std::string details;
    int verify_exit;
    S signing;
    std::string message;  // empty: passes
  };
  // The first TeamIdentifier line is blank and must be skipped for TEAM1 to be found on the next
  // one.
  std::string const good = "Identifier=codex\nTeamIdentifier= \nTeamIdentifier=TEAM1\nAuthority=Developer ID Application: Maker (TEAM1)";
  // The expected team is trimmed, so " TEAM1 " matches, but case counts and team1 doesn't. The
  // identity needs to be only a part of the authority line: Maker is found in "Developer ID
  // Application: Maker (TEAM1)", while maker is not. The last row has good details, so the failed
  // verify call alone stops it.
  Case const cases[] = {
      {"team and identity", good, 0, S{.type = "codesign", .teamId = " TEAM1 ", .signingIdentity = "Maker"}, ""},
      {"no identity asked", good, 0, S{.type = "codesign", .teamId = "TEAM1"}, ""},
      {"identity in another case", good, 0, S{.type = "codesign", .teamId = "TEAM1", .signingIdentity = "maker"},
       "[managed-codex] codesign identity mismatch: expected maker, got Developer ID Application: Maker (TEAM1)"},
      {"another team", good, 0, S{.type = "codesign", .teamId = "team1"},
       "[managed-codex] codesign Team ID mismatch: expected team1, got TEAM1"},
      {"no team line", "Identifier=codex", 0, S{.type = "codesign", .teamId = "TEAM1"},
       "[managed-codex] codesign output did not include TeamIdentifier"},
      {"verify fails", good, 1, S{.type = "codesign", .teamId = "TEAM1"},
       "[managed-codex] codesign verify failed: verify-failed"},
  };
  for (auto const& c : cases) {
    plant(c.details, c.verify_exit);
    // No codex file is created in the scratch folder; the script ignores the path it is given.
    auto const result = verify_platform_signature("darwin-x64", scratch.path() / "codex", &c.signing, check);
    EXPECT_EQ(result ? std::string() : result.error(), c.message) << c.name;
    if (result && c.message.empty()) {
      EXPECT_EQ(result->type, "codesign");
      EXPECT_EQ(result->teamId, "TEAM1");
    }
  }
}

TEST(ManagedCodexSigning, command_output_is_truncated_and_failures_fall_back_in_order) {
  EXPECT_EQ(truncate_command_output("  short \n"), "short");
  auto const long_text = std::string(5000, 'e');
  // The marker comes on top of the 1000 characters kept, so the result is longer than the limit.
  EXPECT_EQ(truncate_command_output(long_text), std::string(1000, 'e') + "...<truncated>");
  // The reason is taken from the last argument, then from the one before it, then from the exit
  // status, and blank text is passed over at each step. The long text is shortened here as well.
  EXPECT_EQ(command_failure("codesign verify", "exit status: 1", "", long_text),
            "[managed-codex] codesign verify failed: " + std::string(1000, 'e') + "...<truncated>");
  EXPECT_EQ(command_failure("codesign verify", "exit status: 1", "out", " \n"), "[managed-codex] codesign verify failed: out");
  EXPECT_EQ(command_failure("codesign verify", "exit status: 3", "", ""), "[managed-codex] codesign verify failed: exit status: 3");
  // The blank Authority line is skipped, the next one is trimmed and returned, and B is never
  // reached.
  EXPECT_EQ(first_authority("x\nAuthority=  \nAuthority= Developer ID: A \nAuthority=B"), "Developer ID: A");
  EXPECT_EQ(first_authority("nothing"), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" \t")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" a ")), "a");
}

}  // namespace
}  // namespace quillop::managed_codex
