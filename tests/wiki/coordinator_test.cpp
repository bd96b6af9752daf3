/*
 * Drives the wiki coordinator through its public calls (status, progress, result, cancel) and
 * checks what they leave in the run registry, the manifest on disk, the event list and the log.
 * The fixture owns a real runtime and a scratch workspace; block_on turns the coordinator's
 * coroutines into plain calls. A test usually plants a manifest or a run, makes one call and
 * compares the outcome with the status view, since the last event sent must equal that view as
 * text. The free-standing tests cover path resolution, the process-wide coordinator, the config
 * switches, the .gitignore line and the reading of request bodies.
 */
#include "wiki/coordinator.hpp"

#include <sys/stat.h>

#include <functional>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/fake_origin.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "wiki/store.hpp"
#include "wiki_events_support.hpp"

namespace quillop::wiki {
namespace {

namespace fsys = std::filesystem;
using test_support::ScratchDir;

// Comparing the serialised text also pins the order of the keys and the absence of unset ones,
// which a comparison by field would miss.
std::string view_text(WikiStatusView const& view) { return json::to_text(view); }

// One module and two documents, which is where the module count 1 and document count 2 expected
// after a commit come from. Doubled braces are fmt's escape for one brace; the usage part is
// appended after formatting and so keeps single ones.
boost::json::value artifact(std::string_view locale = "en", bool with_usage = true) {
  std::string text = fmt::format(
      R"({{"locale":"{}","modules":[{{"id":"core","title":"Core","cards":{{"overview":"the core"}}}}],)"
      R"("docs":[{{"path":"overview.md","title":"Overview","content":"body"}},)"
      R"({{"path":"modules/core.md","title":"Core","content":"core body"}}])",
      locale);
  if (with_usage) text += R"(,"usage":{"inputTokens":10,"outputTokens":4})";
  text += "}";
  return boost::json::parse(text);
}

// Defaults to a full run that has only begun: stage "scan", no current item, 0 of 0.
GenerationRun run_of(std::string id, std::optional<WikiProgress> progress = WikiProgress{"scan", std::nullopt, 0, 0}) {
  return GenerationRun{std::move(id), "full", std::move(progress)};
}

// One workspace per test with a coordinator over a real runtime; the store's files are the
// real ones under a scratch folder.
class Coordinator : public ::testing::Test {
 protected:
  // Runs before a test body can make the coordinator send anything; the returned recorder is not
  // needed here.
  Coordinator() { (void)test_support::wiki_events(); }

  ScratchDir scratch;
  runtime::Runtime runtime;
  // Runs are registered under the canonical path. Were the scratch folder reached through a link,
  // a key taken from the raw path would not match the one the coordinator resolves for results and
  // progress.
  fsys::path const workspace = fsys::canonical(scratch.path());
  std::string const key = workspace.native();
  fsys::path const root = workspace / ".quillop" / "repowiki";

  // try_lock does not wait, so a registry still held elsewhere shows as a failed check instead of
  // a hang. The ASSERT leaves only this helper; the calling test goes on.
  void put_run(GenerationRun run) {
    auto hold = coordinator->runs_mutex.try_lock();
    ASSERT_TRUE(hold);
    coordinator->runs[key] = std::move(run);
  }
  // Returns a copy, so the caller can look at the run after the lock is gone. The check is an
  // EXPECT because a gtest ASSERT can only be used in a function returning void.
  std::optional<GenerationRun> run_now() {
    auto hold = coordinator->runs_mutex.try_lock();
    EXPECT_TRUE(hold);
    auto found = coordinator->runs.find(key);
    if (found == coordinator->runs.end()) return std::nullopt;
    return found->second;
  }
  std::unordered_set<std::string> cancelled_now() {
    auto hold = coordinator->cancelled_mutex.try_lock();
    EXPECT_TRUE(hold);
    return coordinator->cancelled_ids;
  }
  // Empties the workspace of its store. A settle removes what its commit set aside in the
  // background after it answers; moved out of that removal's paths first, the store is never
  // removed by two at once.
  void clear_store() {
    if (!fsys::exists(workspace / ".quillop")) return;
    // The counter gives each cleared store a name of its own, so a rename never lands on an
    // earlier one. Both names lie in the workspace, which keeps the move a plain rename.
    auto const aside = workspace / (".cleared-" + std::to_string(clears++));
    fsys::rename(workspace / ".quillop", aside);
    fsys::remove_all(aside);
  }
  int clears = 0;

  // The store's root folder has to exist before the manifest can be written into it.
  void write_manifest(WikiManifest manifest) {
    ASSERT_TRUE(store::ensure_repowiki_root(workspace));
    ASSERT_TRUE(store::write_manifest(root, manifest));
  }
  // A workspace with one commit behind it. The values are chosen to be told apart later: the old
  // fixed times show whether a commit kept or renewed them, the four usage numbers differ from one
  // another, and the fingerprint names an a.txt that the fixture never creates, so a real scan
  // cannot reproduce it.
  static WikiManifest ready_manifest(std::string path) {
    auto manifest = WikiManifest::make_new(std::move(path));
    manifest.status = "ready";
    manifest.generation = 1;
    manifest.locale = "en";
    manifest.module_count = 1;
    manifest.doc_count = 2;
    manifest.last_generated_at = "2025-01-01T00:00:00Z";
    manifest.last_updated_at = "2025-01-01T00:00:00Z";
    manifest.usage = WikiUsageTotals{1, 2, 3, 4};
    manifest.fingerprints = {probe::FileFingerprint{"a.txt", 1, 0, std::nullopt}};
    return manifest;
  }
  // The name before `::` is looked up among namespaces and types only, so `coordinator::` means
  // the namespace here although the fixture has a member of the same name.
  WikiStatusView status(fsys::path const& path) { return runtime.block_on(coordinator::status_view(*coordinator, path)); }
  std::expected<void, std::string> settle(ResultBody body) {
    return runtime.block_on(coordinator::handle_result(*coordinator, std::move(body)));
  }
  // Leaving `failed` out gives a body with no list at all, which is not the same as an empty list;
  // both settle as "ready".
  ResultBody ok_result(std::string id, std::optional<std::vector<std::string>> failed = std::nullopt) {
    return ResultBody{key, std::move(id), true, std::nullopt, std::move(failed), artifact()};
  }
  // The event name ends in the workspace key, so events sent for other workspaces are left out.
  // Events of earlier cases in the same test do stay, which is why tests look at the last one.
  std::vector<std::string> events() const {
    return test_support::wiki_events().payloads_of("wiki:status-changed:" + key);
  }

  // Declared last because it is built from the runtime; members are destroyed in reverse order, so
  // the fixture lets go of the coordinator while the runtime still exists. The timings are cut to
  // a hundredth to keep waits short.
  std::shared_ptr<WikiCoordinator> coordinator =
      std::make_shared<WikiCoordinator>(runtime, Timings{}.scaled(0.01));
};

// A registered run overrides the manifest's status with "generating" and adds progress and mode,
// while generation, locale, counts, times and usage still come from the manifest. Without a
// manifest these fall back to generation 0, locale "zh" and zero counts, and the optional keys are
// omitted.
TEST_F(Coordinator, the_status_view_shows_the_registry_over_the_manifest) {
  // The path as a JSON string, quotes and escapes included, so it can be spliced into the expected
  // texts.
  std::string const p = json::to_text(key);
  auto with_error = ready_manifest(key);
  with_error.status = "error";
  with_error.last_error = "boom";
  // With the usage gone the expected text has no "usage" key, instead of one holding null.
  with_error.usage.reset();
  struct Case {
    char const* name;
    std::optional<WikiManifest> manifest;
    std::optional<GenerationRun> run;
    std::string expected;
  };
  Case const cases[] = {
      {"no repowiki folder: seven keys, in order", std::nullopt, std::nullopt,
       R"({"workspacePath":)" + p +
           R"(,"status":"absent","generation":0,"locale":"zh","moduleCount":0,"docCount":0,"autoUpdate":true})"},
      {"a run over a ready en manifest", ready_manifest(key),
       GenerationRun{"g1", "incremental", WikiProgress{"modules", "core", 2, 5}},
       R"({"workspacePath":)" + p +
           R"(,"status":"generating","generation":1,"locale":"en","moduleCount":1,"docCount":2,)"
           R"("lastGeneratedAt":"2025-01-01T00:00:00Z","lastUpdatedAt":"2025-01-01T00:00:00Z",)"
           R"("progress":{"stage":"modules","current":"core","done":2,"total":5},"autoUpdate":true,)"
           R"("mode":"incremental","usage":{"lastInput":1,"lastOutput":2,"totalInput":3,"totalOutput":4}})"},
      {"a run without a manifest and without a current item", std::nullopt, run_of("g2"),
       R"({"workspacePath":)" + p +
           R"(,"status":"generating","generation":0,"locale":"zh","moduleCount":0,"docCount":0,)"
           R"("progress":{"stage":"scan","done":0,"total":0},"autoUpdate":true,"mode":"full"})"},
      {"a failed manifest carries its error", with_error, std::nullopt,
       R"({"workspacePath":)" + p +
           R"(,"status":"error","generation":1,"locale":"en","moduleCount":1,"docCount":2,)"
           R"("lastGeneratedAt":"2025-01-01T00:00:00Z","lastUpdatedAt":"2025-01-01T00:00:00Z",)"
           R"("lastError":"boom","autoUpdate":true})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    clear_store();
    // The registry outlives a case; a run left from the one before would turn the next view into
    // "generating".
    coordinator->runs.clear();
    if (c.manifest) write_manifest(*c.manifest);
    if (c.run) put_run(*c.run);
    EXPECT_EQ(view_text(status(workspace)), c.expected);
  }
}

// The status view looks a run up under the path exactly as given and does not resolve links. A
// caller wanting the run must pass the canonical form, which canonical_workspace yields from the
// link.
TEST_F(Coordinator, a_link_to_the_workspace_does_not_see_its_run) {
  fsys::path const link = scratch.path().parent_path() / (scratch.path().filename().native() + "-link");
  fsys::create_directory_symlink(workspace, link);
  put_run(run_of("g1"));
  EXPECT_EQ(status(link).status, "absent");
  EXPECT_EQ(status(workspace).status, "generating");
  EXPECT_EQ(*coordinator::canonical_workspace(link.native()), workspace);
  // The link sits beside the scratch folder, not in it, so the test takes it away itself.
  fsys::remove(link);
}

// A `swap` file in the staging folder, holding a locale, stands for a swap that stopped half way.
// Merely asking for the status has to clear that state, and the manifest must still read as
// "ready" afterwards.
TEST_F(Coordinator, an_interrupted_swap_is_undone_before_the_view_is_read) {
  write_manifest(ready_manifest(key));
  fsys::create_directories(root / ".staging");
  test_support::write_file(root / ".staging" / "swap", "en");
  EXPECT_EQ(status(workspace).status, "ready");
  EXPECT_FALSE(store::has_interrupted_swap(root));
}

// The error is a fixed prefix followed by the system's own text for the failure. A path ending in
// `.` names the same folder and resolves to the form without it.
TEST(CoordinatorPaths, canonical_workspace_names_the_system_error) {
  ScratchDir scratch;
  EXPECT_EQ(coordinator::canonical_workspace((scratch.path() / "missing").native()).error(),
            "invalid workspace path: No such file or directory");
  EXPECT_EQ(*coordinator::canonical_workspace((scratch.path() / ".").native()), fsys::canonical(scratch.path()));
}

TEST(CoordinatorProcess, the_first_coordinator_is_the_process_one) {
  // Another test of the program may have published one already; it must then stay.
  // Never destroyed: the published coordinator refers to it until the program ends.
  static auto& runtime = *new runtime::Runtime;
  auto const before = coordinator::process_coordinator();
  auto first = coordinator::init_coordinator(runtime);
  auto second = coordinator::init_coordinator(runtime);
  EXPECT_NE(first, second);
  // Each init call returns a coordinator of its own, but only the first in the process is
  // published. If one was there before this test, neither call may replace it; otherwise it must
  // be `first`, not `second`.
  EXPECT_EQ(coordinator::process_coordinator(), before ? before : first);
}

// Whatever is wrong with the file, the reader reports no error, just switches without a value. A
// fault elsewhere counts too: in the last case the bad byte sits in "n", yet the valid
// "repoWikiEnabled" is lost. A repeated key does harm only if it is one of the two switches.
TEST(CoordinatorConfig, reads_only_the_two_switches_strictly) {
  auto const dir = *identity::quillop_data_dir();
  fsys::create_directories(dir);
  auto const file = dir / "config.json";
  using Pair = std::pair<std::optional<bool>, std::optional<bool>>;
  struct Case {
    char const* name;
    std::optional<std::string> text;  // none: no file
    Pair expected;
  };
  Case const cases[] = {
      {"missing file", std::nullopt, {std::nullopt, std::nullopt}},
      {"enabled alone", R"({"repoWikiEnabled":true})", {true, std::nullopt}},
      {"enabled as text", R"({"repoWikiEnabled":"true"})", {std::nullopt, std::nullopt}},
      {"auto update off among other keys",
       R"({"a":[1,{"b":null}],"repoWikiAutoUpdate":false,"c":"x","d":3.5,"e":{"repoWikiEnabled":9}})",
       {std::nullopt, false}},
      {"both, null counts as none", R"({"repoWikiEnabled":null,"repoWikiAutoUpdate":true})", {std::nullopt, true}},
      {"a switch given twice", R"({"repoWikiEnabled":true,"repoWikiEnabled":true})", {std::nullopt, std::nullopt}},
      {"an unknown key given twice", R"({"x":1,"x":2,"repoWikiEnabled":true})", {true, std::nullopt}},
      {"not JSON", R"({"repoWikiEnabled":true)", {std::nullopt, std::nullopt}},
      {"not an object", R"([true,false])", {std::nullopt, std::nullopt}},
      {"not UTF-8", "{\"repoWikiEnabled\":true,\"n\":\"\xff\"}", {std::nullopt, std::nullopt}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so "missing file" really has none; removing a file that
    // is not there is no error for std::filesystem.
    fsys::remove(file);
    if (c.text) test_support::write_file(file, *c.text);
    auto const config = coordinator::read_wiki_config();
    EXPECT_EQ(Pair(config.repo_wiki_enabled, config.repo_wiki_auto_update), c.expected);
  }
  fsys::remove(file);
}

// An entry counts if, without surrounding spaces or a carriage return, it is `.quillop` or
// `.quillop/`. A last line without a line feed gets one first: "node_modules" would otherwise
// become "node_modules.quillop/", losing the user's entry and adding none.
TEST(CoordinatorGitignore, appends_the_line_unless_one_ignores_the_folder) {
  struct Case {
    char const* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  Case const cases[] = {
      {"missing file", std::nullopt, ".quillop/\n"},
      {"empty file", "", ".quillop/\n"},
      {"no final line feed", "node_modules", "node_modules\n.quillop/\n"},
      {"final line feed", "dist/\n", "dist/\n.quillop/\n"},
      {"the bare name with spaces", "a\n  .quillop  \nb", "a\n  .quillop  \nb"},
      {"the folder form with a carriage return", ".quillop/\r\nx\r\n", ".quillop/\r\nx\r\n"},
      {"a longer name is another entry", ".quillop/x\n", ".quillop/x\n.quillop/\n"},
      {"bytes that are not UTF-8 are kept", "\xff\xfe", "\xff\xfe\n.quillop/\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto const file = scratch / ".gitignore";
    if (c.before) test_support::write_file(file, *c.before);
    coordinator::suggest_gitignore(scratch.path());
    auto const after = test_support::read_file(file);
    EXPECT_EQ(after, c.after);
    // Only ever appended: whatever stops the write, the user's bytes stay as they were.
    EXPECT_TRUE(after.starts_with(c.before.value_or(""))) << after;
    // The first call's own line must be recognised by the next, or the file would grow with each
    // call.
    coordinator::suggest_gitignore(scratch.path());
    EXPECT_EQ(test_support::read_file(file), c.after) << "a second call adds nothing";
  }
}

// A ".gitignore" that is not the workspace's own regular file is left alone: a second name
// of a file elsewhere, a link out, a pipe (a read that waited on it would never return).
TEST(CoordinatorGitignore, leaves_alone_what_is_not_a_regular_file_of_one_name) {
  struct Case {
    char const* name;
    std::function<void(std::filesystem::path const& file, std::filesystem::path const& victim)> plant;
  };
  Case const cases[] = {
      {"a hard link", [](auto const& file, auto const& victim) { std::filesystem::create_hard_link(victim, file); }},
      {"a symbolic link", [](auto const& file, auto const& victim) { std::filesystem::create_symlink(victim, file); }},
      {"a dangling symbolic link",
       [](auto const& file, auto const& victim) { std::filesystem::create_symlink(victim.string() + ".new", file); }},
      {"a named pipe", [](auto const& file, auto const&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto const workspace = scratch / "ws";
    std::filesystem::create_directories(workspace);
    auto const victim = scratch / "bashrc";
    test_support::write_file(victim, "export A=1\n");
    // The victim's text holds no `.quillop` line, so a write that went through the planted name
    // would append one and show in the comparison. For the dangling link the sign would be a newly
    // created ".new" file.
    c.plant(workspace / ".gitignore", victim);
    coordinator::suggest_gitignore(workspace);
    EXPECT_EQ(test_support::read_file(victim), "export A=1\n");
    EXPECT_FALSE(std::filesystem::exists(victim.string() + ".new"));
  }
}

// Unknown keys are skipped, while a missing required key or a repeated known one is refused with
// the key named in the error.
TEST(CoordinatorBodies, are_read_strictly_by_key) {
  struct Case {
    char const* name;
    std::string text;
    std::string outcome;  // the body written back, or the reader's error
  };
  // Flattens a parsed body into one line, so that success and failure fit the same table column.
  auto progress = [](std::string const& text) -> std::string {
    auto body = json::from_text<ProgressBody>(text);
    if (!body) return "error: " + body.error().render(json::Rendering::message_only);
    return "progress " + body->workspace_path + " " + body->generation_id + " " + json::to_text(body->progress);
  };
  auto result = [](std::string const& text) -> std::string {
    auto body = json::from_text<ResultBody>(text);
    if (!body) return "error: " + body.error().render(json::Rendering::message_only);
    return fmt::format("result ok={} error={} failed={} artifact={}", body->ok, body->error.value_or("-"),
                       body->failed_modules ? body->failed_modules->size() : 99,
                       body->artifact ? boost::json::serialize(*body->artifact) : "none");
  };
  Case const progress_cases[] = {
      {"whole", R"({"workspacePath":"/w","generationId":"g","progress":{"stage":"docs","current":"a","done":1,"total":2},"x":1})",
       R"(progress /w g {"stage":"docs","current":"a","done":1,"total":2})"},
      {"null current", R"({"workspacePath":"/w","generationId":"g","progress":{"stage":"s","current":null,"done":0,"total":0}})",
       R"(progress /w g {"stage":"s","done":0,"total":0})"},
      {"without done", R"({"workspacePath":"/w","generationId":"g","progress":{"stage":"s","total":0}})",
       "error: missing field `done`"},
      {"without progress", R"({"workspacePath":"/w","generationId":"g"})", "error: missing field `progress`"},
      {"a key twice", R"({"workspacePath":"/w","workspacePath":"/v","generationId":"g","progress":{"stage":"s","done":0,"total":0}})",
       "error: duplicate field `workspacePath`"},
  };
  for (auto const& c : progress_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress(c.text), c.outcome);
  }
  Case const result_cases[] = {
      {"null artifact is none", R"({"workspacePath":"/w","generationId":"g","ok":true,"artifact":null,"failedModules":[]})",
       "result ok=true error=- failed=0 artifact=none"},
      {"failure", R"({"workspacePath":"/w","generationId":"g","ok":false,"error":"e","failedModules":null})",
       "result ok=false error=e failed=99 artifact=none"},
      {"without ok", R"({"workspacePath":"/w","generationId":"g"})", "error: missing field `ok`"},
  };
  for (auto const& c : result_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result(c.text), c.outcome);
  }
}

// A report must name the registered run's id. With no run at all it is accepted but has no effect:
// nothing is registered and no event goes out.
TEST_F(Coordinator, progress_reports_replace_the_progress_of_their_own_run_only) {
  auto report = [&](std::string path, std::string id, WikiProgress progress) {
    return runtime.block_on(
        coordinator::handle_progress(*coordinator, ProgressBody{std::move(path), std::move(id), std::move(progress)}));
  };
  EXPECT_TRUE(report(key, "g1", {"docs", std::nullopt, 1, 2})) << "no run: accepted";
  EXPECT_FALSE(run_now());
  EXPECT_TRUE(events().empty());

  put_run(run_of("g1"));
  WikiProgress const modules{"modules", "core", 1, 3};
  // The path ends in `/.`, so the run is found only because the handler makes the path canonical
  // before the lookup, unlike the status view.
  ASSERT_TRUE(report((scratch.path() / ".").native(), "g1", modules)) << "found through another form of the path";
  EXPECT_EQ(run_now()->progress, modules);
  ASSERT_FALSE(events().empty());
  // The event carries the full view, the same text a status call gives at that moment.
  EXPECT_EQ(events().back(), view_text(status(workspace)));
  EXPECT_NE(events().back().find(R"("progress":{"stage":"modules","current":"core","done":1,"total":3})"),
            std::string::npos);

  // The refused report carries 9 of 9, numbers used nowhere else, so any leak into the live run's
  // progress would show.
  EXPECT_EQ(report(key, "g0", {"docs", std::nullopt, 9, 9}).error(), "stale generation id");
  EXPECT_EQ(run_now()->progress, modules);

  // The new progress replaces the old one whole. Merging field by field would leave "core" as the
  // current item of the "docs" stage.
  ASSERT_TRUE(report(key, "g1", {"docs", std::nullopt, 2, 3}));
  EXPECT_EQ(run_now()->progress, (WikiProgress{"docs", std::nullopt, 2, 3})) << "a missing current clears it";

  EXPECT_EQ(report((scratch / "gone").native(), "g1", modules).error(),
            "invalid workspace path: No such file or directory");
}

// The resulting status depends on the result and on what was committed before. Success gives
// "ready", or "partial" once a failed module is listed. Failure gives "error" over an earlier
// commit but "absent" where there is none, and in both cases keeps the given text as last error
// without raising the generation.
TEST_F(Coordinator, results_settle_the_manifest_field_by_field) {
  test_support::LogCapture log;
  struct Case {
    char const* name;
    std::optional<WikiManifest> before;
    bool registered;
    ResultBody body;
    std::string status;
    std::uint64_t generation;
    std::optional<std::string> last_error;
  };
  Case const cases[] = {
      {"ok on a fresh workspace", std::nullopt, true, ok_result("g1", std::vector<std::string>{}), "ready", 1,
       std::nullopt},
      {"ok with a failed module", std::nullopt, true, ok_result("g1", std::vector<std::string>{"api"}), "partial", 1,
       std::nullopt},
      {"failure on a fresh workspace", std::nullopt, true, ResultBody{key, "g1", false, "no model", {}, artifact()},
       "absent", 0, "no model"},
      {"failure after a commit", ready_manifest(key), true, ResultBody{key, "g1", false, "late", {}, {}}, "error", 1,
       "late"},
      {"failure without a text", ready_manifest(key), true, ResultBody{key, "g1", false, {}, {}, {}}, "error", 1,
       std::nullopt},
      {"an unknown id without a run", std::nullopt, false, ok_result("never-seen"), "ready", 1, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    clear_store();
    coordinator->runs.clear();
    if (c.before) write_manifest(*c.before);
    if (c.registered) put_run(run_of("g1"));
    bool const ok = c.body.ok;
    // The body is passed by value and the case is const, so this settles a copy.
    ASSERT_TRUE(settle(c.body));
    EXPECT_FALSE(run_now()) << "the run is retired";
    auto const manifest = store::read_manifest(root);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, c.status);
    EXPECT_EQ(manifest->generation, c.generation);
    EXPECT_EQ(manifest->last_error, c.last_error);
    if (ok) {
      EXPECT_EQ(manifest->locale, "en");
      EXPECT_EQ(manifest->module_count, 1u);
      EXPECT_EQ(manifest->doc_count, 2u);
      // On a first commit both times are the same; later commits move only the update time.
      EXPECT_EQ(manifest->last_generated_at, manifest->last_updated_at);
      // With no earlier totals the last figures and the totals agree: 10 in and 4 out, twice.
      EXPECT_EQ(manifest->usage, (WikiUsageTotals{10, 4, 10, 4}));
      EXPECT_TRUE(fsys::exists(root / "en" / "content" / "overview.md"));
    } else if (c.before) {
      // Starts from the planted manifest and changes two fields, so the comparison also catches a
      // change to times, usage, counts or fingerprints.
      auto expected = *c.before;
      expected.status = c.status;
      expected.last_error = c.last_error;
      EXPECT_EQ(*manifest, expected) << "a failure changes nothing else";
    }
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), view_text(status(workspace)));
    EXPECT_TRUE(log.contains(fmt::format("[wiki] generation settled for {} (ok={}, status={})", key,
                                         ok ? "true" : "false", c.status)));
  }
}

// The planted manifest is at generation 1, so the two commits here reach 2 and 3.
TEST_F(Coordinator, a_second_commit_keeps_the_first_time_and_folds_or_drops_the_usage) {
  write_manifest(ready_manifest(key));
  ASSERT_TRUE(settle(ok_result("g2")));
  auto manifest = store::read_manifest(root);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->generation, 2u);
  EXPECT_EQ(manifest->last_generated_at, "2025-01-01T00:00:00Z");
  EXPECT_NE(manifest->last_updated_at, "2025-01-01T00:00:00Z");
  // The last figures are replaced and the totals added up: 3 + 10 = 13 input, 4 + 4 = 8 output.
  EXPECT_EQ(manifest->usage, (WikiUsageTotals{10, 4, 13, 8}));
  EXPECT_NE(manifest->fingerprints, ready_manifest(key).fingerprints) << "a fresh scan";

  // Totals are not carried across a commit that reports no usage: the 13 and 8 from before
  // disappear instead of staying as they were.
  auto body = ok_result("g3");
  body.artifact = artifact("en", false);
  ASSERT_TRUE(settle(body));
  manifest = store::read_manifest(root);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->generation, 3u);
  EXPECT_FALSE(manifest->usage) << "an artifact without usage removes it";
}

// Where a result is refused decides what happens to the run. A wrong id is turned away before the
// run is touched, so g1 stays live with its progress. A missing or invalid artifact is found only
// after the id matched, and by then the run is retired. None of them writes a manifest.
TEST_F(Coordinator, refused_results_leave_the_store_alone) {
  put_run(run_of("g1", WikiProgress{"modules", "core", 1, 2}));
  EXPECT_EQ(settle(ok_result("g0")).error(), "stale generation id");
  ASSERT_TRUE(run_now()) << "the live run stays registered";
  EXPECT_EQ(run_now()->progress, (WikiProgress{"modules", "core", 1, 2}));
  EXPECT_EQ(status(workspace).status, "generating");
  EXPECT_FALSE(fsys::exists(root));

  auto no_artifact = ok_result("g1");
  no_artifact.artifact.reset();
  EXPECT_EQ(settle(no_artifact).error(), "ok result without artifact");
  EXPECT_FALSE(run_now()) << "retired all the same";
  EXPECT_FALSE(fsys::exists(root / "manifest.json"));
  EXPECT_EQ(status(workspace).status, "absent");

  put_run(run_of("g2"));
  auto bad = ok_result("g2");
  // The locale becomes a folder name under the store's root, as in `en/content`, so `../x` would
  // lead out of it.
  bad.artifact = boost::json::parse(R"({"locale":"../x","modules":[],"docs":[]})");
  EXPECT_EQ(settle(bad).error(), "artifact.locale missing/invalid");
  EXPECT_FALSE(run_now());
  EXPECT_FALSE(fsys::exists(root / "manifest.json"));

  EXPECT_EQ(settle(ResultBody{(scratch / "gone").native(), "g", true, {}, {}, artifact()}).error(),
            "invalid workspace path: No such file or directory");
}

// The refusal uses up the remembered id. The second settle of the same g1 therefore passes, even
// though no run is registered for it.
TEST_F(Coordinator, a_cancelled_result_is_refused_once_then_accepted) {
  {
    // The inner block gives the lock back before the settle below, which has to look into the same
    // set.
    auto hold = coordinator->cancelled_mutex.try_lock();
    coordinator->cancelled_ids.insert("g1");
  }
  EXPECT_EQ(settle(ok_result("g1")).error(), "cancelled generation");
  EXPECT_FALSE(cancelled_now().contains("g1"));
  EXPECT_FALSE(fsys::exists(root / "manifest.json"));
  ASSERT_TRUE(settle(ok_result("g1")));
  EXPECT_EQ(store::read_manifest(root)->status, "ready");
}

// The second commit sets aside the first tree and the third sets aside the second. Only the latest
// of them may remain under `.staging/old` when the third settle answers.
TEST_F(Coordinator, a_settle_leaves_only_its_own_replaced_tree_in_the_staging) {
  ASSERT_TRUE(settle(ok_result("a")));
  ASSERT_TRUE(settle(ok_result("b")));
  // A crash's leftover is claimed (renamed away for removal) by the next settle.
  fsys::create_directories(root / ".trash-from-a-crash" / "x");
  // The leftover's old name must be free as soon as the settle returns, even if the deletion
  // itself is still going on in the background.
  ASSERT_TRUE(settle(ok_result("c")));
  EXPECT_FALSE(fsys::exists(root / ".trash-from-a-crash"));
  EXPECT_EQ(test_support::entries_of(root / ".staging"), (std::set<std::string>{"old"}));
  EXPECT_TRUE(fsys::exists(root / ".staging" / "old" / "en" / "content" / "modules" / "core.md"));
  EXPECT_EQ(store::read_manifest(root)->generation, 3u);
}

// A settle reads the manifest, raises its generation and writes it back, so two of them must not
// interleave. If both read the empty store, both would write generation 1; the expected 2 shows
// that one waited for the other.
TEST_F(Coordinator, two_settles_of_one_workspace_at_once_both_commit_whole) {
  // The coroutine reaches the fixture through the lambda's capture, which lives in the lambda
  // object and not in the coroutine. `both` therefore has to outlive the run, which it does as a
  // local outside the loop.
  auto both = [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
    auto first = runtime.spawn(coordinator::handle_result(*coordinator, ok_result("a")));
    // Both tasks are spawned before either is joined; joining the first before spawning the second
    // would run them one after the other and prove nothing.
    auto second = runtime.spawn(coordinator::handle_result(*coordinator, ok_result("b")));
    auto first_done = first.join();
    auto one = co_await std::move(first_done);
    auto second_done = second.join();
    auto two = co_await std::move(second_done);
    // Two levels are checked: that the task itself ended with a value, and that this value is a
    // successful settle.
    co_return std::pair{one && one->has_value(), two && two->has_value()};
  };
  // A race may not show in a single try, so it is repeated on an emptied store; clearing also
  // makes generation 2 the right answer in each round.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    clear_store();
    auto const outcome = runtime.block_on(both());
    EXPECT_TRUE(outcome.first);
    EXPECT_TRUE(outcome.second);
    auto const manifest = store::read_manifest(root);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->generation, 2u) << "each read the manifest the other wrote";
    EXPECT_EQ(test_support::read_file(root / "en" / "content" / "modules" / "core.md").substr(0, 6), "# Core");
    EXPECT_TRUE(fsys::exists(root / "en" / "knowledge" / "core" / "_module.json"));
    EXPECT_FALSE(store::has_interrupted_swap(root));
  }
}

// Cancels go through the sidecar services; the global sidecar is a fake origin registered
// under the global key, or nothing.
class Cancel : public Coordinator {
 protected:
  // Pairs a sleeping child process with the fake origin's port, so the registry holds an instance
  // marked as running while requests go to the fake. The registry's mutex guards the insertion.
  void register_global(std::uint16_t port) {
    sidecar::SidecarInstance instance(test_support::sleeper_child(), port, true);
    instance.running = true;
    std::lock_guard lock(services.registry()->mutex);
    services.registry()->manager.insert_instance("__global__", std::move(instance));
  }
  std::expected<WikiStatusView, std::string> cancel(std::string path) {
    return runtime.block_on(coordinator::cancel_generation(*coordinator, services, std::move(path)));
  }

  // The base class's members are built first and destroyed last, so the runtime outlives both the
  // client and the services; the services in turn come after the client they are given.
  net::HttpClient http{runtime.io_context()};
  sidecar::SidecarServices services{runtime, http, runtime::system_clock(), sidecar::Timings{}.scaled(0.1),
                                    std::make_shared<test_support::TestHost>(scratch.path())};
};

// A cancel without a run must leave no trace: the manifest stays equal to the planted one, no id
// is remembered and no event is sent.
TEST_F(Cancel, without_a_run_nothing_changes) {
  write_manifest(ready_manifest(key));
  EXPECT_EQ(cancel(key).error(), "no active generation");
  EXPECT_EQ(*store::read_manifest(root), ready_manifest(key));
  EXPECT_TRUE(cancelled_now().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cancel((scratch / "gone").native()).error(), "invalid workspace path: No such file or directory");
}

// With no sidecar registered the cancel still succeeds. The status goes back to what the store
// really holds: "ready" after a commit, "absent" before the first one. Without a manifest none is
// created, so there is no place for the "cancelled" text and the view has no last error.
TEST_F(Cancel, rewrites_the_manifest_by_its_generation_without_a_sidecar) {
  test_support::LogCapture log;
  struct Case {
    char const* name;
    std::optional<WikiManifest> before;
    std::string status;
  };
  auto first = WikiManifest::make_new(key);
  Case const cases[] = {
      {"a first generation", first, "absent"},
      {"after a commit", ready_manifest(key), "ready"},
      {"no manifest", std::nullopt, "absent"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    clear_store();
    if (c.before) write_manifest(*c.before);
    put_run(run_of("g1"));
    auto const view = cancel(key);
    ASSERT_TRUE(view);
    EXPECT_FALSE(run_now());
    // The id is kept so that a result arriving late for this run is refused instead of committed.
    EXPECT_TRUE(cancelled_now().contains("g1"));
    EXPECT_EQ(view->status, c.status);
    auto const manifest = store::read_manifest(root);
    if (c.before) {
      auto expected = *c.before;
      expected.status = c.status;
      expected.last_error = "cancelled";
      EXPECT_EQ(manifest, expected);
      EXPECT_EQ(view->last_error, "cancelled");
    } else {
      EXPECT_FALSE(manifest);
      EXPECT_FALSE(view->last_error);
    }
    ASSERT_FALSE(events().empty());
    // The view returned to the caller and the one sent as an event must be the same text.
    EXPECT_EQ(events().back(), view_text(*view));
    EXPECT_EQ(log.level_of("[wiki] generation cancelled for " + key), log::LogLevel::warn);
  }
}

// The set is bounded by emptying it, not by dropping the oldest: with 64 ids inside, adding g1
// leaves g1 alone. The forgotten ids are then no longer refused as cancelled, but the id just
// cancelled is never lost.
TEST_F(Cancel, a_full_set_of_cancelled_ids_is_emptied_first) {
  {
    auto hold = coordinator->cancelled_mutex.try_lock();
    for (int i = 0; i < 64; ++i) coordinator->cancelled_ids.insert("old-" + std::to_string(i));
  }
  put_run(run_of("g1"));
  ASSERT_TRUE(cancel(key));
  EXPECT_EQ(cancelled_now(), (std::unordered_set<std::string>{"g1"}));
}

// The sidecar's answer does not decide the outcome: success, a 500 and no answer at all each end
// with the run gone and the cancel reported as done. The silent case relies on the services'
// timings, cut to a tenth, to end soon.
TEST_F(Cancel, asks_the_global_sidecar_and_bears_its_silence) {
  struct Case {
    char const* name;
    test_support::FakeOrigin::Reply reply;
  };
  Case const cases[] = {
      {"answering", {.status = 200, .body = R"({"cancelled":true})"}},
      {"refusing", {.status = 500, .body = "no"}},
      {"silent: cut at the cancel time-out", {.silent = true}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeOrigin origin(test_support::answering(c.reply));
    register_global(origin.port());
    put_run(run_of("g7"));
    auto const view = cancel(key);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, "absent");
    // The request must have reached the origin even where the reply was bad or never came; without
    // this check a cancel that skipped the sidecar would pass as well.
    auto const seen = origin.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().method, "POST");
    EXPECT_EQ(seen.front().target, "/api/wiki/cancel");
    EXPECT_EQ(seen.front().body, R"({"generationId":"g7","workspacePath":)" + json::to_text(key) + "}");
    EXPECT_FALSE(run_now());
    // Takes the instance out under the registry's lock, so the next case can register its own
    // origin's port under the same key.
    std::lock_guard lock(services.registry()->mutex);
    (void)services.registry()->manager.take_instance("__global__");
  }
}

}  // namespace
}  // namespace quillop::wiki
