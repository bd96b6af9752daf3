// The updater against the scriptable update server on 127.0.0.1: the silent run, its events
// and log lines, the manual check, the start-up check and every refusal that must leave the
// tree as it was.
#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "support/update_package.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "updater/updater.hpp"

#include <boost/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillop::updater {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Every event the updater emits, in order; tests wait for the ones they expect.
class RecordingSink final : public log::EventSink {
 public:
  // The updater emits from the runtime's threads while the test thread reads, so the record is
  // written under the lock.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // Events named log:vesk stay out of the record, so checks such as an empty events() or a given
    // front() are not upset by them. The waiters are woken all the same, which costs them one more
    // look at the list.
    if (event != "log:vesk") events_.emplace_back(std::string(event), std::string(payload));
    changed_.notify_all();
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Works on the copy from events(), so the lock is held for the copying only and an emit can go
  // on while the payloads are picked out.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (auto const& [name, payload] : events())
      if (name == event) out.push_back(payload);
    return out;
  }
  // Waits until `event` has come; the bound only keeps a broken run from hanging the suite.
  bool wait_for(std::string_view event) {
    std::unique_lock lock(mutex_);
    // The whole record is searched before the first wait, so an event that came before this call
    // counts and the call returns at once. It therefore cannot be used to wait for a second event
    // of the same name.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto const& item : events_)
        if (item.first == event) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A run's outcome as one text: the version, "none", or "error: " and the error.
std::string said(std::expected<std::optional<std::string>, std::string> const& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return outcome->value_or("none");
}

// A test calls make() for the service, script() for what the server answers next, and run() to
// drive one silent run to its end. The service, the server and the tree under root_ belong to a
// single test.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "app";
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "Resources");
    write_file(root_ / "bin" / "quillop", "old executable");
    write_file(root_ / "Resources" / "marker", "old");
    // Taken after the two files are written and before any run, so a later describe_tree(root_)
    // that equals it means the run changed nothing.
    before_ = test_support::describe_tree(root_);
    // The package lies beside the app folder, not in it, so writing it does not alter what
    // describe_tree(root_) returns.
    test_support::write_package(dir_.path() / "good.tar.gz", test_support::good_tree("new"));
  }
  void TearDown() override {
    if (service_) service_->stop();
    // The settings test writes this file, and a failed ASSERT there returns early. Removing it
    // here keeps that proxy from reaching a later test; a missing file is no error for remove().
    std::filesystem::remove(*identity::quillop_data_dir() / "config.json");
  }

  // Replaces the service of an earlier call, but the sink, the clock and the HTTP client are
  // shared. Events of the earlier service therefore remain in sink_ and count in later checks.
  std::shared_ptr<UpdaterService> make(Settings settings) {
    service_ = std::make_shared<UpdaterService>(std::move(settings), http_, clock_, runtime_, sink_);
    return service_;
  }
  // The version 1.25.3 is the one that announced versions are compared with; a script that names
  // no version is announced as 99.0.0.
  std::shared_ptr<UpdaterService> make() {
    return make(Settings{.endpoint = server_.endpoint(),
                         .public_key = server_.public_key(),
                         .current_version = "1.25.3",
                         .install_root = root_});
  }
  // The extra text is pasted straight after the package's path, so it must be empty or begin with
  // a comma. For example ,"feed":"none" gives {"package":"<path>","feed":"none"}. The path goes
  // through the JSON serializer, so quotes and backslashes in it are escaped.
  void script(std::string const& extra) {
    server_.script(fmt::format(R"({{"package":{}{}}})", boost::json::serialize(boost::json::value(
                                                             (dir_.path() / "good.tar.gz").string())),
                               extra));
  }
  // The good tree with `bytes` of incompressible data, so the download comes in many pieces.
  void package_with_noise(std::size_t bytes) {
    std::string noise(bytes, '\0');
    // A fixed seed gives the same bytes on each run. The data must look random: a run of zeros
    // would compress to almost nothing and the download would be over in a few pieces.
    std::mt19937 random(3);
    for (auto& c : noise) c = static_cast<char>(random());
    auto entries = test_support::good_tree("new");
    entries.push_back({.name = "Resources/noise", .content = noise});
    // Overwrites the package that script() names, so this has to come before the run that is to
    // fetch it.
    test_support::write_package(dir_.path() / "good.tar.gz", entries);
  }
  // Blocks the test thread until the run is over, and needs a make() before it.
  std::expected<std::optional<std::string>, std::string> run() {
    return runtime_.block_on(service_->check_and_download_silently());
  }
  std::size_t package_requests() const {
    std::size_t count = 0;
    // Adds one for each line that is exactly the package request, so feed requests do not count.
    // The total covers the whole test, not just the last run.
    for (auto const& line : server_.requests()) count += line == "GET /package";
    return count;
  }

  // The order of these members matters: server_ is built from dir_'s path and http_ from
  // runtime_'s context. Destruction goes the other way, so the service and the client are let go
  // before the runtime, and the folder goes last.
  ScratchDir dir_;
  std::filesystem::path root_;
  std::string before_;
  test_support::FakeUpdateServer server_{dir_.path() / "server"};
  // Time on this clock moves only when a test advances it, so the start-up delay can be tested
  // without waiting for it.
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>(runtime_.io_context());
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<UpdaterService> service_;
  test_support::LogCapture log_;
};

TEST_F(UpdaterTest, a_good_package_is_announced_downloaded_verified_and_installed) {
  // One mebibyte in pieces of 4096 bytes makes at least 256 pieces of about 0.4 % each, far below
  // the 2 % step, so reports have to be held back.
  package_with_noise(1u << 20);
  make();
  script(R"(,"chunkBytes":4096)");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "99.0.0");
  EXPECT_EQ(read_file(root_ / "Resources" / "marker"), "new");

  auto events = sink_->events();
  ASSERT_GE(events.size(), 3u);
  // The start event carries the version as a bare JSON string, quotes included, while the ready
  // event carries an object.
  EXPECT_EQ(events.front(), (std::pair<std::string, std::string>{"updater:download-started", "\"99.0.0\""}));
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"updater:ready-to-restart", R"({"version":"99.0.0"})"}));
  auto progress = sink_->payloads("updater:download-progress");
  ASSERT_FALSE(progress.empty());
  // Steps of at least 2 % (the last one may close the gap to 100), and a log line at each
  // report that reaches a new quarter, so each quarter is logged once.
  std::int64_t last = 0;
  std::vector<std::string> expected_lines;
  for (auto const& payload : progress) {
    auto value = boost::json::parse(payload).as_object();
    std::int64_t percent = value.at("percent").as_int64();
    // From 97 the next report may be 99, and from 99 only the closing 100 is allowed. The second
    // half also rejects a 100 that is reported twice.
    EXPECT_TRUE(percent >= last + 2 || (percent == 100 && last != 100)) << payload;
    // Whole-number division finds the quarter: from 24 to 26 it goes from 0 to 1 and a line with
    // 26% is expected, while from 26 to 28 it stays 1 and none is. The line shows the percentage
    // reported, not the quarter's own.
    if (percent / 25 > last / 25) expected_lines.push_back(fmt::format("[Updater] Download progress: {}%", percent));
    last = percent;
    EXPECT_TRUE(payload.starts_with(R"({"downloaded":)")) << payload;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(log_.starting_with("[Updater] Download progress: "), expected_lines);
  // Quarters 1 to 4, the last one at 100 % itself. The small pieces keep a single report from
  // jumping over a quarter, which would leave fewer lines.
  EXPECT_EQ(expected_lines.size(), 4u);
  EXPECT_TRUE(log_.contains("[Updater] Found update v99.0.0, starting silent download..."));
  EXPECT_TRUE(log_.contains("[Updater] Update v99.0.0 is ready; notifying frontend"));
  // Nothing is left beside the tree but the old one, for the next start to remove.
  for (auto const& name : test_support::entries_of(dir_.path()))
    EXPECT_FALSE(name.starts_with("app.download-") || name.starts_with("app.staging-")) << name;
  EXPECT_FALSE(service_->run_in_progress());
}

TEST_F(UpdaterTest, a_bad_or_tampered_package_fails_and_leaves_the_tree_byte_identical) {
  make();
  // All three runs use one service, so each failure must also end the run properly. Were it still
  // marked as in progress, the next run would answer "none" and the ASSERT_FALSE below would fail.
  for (std::string kind : {"bad", "wrong-key-id", "flip"}) {
    script(fmt::format(R"(,"signature":"{}")", kind));
    auto outcome = run();
    ASSERT_FALSE(outcome) << kind;
    EXPECT_TRUE(outcome.error().starts_with("Silent download failed: ")) << outcome.error();
    EXPECT_EQ(test_support::describe_tree(root_), before_) << kind;
  }
  EXPECT_EQ(sink_->payloads("updater:download-failed").size(), 3u);
  EXPECT_TRUE(sink_->payloads("updater:ready-to-restart").empty());
  EXPECT_FALSE(service_->run_in_progress());
  // The legacy algorithm signs the bytes themselves and is accepted.
  script(R"(,"signature":"legacy")");
  EXPECT_EQ(said(run()), "99.0.0");
}

TEST_F(UpdaterTest, progress_without_a_length_comes_every_five_mebibytes) {
  package_with_noise(12u << 20);
  make();
  script(R"(,"length":false)");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  auto progress = sink_->payloads("updater:download-progress");
  // Twelve mebibytes pass the marks at 5 and 10 but not the one at 15, and no closing report is
  // made at the end. A larger package would change this count.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].find(R"("total":null,"percent":null)") != std::string::npos, true) << progress[0];
  // A lower bound, because the report comes with the piece that crosses the mark and that piece
  // may reach beyond it.
  EXPECT_GE(boost::json::parse(progress[0]).at("downloaded").as_int64(), 5 << 20);
  EXPECT_GE(boost::json::parse(progress[1]).at("downloaded").as_int64(), 10 << 20);
  // Without a total there is no percentage, hence no quarter to log.
  EXPECT_TRUE(log_.starting_with("[Updater] Download progress: ").empty());
}

TEST_F(UpdaterTest, one_small_chunk_reports_once_at_one_hundred_percent) {
  write_file(dir_.path() / "good.tar.gz", std::string(100, 'x'));
  make();
  script("");
  auto outcome = run();
  ASSERT_FALSE(outcome);  // the bytes are signed but are no package
  // The report is made for the bytes received, before they turn out to be unusable, so it appears
  // although the run fails.
  EXPECT_EQ(sink_->payloads("updater:download-progress"),
            (std::vector<std::string>{R"({"downloaded":100,"total":100,"percent":100})"}));
  EXPECT_EQ(test_support::describe_tree(root_), before_);
}

TEST_F(UpdaterTest, a_run_beside_a_slow_one_does_nothing_and_the_manual_hand_off_reports_it) {
  make();
  // The package's rest is held until the test lets it go, so the slow run is still under way
  // when the others come, however busy the machine.
  script(R"(,"chunkBytes":256,"holdUntil":"release")");
  auto slow = runtime_.spawn(service_->check_and_download_silently());
  // Without this wait the second run could begin first and become the one that downloads.
  ASSERT_TRUE(sink_->wait_for("updater:download-started"));
  EXPECT_EQ(said(run()), "none");
  EXPECT_TRUE(log_.contains("[Updater] Update check already in progress, skipping"));

  auto manual = runtime_.block_on(service_->check_for_update_manually());
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->status, "updateAvailable");
  EXPECT_EQ(manual->version, "99.0.0");
  // The manual check has answered by now, and the download it hands off may still be on its way to
  // failing, so the event is waited for.
  ASSERT_TRUE(sink_->wait_for("updater:download-failed"));
  EXPECT_EQ(sink_->payloads("updater:download-failed"), (std::vector<std::string>{"\"99.0.0\""}));

  // The server looks for this file in its own folder. It has to be written before the join, which
  // would otherwise wait for a download that cannot finish.
  write_file(dir_.path() / "server" / "release", "");
  auto first = runtime_.block_on(slow.join());
  ASSERT_TRUE(first);
  // The join has a result of its own around the run's outcome, so it is unwrapped once before
  // said() reads the rest.
  EXPECT_EQ(said(*first), "99.0.0");
  EXPECT_EQ(sink_->payloads("updater:ready-to-restart").size(), 1u);
  EXPECT_TRUE(log_.contains("[Updater] Manual: committed nothing, outcome Ok(None)"));
}

TEST_F(UpdaterTest, a_downloaded_version_is_announced_again_and_never_downloaded_twice) {
  make();
  script(R"(,"version":"3.1.0")");
  ASSERT_EQ(said(run()), "3.1.0");
  ASSERT_EQ(package_requests(), 1u);
  // The same service remembers what it has downloaded: it answers with the version and sends the
  // ready event again, but asks for no package.
  ASSERT_EQ(said(run()), "3.1.0");
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(sink_->payloads("updater:ready-to-restart").size(), 2u);
  EXPECT_TRUE(log_.contains("[Updater] v3.1.0 already downloaded, skipping re-download"));

  // 3.0.9 is newer than the running 1.25.3, so it is the downloaded 3.1.0 that rules it out.
  script(R"(,"version":"3.0.9")");
  EXPECT_EQ(said(run()), "none");
  EXPECT_TRUE(log_.contains("[Updater] v3.0.9 not newer than already downloaded v3.1.0, skipping"));
  script(R"(,"version":"3.2.0")");
  EXPECT_EQ(said(run()), "3.2.0");
  EXPECT_TRUE(log_.contains("[Updater] Newer v3.2.0 available (replacing downloaded v3.1.0)"));
  EXPECT_EQ(package_requests(), 2u);
}

TEST_F(UpdaterTest, feed_answers_without_an_update_change_nothing) {
  make();
  struct Case {
    std::string script;
    std::string outcome;
    std::string line;
  };
  // Some expected lines stop short, as after "Debug: ", where the rest is not pinned down. The
  // beta counts as stale because a pre-release sorts before its release, so 1.25.3-beta is older
  // than 1.25.3.
  Case const cases[] = {
      {R"(,"feed":"none")", "none",
       "[Updater] Server returned no update (current version is latest or newer)"},
      {R"(,"version":"1.25.3")", "none",
       "[Updater] Ignoring stale update v1.25.3 (current v1.25.3 is same or newer)"},
      {R"(,"version":"1.25.3-beta")", "none", "[Updater] Ignoring stale update v1.25.3-beta"},
      {R"(,"feed":500)", "error: Update check failed: feed answered 500",
       "[Updater] Check failed!\n  Display: feed answered 500\n  Debug: "},
  };
  for (auto const& c : cases) {
    script(c.script);
    EXPECT_EQ(said(run()), c.outcome) << c.script;
    EXPECT_TRUE(log_.contains(c.line)) << c.line;
  }
  EXPECT_EQ(package_requests(), 0u);
  // Even the feed's 500 sends no event: a failed check is not a failed download.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(test_support::describe_tree(root_), before_);

  for (std::string feed : {R"(,"feed":"none")", R"(,"version":"1.0.0")"}) {
    script(feed);
    auto manual = runtime_.block_on(service_->check_for_update_manually());
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(manual->status, "upToDate");
    EXPECT_FALSE(manual->version);
  }
  // A different status from the 500 above, so the error and the log line can only come from this
  // manual check.
  script(R"(,"feed":503)");
  auto manual = runtime_.block_on(service_->check_for_update_manually());
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "Update check failed: feed answered 503");
  EXPECT_TRUE(log_.contains("[Updater] Manual check failed: feed answered 503"));
  EXPECT_TRUE(log_.contains("[Updater] Manual check: ignoring stale announcement v1.0.0 (current v1.25.3)"));
}

TEST_F(UpdaterTest, settings_that_cannot_work_fail_before_any_request) {
  write_file(*identity::quillop_data_dir() / "config.json",
             R"({"proxySettings":{"enabled":true,"protocol":"ftp","host":"127.0.0.1","port":9}})");
  make();
  script("");
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("ftp"), std::string::npos) << outcome.error();
  // Removed before the cases below, which must each fail for their own reason and not for the
  // proxy's.
  std::filesystem::remove(*identity::quillop_data_dir() / "config.json");

  struct Case {
    std::string endpoint, key, error;
  };
  // Each case spoils either the key or the endpoint and keeps the other usable, so the error shows
  // which check refused it.
  Case const cases[] = {
      {server_.endpoint(), "", "Failed to build updater: no update public key configured"},
      {server_.endpoint(), "bm90IGEga2V5", "Failed to build updater: the public key has"},
      {"", server_.public_key(), "Failed to build updater: no update endpoint configured"},
      {"file:///etc/passwd", server_.public_key(), "Failed to build updater: the update endpoint is not an http"},
  };
  for (auto const& c : cases) {
    make(Settings{.endpoint = c.endpoint, .public_key = c.key, .current_version = "1.25.3", .install_root = root_});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    EXPECT_FALSE(service_->run_in_progress());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, the_start_up_check_runs_once_after_its_delay) {
  make();
  script(R"(,"feed":"none")");
  // The task goes on by itself on the runtime. The loop below waits until it sleeps on the clock,
  // because an advance made earlier might not count towards its delay.
  service_->start_startup_check();
  while (clock_.sleeper_count() == 0) std::this_thread::yield();
  clock_.advance(std::chrono::seconds(59));
  EXPECT_TRUE(server_.requests().empty());
  // 59 and 1 make the 60 seconds of the delay. The check itself then runs in real time, so the
  // loop below sleeps for real, up to 60000 times a millisecond.
  clock_.advance(std::chrono::seconds(1));
  // The run's last line says the task is over.
  for (int i = 0; i < 60000 && !log_.contains("[App] Background update task completed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log_.contains("[Updater] No update available, already on latest version"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace quillop::updater
