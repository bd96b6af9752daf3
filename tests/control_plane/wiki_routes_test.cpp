// The management API's wiki report routes, mounted on a router of their own over a
// coordinator the test makes: the refusal before the coordinator exists, the body reader's
// refusals, the stale and cancelled ids, and the shape of every answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_plane/wiki_routes.hpp"
#include "net/management_api/router.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch.hpp"
#include "wiki/coordinator.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
namespace stdfs = std::filesystem;

constexpr std::string_view kProgress = "/api/wiki/progress";
constexpr std::string_view kResult = "/api/wiki/result";

class WikiRoutesTest : public ::testing::Test {
 protected:
  WikiRoutesTest() {
    stdfs::create_directories(workspace());
    auto added = add_wiki_routes(router_, WikiRoutesContext{.coordinator = [this] { return published_; }});
    EXPECT_TRUE(added) << added.error();
  }

  stdfs::path workspace() const { return stdfs::canonical(scratch_.path()) / "ws"; }

  api::Answer post(std::string_view path, std::string body) {
    auto match = router_.match("POST", path);
    EXPECT_EQ(match.kind, api::RouteMatch::Kind::found) << path;
    if (match.kind != api::RouteMatch::Kind::found) return {};
    EXPECT_EQ(match.route->body, api::BodyUse::json);
    api::Request request{.method = "POST",
                         .path = std::string(path),
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)};
    return runtime_.block_on(match.route->handler(std::move(request)));
  }
  // The answer's body, after the checks every handled answer passes.
  std::string handled(std::string_view path, std::string body) {
    auto answer = post(path, std::move(body));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_TRUE(answer.headers.empty()) << "no cache header";
    return answer.body;
  }

  std::string progress_body(std::string id, std::string progress = R"({"stage":"docs","done":2,"total":5})") const {
    return R"({"workspacePath":")" + workspace().string() + R"(","generationId":")" + id + R"(","progress":)" +
           progress + "}";
  }
  std::string result_body(std::string id) const {
    return R"({"workspacePath":")" + workspace().string() + R"(","generationId":")" + id +
           R"(","ok":false,"error":"boom"})";
  }

  void register_run(std::string id) {
    wiki::GenerationRun run{.generation_id = std::move(id),
                            .mode = "full",
                            .progress = wiki::WikiProgress{.stage = "scan", .current = "a", .done = 0, .total = 0}};
    auto guard = runtime_.block_on(published_->runs_mutex.lock());
    published_->runs[workspace().string()] = std::move(run);
  }
  std::optional<wiki::GenerationRun> registered() {
    auto guard = runtime_.block_on(published_->runs_mutex.lock());
    auto found = published_->runs.find(workspace().string());
    if (found == published_->runs.end()) return std::nullopt;
    return found->second;
  }
  void publish() { published_ = std::make_shared<wiki::WikiCoordinator>(runtime_, wiki::Timings{}); }

  test_support::ScratchDir scratch_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "wikiroute"}};
  std::shared_ptr<wiki::WikiCoordinator> published_;
  api::Router router_;
};

TEST_F(WikiRoutesTest, both_routes_wait_for_the_coordinator) {
  for (auto path : {kProgress, kResult}) {
    auto const body = path == kProgress ? progress_body("g1") : result_body("g1");
    EXPECT_EQ(handled(path, body), R"({"error":"wiki coordinator not ready","ok":false})") << path;
  }
  EXPECT_FALSE(stdfs::exists(workspace() / ".quillop"));
}

TEST_F(WikiRoutesTest, the_body_reader_refuses_before_the_handler_runs) {
  publish();
  register_run("g1");
  struct Case {
    char const* name;
    std::string_view path;
    std::string body;
    unsigned status;
  };
  std::string const ws = workspace().string();
  std::vector<Case> const cases = {
      {"progress without done", kProgress, progress_body("g1", R"({"stage":"docs","total":5})"), 422},
      {"no progress", kProgress, R"({"workspacePath":")" + ws + R"(","generationId":"g1"})", 422},
      {"not JSON", kProgress, "{", 400},
      {"a result without ok", kResult, R"({"workspacePath":")" + ws + R"(","generationId":"g1"})", 422},
  };
  for (auto const& c : cases) {
    auto answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find("Failed to"), std::string::npos) << c.name << ": " << answer.body;
  }
  auto run = registered();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->progress, (wiki::WikiProgress{.stage = "scan", .current = "a", .done = 0, .total = 0}));
}

TEST_F(WikiRoutesTest, progress_is_kept_for_the_run_and_ignored_without_one) {
  publish();
  EXPECT_EQ(handled(kProgress, progress_body("g1")), R"({"ok":true})");
  EXPECT_FALSE(registered());

  register_run("g2");
  EXPECT_EQ(handled(kProgress, progress_body("g1")), R"({"error":"stale generation id","ok":false})");
  EXPECT_EQ(registered()->progress->stage, "scan");
  EXPECT_EQ(handled(kProgress, progress_body("g2")), R"({"ok":true})");
  EXPECT_EQ(registered()->progress, (wiki::WikiProgress{.stage = "docs", .current = std::nullopt, .done = 2, .total = 5}));
}

TEST_F(WikiRoutesTest, a_stale_result_leaves_the_run_and_a_cancelled_one_is_refused_once) {
  publish();
  register_run("g2");
  EXPECT_EQ(handled(kResult, result_body("g1")), R"({"error":"stale generation id","ok":false})");
  auto kept = registered();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->generation_id, "g2");
  EXPECT_FALSE(stdfs::exists(workspace() / ".quillop" / "repowiki" / "manifest.json"));

  {
    auto guard = runtime_.block_on(published_->runs_mutex.lock());
    published_->runs.clear();
  }
  {
    auto guard = runtime_.block_on(published_->cancelled_mutex.lock());
    published_->cancelled_ids.insert("g3");
  }
  EXPECT_EQ(handled(kResult, result_body("g3")), R"({"error":"cancelled generation","ok":false})");
  EXPECT_FALSE(stdfs::exists(workspace() / ".quillop" / "repowiki" / "manifest.json"));
  EXPECT_EQ(handled(kResult, result_body("g3")), R"({"ok":true})");
  auto const manifest = wiki::store::read_manifest(workspace() / ".quillop" / "repowiki");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, "absent");
  EXPECT_EQ(manifest->last_error, "boom");
}

}  // namespace
}  // namespace quillop::control_plane
