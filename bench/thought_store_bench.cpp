// The thought store with 10,000 thoughts, against what its work cannot avoid:
// - loading every file (`ThoughtStore::open`) against plain reads of the same files found by
//   the same folder walk (goal: within 1.5 at the median);
// - `ThoughtStore::list` with a tag and a query against copying every thought and sorting the
//   copies by `updatedAt` (goal: within 3 at the median, and a 95th percentile under 50 ms);
// - `ThoughtStore::link_task` (the write under the store's lock on the blocking pool) against
//   one write, fsync and rename of the same bytes (goal: within 1.3 at the median).
// Run: build/bench/programs/thought_store_bench [samples]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "disk_baseline.hpp"
#include "fs/file_io.hpp"
#include "runtime/runtime.hpp"
#include "thought/thought.hpp"
#include "thought/thought_store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace thought = quillop::thought;
using Clock = std::chrono::steady_clock;

constexpr int kThoughts = 10'000;
constexpr char const* kTags[] = {"work", "home",   "idea", "read",
                                 "plan", "errand", "日本", "review"};

thought::Thought make_thought(int i) {
  thought::Thought made;
  made.id = "0b6f3c1e-5d2a-4c8e-9f10-" + std::to_string(100000000000 + i);
  std::string const first = kTags[i % 8];
  std::string const second = kTags[(i / 8) % 8];
  made.content =
      "Thought " + std::to_string(i) + ": look again at the " + (i % 5 == 0 ? "Review" : "draft") +
      " of chapter " + std::to_string(i % 40) + " before Friday #" + first + " #" + second +
      "\nThen write down what changed, what is still open, and who should hear about it.";
  made.tags = thought::parse_tags(made.content);
  if (i % 3 == 0) made.images = {"images/" + std::to_string(i) + ".png"};
  if (i % 4 == 0) made.converted_task_ids = {"task-" + std::to_string(i)};
  made.created_at = 1690000000000 + static_cast<std::int64_t>(i) * 3'600'000;
  made.updated_at = made.created_at + (i % 7) * 60'000;
  made.archived = i % 50 == 0;
  return made;
}

// What the load's own walk reads: every regular "*.md" file one folder down, read whole.
std::size_t read_every_file(fs::path const& root) {
  std::size_t bytes = 0;
  for (auto const& month : fs::directory_iterator(root)) {
    if (!month.is_directory()) continue;
    for (auto const& file : fs::directory_iterator(month.path())) {
      if (!file.is_regular_file() || file.path().extension() != ".md") continue;
      auto text = quillop::fs::read_file(file.path());
      if (text) bytes += text->size();
    }
  }
  return bytes;
}

// One write, fsync and rename of `bytes` over `path` (the folder is not flushed, as the
// store does not flush it either).
bool write_sync_rename_file(fs::path const& path, std::string const& bytes) {
  auto const tmp = fs::path(path.string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// `count` links of `id`, each timed beside one write, fsync and rename of the thought's new
// bytes; false when a link fails.
boost::asio::awaitable<bool> measure_links(std::shared_ptr<thought::ThoughtStore> store, std::string id,
                                           fs::path baseline_path, int count, std::vector<double>* links,
                                           std::vector<double>* writes) {
  thought::Thought last;
  for (int s = 0; s < count + 1; ++s) {
    double link_ms = 0;
    double write_ms = 0;
    auto const write = [&](std::string const& bytes) {
      auto const start = Clock::now();
      bool const ok = write_sync_rename_file(baseline_path, bytes);
      write_ms = millis_since(start);
      return ok;
    };
    std::string const task = "task-bench-" + std::to_string(s);
    if (s % 2 == 1) {
      // What the link is about to write: the last answer with this task id added.
      auto next = last;
      next.converted_task_ids.push_back(task);
      if (!write(thought::serialize_thought(next))) co_return false;
    }
    auto start = Clock::now();
    auto linked = co_await store->link_task(id, task);
    link_ms = millis_since(start);
    if (!linked) {
      std::fprintf(stderr, "link failed: %s\n", linked.error().c_str());
      co_return false;
    }
    if (s % 2 == 0 && !write(thought::serialize_thought(*linked))) co_return false;
    last = *linked;
    if (s == 0) continue;
    links->push_back(link_ms);
    writes->push_back(write_ms);
  }
  co_return true;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  int const samples = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  std::string pattern = (fs::temp_directory_path() / "quillop-bench-thought-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path const scratch = pattern;
  ::setenv("HOME", scratch.c_str(), 1);
  fs::path const root = scratch / "thoughts";

  std::vector<thought::Thought> thoughts;
  for (int i = 0; i < kThoughts; ++i) {
    thoughts.push_back(make_thought(i));
    auto const& made = thoughts.back();
    auto path = root / thought::month_folder_name(made.created_at, 0) / (made.id + ".md");
    if (!thought::ThoughtStore::write_atomic(path, thought::serialize_thought(made))) return 1;
  }

  bool met = true;
  {
    quillop::runtime::Runtime runtime(quillop::runtime::RuntimeOptions{
        .worker_threads = 2, .blocking_threads = 2, .name = "bench"});
    thought::ThoughtStoreContext const context{.runtime = &runtime};

    // Loading.
    std::vector<double> loads, reads;
    for (int s = 0; s < samples + 1; ++s) {
      auto start = Clock::now();
      auto store = thought::ThoughtStore::open(root, context);
      double const load_ms = millis_since(start);
      start = Clock::now();
      std::size_t const bytes = read_every_file(root);
      double const read_ms = millis_since(start);
      if (bytes == 0) return 1;
      if (s == 0) continue;  // the first warms the page cache
      loads.push_back(load_ms);
      reads.push_back(read_ms);
    }
    auto const load = percentiles(loads);
    auto const read = percentiles(reads);
    double const load_ratio = ratio(load.p50, read.p50);
    met = met && load_ratio <= 1.5;
    std::printf(
        "load %d files:   %8.2f ms p50 %8.2f ms p95 | plain reads %8.2f ms p50 %8.2f ms p95 | "
        "ratio p50 %.2f\n",
        kThoughts, load.p50, load.p95, read.p50, read.p95, load_ratio);

    auto store = thought::ThoughtStore::open(root, context);

    // Listing.
    std::vector<double> lists, copies;
    std::size_t listed = 0;
    for (int s = 0; s < samples * 5 + 1; ++s) {
      auto start = Clock::now();
      auto found = runtime.block_on(store->list({.tag = "WORK", .query = "review"}));
      double const list_ms = millis_since(start);
      listed = found.size();
      start = Clock::now();
      std::vector<thought::Thought> copy = thoughts;
      std::stable_sort(copy.begin(), copy.end(),
                       [](auto const& a, auto const& b) { return a.updated_at > b.updated_at; });
      double const copy_ms = millis_since(start);
      if (copy.empty()) return 1;
      if (s == 0) continue;
      lists.push_back(list_ms);
      copies.push_back(copy_ms);
    }
    auto const list = percentiles(lists);
    auto const copy = percentiles(copies);
    double const list_ratio = ratio(list.p50, copy.p50);
    met = met && list_ratio <= 3 && list.p95 < 50;
    std::printf(
        "list tag+query:  %8.2f ms p50 %8.2f ms p95 | copy+sort   %8.2f ms p50 %8.2f ms p95 | "
        "ratio p50 %.2f "
        "(%zu listed)\n",
        list.p50, list.p95, copy.p50, copy.p95, list_ratio, listed);

    // Linking, from a caller on the runtime as the routes and commands are; the two take turns
    // going first, so neither always meets the other's unflushed journal.
    std::vector<double> links, writes;
    std::string const id = thoughts[kThoughts / 2].id;
    auto const target =
        root / thought::month_folder_name(thoughts[kThoughts / 2].created_at, 0) / (id + ".md");
    if (!runtime.block_on(measure_links(store, id, target.parent_path() / "baseline.md", samples * 5, &links, &writes)))
      return 1;
    auto const link = percentiles(links);
    auto const write = percentiles(writes);
    double const link_ratio = ratio(link.p50, write.p50);
    met = met && link_ratio <= 1.3;
    std::printf(
        "link_task:       %8.3f ms p50 %8.3f ms p95 | write+fsync %8.3f ms p50 %8.3f ms p95 | "
        "ratio p50 %.2f\n",
        link.p50, link.p95, write.p50, write.p95, link_ratio);
  }
  std::printf("goals (load <= 1.5, list <= 3 and p95 < 50 ms, link <= 1.3): %s\n",
              met ? "met" : "missed");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
