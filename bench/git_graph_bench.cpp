// The commit graph of a 50,000-commit repository (made with `git fast-import`: a merge every 10
// commits, a tag every 500) at limit 5000, against
// `git log --graph --oneline --all --topo-order --max-count=5000` of it, median of 10 runs each
// (goal: within 1.2). The graph is timed through `read_git_graph` and its JSON written out,
// the work of `cmd_git_graph` without the bridge: a bridge round trip adds the same small
// cost to any command and would need the whole application started.
// Run: build/<tree>/programs/git_graph_bench
//
// The program works in a temporary folder of its own and removes it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "git_graph/git_graph.hpp"
#include "runtime/clock.hpp"
#include "worktree/git.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string history(int count) {
  std::string stream;
  int side_mark = 10 * count;
  for (int n = 1; n <= count; ++n) {
    auto const when = std::to_string(1700000000 + n);
    auto const content = "line " + std::to_string(n) + "\n";
    std::string parents;
    if (n > 1) parents = "from :" + std::to_string(n - 1) + "\n";
    if (n > 1 && n % 10 == 0) {
      ++side_mark;
      stream += "commit refs/heads/side\nmark :" + std::to_string(side_mark) + "\ncommitter B <b@example.invalid> " + when +
                " +0000\ndata 4\nside\nfrom :" + std::to_string(n - 1) + "\nM 100644 inline side.txt\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
      parents += "merge :" + std::to_string(side_mark) + "\n";
    }
    auto const message = "commit number " + std::to_string(n);
    stream += "commit refs/heads/main\nmark :" + std::to_string(n) + "\ncommitter A <a@example.invalid> " + when +
              " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n" + parents + "M 100644 inline file" +
              std::to_string(n % 100) + ".txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    if (n % 500 == 0) stream += "reset refs/tags/v" + std::to_string(n) + "\nfrom :" + std::to_string(n) + "\n\n";
  }
  return stream;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  auto const root = stdfs::temp_directory_path() / ("git-graph-bench-" + std::to_string(::getpid()));
  auto const repo = root / "repo";
  stdfs::create_directories(repo);
  std::ofstream(root / "stream", std::ios::binary) << history(50'000);
  auto const make = "cd '" + repo.string() + "' && git init -q -b main && git fast-import --quiet < '" +
                    (root / "stream").string() + "' && git checkout -q main";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }
  quillop::worktree::GitRunner const runner{.program = "git", .timings = {}, .clock = &quillop::runtime::system_clock()};
  quillop::git_graph::GitGraphGit const git{
      .available = [&] { return quillop::worktree::git_available(runner); },
      .run = [&](stdfs::path const& dir, std::vector<std::string> const& args) {
        return quillop::worktree::run_git(runner, dir, args);
      }};
  auto const log = "cd '" + repo.string() + "' && git log --graph --oneline --all --topo-order --max-count=5000 >/dev/null";
  std::vector<double> graph_ms, log_ms;
  std::size_t commits = 0, bytes = 0;
  for (int round = 0; round < 10; ++round) {
    auto start = Clock::now();
    auto graph = quillop::git_graph::read_git_graph(git, repo.string(), 5000);
    if (!graph) {
      std::fprintf(stderr, "graph failed: %s\n", graph.error().c_str());
      return 1;
    }
    bytes = boost::json::serialize(quillop::git_graph::to_json(*graph)).size();
    graph_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    commits = graph->size();
    start = Clock::now();
    if (std::system(log.c_str()) != 0) return 1;
    log_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  auto const graph = median_ms(graph_ms), plain = median_ms(log_ms);
  std::printf("commits %zu, reply %zu bytes\ncmd_git_graph work: %.1f ms median\ngit log --graph: %.1f ms median\nratio %.2f (goal <= 1.2)\n",
              commits, bytes, graph, plain, graph / plain);
  stdfs::remove_all(root);
  return 0;
}
