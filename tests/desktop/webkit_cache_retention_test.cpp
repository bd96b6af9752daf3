/*
 * Checks how the web cache folder is measured, when it counts as over budget and what the periodic
 * check does then. dir_bytes and over_budget_line are tested directly, on scratch folders and
 * plain numbers. The CacheCheck tests run the whole path: a manual clock wakes the check task, the
 * task measures the folder, and a result over budget goes to the application's main loop, where
 * the drop is recorded. A round must wait for the task and then for the loop before the counters
 * are read.
 */
#include "desktop/webkit_cache_retention.hpp"

#include "desktop/running_app.hpp"
#include "framework/web_cache.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace quillop::desktop::webkit_cache_retention {
namespace {

namespace fsys = std::filesystem;

// An upper limit for waits on other threads; a passing run ends its waits much earlier.
constexpr auto kPatience = std::chrono::seconds(60);

// Owns a fresh folder under /tmp and removes it with its content. If mkdtemp fails, `path` stays
// empty, so a test checks it before use and the destructor removes nothing.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/quillop-cache-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~ScratchFolder() {
    // With an error code, remove_all reports file system errors there and does not throw them out
    // of the destructor.
    std::error_code ec;
    if (!path.empty()) fsys::remove_all(path, ec);
  }
  fsys::path path;
};

// A file of `bytes` length that takes no room on disk.
void sparse_file(fsys::path const& path, std::uint64_t bytes) {
  fsys::create_directories(path.parent_path());
  { std::ofstream out(path, std::ios::binary); }
  // resize_file needs an existing file, so the stream above creates it and is closed before the
  // length is set.
  fsys::resize_file(path, bytes);
}

TEST(DirBytes, sums_regular_files_below_the_folder_and_nothing_else) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path.empty());
  auto const root = scratch.path / "cache";
  EXPECT_EQ(dir_bytes(root), 0u) << "a missing folder";
  fsys::create_directories(root);
  EXPECT_EQ(dir_bytes(root), 0u) << "an empty folder";

  sparse_file(root / "a", 10);
  sparse_file(root / "Version 16" / "Records" / "b", 1'000);
  sparse_file(root / "Version 16" / "Records" / "deep" / "c", 5);
  fsys::create_directories(root / "empty");
  // 10 + 1,000 + 5 bytes, from three depths. The empty folder and the folders on the way add
  // nothing of their own.
  EXPECT_EQ(dir_bytes(root), 1'015u);

  // Links add nothing, whether to a large folder, a file or nowhere.
  sparse_file(scratch.path / "elsewhere" / "big", 1'000'000);
  // Following this link would add 1,000,000 bytes to the sum, so a wrong walk cannot go unnoticed.
  fsys::create_directory_symlink(scratch.path / "elsewhere", root / "to-folder");
  fsys::create_symlink(scratch.path / "elsewhere" / "big", root / "to-file");
  fsys::create_symlink(scratch.path / "nothing", root / "dangling");
  EXPECT_EQ(dir_bytes(root), 1'015u);

  // A socket adds nothing either.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto socket_path = (root / "s").string();
  // `sun_path` is a short fixed array. The strict comparison leaves room for the closing zero,
  // which the zeroed `address` already holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(dir_bytes(root), 1'015u);
  ::close(fd);

  // A folder that cannot be listed adds nothing (unless the tests run as root).
  if (::geteuid() != 0) {
    sparse_file(root / "locked" / "hidden", 7);
    fsys::permissions(root / "locked", fsys::perms::none);
    EXPECT_EQ(dir_bytes(root), 1'015u);
    // Access is given back for two reasons: the 7 hidden bytes now count (1,015 + 7 = 1,022), and
    // the scratch folder can be removed at the end.
    fsys::permissions(root / "locked", fsys::perms::owner_all);
    EXPECT_EQ(dir_bytes(root), 1'022u);
  }
  // The folder named may itself be a link to a folder; only what is below counts as below.
  EXPECT_EQ(dir_bytes(root / "to-folder"), 1'000'000u);
}

// A mebibyte is 1,048,576 bytes, so the budget is 200 of them. 210,763,776 bytes are exactly 201,
// and one byte less still prints 200, which is why a line can read 200MB over a budget of 200MB.
// No line at all means within budget, and the budget itself is within.
TEST(OverBudget, keeps_exactly_the_budget_and_reports_rounded_down_mebibytes) {
  EXPECT_EQ(kBudgetBytes, 209'715'200u);
  EXPECT_EQ(over_budget_line(0), std::nullopt);
  EXPECT_EQ(over_budget_line(209'715'200), std::nullopt);
  EXPECT_EQ(over_budget_line(209'715'201), "[webkit-cache] NetworkCache=200MB over budget=200MB, dropping disk cache");
  EXPECT_EQ(over_budget_line(210'763'775), "[webkit-cache] NetworkCache=200MB over budget=200MB, dropping disk cache");
  EXPECT_EQ(over_budget_line(210'763'776), "[webkit-cache] NetworkCache=201MB over budget=200MB, dropping disk cache");
}

// Gives a test a running application, a runtime and a clock that moves only by hand. The tests
// make their own CacheRetention, so it is destroyed before TearDown takes these apart.
class CacheCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    app_ = std::make_unique<desktop_test::RunningApp>(runtime_, scratch_.path);
    ASSERT_TRUE(app_->started());
  }
  void TearDown() override {
    // The application was given a pointer to `runtime_`, so it goes before the runtime stops.
    app_.reset();
    runtime_.stop();
  }
  // Waits until the check task sleeps again: the round before has ended.
  bool wait_for_sleeper() const {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (clock_.sleeper_count() != 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // One round: time moves to the next check, which ends with its eviction (if any) handed
  // to the main loop; the loop then runs it before the marker returns.
  void run_round(std::chrono::milliseconds wait) {
    clock_.advance(wait);
    ASSERT_TRUE(wait_for_sleeper());
    ASSERT_TRUE(app_->on_main_loop([] {}));
  }
  fsys::path network_cache() const { return *cache()->network_cache_folder(); }
  std::shared_ptr<framework::WebCache> cache() const { return app_->handle().try_state<framework::WebCache>(); }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // application goes before the runtime, the runtime before the clock, and the folder last.
  ScratchFolder scratch_;
  runtime::ManualClock clock_;
  Timings const timings_{};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "cache-test"}};
  std::unique_ptr<desktop_test::RunningApp> app_;
};

TEST_F(CacheCheck, arms_only_once_the_handle_is_given_and_then_never_again) {
  CacheRetention retention(runtime_, clock_, timings_);
  EXPECT_FALSE(retention.arm_once()) << "no application handle yet";
  EXPECT_FALSE(retention.armed());
  retention.set_app_handle(app_->handle());
  EXPECT_TRUE(retention.arm_once());
  EXPECT_TRUE(retention.armed());
  std::vector<std::jthread> callers;
  std::atomic<int> armed = 0;
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&] {
      if (retention.arm_once()) ++armed;
    });
  // Clearing the vector joins the ten threads, so the counter read next is final.
  callers.clear();
  EXPECT_EQ(armed.load(), 0);
  ASSERT_TRUE(wait_for_sleeper());
  EXPECT_EQ(clock_.sleeper_count(), 1u) << "one check task";
  retention.stop();
}

// The two files add up to exactly 209,715,200 bytes, which is kept. One more byte in a third file
// tips the next check into a drop.
TEST_F(CacheCheck, keeps_a_cache_of_exactly_the_budget_and_drops_one_byte_more) {
  test_support::LogCapture logs;
  auto app = app_->handle();
  EXPECT_EQ(network_cache(), scratch_.path / "cache" / "WebKitCache");
  sparse_file(network_cache() / "Version 16" / "Records" / "a", 209'715'200 - 100);
  sparse_file(network_cache() / "Version 16" / "Blobs" / "b", 100);
  // A link to a large folder adds nothing.
  sparse_file(scratch_.path / "outside" / "big", 50'000'000);
  fsys::create_directory_symlink(scratch_.path / "outside", network_cache() / "link");

  CacheRetention retention(runtime_, clock_, timings_);
  retention.set_app_handle(app);
  ASSERT_TRUE(retention.arm_once());
  ASSERT_TRUE(wait_for_sleeper());

  // Not yet at the first check.
  clock_.advance(timings_.cache_first_check - std::chrono::milliseconds(1));
  // One millisecond short of the first check the task is still in its first sleep; the next round
  // adds that millisecond.
  ASSERT_TRUE(wait_for_sleeper());
  run_round(std::chrono::milliseconds(1));
  EXPECT_EQ(cache()->recorded_drops(), 0u);
  EXPECT_EQ(logs.count("[webkit-cache] NetworkCache="), 0u);

  sparse_file(network_cache() / "Version 16" / "Blobs" / "c", 1);
  run_round(timings_.cache_check_interval);
  EXPECT_EQ(cache()->recorded_drops(), 1u);
  EXPECT_EQ(logs.count(log::LogLevel::info, "[webkit-cache] NetworkCache=200MB over budget=200MB, dropping disk cache"),
            1u);
  EXPECT_EQ(logs.count(log::LogLevel::info, "[webkit-cache] headless backend: disk cache drop recorded, not performed"),
            1u);

  // Every hour again while it stays over; the headless drop removes nothing.
  run_round(timings_.cache_check_interval);
  EXPECT_EQ(cache()->recorded_drops(), 2u);
  retention.stop();
}

// With no folder the measured size is 0, which is within budget at the first check and at the one
// after it.
TEST_F(CacheCheck, a_missing_cache_folder_measures_nothing_and_drops_nothing) {
  CacheRetention retention(runtime_, clock_, timings_);
  retention.set_app_handle(app_->handle());
  ASSERT_TRUE(retention.arm_once());
  ASSERT_TRUE(wait_for_sleeper());
  run_round(timings_.cache_first_check);
  run_round(timings_.cache_check_interval);
  EXPECT_EQ(cache()->recorded_drops(), 0u);
}

TEST_F(CacheCheck, eviction_off_the_main_thread_does_nothing) {
  test_support::LogCapture logs;
  // Called on the test's thread while the loop runs on another, so the call must refuse and warn.
  disk_cache_eviction(app_->handle());
  EXPECT_EQ(logs.count(log::LogLevel::warn, "[webkit-cache] not on the main thread; skipping eviction"), 1u);
  // Lets the loop run whatever it was given before, so that a count of zero is conclusive.
  ASSERT_TRUE(app_->on_main_loop([] {}));
  EXPECT_EQ(cache()->recorded_drops(), 0u);
}

}  // namespace
}  // namespace quillop::desktop::webkit_cache_retention
