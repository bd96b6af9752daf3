// The search against `grep -rlF` on a large generated corpus: transcripts in the sidecars'
// format and workspace files, English and Chinese, with planted phrases (the generator of
// tests/search/search_corpus.hpp).
// - recall: every phrase, quoted, must be found in every session and file grep lists, with
//   the limit raised to the number of sessions (files) that hold it;
// - query time, p50 and p95, per class: sessions and files, raw and quoted (limit 50; goal
//   p95 under 20 ms);
// - the index size against the text it indexes (goal: at most 1.5 times);
// - the resident set of the process that indexed, idle (engine open, nothing indexed) and
//   after the start-up pass and the workspace build (goal: at most 2 x idle + 64 MiB).
// Run: build/bench/programs/search_oracle [total MB = 300] [folder to keep and reuse]
// The indexing runs in a process of its own (this program run with "index <folder>"), so
// that its resident set holds nothing of the generator.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../tests/search/search_corpus.hpp"
#include "disk_baseline.hpp"
#include "search/file_indexer.hpp"
#include "search/session_index.hpp"
#include "search/session_indexer.hpp"

// The program plays two roles. As the parent, run generates the corpus, starts this same binary as
// an indexing child, then opens the finished indexes and compares their answers with grep's. As
// the child, index_child builds both indexes and prints its own memory use, which the parent
// captures through output_of and passes on. The folder is their shared state, and what already
// exists in it decides which stages are skipped. Sizes are taken after the child has ended and
// before the parent opens the indexes.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;
namespace search = quillop::search;
namespace indexer = quillop::search::session_indexer;
namespace corpus = quillop::search::testing::corpus;
using Clock = std::chrono::steady_clock;

// Measured runs per query. The loops go from 0 to kRuns inclusive, and run 0 is a warm-up that is
// not sampled.
constexpr int kRuns = 5;

// The first two numbers in statm are total and resident size, both in pages: 25600 resident pages
// of 4096 bytes make 100 MB.
double rss_mb() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
}

// Adds up file lengths, not disk blocks. With the error code, a folder that does not exist counts
// as 0 instead of throwing.
std::uint64_t tree_bytes(fs::path const& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto const& entry : fs::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  return total;
}

// What `argv` prints on its standard output.
std::string output_of(std::vector<std::string> const& args) {
  std::vector<char*> argv;
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[65536];
  // Reads to end of file before the wait: a child with more output than the pipe holds would
  // otherwise block on writing while this process waits for it. End of file comes only because the
  // parent closed its own write end first.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The files grep lists for `phrase` below `dir`, relative to it.
std::set<std::string> grep_files(fs::path const& dir, std::string const& phrase) {
  std::set<std::string> out;
  // The "--" keeps a phrase that starts with a dash from being taken as an option.
  auto const text = output_of({"grep", "-rlF", "--", phrase, dir.string()});
  std::size_t from = 0;
  for (auto end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from))
    out.insert(fs::path(text.substr(from, end - from)).lexically_relative(dir).generic_string());
  return out;
}

int index_child(fs::path const& root) {
  fs::path const data = root / "data";
  // Both engines are opened before the idle figure is taken, so later growth is due to indexing
  // and not to opening them.
  auto index = search::SessionIndex::create(data / "search_index" / "sessions", data, indexer::index_all_sessions);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    return 3;
  }
  search::FileIndexManager files(data / "search_index" / "workspaces");
  double const idle = rss_mb();
  auto start = Clock::now();
  auto indexed = (*index)->index_all_sessions();
  if (!indexed) {
    std::fprintf(stderr, "%s\n", indexed.error().c_str());
    return 3;
  }
  double const session_s = millis_since(start) / 1000;
  double const after_sessions = rss_mb();
  start = Clock::now();
  auto built = files.refresh_or_create((root / "workspace").string());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 3;
  }
  double const files_s = millis_since(start) / 1000;
  std::printf("index %llu sessions %.1f s, %llu files %.1f s\n", static_cast<unsigned long long>(*indexed), session_s,
              static_cast<unsigned long long>(built->first), files_s);
  // The last figure is read while both engines are still open. An idle size of 30 MB gives a goal
  // of 2 x 30 + 64 = 124 MB.
  std::printf("rss idle %.1f MB, after the session pass %.1f MB, after the workspace build %.1f MB "
              "(goal <= %.1f MB)\n",
              idle, after_sessions, rss_mb(), 2 * idle + 64);
  return 0;
}

int run(std::uint64_t total_mb, std::optional<fs::path> kept, char const* self) {
  char pattern[] = "/tmp/quillop-search-oracle-XXXXXX";
  if (!kept && ::mkdtemp(pattern) == nullptr) return 2;
  fs::path const root = kept ? *kept : fs::path(pattern);
  fs::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  fs::path const data = root / "data";
  fs::path const workspace = root / "workspace";
  // The marker is written after generate returns, so an interrupted generation is repeated. Once
  // it exists, the requested size has no effect on a kept folder.
  if (!fs::exists(root / "generated")) {
    auto const start = Clock::now();
    // Five sixths go to transcripts and one sixth to files: 300 MB splits into 250 and 50.
    std::uint64_t const bytes = total_mb * 1024 * 1024;
    auto const made = corpus::generate(root, corpus::Options{.transcript_bytes = bytes * 5 / 6,
                                                             .file_bytes = bytes / 6,
                                                             .sessions = 3000,
                                                             .files = 4000});
    std::printf("generated %.0f MB of transcripts and %.0f MB of files (%.1f s)\n",
                static_cast<double>(made.transcript_bytes) / 1048576.0, static_cast<double>(made.file_bytes) / 1048576.0,
                millis_since(start) / 1000);
    std::ofstream(root / "generated") << "1\n";
  }
  // The presence of the folder is the whole test, so a kept corpus is indexed anew only after
  // search_index has been deleted.
  if (!fs::exists(data / "search_index")) {
    auto const out = output_of({self, "index", root.string()});
    std::fputs(out.c_str(), stdout);
  }
  double const transcripts = static_cast<double>(tree_bytes(data / "sessions"));
  double const files_text = static_cast<double>(tree_bytes(workspace));
  double const session_index = static_cast<double>(tree_bytes(data / "search_index" / "sessions"));
  double const file_index = static_cast<double>(tree_bytes(data / "search_index" / "workspaces"));
  std::printf("index size: sessions %.0f MB for %.0f MB (%.2fx), files %.0f MB for %.0f MB (%.2fx), "
              "together %.2fx (goal <= 1.5x)\n",
              session_index / 1048576, transcripts / 1048576, session_index / transcripts, file_index / 1048576,
              files_text / 1048576, file_index / files_text, (session_index + file_index) / (transcripts + files_text));

  auto index = search::SessionIndex::create(data / "search_index" / "sessions", data, indexer::index_all_sessions);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    return 2;
  }
  // Opened on the folder that the child filled. ws below is put together as in index_child, so
  // searches name the workspace that was built.
  search::FileIndexManager files(data / "search_index" / "workspaces");
  std::string const ws = workspace.string();

  // Recall, quoted, within the candidate rule.
  std::size_t session_expected = 0, session_found = 0, file_expected = 0, file_found = 0;
  for (auto const& phrase : corpus::phrases()) {
    std::set<std::string> sessions;
    // grep lists files while the search answers sessions, so the names are mapped to session ids
    // first, and the set drops repeats.
    for (auto const& f : grep_files(data / "sessions", phrase)) sessions.insert(corpus::session_of(f));
    auto const file_set = grep_files(workspace, phrase);
    std::string const quoted = "\"" + phrase + "\"";
    // The limit equals the number of right answers, so a wrong hit takes the place of a right one
    // and lowers the recall. With 12 sessions expected, 11 right and one wrong count as 11/12. The
    // minimum of 1 avoids a limit of zero for a phrase that grep does not find.
    auto const s = indexer::search(**index, quoted, std::max<std::size_t>(1, sessions.size()));
    auto const f = files.search(quoted, ws, std::max<std::size_t>(1, file_set.size()), 10);
    // A refused query finds nothing: it counts as missing everything.
    if (!s) std::printf("  refused: %s: %s\n", quoted.c_str(), s.error().c_str());
    if (!f) std::printf("  refused (files): %s: %s\n", quoted.c_str(), f.error().c_str());
    // Set outside the checks below, so that a refused query leaves zeros for the totals and the
    // miss line.
    std::size_t s_hits = 0, f_hits = 0, snippets = 0, s_count = 0;
    if (s) {
      s_count = s->hits.size();
      for (auto const& hit : s->hits) {
        if (sessions.contains(hit.session_id)) ++s_hits;
        if (hit.snippet) ++snippets;
      }
    }
    if (f)
      for (auto const& hit : f->hits)
        if (file_set.contains(hit.path)) ++f_hits;
    session_expected += sessions.size();
    session_found += s_hits;
    file_expected += file_set.size();
    file_found += f_hits;
    // A hit without a snippet is reported here as well, even when the recall is complete; it does
    // not lower the recall figures.
    if (s_hits < sessions.size() || f_hits < file_set.size() || snippets < s_count)
      std::printf("  miss: %-30s sessions %zu/%zu (snippets %zu/%zu), files %zu/%zu\n", phrase.c_str(), s_hits,
                  sessions.size(), snippets, s_count, f_hits, file_set.size());
  }
  std::printf("recall, quoted: sessions %zu/%zu (%.3f), files %zu/%zu (%.3f)\n", session_found, session_expected,
              static_cast<double>(session_found) / static_cast<double>(session_expected), file_found, file_expected,
              static_cast<double>(file_found) / static_cast<double>(file_expected));

  // Latency per class, warm, limit 50.
  struct Class {
    char const* name;
    bool files;
    bool quoted;
  };
  // Four passes over the same phrases. Raw and quoted differ only in the added quotes, files and
  // sessions only in the engine that is asked.
  for (Class const c : {Class{"sessions raw", false, false}, Class{"sessions quoted", false, true},
                        Class{"files raw", true, false}, Class{"files quoted", true, true}}) {
    std::vector<double> samples;
    std::size_t refused = 0;
    for (auto const& phrase : corpus::phrases()) {
      std::string const query = c.quoted ? "\"" + phrase + "\"" : phrase;
      for (int i = 0; i <= kRuns; ++i) {
        auto const begin = Clock::now();
        bool ok = c.files ? files.search(query, ws, 50, 10).has_value() : indexer::search(**index, query, 50).has_value();
        double const ms = millis_since(begin);
        // Counted in the warm-up run, so a phrase adds at most one, however often it is repeated.
        // The times of refused queries still go into the samples.
        if (!ok && i == 0) ++refused;
        if (i > 0) samples.push_back(ms);
      }
    }
    auto const p = percentiles(samples);
    std::printf("%-16s p50 %6.2f ms  p95 %6.2f ms  (goal p95 < 20 ms), %zu of %zu queries refused\n", c.name, p.p50,
                p.p95, refused, corpus::phrases().size());
  }
  // Further queries to time, separated by "|" (for example a lone common Chinese character,
  // which is asked for as a prefix of any term).
  if (char const* extra = std::getenv("QUILLOP_SEARCH_ORACLE_QUERIES")) {
    std::string const list = extra;
    std::size_t from = 0;
    // "a|b" gives "a" from 0, then "b" from 2, and ends with from = 4 past the size of 3. Because
    // of the <=, an empty list or a trailing separator yields one empty query, which is run like
    // the others.
    while (from <= list.size()) {
      auto end = list.find('|', from);
      if (end == std::string::npos) end = list.size();
      std::string const query = list.substr(from, end - from);
      from = end + 1;
      std::vector<double> samples;
      std::uint64_t total = 0;
      for (int i = 0; i <= kRuns; ++i) {
        auto const begin = Clock::now();
        auto const found = indexer::search(**index, query, 50);
        double const ms = millis_since(begin);
        // Stays 0 if the search is refused; the query is timed all the same.
        if (found) total = found->total_count;
        if (i > 0) samples.push_back(ms);
      }
      auto const p = percentiles(samples);
      std::printf("%-16s p50 %6.2f ms  p95 %6.2f ms  (%llu sessions among the candidates)\n", query.c_str(), p.p50,
                  p.p95, static_cast<unsigned long long>(total));
    }
  }
  // Closes the session index before the folder is removed.
  index->reset();
  if (!kept) fs::remove_all(root);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The child role, chosen before the numbers are parsed. It takes exactly two arguments, the word
  // and the folder, as run passes them.
  if (argc == 3 && std::string(argv[1]) == "index") return bench::index_child(argv[2]);
  std::uint64_t const total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  // Text that is not a number parses as 0 and ends here.
  if (total_mb == 0) {
    std::fprintf(stderr, "usage: search_oracle [total MB > 0] [folder to keep and reuse]\n");
    return 2;
  }
  std::optional<std::filesystem::path> kept;
  if (argc > 2) kept = std::filesystem::path(argv[2]);
  // On Linux this path leads to the running binary, so the child starts whatever the current
  // folder or argv[0] is. It contains a slash, so posix_spawnp does not search PATH for it.
  return bench::run(total_mb, kept, "/proc/self/exe");
}
