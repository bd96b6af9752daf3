/*
 * Lays out a managed runtime below a test's home folder: a copy of the fake tool in a version and
 * platform folder, and installed.json at the runtime root. The record steers the layout, since
 * plant_fake_codex takes the version and platform folders from it. Tests can change a proven
 * record before planting, or write the record's text alone.
 */
#include "support/fake_codex_install.hpp"

#include <boost/json/serialize.hpp>

#include <fstream>

namespace quillop::test_support {

std::filesystem::path fake_codex_tool() { return std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_codex" / "codex"; }

std::filesystem::path fake_runtime_root(std::filesystem::path const& home) {
  return home / ".quillop" / "runtimes" / "codex";
}

// The platform and executable path agree with the defaults of plant_fake_codex. The sha256 is 64
// times the letter a and is not computed from the tool that gets copied.
boost::json::object proven_install_record(std::string const& version) {
  return boost::json::object{
      {"version", version},
      {"platform", "linux-x64"},
      {"sha256", std::string(64, 'a')},
      {"manifestSignature", "untrusted comment: signature\nRWQfake"},
      {"artifactSignatureVerified", true},
      {"platformSignature", boost::json::object{{"type", "minisign"},
                                                {"verifiedAt", "2026-01-01T00:00:00+00:00"},
                                                {"teamId", nullptr},
                                                {"signingIdentity", nullptr},
                                                {"publisher", nullptr},
                                                {"certificateSha256", nullptr},
                                                {"notarization", nullptr}}},
      {"installedAt", "2026-01-01T00:00:00+00:00"},
      {"sourceUrl", "https://downloads.fake.test/codex.zip"},
      {"executableRelativePath", "codex"},
  };
}

// The text is not parsed, so a case can write broken JSON; an earlier record is replaced whole.
void write_install_record_text(std::filesystem::path const& home, std::string const& text) {
  auto const root = fake_runtime_root(home);
  std::filesystem::create_directories(root);
  std::ofstream(root / "installed.json", std::ios::binary | std::ios::trunc) << text;
}

std::filesystem::path plant_fake_codex(std::filesystem::path const& home, boost::json::object const& record,
                                       std::string const& relative) {
  // A version that is missing or not a string falls back to the default folder name, so a damaged
  // record can still be planted without an exception here.
  std::string const version = record.contains("version") && record.at("version").is_string()
                                  ? std::string(record.at("version").as_string())
                                  : "0.146.0";
  std::string const platform = record.contains("platform") && record.at("platform").is_string()
                                   ? std::string(record.at("platform").as_string())
                                   : "linux-x64";
  // An empty record gives `<root>/0.146.0/linux-x64/codex`. `relative` is not compared with the
  // record's executableRelativePath, so a caller who changes one must decide about the other.
  auto const executable = fake_runtime_root(home) / version / platform / relative;
  std::filesystem::create_directories(executable.parent_path());
  // Overwriting lets a test plant again under the same home.
  std::filesystem::copy_file(fake_codex_tool(), executable, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(executable, std::filesystem::perms(0755));
  // The record is written as given: the fallback values above shape the path but are not added to
  // it.
  write_install_record_text(home, boost::json::serialize(record));
  return executable;
}

std::filesystem::path fake_codex_home(std::filesystem::path const& home) {
  auto const folder = home / ".quillop" / "codex";
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace quillop::test_support
