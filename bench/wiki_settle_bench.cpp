// The settle of a large wiki result as the coordinator does it once the route has read the
// body (the root, the manifest, the artifact's commit, the fingerprint scan, the manifest
// write), against the least any writer of the same documents does (the same files written in
// a plain loop into a fresh folder, then one rename). The body's parse is shown beside it.
// Also the peak resident memory of a fresh process that parses the body and settles it,
// against the body's size.
//
//   wiki_settle_bench [documents (2000)] [body MB (20)] [runs (7)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "disk_baseline.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/store.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace coordinator = quillop::wiki::coordinator;
namespace store = quillop::wiki::store;

std::string doc_path(int i) { return fmt::format("modules/part{}/doc{}.md", i % 40, i); }

// A result body as the sidecar posts it: `docs` documents of equal size, `bytes` in all.
std::string make_body(int docs, std::size_t bytes) {
  std::size_t const per_doc = bytes / static_cast<std::size_t>(docs);
  boost::json::array doc_values;
  for (int i = 0; i < docs; ++i) {
    std::string content;
    content.reserve(per_doc);
    while (content.size() + 64 < per_doc) content += fmt::format("Line {} of document {}: some words.\n", content.size(), i);
    doc_values.push_back(boost::json::object{{"path", doc_path(i)},
                                             {"title", fmt::format("Document {}", i)},
                                             {"content", content},
                                             {"citations", boost::json::array{"src/app/main.ts", "README.md"}}});
  }
  boost::json::array modules;
  for (int m = 0; m < 40; ++m)
    modules.push_back(boost::json::object{{"id", fmt::format("part{}", m)},
                                          {"title", fmt::format("Area {}", m)},
                                          {"summary", "A part."},
                                          {"cards", boost::json::object{{"overview", "An overview."}}}});
  boost::json::object artifact{{"locale", "en"},
                               {"modules", modules},
                               {"docs", doc_values},
                               {"usage", boost::json::object{{"inputTokens", 100}, {"outputTokens", 200}}}};
  return boost::json::serialize(boost::json::object{
      {"workspacePath", "/w"}, {"generationId", "g"}, {"ok", true}, {"artifact", artifact}});
}

// Milliseconds of the latest run: the body's parse (not part of the settle) and the settle.
struct Steps {
  double parse = 0;
  double settle = 0;
};
Steps last_steps;

// The body as the result route reads it.
std::optional<quillop::wiki::ResultBody> parse_body(std::string const& body) {
  auto const start = std::chrono::steady_clock::now();
  auto parsed = quillop::json::from_text<quillop::wiki::ResultBody>(body);
  last_steps.parse = bench::millis_since(start);
  if (!parsed) {
    std::fprintf(stderr, "parse: %s\n", parsed.error().render(quillop::json::Rendering::message_only).c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// One settle of a parsed body. What the commit set aside is removed afterwards, untimed: the
// coordinator leaves that to a detached job once the settle has answered.
bool settle(stdfs::path const& workspace, quillop::wiki::ResultBody const& body) {
  auto const start = std::chrono::steady_clock::now();
  auto settled = coordinator::settle_store(workspace, body);
  last_steps.settle = bench::millis_since(start);
  if (!settled) {
    std::fprintf(stderr, "settle: %s\n", settled.error().c_str());
    return false;
  }
  store::remove_trash(settled->trash);
  return true;
}

bool write_all(stdfs::path const& path, std::string const& bytes) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool const ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// The floor: the same documents, already in hand as texts, written into a fresh folder that
// one rename puts in place.
bool write_plainly(stdfs::path const& folder, std::vector<std::pair<std::string, std::string>> const& files) {
  stdfs::path const fresh = folder / "new";
  for (auto const& [path, text] : files) {
    stdfs::path const target = fresh / path;
    stdfs::create_directories(target.parent_path());
    if (!write_all(target, text)) return false;
  }
  std::error_code error;
  stdfs::rename(fresh, folder / "live", error);
  return !error;
}

std::vector<std::pair<std::string, std::string>> doc_files(std::string const& body) {
  std::vector<std::pair<std::string, std::string>> files;
  auto const value = boost::json::parse(body);
  for (auto const& doc : value.at("artifact").at("docs").as_array()) {
    std::string text = "# " + std::string(doc.at("title").as_string()) + "\n\n";
    text += std::string(doc.at("content").as_string()) + "\n";
    files.emplace_back(std::string(doc.at("path").as_string()), std::move(text));
  }
  return files;
}

// The peak resident memory of this process's own address space, in bytes: VmHWM, which
// (unlike ru_maxrss) does not start from the peak of the process that spawned it.
long own_peak_rss() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib < 0 ? -1 : kib * 1024L;
}

// The peak resident memory, in bytes, of a fresh process that reads the body and settles it.
long settle_peak_rss(char const* self, stdfs::path const& body_file, stdfs::path const& workspace,
                     stdfs::path const& report) {
  std::vector<std::string> args = {self, "--settle-once", body_file.string(), workspace.string(), report.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto const text = quillop::fs::read_file(report);
  return text ? std::atol(text->c_str()) : -1;
}

int settle_once(char const* body_file, char const* workspace, char const* report) {
  // The body as the route holds it: one buffer of its exact size.
  auto body = quillop::fs::read_file(body_file);
  if (!body) return 2;
  auto const parsed = parse_body(*body);
  if (!parsed || !settle(workspace, *parsed)) return 1;
  return write_all(report, std::to_string(own_peak_rss())) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::string(argv[1]) == "--settle-once") return settle_once(argv[2], argv[3], argv[4]);
  int const docs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::size_t const body_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  int const runs = argc > 3 ? std::atoi(argv[3]) : 7;
  if (docs < 1 || body_mb == 0 || runs < 1) {
    std::fprintf(stderr, "usage: wiki_settle_bench [documents] [body MB] [runs]\n");
    return 2;
  }
  stdfs::path const scratch = stdfs::temp_directory_path() / fmt::format("wiki_settle_bench-{}", ::getpid());
  stdfs::path const workspace = scratch / "ws";
  stdfs::path const plain = scratch / "plain";
  stdfs::create_directories(workspace);
  std::string const body = make_body(docs, body_mb * 1024 * 1024);
  auto const files = doc_files(body);
  std::printf("body: %zu bytes, %d documents\n", body.size(), docs);
  auto const parsed = parse_body(body);
  if (!parsed) return 1;

  std::vector<double> settle_ms;
  std::vector<double> plain_ms;
  // What a replacer of a whole tree also pays sooner or later: removing the tree it replaced.
  std::vector<double> plain_and_removal_ms;
  // Alternating, so both see the same state of the page cache and the disk; one warm-up each.
  for (int run = 0; run <= runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    stdfs::remove_all(plain);
    double const removal_run = bench::millis_since(start);
    stdfs::create_directories(plain);
    start = std::chrono::steady_clock::now();
    if (!write_plainly(plain, files)) {
      std::fprintf(stderr, "plain write failed\n");
      return 1;
    }
    double const plain_run = bench::millis_since(start);
    if (!parse_body(body) || !settle(workspace, *parsed)) {
      std::fprintf(stderr, "settle failed\n");
      return 1;
    }
    double const settle_run = last_steps.settle;
    if (run == 0) continue;
    plain_ms.push_back(plain_run);
    plain_and_removal_ms.push_back(plain_run + removal_run);
    settle_ms.push_back(settle_run);
    std::printf("run %d: settle %.1f ms (body parse before it %.1f ms), plain %.1f ms\n", run, settle_run,
                last_steps.parse, plain_run);
  }
  double const settle_median = bench::percentiles(settle_ms).p50;
  double const plain_median = bench::percentiles(plain_ms).p50;
  std::printf("settle median %.1f ms, plain writes + rename median %.1f ms, ratio %.2fx (goal <= 1.5x)\n",
              settle_median, plain_median, settle_median / plain_median);
  double const removal_median = bench::percentiles(plain_and_removal_ms).p50;
  std::printf("against plain writes + rename + removing the replaced tree (median %.1f ms): %.2fx\n", removal_median,
              settle_median / removal_median);

  stdfs::path const body_file = scratch / "body.json";
  if (!write_all(body_file, body)) return 1;
  long const peak = settle_peak_rss(argv[0], body_file, workspace, scratch / "peak.txt");
  if (peak < 0) {
    std::fprintf(stderr, "settle child failed\n");
    return 1;
  }
  std::printf("settle peak RSS %.1f MB for a %.1f MB body: %.2fx (goal <= 3x)\n", static_cast<double>(peak) / 1048576.0,
              static_cast<double>(body.size()) / 1048576.0, static_cast<double>(peak) / static_cast<double>(body.size()));
  stdfs::remove_all(scratch);
  return 0;
}
