// The start of a wiki generation and the four generation commands, against a fake global
// sidecar: an HTTP fake registered as the "__global__" instance's port.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "sidecar/types.hpp"
#include "support/command_harness.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "log/logger.hpp"
#include "wiki/wiki_events_support.hpp"
#include "wiki/commands.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/probe.hpp"
#include "wiki/store.hpp"

#include <gtest/gtest.h>

namespace quillop::wiki {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeOrigin;

// Creates missing parent folders first, so callers can name a file in a folder that does not exist
// yet. An existing file is replaced whole, and binary mode keeps the bytes exactly as given, which
// matters for fingerprints and for the .gitignore comparison.
void write_text(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Needs HOME to be set. The file lies outside the scratch folder and is shared by the tests of
// this process, so each test that writes it has to remove it again.
fs::path config_path() { return fs::path(std::getenv("HOME")) / ".quillop" / "config.json"; }

void write_config(boost::json::object const& config) { write_text(config_path(), boost::json::serialize(config)); }

// Leaves repoWikiAutoUpdate out. The update check treats an absent auto-update switch as on, so
// this one config serves the start tests and the update tests.
boost::json::object enabled_config(std::string language = "en-US") {
  return {{"repoWikiEnabled", true}, {"uiLanguage", language}};
}

// `count` files under "lib/", each with its own content.
void fill_workspace(fs::path const& workspace, int count) {
  // The index is padded to three digits so that name order equals number order: f002.txt sorts
  // before f010.txt. The mode test relies on this when it compares changedPaths by position.
  for (int i = 0; i < count; ++i) write_text(workspace / "lib" / fmt::format("f{:03}.txt", i), fmt::format("file {}\n", i));
}

// Rewrites the first `count` files that fill_workspace made, changing both their text and their
// length. It has to run after write_manifest; otherwise the manifest would already hold the new
// fingerprints and nothing would count as changed.
void change_files(fs::path const& workspace, int count) {
  for (int i = 0; i < count; ++i)
    write_text(workspace / "lib" / fmt::format("f{:03}.txt", i), fmt::format("changed content of file {}\n", i));
}

// What a test wants to vary in a stored manifest. The defaults describe a ready wiki whose
// fingerprints match the workspace and which has no timestamps.
struct ManifestShape {
  std::string status = "ready";
  bool fingerprints = true;  // the workspace's current fingerprints, else none
  std::optional<std::string> last_updated_at{};
  std::optional<std::string> last_generated_at{};
};

// Stores a generation 1 manifest through the real store, so the code under test reads it the usual
// way. It returns void because the ASSERT macros leave the function with a plain return.
void write_manifest(fs::path const& workspace, ManifestShape const& shape) {
  auto root = store::ensure_repowiki_root(workspace);
  ASSERT_TRUE(root) << root.error();
  auto manifest = WikiManifest::make_new(workspace.string());
  manifest.status = shape.status;
  manifest.generation = 1;
  manifest.locale = "en";
  manifest.last_updated_at = shape.last_updated_at;
  manifest.last_generated_at = shape.last_generated_at;
  // The scan happens at this moment, so the workspace files must already be in place. Whatever is
  // written afterwards shows up as a change against this manifest.
  if (shape.fingerprints) manifest.fingerprints = probe::scan_fingerprints(workspace);
  auto written = store::write_manifest(*root, manifest);
  ASSERT_TRUE(written) << written.error();
}

// Boost.JSON iterates an object in insertion order, and parsing inserts in document order, so the
// result is the order of the keys as sent and not just their set.
std::vector<std::string> keys_of(boost::json::object const& object) {
  std::vector<std::string> keys;
  for (auto const& member : object) keys.emplace_back(member.key());
  return keys;
}

// Throws when the value is no array or an item is no string, which fails the test instead of
// returning a shortened list.
std::vector<std::string> texts_of(boost::json::value const& array) {
  std::vector<std::string> texts;
  for (auto const& item : array.as_array()) texts.emplace_back(item.as_string());
  return texts;
}

FakeOrigin::Reply reply(unsigned status, std::string body) {
  return {.status = status, .headers = {}, .body = std::move(body), .silent = false};
}
// The silent flag is what counts here: the request gets no answer, so the waiting start has to run
// into its own time-out.
FakeOrigin::Reply silence() { return {.status = 200, .headers = {}, .body = {}, .silent = true}; }
FakeOrigin::Reply accepted() { return reply(202, R"({"accepted":true})"); }

// Sets the status and the fingerprint flag and leaves both timestamps empty, for tests in which
// the cooldown plays no part.
ManifestShape shape(std::string status, bool fingerprints = true) {
  return {.status = std::move(status), .fingerprints = fingerprints, .last_updated_at = std::nullopt,
          .last_generated_at = std::nullopt};
}

// Shared ground for the start and command tests: a coordinator and sidecar services wired to a
// local HTTP fake. Members are built in declaration order and destroyed in reverse, so later ones
// may use earlier ones. The fake origin stands last because its callback uses the mutex and the
// handler, which must outlive it.
class GenerationRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // events_for reads from this sink, so a different handle would make the "no event" checks pass
    // without proving anything. A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_EQ(log::app_handle().get(), &test_support::wiki_events()) << "the wiki tests' sink is the handle";
    write_config(enabled_config());
    // The registry is given a child process that merely sleeps, paired with the fake origin's
    // port. Marked as running, it makes a start dispatch to the fake instead of launching a
    // sidecar.
    sidecar::SidecarInstance instance(test_support::sleeper_child(), origin.port(), true);
    instance.running = true;
    // The registry's mutex guards its manager, so it is held while the instance goes in.
    std::lock_guard lock(registry->mutex);
    registry->manager.insert_instance("__global__", std::move(instance));
  }
  // The config lives under HOME, which the scratch folder's cleanup does not reach. Left behind,
  // it would switch the wiki on for the next test.
  void TearDown() override { fs::remove(config_path()); }

  // Returns the canonical path, because runs and event names are keyed by the resolved workspace.
  // If the scratch folder itself lay behind a link, the plain path would find no run and no event.
  fs::path workspace(std::string const& name = "ws") {
    auto path = scratch / name;
    fs::create_directories(path);
    return fs::canonical(path);
  }

  // Replaces the answer for requests that arrive from now on. The lock is needed because the
  // origin may read the handler while the test thread is elsewhere.
  void answer_with(FakeOrigin::Handler next) {
    std::lock_guard lock(handler_mutex);
    handler = std::move(next);
  }

  // Blocks until the start has its result, including the sidecar's answer where one is requested.
  // It goes through the `coordinator` field, so a test may swap in another coordinator before
  // calling it.
  std::expected<WikiStatusView, std::string> start(std::string const& path, std::string const& mode) {
    return runtime.block_on(coordinator::start_generation(*coordinator, *services, path, mode));
  }

  // Filters by target, so that cancel requests reaching the same origin are not counted as starts.
  std::vector<FakeOrigin::Seen> starts() const {
    std::vector<FakeOrigin::Seen> seen;
    for (auto& request : origin.requests())
      if (request.target == "/api/wiki/start") seen.push_back(request);
    return seen;
  }
  // Gives an empty object when no start was sent; a following at() then throws and fails the test.
  boost::json::object last_start_body() const {
    auto seen = starts();
    if (seen.empty()) return {};
    return boost::json::parse(seen.back().body).as_object();
  }

  // Returns a copy of the run taken under runs_mutex, or nullopt when the key has none. The key
  // must be the canonical path. It is passed as a parameter rather than captured, so the coroutine
  // frame owns it across the wait for the lock.
  std::optional<GenerationRun> run_of(fs::path const& key) {
    return runtime.block_on([](WikiCoordinator& c, std::string key) -> boost::asio::awaitable<std::optional<GenerationRun>> {
      auto locking = c.runs_mutex.lock();
      auto guard = co_await std::move(locking);
      auto found = c.runs.find(key);
      if (found == c.runs.end()) co_return std::nullopt;
      co_return found->second;
    }(*coordinator, key.string()));
  }

  // Every test works in workspaces of its own, so the shared sink's events tell them apart.
  static std::vector<std::string> events_for(fs::path const& key) {
    return test_support::wiki_events().payloads_of("wiki:status-changed:" + key.string());
  }

  test_support::ScratchDir scratch;
  test_support::LogCapture log;
  // Time stands still unless a test moves it, which gives the cooldown cases exact second
  // boundaries.
  runtime::ManualClock clock;
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  // The rig's host points at the scratch folder, which is enough because the registered instance
  // spares these tests a launch.
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>(scratch.path());
  std::shared_ptr<sidecar::SidecarServices> services =
      std::make_shared<sidecar::SidecarServices>(runtime, http, clock, sidecar::Timings{}, host, registry);
  // A start waits 200 ms for the sidecar here.
  std::shared_ptr<WikiCoordinator> coordinator = std::make_shared<WikiCoordinator>(runtime, Timings{}.scaled(0.02));
  std::mutex handler_mutex;
  // Until a test calls answer_with, the fake accepts each request with 202 and posts no result, so
  // a started run stays registered.
  FakeOrigin::Handler handler = [](FakeOrigin::Seen const&) { return accepted(); };
  // The handler is copied under the lock and called after the lock is released. Some handlers
  // block for a while or start work of their own; holding the mutex through that would stall other
  // requests and could deadlock with answer_with.
  FakeOrigin origin{[this](FakeOrigin::Seen const& seen) {
    FakeOrigin::Handler current;
    {
      std::lock_guard lock(handler_mutex);
      current = handler;
    }
    return current(seen);
  }};
};

using GenerationStart = GenerationRig;

// The path is missing in all four cases, so an answer about the switch proves that the switch is
// read first. Only the JSON boolean true turns the wiki on; the text "true" does not.
TEST_F(GenerationStart, a_wiki_that_is_not_switched_on_refuses_before_the_path_is_looked_at) {
  struct Case {
    char const* name;
    std::optional<boost::json::object> config;
  };
  Case const cases[] = {
      {"switch absent", boost::json::object{{"uiLanguage", "en-US"}}},
      {"switch false", boost::json::object{{"repoWikiEnabled", false}}},
      {"switch a text", boost::json::object{{"repoWikiEnabled", "true"}}},
      {"no config file", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that the case without a config really runs without one.
    fs::remove(config_path());
    if (c.config) write_config(*c.config);
    EXPECT_EQ(test_support::error_of(start((scratch / "missing").string(), "full")), "repoWikiEnabled is off");
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(GenerationStart, a_path_that_does_not_exist_is_refused_with_the_system_text) {
  EXPECT_EQ(test_support::error_of(start((scratch / "missing").string(), "full")),
            "invalid workspace path: No such file or directory");
  EXPECT_TRUE(starts().empty());
}

// Covers the choice between a full and an incremental run. Auto needs a usable manifest, ready or
// partial, and at most 30 percent changed files; a changed go.mod forces a full run by itself. A
// full run sends an empty changedPaths even when files did change, as with 31 of 100.
TEST_F(GenerationStart, the_request_and_the_answer_follow_the_chosen_mode) {
  struct Case {
    char const* name;
    std::optional<ManifestShape> manifest;
    std::string requested;
    int changed;           // of 100 files under lib/
    bool change_go_mod;    // a project-defining root file
    std::string mode;
    int changed_paths;
  };
  Case const cases[] = {
      {"auto, no manifest", std::nullopt, "auto", 0, false, "full", 0},
      {"auto over an error manifest", shape("error"), "auto", 3, false, "full", 0},
      {"auto over an absent manifest", shape("absent"), "auto", 3, false, "full", 0},
      {"full with nothing changed", shape("ready"), "full", 0, false, "full", 0},
      {"30 of 100 changed", shape("ready"), "auto", 30, false, "incremental", 30},
      {"31 of 100 changed", shape("ready"), "auto", 31, false, "full", 0},
      {"partial counts as usable", shape("partial"), "auto", 2, false, "incremental", 2},
      {"go.mod alone", shape("ready"), "auto", 0, true, "full", 0},
      {"an unknown request counts as auto", shape("ready"), "sometimes", 1, false, "incremental", 1},
  };
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workspace, because the run of the previous case is still registered
    // and would refuse a second start on the same path.
    auto ws = workspace(fmt::format("mode{}", index++));
    // Together with go.mod, the 99 files make the 100 that the case names count, which puts 30 and
    // 31 changes on either side of the limit.
    fill_workspace(ws, 99);
    write_text(ws / "go.mod", "module example\n");
    // The order matters: fill, store the manifest, then change. Only edits made after the manifest
    // differ from its fingerprints.
    if (c.manifest) write_manifest(ws, *c.manifest);
    change_files(ws, c.changed);
    if (c.change_go_mod) write_text(ws / "go.mod", "module example/changed\n");
    // The origin keeps the requests of all cases, so the test compares against the count before
    // this start.
    auto const before = starts().size();

    auto view = start(ws.string(), c.requested);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->status, "generating");
    EXPECT_EQ(view->mode, c.mode);
    EXPECT_EQ(view->progress, (WikiProgress{.stage = "scan", .current = std::nullopt, .done = 0, .total = 0}));

    ASSERT_EQ(starts().size(), before + 1);
    auto body = last_start_body();
    // Compares names and order together, so an extra, missing or moved key fails here.
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"changedPaths", "generationId", "locale", "mode", "workspacePath"}));
    EXPECT_EQ(body.at("mode").as_string(), c.mode);
    EXPECT_EQ(body.at("workspacePath").as_string(), ws.string());
    auto paths = texts_of(body.at("changedPaths"));
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(c.changed_paths));
    // The paths must be relative to the workspace and sorted; with 30 changes they run from
    // lib/f000.txt to lib/f029.txt.
    for (int i = 0; i < c.changed_paths; ++i) EXPECT_EQ(paths[i], fmt::format("lib/f{:03}.txt", i));

    std::string const id(body.at("generationId").as_string());
    // A UUID in text form has groups of 8, 4, 4, 4 and 12 digits with four hyphens, 36 characters
    // in all. The version digit opens the third group, at index 8 + 1 + 4 + 1 = 14. Hex letters
    // have to be lower case.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version 4 id";
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    auto run = run_of(ws);
    ASSERT_TRUE(run);
    // The stored run must carry the id that was sent, since a later result is matched to its run
    // by that id.
    EXPECT_EQ(run->generation_id, id);
    EXPECT_EQ(run->mode, c.mode);
  }
}

// Auto with a ready manifest and no changed file ends early. The answer is the stored status
// without mode or progress, and no run may remain, or the next start would be refused as already
// in progress.
TEST_F(GenerationStart, an_unchanged_wiki_answers_its_status_and_sends_nothing) {
  auto ws = workspace();
  fill_workspace(ws, 5);
  write_manifest(ws, shape("ready"));
  auto view = start(ws.string(), "auto");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "ready");
  EXPECT_FALSE(view->mode);
  EXPECT_FALSE(view->progress);
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(run_of(ws)) << "the up-to-date start leaves no run";
  EXPECT_TRUE(events_for(ws).empty());
  // The ignore entry belongs to an accepted start, so this early return must not touch the
  // workspace.
  EXPECT_FALSE(fs::exists(ws / ".gitignore"));
}

TEST_F(GenerationStart, the_locale_follows_the_interface_language) {
  struct Case {
    char const* name;
    std::string language;
    std::optional<std::string> lang;
    std::string locale;
  };
  Case const cases[] = {
      {"English", "en-US", std::nullopt, "en"},
      {"Chinese", "zh-CN", std::nullopt, "zh"},
      {"system resolving to Chinese", "system", "zh_CN.UTF-8", "zh"},
      {"system resolving to English", "system", "en_GB.UTF-8", "en"},
  };
  // LC_ALL and LC_MESSAGES take precedence over LANG. Both are unset for the whole test so that
  // LANG alone decides the "system" cases, whatever the machine's own locale is.
  test_support::ScopedVariable no_lc_all("LC_ALL", std::nullopt);
  test_support::ScopedVariable no_lc_messages("LC_MESSAGES", std::nullopt);
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset for the two explicit languages, which shows that their locale comes from uiLanguage
    // and not from the environment.
    test_support::ScopedVariable lang("LANG", c.lang);
    write_config(enabled_config(c.language));
    auto ws = workspace(fmt::format("locale{}", index++));
    auto view = start(ws.string(), "full");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(last_start_body().at("locale").as_string(), c.locale);
  }
}

// The in-progress check has to work on the resolved path. The direct path, the link and the link
// with a trailing dot all name one folder, so all three must meet the first run.
TEST_F(GenerationStart, a_second_start_is_refused_also_through_a_link) {
  auto ws = workspace();
  fs::create_directory_symlink(ws, scratch / "link");
  auto first = start(ws.string(), "full");
  ASSERT_TRUE(first) << first.error();
  // Kept to compare ids at the end: a refused start that replaced the run would leave a different
  // generation id behind.
  auto run = run_of(ws);
  ASSERT_TRUE(run);
  for (auto const& path : {ws.string(), (scratch / "link").string(), (scratch / "link" / ".").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(test_support::error_of(start(path, "full")), "wiki generation already in progress");
  }
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(run_of(ws)->generation_id, run->generation_id) << "the refused starts leave the first run alone";
}

// A run is registered before the dispatch, so each way the dispatch can fail has to take it out
// again. These cases cover a refusal with text, a refusal with an empty body and no answer at all.
TEST_F(GenerationStart, a_refusal_or_a_silent_sidecar_leaves_no_run_and_sends_no_event) {
  struct Case {
    char const* name;
    FakeOrigin::Reply reply;
    std::string error_prefix;
  };
  Case const cases[] = {
      {"409 busy", reply(409, "busy"), "wiki/start rejected: busy"},
      {"500 without a body", reply(500, ""), "wiki/start rejected: "},
      {"silence", silence(), "dispatch wiki/start: "},
  };
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(test_support::answering(c.reply));
    auto ws = workspace(fmt::format("refused{}", index++));
    // The steady clock measures the real wait, since the rig's manual clock does not move by
    // itself.
    auto const began = std::chrono::steady_clock::now();
    auto answer = start(ws.string(), "full");
    auto const waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(answer);
    if (c.reply.silent) {
      EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
      EXPECT_GT(answer.error().size(), c.error_prefix.size()) << "the client's own text follows";
      // The wait must lie between the scaled and the unscaled time-out. A scale of 0.02 gives 200
      // ms, so the unscaled limit is 10 seconds.
      EXPECT_GE(waited, coordinator->timings().start_timeout);
      EXPECT_LT(waited, Timings{}.start_timeout) << "the scaled time-out cut it";
    } else {
      // For a refusal the prefix is the whole error, so an empty body leaves nothing after the
      // colon and space.
      EXPECT_EQ(answer.error(), c.error_prefix);
    }
    EXPECT_FALSE(run_of(ws));
    EXPECT_TRUE(events_for(ws).empty());
    EXPECT_FALSE(fs::exists(ws / ".gitignore"));
    EXPECT_FALSE(log.contains("[wiki] generation dispatched for " + ws.string()));
  }
}

TEST_F(GenerationStart, an_accepted_start_ignores_the_product_folder_logs_and_tells_the_interface) {
  auto ws = workspace();
  // Written without a final newline on purpose: the new entry must start on its own line instead
  // of producing "node_modules.quillop/".
  write_text(ws / ".gitignore", "node_modules");
  auto view = start(ws.string(), "full");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(test_support::read_file(ws / ".gitignore"), "node_modules\n.quillop/\n");
  std::string const id(last_start_body().at("generationId").as_string());
  EXPECT_TRUE(log.contains(fmt::format("[wiki] generation dispatched for {} (mode=full, id={})", ws.string(), id)));
  EXPECT_EQ(log.level_of("[wiki] generation dispatched for"), log::LogLevel::info);
  auto events = events_for(ws);
  // Exactly one event, so the interface is not told twice about the same start.
  ASSERT_EQ(events.size(), 1u);
  auto payload = boost::json::parse(events[0]).as_object();
  EXPECT_EQ(payload.at("status").as_string(), "generating");
  EXPECT_EQ(payload.at("mode").as_string(), "full");
}

TEST_F(GenerationStart, a_result_posted_before_the_answer_settles_and_the_workspace_does_not_stay_generating) {
  // The handler below does a whole start and a settle while the first start waits.
  coordinator = std::make_shared<WikiCoordinator>(runtime, Timings{});
  auto ws = workspace();
  // Both results begin as nullopt, which differs from an empty string. If the handler never ran,
  // the comparisons after the start would fail.
  std::optional<std::string> second_start;
  std::optional<std::string> settled;
  // The sidecar posts the job's whole result before it answers the start.
  answer_with([&](FakeOrigin::Seen const& seen) {
    auto body = boost::json::parse(seen.body).as_object();
    // The first start is still waiting for this handler's answer, so a refusal here shows that its
    // run is already visible to others.
    second_start = test_support::error_of(start(ws.string(), "full"));
    // Echoes the id from the request, so that the result is matched to the waiting run. A failed
    // result is used because it needs no artifact.
    ResultBody result{.workspace_path = ws.string(),
                      .generation_id = std::string(body.at("generationId").as_string()),
                      .ok = false,
                      .error = "model unavailable",
                      .failed_modules = std::nullopt,
                      .artifact = std::nullopt};
    auto handled = runtime.block_on(coordinator::handle_result(*coordinator, std::move(result)));
    // An empty text stands for success, anything else is the error of handle_result.
    settled = handled ? "" : handled.error();
    return accepted();
  });
  auto view = start(ws.string(), "full");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(second_start, "wiki generation already in progress") << "the run is registered before the dispatch";
  EXPECT_EQ(settled, "") << "the result found its run";
  // By the time the 202 arrives the run has been settled and removed. The start must notice that
  // and not register it again, or the workspace would report "generating" with no job left to end
  // it.
  EXPECT_FALSE(run_of(ws)) << "the settled run is not put back";
  EXPECT_NE(view->status, "generating");
  // Asks for the status afresh, because the start's own view does not show whether the failure was
  // stored.
  auto status = runtime.block_on(coordinator::status_view(*coordinator, ws));
  EXPECT_EQ(status.status, "absent") << "a failed first generation";
  EXPECT_EQ(status.last_error, "model unavailable") << "the result was stored";
}

TEST_F(GenerationStart, a_cancel_while_the_job_is_on_its_way_is_repeated_to_the_sidecar) {
  auto ws = workspace();
  std::string sent_id;
  // The user cancels while the sidecar takes the job: the run is gone and its id remembered,
  // as a cancel leaves them, before the sidecar answers.
  answer_with([&](FakeOrigin::Seen const& seen) {
    // The repeated cancel comes to the same handler, so it is answered here before the code that
    // treats the body as a start.
    if (seen.target != "/api/wiki/start") return reply(200, R"({"cancelled":true})");
    sent_id = std::string(boost::json::parse(seen.body).as_object().at("generationId").as_string());
    // The run is erased first and its id remembered second. The inner block releases runs_mutex
    // before cancelled_mutex is taken, so this coroutine does not hold both locks at once.
    runtime.block_on([](WikiCoordinator& c, std::string key, std::string id) -> boost::asio::awaitable<void> {
      {
        auto locking = c.runs_mutex.lock();
        auto guard = co_await std::move(locking);
        c.runs.erase(key);
      }
      auto locking = c.cancelled_mutex.lock();
      auto guard = co_await std::move(locking);
      c.cancelled_ids.insert(std::move(id));
    }(*coordinator, ws.string(), sent_id));
    // The sidecar still accepts the job, since it knows nothing of the cancel yet. That is why the
    // start has to send one itself after this answer.
    return accepted();
  });
  auto view = start(ws.string(), "full");
  ASSERT_TRUE(view) << view.error();
  EXPECT_NE(view->status, "generating");
  std::vector<std::string> cancels;
  for (auto const& request : origin.requests())
    if (request.target == "/api/wiki/cancel") cancels.push_back(request.body);
  // The filter leaves out the start request, so this proves that the cancel was sent once and not
  // repeated.
  ASSERT_EQ(cancels.size(), 1u) << "the sidecar is told once it has the job";
  auto cancel = boost::json::parse(cancels[0]).as_object();
  EXPECT_EQ(cancel.at("generationId"), sent_id.c_str());
  EXPECT_EQ(cancel.at("workspacePath"), ws.string().c_str());
  EXPECT_FALSE(run_of(ws));
  EXPECT_FALSE(fs::exists(ws / ".gitignore")) << "a cancelled start leaves the workspace as it was";
  EXPECT_TRUE(events_for(ws).empty());
}

// The commands through the dispatcher, with the coordinator and the sidecar services as
// managed state.
class GenerationCommands : public GenerationRig {
 protected:
  // The base set-up comes first, as it puts the config and the sidecar instance in place. The
  // commands look up the two managed objects by type, and without either they answer with an
  // error.
  void SetUp() override {
    GenerationRig::SetUp();
    harness.app().manage(coordinator);
    harness.app().manage(std::make_shared<sidecar::commands::Context>(sidecar::commands::Context{services}));
  }

  framework::CommandResult call(std::string_view name, boost::json::object args) {
    auto list = commands();
    return harness.call(list, name, boost::json::value(std::move(args)));
  }
  // Folds success and failure into one text, so that a case table needs a single expected column.
  // A failure becomes "error: " plus its text; a success must be an object with a "status" text,
  // otherwise the access throws.
  static std::string status_of(framework::CommandResult const& result) {
    if (!result) return "error: " + test_support::error_text(result);
    return std::string(result->as_object().at("status").as_string());
  }

  // Uses the runtime of the base class. As a member of the derived class it is built after the
  // base members and destroyed before them.
  test_support::CommandHarness harness{runtime};
};

// The path is missing in every case, so an answer about the mode proves that the mode is checked
// first. "incremental" is a mode the coordinator may choose but not one a caller may ask for, and
// the comparison respects case.
TEST_F(GenerationCommands, generate_accepts_only_full_and_auto_before_looking_at_the_path) {
  struct Case {
    char const* name;
    std::optional<boost::json::value> mode;  // none: the key is left out
    std::string answer;
  };
  Case const cases[] = {
      {"incremental", boost::json::value("incremental"), "error: invalid mode: incremental"},
      {"upper case", boost::json::value("FULL"), "error: invalid mode: FULL"},
      {"capitalised", boost::json::value("Full"), "error: invalid mode: Full"},
      {"empty", boost::json::value(""), "error: invalid mode: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object args{{"workspacePath", (scratch / "missing").string()}};
    if (c.mode) args["mode"] = *c.mode;
    EXPECT_EQ(status_of(call("cmd_wiki_generate", args)), c.answer);
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(GenerationCommands, generate_without_a_mode_starts_a_full_generation) {
  struct Case {
    char const* name;
    std::optional<boost::json::value> mode;
    std::string dispatched;  // empty: nothing sent
    std::string answer;
  };
  // Every workspace is unchanged since its ready manifest: only "full" dispatches.
  Case const cases[] = {
      {"absent", std::nullopt, "full", "generating"},
      {"null", boost::json::value(nullptr), "full", "generating"},
      {"full", boost::json::value("full"), "full", "generating"},
      {"auto", boost::json::value("auto"), "", "ready"},
  };
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = workspace(fmt::format("generate{}", index++));
    fill_workspace(ws, 3);
    // With matching fingerprints a full request still dispatches while auto does not, so the
    // answer reveals which mode the command filled in.
    write_manifest(ws, shape("ready"));
    auto const before = starts().size();
    boost::json::object args{{"workspacePath", ws.string()}};
    // Assigned only when the case has a value, which keeps a missing key apart from a key holding
    // null. Both must lead to a full generation.
    if (c.mode) args["mode"] = *c.mode;
    EXPECT_EQ(status_of(call("cmd_wiki_generate", args)), c.answer);
    if (c.dispatched.empty()) {
      EXPECT_EQ(starts().size(), before);
    } else {
      ASSERT_EQ(starts().size(), before + 1);
      EXPECT_EQ(last_start_body().at("mode").as_string(), c.dispatched);
    }
  }
}

// The missing path lets each case show the first check that fails: the wiki switch, then the
// auto-update switch, then the path. The last case leaves the auto-update switch out and still
// reaches the path, so absent counts as on.
TEST_F(GenerationCommands, check_update_reads_the_switches_in_order) {
  struct Case {
    char const* name;
    boost::json::object config;
    std::string answer;
  };
  Case const cases[] = {
      {"both off", {{"repoWikiEnabled", false}, {"repoWikiAutoUpdate", false}}, "error: repoWikiEnabled is off"},
      {"enabled absent", {{"repoWikiAutoUpdate", true}}, "error: repoWikiEnabled is off"},
      {"auto update off", {{"repoWikiEnabled", true}, {"repoWikiAutoUpdate", false}}, "error: repoWikiAutoUpdate is off"},
      {"path checked after the switches", {{"repoWikiEnabled", true}},
       "error: invalid workspace path: No such file or directory"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    EXPECT_EQ(status_of(call("cmd_wiki_check_update", {{"workspacePath", (scratch / "missing").string()}})), c.answer);
  }
}

// The cooldown lasts 30 minutes and ends on the exact second: with the clock at 22:13:20, an
// update at 21:43:21 still blocks and one at 21:43:20 does not. A time in the future blocks as
// well, while a missing or unreadable one does not.
TEST_F(GenerationCommands, check_update_waits_out_the_cooldown_of_the_last_update) {
  // The manual clock's wall time is 2023-11-14T22:13:20Z. Each manifest is "ready" without
  // fingerprints, so a check that goes on dispatches a full generation.
  struct Case {
    char const* name;
    std::optional<std::string> last_updated;
    std::optional<std::string> last_generated;
    bool book;
    std::string answer;
  };
  Case const cases[] = {
      {"ten minutes ago", "2023-11-14T22:03:20Z", std::nullopt, false, "ready"},
      {"29:59 ago", "2023-11-14T21:43:21Z", std::nullopt, false, "ready"},
      {"30:00 ago", "2023-11-14T21:43:20Z", std::nullopt, false, "generating"},
      {"another offset, 29:59 ago", "2023-11-15T06:43:21+08:00", std::nullopt, false, "ready"},
      {"in the future", "2023-11-15T10:00:00Z", std::nullopt, false, "ready"},
      {"unparsable", "yesterday", std::nullopt, false, "generating"},
      {"absent", std::nullopt, std::nullopt, false, "generating"},
      {"only lastUpdatedAt counts", "2023-11-14T20:00:00Z", "2023-11-14T22:10:00Z", false, "generating"},
      {"a book project ignores the cooldown", "2023-11-14T22:10:00Z", std::nullopt, true, "generating"},
  };
  int index = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = workspace(fmt::format("cooldown{}", index++));
    write_text(ws / "notes.txt", "text\n");
    // The presence of book.json is what marks a book project; its last update is 3:20 old, yet the
    // check goes on.
    if (c.book) write_text(ws / "book.json", "{}");
    write_manifest(ws, ManifestShape{.status = "ready", .fingerprints = false, .last_updated_at = c.last_updated,
                                     .last_generated_at = c.last_generated});
    auto const before = starts().size();
    EXPECT_EQ(status_of(call("cmd_wiki_check_update", {{"workspacePath", ws.string()}})), c.answer);
    // Ties the answer to the traffic: "ready" must send nothing, and "generating" must send
    // exactly one start.
    EXPECT_EQ(starts().size(), before + (c.answer == "generating" ? 1 : 0));
  }
}

TEST_F(GenerationCommands, check_update_hands_the_run_its_refusals) {
  auto ws = workspace();
  write_text(ws / "book.json", "{}");
  // The fake accepts the job and posts no result, so this run is still registered when the second
  // check arrives. ASSERT stops the test if that precondition fails.
  ASSERT_EQ(status_of(call("cmd_wiki_check_update", {{"workspacePath", ws.string()}})), "generating");
  EXPECT_EQ(status_of(call("cmd_wiki_check_update", {{"workspacePath", ws.string()}})),
            "error: wiki generation already in progress");
}

// Asked through a link, the view must name the link's target, the same path under which runs and
// events are kept.
TEST_F(GenerationCommands, status_answers_the_view_of_the_resolved_path) {
  auto ws = workspace();
  fs::create_directory_symlink(ws, scratch / "link");
  EXPECT_EQ(status_of(call("cmd_wiki_status", {{"workspacePath", (scratch / "missing").string()}})),
            "error: invalid workspace path: No such file or directory");
  auto answer = call("cmd_wiki_status", {{"workspacePath", (scratch / "link").string()}});
  ASSERT_TRUE(answer) << test_support::error_text(answer);
  EXPECT_EQ(answer->as_object().at("workspacePath").as_string(), ws.string());
  EXPECT_EQ(answer->as_object().at("status").as_string(), "absent");
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(events_for(ws).empty()) << "a status answer sends no event";
}

TEST_F(GenerationCommands, resolve_workspace_gives_the_canonical_path_or_the_system_text) {
  auto ws = workspace();
  fs::create_directory_symlink(ws, scratch / "link");
  // Because the workspace sits directly in the scratch folder, link/.. leads back to the scratch
  // folder and the second "link" leads to the workspace again.
  EXPECT_EQ(resolve_workspace((scratch / "link" / ".." / "link").string()), ws);
  write_text(ws / "file.txt", "x");
  EXPECT_EQ(resolve_workspace((ws / "file.txt").string()), ws / "file.txt") << "a file is not refused here";
  EXPECT_EQ(test_support::error_of(resolve_workspace((scratch / "missing").string())),
            "invalid workspace path: No such file or directory");
}

// Uses a bare harness instead of the rig, so no state is managed. The path "/" exists, which rules
// it out as the cause of the error.
TEST(GenerationCommandsWithoutState, each_command_names_what_is_missing) {
  runtime::Runtime runtime;
  test_support::CommandHarness bare(runtime);
  auto list = commands();
  boost::json::value const args = boost::json::object{{"workspacePath", "/"}};
  for (auto const* name : {"cmd_wiki_generate", "cmd_wiki_check_update", "cmd_wiki_cancel", "cmd_wiki_status"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::error_text(bare.call(list, name, args)), "wiki coordinator not ready");
  }
  // With the coordinator present the next missing piece is named, which shows the order of the two
  // lookups. The status command is not part of this second list.
  test_support::CommandHarness coordinator_only(runtime);
  coordinator_only.app().manage(std::make_shared<WikiCoordinator>(runtime, Timings{}));
  for (auto const* name : {"cmd_wiki_generate", "cmd_wiki_check_update", "cmd_wiki_cancel"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::error_text(coordinator_only.call(list, name, args)), "sidecar services are not available");
  }
}

}  // namespace
}  // namespace quillop::wiki

namespace quillop::wiki {
namespace {

// No global sidecar runs: the start launches the scripted fake, records its port for the
// command-line tool and dispatches to it.
TEST(GenerationStartWithoutSidecar, launches_the_global_sidecar_writes_its_port_file_and_dispatches_to_it) {
  // This test stands outside the rig, because the rig registers a running instance and would hide
  // the launch. It therefore repeats the sink check and the config set-up itself.
  ASSERT_EQ(log::app_handle().get(), &test_support::wiki_events());
  test_support::SidecarSweep sweep;
  test_support::ScratchDir scratch;
  test_support::FakeResources resources;
  write_config(enabled_config());
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  auto registry = sidecar::create_sidecar_state();
  // The host points at the fake resources here, since that is where the launch finds the scripted
  // sidecar.
  auto host = std::make_shared<test_support::TestHost>(resources.dir());
  // A real process is started, so the services get the system clock instead of a manual one, with
  // their waits cut to a tenth.
  sidecar::SidecarServices services(runtime, http, runtime::system_clock(), sidecar::Timings{}.scaled(0.1), host,
                                    registry);
  WikiCoordinator coordinator(runtime, Timings{});
  auto ws = fs::canonical(scratch.path());

  auto view = runtime.block_on(coordinator::start_generation(coordinator, services, ws.string(), "full"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "generating");
  // One recorded start means that one sidecar was launched for this dispatch.
  ASSERT_EQ(resources.events("start").size(), 1u);
  auto url = sidecar::instances::get_tab_server_url(registry, "__global__");
  ASSERT_TRUE(url) << url.error();
  auto port_file = fs::path(std::getenv("HOME")) / ".quillop" / "sidecar.port";
  // Takes what follows the last colon of the URL, which skips the colon after the scheme. The port
  // file must hold exactly those digits, with no newline after them.
  EXPECT_EQ(url->substr(url->rfind(':') + 1), test_support::read_file(port_file));
  // The launched sidecar may record other requests too, so the test looks for the start among them
  // instead of expecting a fixed list.
  bool dispatched = false;
  for (auto const& request : resources.events("request"))
    if (request.at("url").as_string() == "/api/wiki/start") dispatched = true;
  EXPECT_TRUE(dispatched);
  {
    // Stops the launched process under the registry's mutex, while the services and the runtime
    // still exist.
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // There is no fixture TearDown here, so the shared config under HOME is removed by hand.
  fs::remove(config_path());
}

}  // namespace
}  // namespace quillop::wiki
