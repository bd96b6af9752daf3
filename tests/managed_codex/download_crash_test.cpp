// A download killed with SIGKILL at random points over an installed runtime: afterwards the
// runtime is "installed" at once or after the next download, and the install folder is never
// half-filled. Each download runs in a child: this test program itself, started again to run
// only `DownloadChild.runs_one_download` with the download's settings in its environment.
#include "managed_codex/download.hpp"

#include "managed_codex/lookup.hpp"
#include "managed_codex_fixture.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_download_host.hpp"
#include "support/runtime_artifact.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <random>

extern char** environ;

namespace quillop::managed_codex {
namespace {

// Names the home folder the child downloads into.
constexpr char const* kChildVariable = "QUILLOP_TEST_DOWNLOAD_CHILD";
constexpr char const* kHostName = "runtime-host.test";

TEST(DownloadChild, runs_one_download) {
  char const* home = std::getenv(kChildVariable);
  if (home == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  // The program's own start pointed HOME at a fresh folder; the download belongs in the parent's.
  ::setenv("HOME", home, 1);
  runtime::Runtime runtime;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  ManagedCodexDownloader downloader(runtime, runtime::system_clock(), Timings{}, http,
                                    download_settings_from_environment());
  auto const result = runtime.block_on(downloader.download());
  EXPECT_TRUE(result.has_value()) << result.error();
}

class DownloadCrash : public testing::ManagedCodexTest {
 public:
  std::filesystem::path root() const { return test_support::fake_runtime_root(home()); }
  std::filesystem::path install_dir() const { return root() / "0.146.0" / "linux-x64"; }

  pid_t start_child() {
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DownloadChild.runs_one_download"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kChildVariable) + "=" + home().string());
    environment.push_back(fmt::format("{}={}", kDownloadHostVariable, kHostName));
    environment.push_back(fmt::format("{}={}", kPublicKeyVariable, host_.public_key()));
    environment.push_back("QUILLOP_NET_CA_FILE=" + certificates_.ca.string());
    environment.push_back(fmt::format("QUILLOP_NET_CONNECT_TO={}:443:127.0.0.1:{}", kHostName, host_.port()));
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto const output = (scratch_.path() / "child.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int const spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return pid;
  }
  int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // The runtime as before the download: its folder complete, its record lacking the platform
  // proof, so the download replaces it.
  void plant_previous() {
    std::filesystem::remove_all(root());
    auto record = test_support::proven_install_record();
    record.erase("platformSignature");
    plant(record, "bin/codex");
    test_support::write_file(install_dir() / "LICENSE", "old terms");
  }
  // The install folder holds one whole runtime, the old or the new, or is missing.
  void expect_whole_or_missing(int round) {
    if (!std::filesystem::exists(install_dir())) return;
    EXPECT_EQ(test_support::entries_of(install_dir()), (std::set<std::string>{"LICENSE", "bin"})) << round;
    EXPECT_EQ(test_support::read_file(install_dir() / "bin" / "codex"),
              test_support::read_file(test_support::fake_codex_tool()))
        << round;
    auto const license = test_support::read_file(install_dir() / "LICENSE");
    EXPECT_TRUE(license == "old terms" || license == "terms") << round << ": " << license;
  }

  test_support::ScratchDir scratch_;
  test_support::TestCertificates certificates_ = test_support::TestCertificates::make(scratch_.path(), kHostName, "127.0.0.1");
  test_support::FakeDownloadHost host_{certificates_};
};

TEST_F(DownloadCrash, a_download_killed_anywhere_leaves_a_whole_runtime_that_the_next_download_completes) {
  ASSERT_TRUE(host_.running());
  auto const archive = scratch_.path() / "codex-runtime.zip";
  test_support::write_zip(archive, {{.name = "bin/codex", .data = test_support::read_file(test_support::fake_codex_tool()),
                                     .mode = 0100755},
                                    {.name = "LICENSE", .data = "terms", .mode = 0100644}});
  host_.script(boost::json::object{
      {"artifact", archive.string()},
      {"artifactFields", boost::json::object{{"fileAllowlist", boost::json::array{"bin/codex", "LICENSE"}}}}});

  // One whole download, to learn how long one takes.
  plant_previous();
  auto const started = std::chrono::steady_clock::now();
  auto const whole = wait_child(start_child());
  auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0);
  ASSERT_EQ(runtime_install_state(clock_).status, "installed");

  std::mt19937 random(52);
  std::uniform_int_distribution<long> point(0, took.count());
  int installed_at_once = 0;
  for (int round = 0; round < 50; ++round) {
    plant_previous();
    auto const child = start_child();
    std::this_thread::sleep_for(std::chrono::milliseconds(point(random)));
    ::kill(child, SIGKILL);
    (void)wait_child(child);
    expect_whole_or_missing(round);
    // A kill between making the configuration lock's folder and writing its owner (before the
    // owner file exists, or after it is created and before its line is in) leaves a lock that
    // the protocol breaks only past its 30 s stale age; let that age pass. The killed child was
    // the only writer, so any lock left is its own.
    auto const config_lock = data() / "config.json.lock";
    if (std::filesystem::exists(config_lock))
      std::filesystem::last_write_time(config_lock, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    if (runtime_install_state(clock_).status == "installed") {
      ++installed_at_once;
      continue;
    }
    auto const next = wait_child(start_child());
    EXPECT_TRUE(WIFEXITED(next) && WEXITSTATUS(next) == 0) << round << ": " << test_support::read_file(scratch_.path() / "child.log");
    EXPECT_EQ(runtime_install_state(clock_).status, "installed") << round;
    expect_whole_or_missing(round);
    EXPECT_EQ(test_support::read_file(install_dir() / "LICENSE"), "terms") << round;
    for (auto const& name : test_support::entries_of(root()))
      EXPECT_FALSE(name.starts_with(".download-") || name.starts_with(".staging-") || name.starts_with(".backup-"))
          << round << ": " << name;
  }
  // Some kills come after the record: the runtime is then installed at once.
  RecordProperty("installed_at_once", installed_at_once);
}

}  // namespace
}  // namespace quillop::managed_codex
