// The repository wiki in the staged application, driven through the bridge as the interface
// drives it. On the real sidecar script: a full generation of a small git repository from
// status to "ready" (events, manifest, fingerprints, the .gitignore line, the reading
// commands), then an incremental one that keeps the user's notes, then a check that finds
// nothing to do. On the scriptable fake sidecar: a refused and a silent start, the start
// request as sent, the management API's progress and result routes called as a sidecar calls
// them (no run, a missing "done", a stale id, a cancelled id), and the sidecar environment
// that carries the management endpoint.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "support/sidecar_fixture.hpp"
#include "wiki/store.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void write_file(stdfs::path const& file, std::string const& text) {
  // Missing parent directories are made first, and an existing file is replaced. The stream is a
  // temporary that closes at the end of its statement, so the text is written out before the
  // caller's next step.
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// What `sha256sum` prints for the file: its 64 hexadecimal digits.
std::string sha256sum(stdfs::path const& file) {
  std::string const command = "sha256sum '" + file.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  // The digest comes first on the line, before the file name. If the command could not run, the
  // result is empty or short and the comparison with a stored hash fails.
  return out.substr(0, 64);
}

// Keys come back in the order the object holds them, so comparing the result checks the order in
// the sent JSON as well as the set of names.
std::vector<std::string> keys_of(json::object const& object) {
  std::vector<std::string> keys;
  for (auto const& entry : object) keys.emplace_back(entry.key());
  return keys;
}

// The consecutive distinct stages among the "generating" views of `payloads`.
std::vector<std::string> stages_of(std::vector<json::value> const& payloads) {
  // Only neighbours are merged: scan, scan, modules, docs, docs gives scan, modules, docs, while a
  // run that fell back from docs to scan would show scan twice and fail the comparison. Views
  // without "progress", such as the settled one, are passed over.
  std::vector<std::string> stages;
  for (auto const& payload : payloads) {
    auto const* progress = payload.as_object().if_contains("progress");
    if (!progress) continue;
    std::string stage(progress->at("stage").as_string());
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  return stages;
}

// Runs the application on a small repository under a temporary home. A test that wants the
// scriptable sidecar fills `fake` before start(); one that calls api_post() must first have set
// the port and token in `api`.
class WikiApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wiki setting has to be on disk before start() launches the application.
    home.write(".quillop/config.json", R"({"repoWikiEnabled":true})");
    write_file(workspace / ".gitignore", "*.log\n");
    write_file(workspace / "README.md", "# Repo\n");
    write_file(workspace / "package.json", R"({"scripts":{"test":"node --test"}})");
    write_file(workspace / "src" / "main.js", "console.log('main');\n");
    write_file(workspace / "src" / "lib" / "util.js", "export const one = 1;\n");
    write_file(workspace / "docs" / "guide.md", "# Guide\n");
    // This file matches the "*.log" line and the next lies in node_modules; both are bait that
    // must stay out of the fingerprints the first test lists.
    write_file(workspace / "debug.log", "ignored\n");
    write_file(workspace / "node_modules" / "dep" / "index.js", "skipped\n");
    ASSERT_EQ(std::system(("git -C '" + workspace.string() + "' init -q").c_str()), 0);
    write_file(probe / "probe.txt", "probe\n");
    // Answers and event names carry the canonical path, while commands are given the plain one. It
    // can be computed only here, since stdfs::canonical throws when the directory does not exist.
    canonical = stdfs::canonical(workspace).string();
    event = "wiki:status-changed:" + canonical;
  }

  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    LaunchOptions options;
    // Without a fake the default executable and its real sidecar script are used. The choice is
    // made at launch, so setting `fake` later would have no effect on the running application.
    if (fake) options.executable = app_tree_with_resources(home.path, fake->dir()) / "bin" / "quillop";
    options.environment = std::move(environment);
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    // The application starts the global sidecar as it comes up. A generation that needs it
    // while that start is still in its health check starts it again, which replaces the
    // starting instance, so one of the two starts ends "exited during health check". The
    // tests here are about the wiki, so they begin once the global sidecar runs.
    ASSERT_TRUE(eventually([&] { return call("cmd_get_global_server_url", {})["ok"] == true; }))
        << app->errors();
  }

  json::object call(std::string const& command, json::object args) {
    // The outer optional tells whether a client was set by a launch and the inner one holds it,
    // hence the dereference before the arrow. Calling this before start() is not valid.
    return (*client)->call(command, args);
  }
  json::object on_workspace(std::string const& command, json::object args = {}) {
    args["workspacePath"] = workspace.string();
    return call(command, std::move(args));
  }
  json::object status() { return on_workspace("cmd_wiki_status"); }

  // Starts the event tap and waits until it sees wiki events: generations of the probe
  // workspace, each cancelled again, until one of its events comes through.
  void tap_events() {
    // The tap runs on a workspace of its own, so the generations that test it leave no events
    // under the name the tests read. That is what lets the first test treat the front of its event
    // list as its own start.
    ASSERT_TRUE(tap.start());
    auto const probe_event = "wiki:status-changed:" + stdfs::canonical(probe).string();
    ASSERT_TRUE(eventually(
        [&] {
          (void)call("cmd_wiki_generate", {{"workspacePath", probe.string()}});
          (void)call("cmd_wiki_cancel", {{"workspacePath", probe.string()}});
          // One event is enough to show that the tap is connected. The command results are dropped
          // because a try may come too early; the loop simply asks again.
          return !tap.payloads(probe_event).empty();
        }))
        << app->errors();
  }

  // Posts to the management API as a sidecar would, with the bearer token. No answer is recorded
  // as a failure, but an empty reply is returned so that the caller's own checks still run and
  // report.
  LoopbackReply api_post(std::string const& route, json::value const& body) {
    auto reply = exchange_on_loopback(
        api.port, ManagementAccess::request(
                      "POST", route, {api.host(), api.bearer(), "Content-Type: application/json"},
                      json::serialize(body)));
    EXPECT_TRUE(reply) << "no answer to " << route;
    return reply.value_or(LoopbackReply{});
  }

  stdfs::path repowiki() const { return stdfs::path(canonical) / ".quillop" / "repowiki"; }
  json::object manifest() const {
    return json::parse(read_text(repowiki() / "manifest.json")).as_object();
  }

  TemporaryHome home;
  // Members are destroyed in reverse order: the tap, client and application go before this sweep,
  // and the sweep before the home directory. The two paths below are also built from `home`, so it
  // must stay first.
  ProcessSweep sweep{home.path};
  stdfs::path workspace = home.path / "repo";
  stdfs::path probe = home.path / "probe";
  std::string canonical;
  std::string event;
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  IpcEventTap tap{home.path};
  ManagementAccess api;
};

TEST_F(WikiApp, the_real_sidecar_generates_a_full_then_an_incremental_wiki) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The tap must be listening before the generation starts, otherwise the early "scan" events
  // could be missed and the checks on the first event and the stages would fail.
  ASSERT_NO_FATAL_FAILURE(tap_events());
  // The global sidecar was started after the management API bound: it carries the endpoint
  // (the script refuses every job with 503 otherwise).
  ASSERT_TRUE(port_file(home).has_value());
  ASSERT_NO_FATAL_FAILURE(
      read_management_access(sidecar_pid_on(*port_file(home), home.path), api, app->errors()));

  auto before = status();
  ASSERT_EQ(before["ok"], true) << json::serialize(before);
  // Both sides are serialized, so the order of the fields is checked too, and an extra field such
  // as "mode" or "progress" would be noticed.
  EXPECT_EQ(json::serialize(before["result"]),
            json::serialize(json::object{{"workspacePath", canonical},
                                         {"status", "absent"},
                                         {"generation", 0},
                                         {"locale", "zh"},
                                         {"moduleCount", 0},
                                         {"docCount", 0},
                                         {"autoUpdate", true}}));

  auto generated = on_workspace("cmd_wiki_generate", {{"mode", "full"}});
  ASSERT_EQ(generated["ok"], true) << json::serialize(generated) << app->errors();
  // A reference into `generated`, which therefore has to stay unchanged: the view is compared
  // below with the first event.
  auto const& view = generated["result"].as_object();
  EXPECT_EQ(view.at("status"), "generating");
  EXPECT_EQ(view.at("mode"), "full");
  EXPECT_EQ(json::serialize(view.at("progress")), R"({"stage":"scan","done":0,"total":0})");

  // Answers whether a "ready" event of the given generation has arrived. The number matters for
  // the second run, because the "ready" event of generation 1 is still in the tap's list then.
  auto ready_count = [&](std::uint64_t generation) {
    for (auto const& payload : tap.payload_values(event))
      if (payload.at("status") == "ready" && payload.at("generation") == generation) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return ready_count(1); }))
      << json::serialize(json::value_from(tap.payloads(event))) << app->errors();
  auto const first_events = tap.payload_values(event);
  // The answer to the command and the first event must be the same view, so an interface may take
  // its state from either one.
  EXPECT_EQ(first_events.front(), json::value(view));
  EXPECT_EQ(stages_of(first_events), (std::vector<std::string>{"scan", "modules", "docs"}));
  auto const& settled = first_events.back().as_object();
  EXPECT_EQ(settled.at("status"), "ready");
  EXPECT_FALSE(settled.contains("progress"));
  EXPECT_FALSE(settled.contains("mode"));

  // The manifest, as the store writes it.
  auto const text = read_text(repowiki() / "manifest.json");
  auto const stored = wiki::store::read_manifest(repowiki());
  ASSERT_TRUE(stored.has_value()) << text;
  // Reading the manifest and writing it again must give the same bytes. A field that read_manifest
  // drops, or a change of layout in manifest_text, shows up here.
  EXPECT_EQ(wiki::store::manifest_text(*stored), text);
  auto first = manifest();
  EXPECT_EQ(first.at("generation"), 1);
  EXPECT_EQ(first.at("status"), "ready");
  // The three modules are root, docs and src, as in the tree below. The four documents are one
  // page for each of them plus overview.md.
  EXPECT_EQ(first.at("moduleCount"), 3);
  EXPECT_EQ(first.at("docCount"), 4);
  ASSERT_TRUE(first.contains("lastGeneratedAt"));
  // A full run sets both times to the same value. The incremental run further down must leave
  // lastGeneratedAt as it is here.
  EXPECT_EQ(first.at("lastGeneratedAt"), first.at("lastUpdatedAt"));
  std::vector<std::string> paths;
  for (auto const& print : first.at("fingerprints").as_array()) {
    auto const& entry = print.as_object();
    std::string path(entry.at("path").as_string());
    paths.push_back(path);
    // The hash is checked against the system's own tool, not against the application's hashing
    // code.
    EXPECT_EQ(entry.at("hash"), sha256sum(workspace / path).c_str()) << path;
  }
  // The order is by byte value, so the capital of README.md sorts before the lower-case names.
  // Besides the two bait files, .gitignore itself is absent as well.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "docs/guide.md", "package.json",
                                             "src/lib/util.js", "src/main.js"}));
  // The user's own line is kept and the wiki's directory is added after it, which keeps the
  // generated files out of git.
  EXPECT_EQ(read_text(workspace / ".gitignore"), "*.log\n.quillop/\n");

  // The reading commands answer what the files hold.
  std::string const locale(first.at("locale").as_string());
  auto const live = repowiki() / locale;
  auto tree = on_workspace("cmd_wiki_tree");
  ASSERT_EQ(tree["ok"], true) << json::serialize(tree);
  auto doc_node = [](std::string const& path, std::string const& title) {
    return json::object{{"id", path}, {"title", title}, {"kind", "doc"}, {"path", path}, {"children", json::array{}}};
  };
  auto module_node = [](std::string const& id) {
    return json::object{{"id", id}, {"title", id}, {"kind", "module"}, {"path", id}, {"children", json::array{}}};
  };
  // The two lists are ordered differently: documents by name (docs, root, src, with the folder
  // ahead of overview.md), modules with root first. Serialized comparison makes both orders part
  // of the check.
  json::object const expected_tree{
      {"docs", json::array{json::object{{"id", "modules"},
                                        {"title", "modules"},
                                        {"kind", "folder"},
                                        {"path", "modules"},
                                        {"children", json::array{doc_node("modules/docs.md", "docs"),
                                                                 doc_node("modules/root.md", "root"),
                                                                 doc_node("modules/src.md", "src")}}},
                           doc_node("overview.md", "overview")}},
      {"modules", json::array{module_node("root"), module_node("docs"), module_node("src")}}};
  EXPECT_EQ(json::serialize(tree["result"]), json::serialize(expected_tree));

  auto doc = on_workspace("cmd_wiki_read_doc", {{"path", "modules/src.md"}});
  ASSERT_EQ(doc["ok"], true) << json::serialize(doc);
  EXPECT_EQ(doc["result"].at("title"), "src");
  EXPECT_EQ(doc["result"].at("content"), read_text(live / "content" / "modules" / "src.md").c_str());
  EXPECT_NE(doc["result"].at("content").as_string().find("- [main.js](src/main.js)"),
            json::string::npos);

  auto card = on_workspace("cmd_wiki_read_card", {{"moduleId", "src"}});
  ASSERT_EQ(card["ok"], true) << json::serialize(card);
  // With no card named in the request the answer is "all": the module's cards joined in the order
  // of kCardNames, with one more newline after each. The expected text is built the same way from
  // the files.
  std::string cards;
  for (auto const name : wiki::store::kCardNames)
    cards += read_text(live / "knowledge" / "src" / (std::string(name) + ".md")) + "\n";
  EXPECT_EQ(card["result"].at("card"), "all");
  EXPECT_EQ(card["result"].at("title"), "src");
  EXPECT_EQ(card["result"].at("content"), cards.c_str());

  // The notes are written into a file that the next run generates again, so this sets up the check
  // that regeneration carries them over.
  auto noted = on_workspace("cmd_wiki_set_user_notes", {{"moduleId", "src"}, {"notes", "Keep me"}});
  ASSERT_EQ(noted["ok"], true) << json::serialize(noted);
  EXPECT_TRUE(noted["result"].is_null());
  auto const module_file = live / "knowledge" / "src" / "_module.json";
  EXPECT_EQ(json::parse(read_text(module_file)).at("userNotes"), "Keep me");

  // One edited file: an incremental run, generation 2, the notes kept.
  write_file(workspace / "src" / "main.js", "console.log('main, edited');\n");
  auto again = on_workspace("cmd_wiki_generate", {{"mode", "auto"}});
  ASSERT_EQ(again["ok"], true) << json::serialize(again) << app->errors();
  EXPECT_EQ(again["result"].at("status"), "generating");
  EXPECT_EQ(again["result"].at("mode"), "incremental");
  ASSERT_TRUE(eventually([&] { return ready_count(2); })) << app->errors();
  auto second = manifest();
  EXPECT_EQ(second.at("generation"), 2);
  // An incremental run raises the generation but is not a new full generation, so this time stays
  // that of the first run.
  EXPECT_EQ(second.at("lastGeneratedAt"), first.at("lastGeneratedAt"));
  EXPECT_EQ(json::parse(read_text(repowiki() / locale / "knowledge" / "src" / "_module.json")).at("userNotes"),
            "Keep me");
  for (auto const& print : second.at("fingerprints").as_array()) {
    if (print.at("path") == "src/main.js") {
      // The stored fingerprint has to follow the edit; with the old hash the file would count as
      // changed again at the next check.
      EXPECT_EQ(print.at("hash"), sha256sum(workspace / "src" / "main.js").c_str());
    }
  }

  // Just updated: the check answers the status and starts nothing.
  auto checked = on_workspace("cmd_wiki_check_update");
  ASSERT_EQ(checked["ok"], true) << json::serialize(checked);
  EXPECT_EQ(checked["result"].at("status"), "ready");
  EXPECT_EQ(checked["result"].at("generation"), 2);
  EXPECT_FALSE(checked["result"].as_object().contains("mode"));
  // Comparing with a plain status call shows that the check left nothing behind, neither a running
  // job nor a changed field.
  EXPECT_EQ(json::serialize(checked["result"]), json::serialize(status()["result"]));
}

TEST_F(WikiApp, the_fake_sidecar_refuses_stays_silent_and_reports_through_the_management_api) {
  // Has to come before start(), which looks at `fake` to choose the executable.
  fake.emplace();
  // The replies are used one per start request, in this order: a refusal, no answer, an
  // acceptance. Changing the number or order of the generate calls below would shift which reply
  // each of them gets.
  fake->configure(json::object{
      {"wiki", json::object{{"start", json::array{json::object{{"status", 409}, {"body", "busy"}},
                                                  json::object{{"silent", true}},
                                                  json::object{{"status", 202}, {"body", {{"accepted", true}}}}}}}}});
  // The start waits a tenth of its ten seconds.
  ASSERT_NO_FATAL_FAILURE(start({{"QUILLOP_WIKI_TIMING_SCALE", "0.1"}}));
  // Reads the fake's log afresh at each call, in order of arrival. Refused and unanswered starts
  // count too, since the fake logs the request and not its outcome.
  auto starts = [&] {
    std::vector<json::object> out;
    for (auto const& request : fake->events("request"))
      if (request.at("url") == "/api/wiki/start") out.push_back(request);
    return out;
  };

  auto busy = on_workspace("cmd_wiki_generate", {{"mode", "full"}});
  EXPECT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["error"], "wiki/start rejected: busy");
  auto silent = on_workspace("cmd_wiki_generate", {});
  EXPECT_EQ(silent["ok"], false);
  EXPECT_TRUE(std::string(silent["error"].as_string()).starts_with("dispatch wiki/start: "))
      << json::serialize(silent);
  // Neither failed start may leave a run behind: a leftover "generating" state would show here as
  // a status or a "mode".
  auto untouched = status();
  EXPECT_EQ(untouched["result"].at("status"), "absent") << json::serialize(untouched);
  EXPECT_FALSE(untouched["result"].as_object().contains("mode"));

  auto accepted = on_workspace("cmd_wiki_generate", {{"mode", "full"}});
  ASSERT_EQ(accepted["ok"], true) << json::serialize(accepted) << app->errors();
  EXPECT_EQ(accepted["result"].at("status"), "generating");
  // The first event is the accepted start's: the refusals sent none.
  auto first_event = (*client)->wait_for_event(event);
  ASSERT_TRUE(first_event.has_value());
  EXPECT_EQ(first_event->at("payload"), accepted["result"]);

  auto const sent = starts();
  // The 409, the silent and the accepted start all reached the sidecar; the last one is the job
  // followed from here on.
  ASSERT_EQ(sent.size(), 3u);
  auto const body = json::parse(sent.back().at("body").as_string()).as_object();
  // The exact list of keys, so a field added to or removed from the request fails here, as does
  // another order.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"changedPaths", "generationId", "locale",
                                                     "mode", "workspacePath"}));
  EXPECT_EQ(body.at("changedPaths"), json::array{});
  EXPECT_EQ(body.at("mode"), "full");
  EXPECT_EQ(body.at("workspacePath"), canonical.c_str());
  std::string const id(body.at("generationId").as_string());
  // A UUID in text form has 32 hexadecimal digits and 4 dashes. The version digit follows groups
  // of 8 and 4 digits with their dashes: 8 + 1 + 4 + 1 = index 14, and '4' there marks a random
  // UUID.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  // The sidecar that took the job was handed the management endpoint and its token.
  json::object env;
  // More than one sidecar may have been started, so the environment is taken from the process
  // whose pid logged the accepted request.
  for (auto const& started : fake->events("start"))
    if (started.at("pid") == sent.back().at("pid")) env = started.at("env").as_object();
  ASSERT_TRUE(env.contains("QUILLOP_MANAGEMENT_PORT")) << json::serialize(env);
  ASSERT_TRUE(env.contains("QUILLOP_MANAGEMENT_TOKEN")) << json::serialize(env);
  api.port = static_cast<std::uint16_t>(std::stoul(std::string(env.at("QUILLOP_MANAGEMENT_PORT").as_string())));
  api.token = std::string(env.at("QUILLOP_MANAGEMENT_TOKEN").as_string());

  auto progress = [&](std::string const& generation, json::object report) {
    return json::object{{"workspacePath", canonical}, {"generationId", generation}, {"progress", std::move(report)}};
  };
  json::object const modules{{"stage", "modules"}, {"current", "src"}, {"done", 1}, {"total", 3}};
  struct Report {
    char const* name;
    char const* route;
    json::object body;
    unsigned status;
    // A null answer means that only the status is compared, because the text of the 422 reply is
    // not fixed by this test.
    char const* answer;
  };
  // The directory exists but has had no generation, which separates "no run here" from a path that
  // cannot be found.
  stdfs::create_directories(home.path / "idle");
  // Order matters: the valid report comes last, so the progress seen afterwards proves both that
  // it was taken and that the earlier ones did not end the run. A stale id is answered with status
  // 200 and "ok" false; a body without "done" gets a 422.
  std::vector<Report> const reports{
      {"no run", "/api/wiki/progress",
       {{"workspacePath", (home.path / "idle").string()}, {"generationId", id}, {"progress", modules}},
       200, R"({"ok":true})"},
      {"no done", "/api/wiki/progress", progress(id, {{"stage", "docs"}, {"total", 3}}), 422, nullptr},
      {"stale progress", "/api/wiki/progress", progress("stale", modules), 200,
       R"({"error":"stale generation id","ok":false})"},
      {"stale result", "/api/wiki/result",
       {{"workspacePath", canonical}, {"generationId", "stale"}, {"ok", false}, {"error", "x"}}, 200,
       R"({"error":"stale generation id","ok":false})"},
      {"progress", "/api/wiki/progress", progress(id, modules), 200, R"({"ok":true})"},
  };
  for (auto const& report : reports) {
    auto reply = api_post(report.route, report.body);
    EXPECT_EQ(reply.status, report.status) << report.name << ": " << reply.body;
    if (report.answer) {
      EXPECT_EQ(reply.body, report.answer) << report.name;
    }
  }
  auto running = status()["result"].as_object();
  EXPECT_EQ(running.at("status"), "generating") << "the run is kept";
  // The stale failure result must not have ended the run, and the sidecar's report must be shown
  // as it was sent, including "current".
  EXPECT_EQ(running.at("progress"), modules);

  // Cancelled: the sidecar is told, the run's late result is refused once, then stored.
  auto cancelled = on_workspace("cmd_wiki_cancel");
  ASSERT_EQ(cancelled["ok"], true) << json::serialize(cancelled);
  // No wiki was ever written, so there is no manifest to mark.
  EXPECT_EQ(cancelled["result"].at("status"), "absent") << json::serialize(cancelled);
  EXPECT_FALSE(cancelled["result"].as_object().contains("mode"));
  // The cancel request may reach the fake after the command has answered, so the log is polled.
  // The first cancel found decides, and its body is compared as text, key order included.
  ASSERT_TRUE(eventually([&] {
    for (auto const& request : fake->events("request"))
      if (request.at("url") == "/api/wiki/cancel")
        return request.at("body") == json::serialize(json::object{{"generationId", id}, {"workspacePath", canonical}}).c_str();
    return false;
  }));
  json::object const artifact{
      {"locale", "en"},
      {"modules", json::array{json::object{{"id", "src"}, {"title", "Sources"}, {"cards", {{"overview", "All of it"}}}}}},
      {"docs", json::array{json::object{{"path", "overview.md"}, {"title", "Overview"}, {"content", "Hello"}}}}};
  // The same body is posted twice. The first post meets the mark left by the cancel and is
  // refused; that uses the mark up, so the second is stored as a normal result.
  json::object const late{{"workspacePath", canonical}, {"generationId", id}, {"ok", true}, {"artifact", artifact}};
  auto refused = api_post("/api/wiki/result", late);
  EXPECT_EQ(refused.body, R"({"error":"cancelled generation","ok":false})");
  EXPECT_FALSE(stdfs::exists(repowiki() / "manifest.json")) << "the refused artifact is not stored";
  auto stored = api_post("/api/wiki/result", late);
  EXPECT_EQ(stored.body, R"({"ok":true})");
  // The refused post did not count: the first artifact that is stored makes generation 1.
  EXPECT_EQ(manifest().at("generation"), 1);
  // The page file is put together from the artifact's title and content: "Overview" becomes the
  // heading, then a blank line, then "Hello" with a closing newline.
  EXPECT_EQ(read_text(repowiki() / "en" / "content" / "overview.md"), "# Overview\n\nHello\n");

  // An edited file, then "auto": the fake is told which one.
  write_file(workspace / "src" / "main.js", "console.log('edited at last');\n");
  auto incremental = on_workspace("cmd_wiki_generate", {{"mode", "auto"}});
  ASSERT_EQ(incremental["ok"], true) << json::serialize(incremental);
  EXPECT_EQ(incremental["result"].at("mode"), "incremental");
  auto const next = json::parse(starts().back().at("body").as_string()).as_object();
  EXPECT_EQ(next.at("mode"), "incremental");
  EXPECT_EQ(next.at("changedPaths"), (json::array{"src/main.js"}));
  // Cancelled after a committed wiki: "ready" again, marked in the manifest.
  auto stopped = on_workspace("cmd_wiki_cancel");
  ASSERT_EQ(stopped["ok"], true) << json::serialize(stopped);
  // With a committed wiki to fall back on, a cancel returns to "ready" and not to "absent". The
  // cancel is recorded as lastError while the generation stays 1.
  EXPECT_EQ(stopped["result"].at("status"), "ready");
  EXPECT_EQ(stopped["result"].at("lastError"), "cancelled");
  EXPECT_EQ(manifest().at("lastError"), "cancelled");
  EXPECT_EQ(manifest().at("generation"), 1);

  // Freshly updated: the check answers the status and sends nothing.
  auto const asked = starts().size();
  auto checked = on_workspace("cmd_wiki_check_update");
  ASSERT_EQ(checked["ok"], true) << json::serialize(checked);
  EXPECT_EQ(checked["result"], stopped["result"]);
  EXPECT_EQ(starts().size(), asked);
}

TEST_F(WikiApp, auto_picks_incremental_up_to_three_tenths_changed_and_full_beyond_or_on_go_mod) {
  fake.emplace();
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    char const* name;
    int edited;       // of the hundred files f00..f99
    bool go_mod;      // the root's go.mod edited too
    char const* mode;  // nullptr: nothing changed, nothing sent
  };
  // The first two cases sit on either side of the limit: 30 of 100 is exactly three tenths and
  // still incremental, 31 is the first beyond it. One changed go.mod is a mere hundredth, yet it
  // forces a full run.
  std::vector<Case> const cases{
      {"30 of 100", 30, false, "incremental"},
      {"31 of 100", 31, false, "full"},
      {"go.mod alone", 0, true, "full"},
      {"nothing", 0, false, nullptr},
  };
  // The cases share one application and one log, so the starts are filtered by workspace. Without
  // that, the counts of 1 and 2 below would include the earlier cases.
  auto starts_for = [&](std::string const& path) {
    std::vector<json::object> out;
    for (auto const& request : fake->events("request")) {
      if (request.at("url") != "/api/wiki/start") continue;
      auto body = json::parse(request.at("body").as_string()).as_object();
      if (body.at("workspacePath") == path.c_str()) out.push_back(body);
    }
    return out;
  };
  bool have_access = false;
  for (auto const& c : cases) {
    // A new directory for each case gives it a history of its own. The index is the distance of
    // `c` from the start of the vector, which works because `c` is a reference to the element and
    // not a copy.
    auto const dir = home.path / (std::string("modes-") + std::to_string(&c - cases.data()));
    // 99 files and go.mod: a hundred fingerprints.
    for (int i = 0; i < 99; ++i) write_file(dir / ("f" + std::to_string(100 + i).substr(1) + ".txt"), "x\n");
    write_file(dir / "go.mod", "module x\n");
    auto const path = stdfs::canonical(dir).string();
    auto full = call("cmd_wiki_generate", {{"workspacePath", dir.string()}, {"mode", "full"}});
    ASSERT_EQ(full["ok"], true) << c.name << json::serialize(full) << app->errors();
    // The endpoint is read from the environment of a started sidecar, so it is looked up after the
    // first accepted generation. The later cases use the same application and keep the values.
    if (!have_access) {
      for (auto const& started : fake->events("start")) {
        auto const& env = started.at("env").as_object();
        if (env.contains("QUILLOP_MANAGEMENT_PORT") && env.contains("QUILLOP_MANAGEMENT_TOKEN")) {
          api.port = static_cast<std::uint16_t>(std::stoul(std::string(env.at("QUILLOP_MANAGEMENT_PORT").as_string())));
          api.token = std::string(env.at("QUILLOP_MANAGEMENT_TOKEN").as_string());
          have_access = true;
        }
      }
      ASSERT_TRUE(have_access);
    }
    // An empty artifact is enough: the later choice of mode depends on the workspace's files, not
    // on what the wiki says.
    json::object const artifact{{"locale", "en"}, {"modules", json::array{}}, {"docs", json::array{}}};
    auto const first = starts_for(path);
    ASSERT_EQ(first.size(), 1u) << c.name;
    // The full run has to be settled before anything is edited. This gives "auto" a finished wiki
    // with fingerprints to compare against.
    auto settled = api_post("/api/wiki/result", json::object{{"workspacePath", path},
                                                             {"generationId", first[0].at("generationId")},
                                                             {"ok", true},
                                                             {"artifact", artifact}});
    ASSERT_EQ(settled.body, R"({"ok":true})") << c.name;

    std::vector<std::string> changed;
    for (int i = 0; i < c.edited; ++i) {
      // Adding 100 and dropping the first digit pads to two places: 7 becomes "107", then "07", so
      // the name is f07.txt. Names therefore sort in the order of the loop, the order in which
      // changedPaths is expected.
      auto const name = "f" + std::to_string(100 + i).substr(1) + ".txt";
      write_file(dir / name, "edited\n");
      changed.push_back(name);
    }
    if (c.go_mod) write_file(dir / "go.mod", "module y, edited\n");
    auto again = call("cmd_wiki_generate", {{"workspacePath", dir.string()}, {"mode", "auto"}});
    ASSERT_EQ(again["ok"], true) << c.name << json::serialize(again);
    auto const sent = starts_for(path);
    if (!c.mode) {
      EXPECT_EQ(again["result"].at("status"), "ready") << c.name;
      EXPECT_EQ(sent.size(), 1u) << c.name << ": nothing is sent";
      // The remaining checks need a mode, and building a string_view from a null pointer would be
      // undefined behaviour.
      continue;
    }
    EXPECT_EQ(again["result"].at("mode"), c.mode) << c.name;
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[1].at("mode"), c.mode) << c.name;
    // Stays empty for a full run, even with 31 edited files: the list of changed paths is sent
    // with an incremental job only.
    json::array expected;
    if (std::string_view(c.mode) == "incremental")
      for (auto const& name : changed) expected.emplace_back(name);
    EXPECT_EQ(sent[1].at("changedPaths"), expected) << c.name;
  }
}

}  // namespace
}  // namespace quillop::integration
