// A settle killed at a random point (inside the commit's build, its swap or the manifest
// write) leaves, once the next opener has recovered, the old wiki or the new one whole.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/crash_round.hpp"
#include "support/scratch.hpp"
#include "wiki/store.hpp"

namespace quillop::wiki {
namespace {

namespace stdfs = std::filesystem;

constexpr int kDocs = 2'000;
constexpr int kRounds = 50;

std::string doc_path(int i) { return fmt::format("part{}/doc{}.md", i % 20, i); }
std::string doc_body(int version, int i) { return fmt::format("version {} of document {}", version, i); }

boost::json::value artifact(int version) {
  boost::json::array docs;
  docs.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i)
    docs.push_back(boost::json::object{{"path", doc_path(i)}, {"title", "Doc"}, {"content", doc_body(version, i)}});
  boost::json::array modules;
  for (int m = 0; m < 3; ++m)
    modules.push_back(boost::json::object{{"id", fmt::format("m{}", m)}, {"title", fmt::format("v{}", version)}});
  return boost::json::object{
      {"locale", "zh"}, {"modules", modules}, {"docs", docs}, {"notes", boost::json::array{version}}};
}

// The version the live tree holds, checked whole: its plan, index, module cards and every
// document; a mixed or partial tree fails.
int live_version(stdfs::path const& root) {
  auto const plan = boost::json::parse(test_support::read_file(root / "plan.json"));
  int const version = static_cast<int>(plan.at("notes").at(0).as_int64());
  auto const index = boost::json::parse(test_support::read_file(root / "zh" / "knowledge" / "_index.json"));
  EXPECT_EQ(index, plan.at("modules"));
  EXPECT_EQ(index.at(0).at("title"), boost::json::value(fmt::format("v{}", version)));
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(test_support::read_file(root / "zh" / "knowledge" / fmt::format("m{}", m) / "overview.md"),
              fmt::format("# v{} — 概述\n\n\n", version));
  }
  int files = 0;
  for (auto const& entry : stdfs::recursive_directory_iterator(root / "zh" / "content"))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, kDocs);
  for (int i = 0; i < kDocs; ++i) {
    std::string const expected = "# Doc\n\n" + doc_body(version, i) + "\n";
    std::string const text = test_support::read_file(root / "zh" / "content" / doc_path(i));
    if (text != expected) {
      ADD_FAILURE() << doc_path(i) << " holds " << text << " in a tree of version " << version;
      break;
    }
  }
  return version;
}

TEST(StoreCrashTest, AKilledSettleLeavesTheOldOrTheNewWikiWhole) {
  test_support::ScratchDir scratch;
  stdfs::path const workspace = scratch.path() / "ws";
  stdfs::create_directories(workspace);
  auto const root = store::ensure_repowiki_root(workspace);
  ASSERT_TRUE(root);
  ASSERT_TRUE(store::commit_artifact(workspace, artifact(0)));
  auto first = WikiManifest::make_new(workspace.string());
  first.generation = 1;
  ASSERT_TRUE(store::write_manifest(*root, first));

  std::mt19937 random(20260101);
  // The commit's root-level steps: staging set aside and made, the four renames of the swap,
  // then the manifest's temporary and its rename; past the last the child finishes.
  std::uniform_int_distribution<int> kill_point(1, 13);
  int version = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto const next = artifact(version + 1);
    test_support::FolderEvents const watch(
        *root, test_support::FolderEvents::kWrites | IN_MOVED_FROM | IN_DELETE_SELF);
    test_support::run_crash_round(
        [&](int report) {
          char const byte = 1;
          auto const committed = store::commit_artifact(workspace, next);
          if (!committed) ::_exit(1);
          (void)!::write(report, &byte, 1);
          auto manifest = store::read_manifest(*root);
          if (!manifest) ::_exit(2);
          ++manifest->generation;
          manifest->doc_count = committed->doc_count;
          if (!store::write_manifest(*root, *manifest)) ::_exit(3);
          (void)!::write(report, &byte, 1);
          ::_exit(0);
        },
        watch.events(), kill_point(random));

    // What the next opener does first.
    store::recover_interrupted_swap(*root);
    EXPECT_FALSE(store::has_interrupted_swap(*root));
    auto const manifest = store::read_manifest(*root);
    ASSERT_TRUE(manifest) << test_support::read_file(*root / "manifest.json");
    int const live = live_version(*root);
    ASSERT_TRUE(live == version || live == version + 1) << live;
    EXPECT_LE(manifest->generation, static_cast<std::uint64_t>(live + 1));
    if (HasFailure()) return;
    version = live;
    // What a settle's removal after answering does, so that each round sees the same steps.
    for (auto const& entry : stdfs::directory_iterator(*root)) {
      if (entry.path().filename().string().starts_with(".trash-")) stdfs::remove_all(entry.path());
    }
  }
}

}  // namespace
}  // namespace quillop::wiki
