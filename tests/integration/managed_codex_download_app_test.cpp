// The managed runtime's download through the staged application's bridge, against the fake
// download host over TLS under its real name (QUILLOP_NET_CONNECT_TO, QUILLOP_NET_CA_FILE):
// the installation and its record, tampered archives and manifests, the two network paths,
// and the runtime install lock.
#include "fs/file_lock.hpp"
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_codex_install.hpp"
#include "support/fake_download_host.hpp"
#include "support/runtime_artifact.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeDownloadHost;
using test_support::TestCertificates;
using test_support::ZipEntry;

constexpr char const* kHostName = "runtime-host.test";

class ManagedCodexDownloadApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.running());
    test_support::write_zip(archive, {{.name = "bin/", .mode = 040755},
                                      {.name = "bin/codex", .data = test_support::read_file(test_support::fake_codex_tool()),
                                       .mode = 0100700},
                                      {.name = "LICENSE", .data = "terms", .mode = 0100644}});
  }
  void publish(json::object extra = {}) {
    json::object script{{"artifact", archive.string()},
                        {"artifactFields", json::object{{"fileAllowlist", json::array{"bin/codex", "LICENSE"}}}}};
    for (auto const& member : extra) script[member.key()] = member.value();
    host.script(script);
  }
  // An archive with a blob of `blob_bytes` besides the executable, stored as it is.
  void write_big_archive(std::size_t blob_bytes) {
    test_support::write_zip(archive, {{.name = "bin/codex", .data = test_support::read_file(test_support::fake_codex_tool()),
                                       .mode = 0100755},
                                      {.name = "share/blob", .data = std::string(blob_bytes, 'b'), .deflate = false}});
  }
  void launch(std::string const& scale = "0.1") {
    LaunchOptions options;
    options.environment = {
        {"QUILLOP_MANAGED_CODEX_TIMING_SCALE", scale},
        {"QUILLOP_MANAGED_CODEX_HOST", kHostName},
        {"QUILLOP_MANAGED_CODEX_PUBLIC_KEY", host.public_key()},
        {"QUILLOP_NET_CA_FILE", certificates.ca.string()},
        {"QUILLOP_NET_CONNECT_TO", fmt::format("{}:443:127.0.0.1:{}", kHostName, host.port())},
    };
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  // Ends the running app cleanly and starts it again under another timing scale.
  void relaunch(std::string const& scale) {
    client.reset();
    ASSERT_TRUE(app->stop().has_value());
    launch(scale);
  }
  json::object download() { return (*client)->call("cmd_managed_codex_download"); }
  // The day log once it holds every one of `texts` (the log is written a moment after a line
  // is made), or as it is after thirty seconds.
  std::string logs_with(std::initializer_list<std::string_view> texts) const {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto const missing = [&texts](std::string const& logs) {
      return std::any_of(texts.begin(), texts.end(),
                         [&logs](std::string_view text) { return logs.find(text) == std::string::npos; });
    };
    auto logs = day_logs(home);
    while (missing(logs) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      logs = day_logs(home);
    }
    return logs;
  }
  std::filesystem::path root() const { return test_support::fake_runtime_root(home.path); }
  json::object stored_install() const {
    return json::parse(read_text(home.data() / "config.json")).as_object().at("managedCodexRuntimeInstall").as_object();
  }
  // The runtime root's entries that only a running or broken download leaves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(root())) return out;
    for (auto const& entry : std::filesystem::directory_iterator(root())) {
      auto const name = entry.path().filename().string();
      if (name.starts_with(".download-") || name.starts_with(".staging-") || name.starts_with(".backup-") ||
          name.starts_with("installed.json.tmp-"))
        out.push_back(name);
    }
    return out;
  }
  unsigned mode_of(std::filesystem::path const& path) const {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777u;
  }
  // A proxy that refuses every connection: a port nothing listens on.
  void refuse_through_proxy() const {
    std::filesystem::create_directories(home.data());
    std::ofstream(home.data() / "config.json")
        << R"({"proxySettings":{"enabled":true,"protocol":"http","host":"127.0.0.1","port":9,"scope":{"mode":"all"}}})";
  }

  test_support::ScratchDir scratch;
  TestCertificates certificates = TestCertificates::make(scratch.path(), kHostName, "127.0.0.1");
  FakeDownloadHost host{certificates};
  std::filesystem::path archive = scratch.path() / "codex-runtime.zip";
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(ManagedCodexDownloadApp, installs_the_signed_runtime_and_a_second_download_makes_no_request) {
  publish();
  launch();
  auto answer = download();
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
  auto const& view = answer["result"].as_object();
  EXPECT_EQ(view.at("runtimeInstall").at("status"), "installed");
  EXPECT_EQ(view.at("runtimeInstall").at("usable"), true);
  auto const executable = root() / "0.146.0" / "linux-x64" / "bin" / "codex";
  EXPECT_EQ(view.at("runtimePath"), json::value(executable.string()));
  EXPECT_EQ(mode_of(executable), 0755u);
  EXPECT_EQ(mode_of(root() / "0.146.0" / "linux-x64" / "LICENSE"), 0644u);
  EXPECT_TRUE(leftovers().empty());

  auto const record_text = read_text(root() / "installed.json");
  EXPECT_TRUE(record_text.starts_with("{\n  \"version\": \"0.146.0\",\n  \"platform\": \"linux-x64\",\n")) << record_text;
  EXPECT_NE(record_text.find("\n  \"platformSignature\": {\n    \"type\": \"minisign\",\n"), std::string::npos);
  EXPECT_FALSE(record_text.ends_with("\n"));
  auto const record = json::parse(record_text).as_object();
  std::vector<std::string> keys;
  for (auto const& member : record) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "sha256", "manifestSignature",
                                            "artifactSignatureVerified", "platformSignature", "installedAt",
                                            "sourceUrl", "executableRelativePath"}));
  EXPECT_EQ(record.at("artifactSignatureVerified"), true);
  EXPECT_EQ(record.at("sha256"), json::value(test_support::sha256_hex(test_support::read_file(archive))));
  EXPECT_EQ(record.at("executableRelativePath"), "bin/codex");
  EXPECT_EQ(stored_install().at("status"), "installed");

  auto const requests = host.requests().size();
  EXPECT_EQ(requests, 3u);
  auto again = download();
  ASSERT_EQ(again["ok"], true) << json::serialize(again);
  EXPECT_EQ(again["result"].at("runtimeInstall").at("status"), "installed");
  EXPECT_EQ(host.requests().size(), requests);
  auto const logs = logs_with({"[managed-codex] platform signature verified", "[managed-codex] download installed"});
  EXPECT_NE(logs.find("[managed-codex] download installed runtime=codex runtimeSource=managed-provider version=0.146.0 "
                      "platform=linux-x64 bytes="),
            std::string::npos);
  EXPECT_NE(logs.find("[managed-codex] platform signature verified runtime=codex runtimeSource=managed-provider "
                      "platform=linux-x64 kind=minisign teamId=<none>"),
            std::string::npos);
}

TEST_F(ManagedCodexDownloadApp, a_tampered_archive_or_manifest_installs_nothing_and_stores_the_error) {
  struct Case {
    char const* tamper;
    std::string starts;     // the answer's beginning
    std::string contains;   // and a part of its direct attempt
  };
  Case const cases[] = {
      {"artifact-byte",
       "[file-lock] I/O error: [managed-codex] Artifact download failed via configured network path ([managed-codex] "
       "Artifact SHA-256 mismatch: expected ",
       ") and direct fallback ([managed-codex] Artifact SHA-256 mismatch: expected "},
      {"artifact-rehash",
       "[file-lock] I/O error: [managed-codex] Artifact download failed via configured network path ([managed-codex] "
       "Artifact signature mismatch: ",
       ") and direct fallback ([managed-codex] Artifact signature mismatch: "},
      {"manifest-edit",
       "[file-lock] I/O error: [managed-codex] Manifest fetch failed via configured network path ([managed-codex] "
       "manifest signature signature mismatch: ",
       ") and direct fallback ([managed-codex] manifest signature signature mismatch: "},
  };
  launch();
  for (auto const& c : cases) {
    publish(json::object{{"tamper", c.tamper}});
    auto answer = download();
    ASSERT_EQ(answer["ok"], false) << c.tamper;
    std::string const error(answer["error"].as_string());
    EXPECT_TRUE(error.starts_with(c.starts)) << c.tamper << ": " << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.tamper << ": " << error;
    auto const stored = stored_install();
    EXPECT_EQ(stored.at("status"), "error") << c.tamper;
    EXPECT_EQ(stored.at("error"), json::value(error.substr(std::string("[file-lock] I/O error: ").size()))) << c.tamper;
    for (auto const* key : {"downloadedBytes", "totalBytes", "progressPercent"}) EXPECT_EQ(stored.at(key), nullptr) << key;
    EXPECT_FALSE(std::filesystem::exists(root() / "installed.json")) << c.tamper;
    EXPECT_FALSE(std::filesystem::exists(root() / "0.146.0" / "linux-x64")) << c.tamper;
    EXPECT_TRUE(leftovers().empty()) << c.tamper;
  }
  EXPECT_NE(logs_with({"[managed-codex] download failed"}).find("[managed-codex] download failed runtime=codex runtimeSource=managed-provider "
                                "platform=linux-x64 error=[managed-codex] Artifact download failed via configured"),
            std::string::npos);
}

TEST_F(ManagedCodexDownloadApp, a_refusing_proxy_falls_back_to_the_direct_path_once) {
  publish();
  refuse_through_proxy();
  launch();
  auto answer = download();
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
  EXPECT_EQ(answer["result"].at("runtimeInstall").at("status"), "installed");
  auto const logs = logs_with({"manifest fetch failed via configured network path",
                               "configured proxy/inherited network path failed"});
  std::size_t warns = 0;
  for (std::size_t at = logs.find("manifest fetch failed via configured network path; retrying first-party CDN directly");
       at != std::string::npos; at = logs.find("manifest fetch failed via configured network path", at + 1))
    ++warns;
  EXPECT_EQ(warns, 1u) << logs;
  // The archive is tried on the configured path again, and falls back the same way.
  EXPECT_NE(logs.find("configured proxy/inherited network path failed; retrying first-party CDN directly: "),
            std::string::npos);
  // Only the direct path reached the host: once each.
  EXPECT_EQ(host.requests().size(), 3u);
}

TEST_F(ManagedCodexDownloadApp, the_direct_path_takes_a_redirect_as_the_answer) {
  publish(json::object{{"answers", json::object{{"manifest", json::array{json::object{
                                                    {"status", 302}, {"location", "/runtimes/codex/elsewhere"},
                                                    {"raw", "moved"}}}}}}});
  refuse_through_proxy();
  launch();
  auto answer = download();
  ASSERT_EQ(answer["ok"], false);
  std::string const error(answer["error"].as_string());
  EXPECT_NE(error.find(") and direct fallback ([managed-codex] manifest signature signature mismatch: "), std::string::npos)
      << error;
  EXPECT_EQ(host.count_ending_with("/elsewhere"), 0u);
}

TEST_F(ManagedCodexDownloadApp, a_manifest_longer_than_its_cap_is_refused_before_its_body) {
  publish(json::object{{"answers", json::object{{"manifest", json::array{json::object{{"contentLength", 262145}}}}}}});
  launch();
  auto answer = download();
  ASSERT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "[file-lock] I/O error: [managed-codex] Manifest fetch failed via configured network path ([managed-codex] "
            "manifest exceeds max size: 262145 bytes) and direct fallback ([managed-codex] manifest exceeds max size: "
            "262145 bytes)");
  EXPECT_EQ(host.count_ending_with("/manifest-v1.json.sig"), 0u);
}

TEST_F(ManagedCodexDownloadApp, a_stalled_configured_archive_times_out_and_the_direct_path_starts_over) {
  // Scaled by 0.1, the configured attempt's 90 s are 9 s.
  json::array answers{json::object{{"stallBodyMs", 60000}}, json::object{}};
  publish(json::object{{"answers", json::object{{"artifact", answers}}}});
  launch();
  auto answer = download();
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
  EXPECT_EQ(answer["result"].at("runtimeInstall").at("status"), "installed");
  auto const logs = logs_with({"Artifact download attempt exceeded"});
  EXPECT_NE(logs.find("[managed-codex] configured proxy/inherited network path failed; retrying first-party "
                      "CDN directly: [managed-codex] Artifact download attempt exceeded 90 seconds"),
            std::string::npos)
      << logs;
  EXPECT_EQ(host.count_ending_with("/codex-runtime.zip"), 2u);
}

TEST_F(ManagedCodexDownloadApp, a_live_holder_keeps_the_lock_and_a_dead_one_is_broken_at_once) {
  publish();
  launch();
  std::filesystem::create_directories(root() / "install.lock");
  // This test process is alive: its lock is never broken, and the download gives up after the
  // scaled 30 s.
  {
    std::ofstream(root() / "install.lock" / "owner") << quillop::fs::file_lock::our_owner_token() << "\n";
  }
  auto const began = std::chrono::steady_clock::now();
  auto busy = download();
  auto const waited = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["error"], json::value(fmt::format("[file-lock] File busy: could not acquire lock {} within 3000ms; retry",
                                                   (root() / "install.lock").string())));
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(host.requests().size(), 0u);

  // A holder whose process is gone.
  pid_t const child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  {
    std::ofstream(root() / "install.lock" / "owner", std::ios::trunc) << "vesk:" << child << ":1\n";
  }
  auto done = download();
  ASSERT_EQ(done["ok"], true) << json::serialize(done);
  EXPECT_FALSE(std::filesystem::exists(root() / "install.lock"));
}

TEST_F(ManagedCodexDownloadApp, a_download_killed_midway_shows_its_progress_while_fresh_and_the_next_one_reclaims_it) {
  write_big_archive(8u << 20);
  json::array answers{json::object{{"trickle", json::object{{"bytes", 65536}, {"everyMs", 100}}}}, json::object{}};
  publish(json::object{{"answers", json::object{{"artifact", answers}}},
                       {"artifactFields", json::object{{"fileAllowlist", json::array{"bin/codex", "share/blob"}}}}});
  launch("1");
  std::thread running([this] { (void)download(); });
  // Killed once the stored state shows bytes on their way.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json::object seen;
  while (std::chrono::steady_clock::now() < give_up) {
    try {
      seen = stored_install();
      if (seen.at("status") == "downloading" && seen.at("downloadedBytes").is_number() &&
          seen.at("downloadedBytes").to_number<std::uint64_t>() > 0)
        break;
    } catch (std::exception const&) {
      // Not written yet, or caught mid-rename.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(seen.at("status"), "downloading") << json::serialize(seen);
  EXPECT_EQ(seen.at("totalBytes"), json::value(std::filesystem::file_size(archive)));
  ::kill(app->pid(), SIGKILL);
  (void)app->wait_for_exit();
  running.join();
  // The app may have stored more progress between that read and the kill: what it left is
  // what the next one shows.
  seen = stored_install();
  ASSERT_EQ(seen.at("status"), "downloading") << json::serialize(seen);
  // A kill between making the configuration lock's folder and writing its owner line leaves
  // a lock that the protocol breaks only past its 30 s stale age; let that age pass. The
  // killed app was the only writer, so any lock left is its own.
  auto const config_lock = home.data() / "config.json.lock";
  if (std::filesystem::exists(config_lock))
    std::filesystem::last_write_time(config_lock, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));

  // Unscaled, a stored download is shown for 1800 s after its last write, however slowly a
  // busy machine starts the app again.
  publish(json::object{{"artifactFields", json::object{{"fileAllowlist", json::array{"bin/codex", "share/blob"}}}}});
  launch("1");
  auto shown = (*client)->call("cmd_managed_codex_status");
  ASSERT_EQ(shown["ok"], true) << json::serialize(shown);
  EXPECT_EQ(shown["result"].at("runtimeInstall").at("status"), "downloading");
  EXPECT_EQ(shown["result"].at("runtimeInstall").at("downloadedBytes"), seen.at("downloadedBytes"));
  relaunch("0.000001");
  // Scaled down to its floor (1 ms), the same record is already older than that when asked.
  auto stale = (*client)->call("cmd_managed_codex_status");
  EXPECT_EQ(stale["result"].at("runtimeInstall").at("status"), "not-installed") << json::serialize(stale);
  relaunch("0.1");

  // The dead download's lock is broken at once and its folder removed.
  auto done = download();
  ASSERT_EQ(done["ok"], true) << json::serialize(done);
  EXPECT_EQ(done["result"].at("runtimeInstall").at("status"), "installed");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(logs_with({"abandoned download directory"}).find("[managed-codex] removed 1 abandoned download directory"),
            std::string::npos);
}

}  // namespace
}  // namespace quillop::integration
