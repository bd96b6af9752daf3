// The session search on a large chat history, against what its work cannot avoid: generated
// transcripts, English and Chinese, in 10,000 sessions with their `sessions.json`.
// - queries (rare, common, Chinese, two-word) through `session_indexer::search`, against
//   `rg -F -c` and `grep -rF -c` over `sessions/`, warm cache (goal: 50 times faster than rg
//   at the median, p95 under 20 ms);
// - the start-up pass (`session_indexer::index_all_sessions`) against a bare Xapian writer
//   adding the same documents, analysed beforehand: transcript MB/s and peak RSS, each in a
//   child process of its own (goal: at least 0.8 of the bare writer's rate);
// - `reindex_session` after a one-line append, 100 times (goal: p95 under 50 ms).
// Run: build/bench/programs/search_bench [total MB = 1024] [sessions = 10000]
//
// The program works in a temporary folder of its own (HOME points there too, so the log
// lines land in it) and removes it. `rg` must be installed.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <xapian.h>

#include "disk_baseline.hpp"
#include "search/analyzer.hpp"
#include "search/schema.hpp"
#include "search/session_index.hpp"
#include "search/session_indexer.hpp"

// The measurement runs in one fixed order. run has generate write the corpus and pre_analyse turn
// it into finished engine documents, then times the bare writer and the real pass in two forked
// children, and finally opens the resulting index itself for queries and appends. The working
// folder links the stages: data/ feeds both writers, analysed.bin feeds the bare one, and index/
// carries the pass's result from child to parent. The appends come after the queries because they
// change a transcript and the index.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;
namespace search = quillop::search;
namespace indexer = quillop::search::session_indexer;
namespace field = quillop::search::session_field;
using Clock = std::chrono::steady_clock;

// Has to stay out of both word lists: generate plants it by hand, so its hit count is known
// beforehand. kQueries repeats it as a literal, and the two must change together.
constexpr std::string_view kRareWord = "zephyrquartz";
// Sets the stride in generate: 10000 / 5 = 2000, and the remainder 7 then picks sessions 7, 2007,
// 4007, 6007 and 8007.
constexpr int kRareSessions = 5;
// Printed label, then query text. The same text goes to the session search and, as a literal
// string, to rg and grep.
constexpr char const* kQueries[][2] = {
    {"rare", "zephyrquartz"}, {"common", "parser"}, {"Chinese", "索引"}, {"two-word", "refactor parser"}};
constexpr int kSearchSamples = 30;
constexpr int kToolSamples = 5;
constexpr int kAppends = 100;

// The order is part of the data, since ZipfWords weights a word by its position. "parser" at index
// 4 has weight 1/5 against a sum of about 4.97 for the 80 words, so about 4% of the English draws;
// "refactor" at index 29 has 1/30, about 0.7%. Moving a word changes the corpus and the hit
// counts.
constexpr char const* kEnglish[] = {
    "the",      "we",       "need",     "to",       "parser",   "and",      "function", "test",
    "build",    "error",    "file",     "session",  "index",    "query",    "value",    "should",
    "before",   "after",    "friday",   "change",   "review",   "branch",   "commit",   "merge",
    "release",  "module",   "thread",   "lock",     "memory",   "refactor", "latency",  "cache",
    "request",  "response", "server",   "client",   "config",   "option",   "result",   "return",
    "string",   "number",   "vector",   "pointer",  "buffer",   "stream",   "socket",   "timeout",
    "retry",    "backoff",  "schema",   "migrate",  "column",   "table",    "record",   "field",
    "document", "search",   "ranking",  "snippet",  "highlight", "token",   "analyzer", "phrase",
    "deploy",   "rollback", "monitor",  "alert",    "metric",   "trace",    "span",     "profile",
    "compile",  "link",     "header",   "library",  "package",  "version",  "upgrade",  "feature"};
// Weighted by position as well: 索引 at index 4 of 40 gets about 4.7% of the Chinese draws.
constexpr char const* kChinese[] = {
    "我们", "需要", "优化", "数据库", "索引", "的",   "性能", "查询", "服务器", "缓存",
    "用户", "会话", "文件", "测试",   "构建", "错误", "修复", "版本", "发布",   "配置",
    "线程", "内存", "延迟", "请求",   "响应", "模块", "代码", "审查", "分支",   "合并",
    "今天", "明天", "问题", "方案",   "设计", "实现", "接口", "文档", "搜索",   "结果"};

// Zipf-like draws over a word list: rank r is chosen with weight 1 / (r + 1).
class ZipfWords {
 public:
  // Takes the array by reference so that N is deduced from the list. The words are kept as
  // pointers, so the strings must outlive the object; here they are literals.
  template <std::size_t N>
  explicit ZipfWords(char const* const (&words)[N]) : words_(words, words + N) {
    double total = 0;
    // Running sums of the weights, then divided by the total so that the last entry is 1. Three
    // words give 1, 1.5 and 1.83, which become 0.545, 0.818 and 1.
    for (std::size_t r = 0; r < N; ++r) cdf_.push_back(total += 1.0 / static_cast<double>(r + 1));
    for (auto& c : cdf_) c /= total;
  }
  std::string_view draw(std::mt19937_64& rng) const {
    double const u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The first entry not below u is the chosen rank: in a three-word table of 0.545, 0.818 and 1,
    // u = 0.6 gives index 1. The clamp on the next line keeps the index inside the list even if
    // nothing reaches u.
    auto const at = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min<std::size_t>(static_cast<std::size_t>(at), words_.size() - 1)];
  }

 private:
  std::vector<char const*> words_;
  // Ascending, with one entry per word in the order of words_; the binary search in draw depends
  // on both.
  std::vector<double> cdf_;
};

// Two 64-bit draws give 32 hex digits in groups of 8-4-4-4-12: 36 characters and the terminating
// zero, within the 40 bytes. The version and variant bits of a real UUID are not set. The draws
// advance rng, so a change here alters the rest of the corpus too.
std::string uuid_like(std::mt19937_64& rng) {
  char out[40];
  std::uint64_t const a = rng(), b = rng();
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return out;
}

// Turns 7 into "bench-00007". generate and run both derive a transcript's file name from this, so
// the append test finds the file that generate wrote. Five digits are a minimum width; larger
// numbers just get longer.
std::string session_id(int n) {
  char out[32];
  std::snprintf(out, sizeof out, "bench-%05d", n);
  return out;
}

// One transcript line: a quarter of them Chinese, the rest English, ~400 bytes of text.
std::string transcript_line(std::mt19937_64& rng, ZipfWords const& english, ZipfWords const& chinese,
                            bool plant_rare, int turn) {
  std::string content;
  // Decided once per line, so the two languages do not mix within a line, except where the rare
  // word is planted in a Chinese one.
  bool const is_chinese = rng() % 4 == 0;
  // Counts bytes, not characters: a Chinese character takes three in UTF-8, so such a line holds
  // far fewer of them. The last word may carry the text a little past 380.
  while (content.size() < 380) {
    if (is_chinese) {
      // Joined without spaces, as Chinese is written, so nothing in the text marks where a word
      // ends.
      content += chinese.draw(rng);
      if (rng() % 12 == 0) content += "。";
    } else {
      if (!content.empty()) content += ' ';
      content += english.draw(rng);
    }
  }
  if (plant_rare) {
    content += ' ';
    content += kRareWord;
  }
  // The JSON is pasted together without escaping, which holds as long as no listed word contains a
  // quote, a backslash or a control character. The day runs from 01 to 09 (turn 8 gives 09, turn 9
  // gives 01 again), so the fixed leading zero is right.
  std::string line = "{\"id\":\"" + uuid_like(rng) + "\",\"role\":\"" + (turn % 2 == 0 ? "user" : "assistant") +
                     "\",\"content\":\"" + content + "\",\"timestamp\":\"2026-12-0" + std::to_string(1 + turn % 9) +
                     "T10:00:00.000Z\"}\n";
  return line;
}

// Writes `sessions` transcripts of about `total_bytes` together and their `sessions.json`;
// answers the transcript bytes written.
std::uint64_t generate(fs::path const& data_dir, std::uint64_t total_bytes, int sessions) {
  fs::create_directories(data_dir / "sessions");
  // A fixed seed: the same arguments and standard library give the same corpus, and with it the
  // same hit counts, from run to run.
  std::mt19937_64 rng(20261218);
  ZipfWords const english(kEnglish);
  ZipfWords const chinese(kChinese);
  // 1024 MB over 10000 sessions is 107374 bytes each. A session ends with the line that reaches
  // this size, so files run slightly over, and the return value sums the bytes produced, not the
  // bytes asked for.
  std::uint64_t const per_session = total_bytes / static_cast<std::uint64_t>(sessions);
  std::uint64_t written = 0;
  std::string rows = "[";
  for (int s = 0; s < sessions; ++s) {
    std::string const id = session_id(s);
    std::ofstream out(data_dir / "sessions" / (id + ".jsonl"), std::ios::binary);
    std::uint64_t bytes = 0;
    int turn = 0;
    // The rare word: in the third line of a few sessions spread over the range.
    bool const rare_session = s % (sessions / kRareSessions) == 7;
    while (bytes < per_session) {
      std::string const line = transcript_line(rng, english, chinese, rare_session && turn == 2, turn);
      out << line;
      bytes += line.size();
      ++turn;
    }
    written += bytes;
    if (s > 0) rows += ',';
    // messageCount is the number of lines just written. pre_analyse reads it back as a number and
    // throws if it is absent, so the two shapes belong together.
    rows += "{\"id\":\"" + id + "\",\"title\":\"Session " + std::to_string(s) + " " + std::string(english.draw(rng)) +
            "\",\"agentDir\":\"/home/bench/agents/a" + std::to_string(s % 7) +
            "\",\"lastActiveAt\":\"2026-12-01T10:00:00.000Z\",\"source\":\"desktop\",\"stats\":{\"messageCount\":" +
            std::to_string(turn) + "}}";
  }
  rows += "]";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a later stage reads it.
  std::ofstream(data_dir / "sessions.json", std::ios::binary) << rows;
  return written;
}

// The engine document of `stored` as the session index builds it: boolean terms for raw
// fields, the analyser's positional terms for text fields, the record as data.
Xapian::Document engine_document(search::StoredDocument const& stored) {
  auto const& schema = search::session_schema();
  Xapian::Document document;
  document.set_data(stored.encode());
  for (std::size_t i = 0; i < schema.fields().size(); ++i) {
    auto const& def = schema.field(i);
    if (!stored.has(i)) continue;
    // Boolean terms add nothing to the within-document frequency, so they can filter without
    // shifting the ranking. A field that is neither raw nor text yields no terms here and lives on
    // only in the stored record.
    if (def.kind == search::FieldKind::raw) {
      for (auto const value : stored.texts(i)) document.add_boolean_term(search::field_term(def, value));
    } else if (def.kind == search::FieldKind::text) {
      // A list's items a position apart, as the index keeps them.
      Xapian::termpos base = 0;
      for (auto const item : stored.texts(i)) {
        Xapian::termpos last = 0;
        for (auto const& posting : search::analyzer::index_terms(item)) {
          document.add_posting(search::field_term(def, posting.term), base + posting.position);
          last = std::max<Xapian::termpos>(last, posting.position);
        }
        // Moves the next item past the highest position used. After a first item that ends at
        // position 3, base is 4, and position 1 of the next item lands on 5. An item without
        // postings still advances base by one.
        base += last + 1;
      }
    }
  }
  return document;
}

// A missing key and a value that is not a string both give the empty string, so a caller cannot
// tell them from an empty field.
std::string text_of(boost::json::object const& o, char const* key) {
  auto const* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The length goes first, 32 bits wide and in the machine's own byte order. The bare writer in run
// reads it back the same way, so the two must change together. A record has to be smaller than 4
// GiB.
void put_record(std::ofstream& out, std::string const& bytes) {
  auto const size = static_cast<std::uint32_t>(bytes.size());
  out.write(reinterpret_cast<char const*>(&size), sizeof size);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Analyses every document of the session pass ahead of time into `out` (length-prefixed
// serialised engine documents); answers the number of documents.
std::uint64_t pre_analyse(fs::path const& data_dir, fs::path const& out_path) {
  std::ifstream in(data_dir / "sessions.json", std::ios::binary);
  std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The parse and the as_array and as_object calls throw on input of another shape, so this
  // function relies on the format that generate writes.
  auto const rows = boost::json::parse(text).as_array();
  std::ofstream out(out_path, std::ios::binary);
  std::uint64_t documents = 0;
  for (auto const& row_value : rows) {
    auto const& row = row_value.as_object();
    std::string const id = text_of(row, "id");
    // The fields that a session's title document and message documents share. It builds a fresh
    // document on each call, because the callers go on to fill in their own fields.
    auto base = [&] {
      search::StoredDocument doc(field::count);
      doc.set_text(field::session_id, id);
      doc.set_text(field::agent_dir, text_of(row, "agentDir"));
      doc.set_text(field::title, text_of(row, "title"));
      doc.set_text(field::last_active_at, text_of(row, "lastActiveAt"));
      doc.set_text(field::source, text_of(row, "source"));
      doc.set_number(field::message_count, row.at("stats").at("messageCount").to_number<std::uint64_t>());
      return doc;
    };
    auto title = base();
    // The suffix sets the title's id apart from the message ids. With this document a session
    // yields at least one record, even if its transcript is empty.
    title.set_text(field::message_id, id + "_title");
    title.set_text(field::role, "title");
    title.set_text(field::content, text_of(row, "title"));
    title.set_text(field::timestamp, text_of(row, "lastActiveAt"));
    put_record(out, engine_document(title).serialise());
    ++documents;
    // Runs of lines up to the index's text budget per message document, as the pass cuts them.
    std::vector<std::string> ids, roles, contents, stamps;
    std::size_t bytes = 0;
    // Writes the collected run as one document. An empty run is skipped, so a transcript without
    // text adds nothing. The lists are moved from, and clear() brings them back to a known empty
    // state before the next run fills them.
    auto flush = [&] {
      if (contents.empty()) return;
      auto doc = base();
      doc.set_texts(field::message_id, std::move(ids));
      doc.set_texts(field::role, std::move(roles));
      doc.set_texts(field::content, std::move(contents));
      doc.set_texts(field::timestamp, std::move(stamps));
      put_record(out, engine_document(doc).serialise());
      ++documents;
      ids.clear(), roles.clear(), contents.clear(), stamps.clear();
      bytes = 0;
    };
    std::ifstream transcript(data_dir / "sessions" / (id + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(transcript, line);) {
      auto const parsed = boost::json::parse(line);
      std::string content = indexer::extract_text_content(parsed);
      if (content.empty()) continue;
      // Cuts before the text that would not fit: with a budget of 1000 bytes and texts of 400, the
      // third one flushes the first two, as 800 + 400 > 1000. The check for an empty run lets a
      // single text above the budget form a document of its own.
      if (!contents.empty() && bytes + content.size() > indexer::kMessageDocumentBytes) flush();
      auto const& o = parsed.as_object();
      bytes += content.size();
      // The four lists run in parallel: entry i of each belongs to the same transcript line, so
      // they must grow together.
      ids.push_back(text_of(o, "id"));
      roles.push_back(text_of(o, "role"));
      contents.push_back(std::move(content));
      stamps.push_back(text_of(o, "timestamp"));
    }
    // The last run is still pending here, since the loop flushes only when a further text does not
    // fit.
    flush();
  }
  return documents;
}

// The seconds a child spent on `work` (which answers the number of items it handled) and the
// child's peak resident set in MB.
struct ChildRun {
  double seconds = 0;
  std::uint64_t items = 0;
  double peak_rss_mb = 0;
};

// Forks, so that the peak memory of work can be read for that one child and its memory is gone
// afterwards. Time and count come back through a pipe, the peak through wait4. A failure on either
// side ends the whole program with status 2.
template <class Work>
ChildRun in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t const pid = ::fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    ::close(fds[0]);
    // The clock starts after the fork. Objects local to work are destroyed before it returns, so
    // closing a database counts towards the time.
    auto const start = Clock::now();
    std::uint64_t const items = work();
    double const ms = millis_since(start);
    // The count travels as a double, which is exact up to 2^53. Sixteen bytes are within the size
    // a pipe writes atomically, so one read in the parent is enough.
    double const out[2] = {ms / 1000.0, static_cast<double>(items)};
    // The child then leaves through _exit, which does not flush stdio buffers copied from the
    // parent; a plain exit could print pending output twice.
    [[maybe_unused]] auto const n = ::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double in[2] = {0, 0};
  // Waits until the child has written or ended. The parent has closed its own write end above, so
  // a child that dies early gives end of file instead of blocking this read forever.
  auto const got = ::read(fds[0], in, sizeof in);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (got != static_cast<ssize_t>(sizeof in) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child run failed\n");
    std::exit(2);
  }
  // On Linux ru_maxrss is in KiB, hence the single division by 1024.
  return {in[0], static_cast<std::uint64_t>(in[1]), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Milliseconds of one run of `argv` with its output thrown away; the exit status is not
// checked (grep answers 1 when a file has no match).
double run_tool(std::vector<std::string> const& args, fs::path const& cwd) {
  // The pointers lead into args, which outlives the child's start. The list must end with a null
  // pointer.
  std::vector<char*> argv;
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Changes the folder in the child alone, so a relative "sessions/" resolves below cwd while this
  // process stays where it is.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto const start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Covers starting the process and waiting for it, not just its search.
  double const ms = millis_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

Percentiles tool_percentiles(std::vector<std::string> const& args, fs::path const& cwd) {
  run_tool(args, cwd);  // warm
  std::vector<double> samples;
  for (int i = 0; i < kToolSamples; ++i) samples.push_back(run_tool(args, cwd));
  return percentiles(samples);
}

int run(std::uint64_t total_mb, int sessions, std::optional<fs::path> kept) {
  // mkdtemp writes the chosen name over the six X in place, so this has to be a writable array.
  char pattern[] = "/tmp/quillop-search-bench-XXXXXX";
  if (!kept && ::mkdtemp(pattern) == nullptr) return 2;
  fs::path const root = kept ? *kept : fs::path(pattern);
  fs::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  fs::path const data_dir = root / "data";
  fs::path const sessions_dir = data_dir / "sessions";
  fs::path const index_dir = root / "index";
  // A kept folder whose build finished goes straight to the queries, so that they can be
  // measured on a quiet machine apart from the long build.
  bool const built = kept && fs::exists(root / "built");
  // Transcript size, the numerator of the printed rates; it comes from generate or, for a reused
  // folder, from the marker file.
  double mb = 0;
  if (!built) {
    auto start = Clock::now();
    std::uint64_t const bytes = generate(data_dir, total_mb * 1024 * 1024, sessions);
    mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("generated %.0f MB of transcripts in %d sessions (%.1f s)\n", mb, sessions, millis_since(start) / 1000);

    start = Clock::now();
    std::uint64_t const documents = pre_analyse(data_dir, root / "analysed.bin");
    double const analyse_s = millis_since(start) / 1000;
    std::printf("pre-analysis (JSON, analyser, engine documents): %llu documents, %.1f s, %.1f MB/s\n",
                static_cast<unsigned long long>(documents), analyse_s, mb / analyse_s);

    ChildRun const bare = in_child([&]() -> std::uint64_t {
      std::ifstream in(root / "analysed.bin", std::ios::binary);
      Xapian::WritableDatabase db((root / "bare").string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      std::uint64_t added = 0;
      std::string record;
      // The counterpart of put_record: it ends when no further length can be read.
      for (std::uint32_t size = 0; in.read(reinterpret_cast<char*>(&size), sizeof size);) {
        record.resize(size);
        in.read(record.data(), size);
        db.add_document(Xapian::Document::unserialise(record));
        ++added;
      }
      // Inside the timed work, so writing out the pending documents counts towards the bare
      // writer's time.
      db.commit();
      return added;
    });
    std::printf("bare writer: %llu documents, %.1f s, %.1f MB/s, peak RSS %.0f MB\n",
                static_cast<unsigned long long>(bare.items), bare.seconds, mb / bare.seconds, bare.peak_rss_mb);
    fs::remove_all(root / "bare");
    fs::remove(root / "analysed.bin");

    ChildRun const pass = in_child([&]() -> std::uint64_t {
      // Created, filled and closed within the child, so the parent later opens a finished index
      // that no other process here holds.
      auto index = search::SessionIndex::create(index_dir, data_dir, indexer::index_all_sessions);
      if (!index) {
        // stderr is unbuffered, so the message gets out although _exit flushes nothing. The status
        // 3 then makes in_child stop the program.
        std::fprintf(stderr, "%s\n", index.error().c_str());
        ::_exit(3);
      }
      auto indexed = (*index)->index_all_sessions();
      if (!indexed) {
        std::fprintf(stderr, "%s\n", indexed.error().c_str());
        ::_exit(3);
      }
      return *indexed;
    });
    std::printf("start-up pass: %llu sessions, %.1f s, %.1f MB/s, peak RSS %.0f MB\n",
                static_cast<unsigned long long>(pass.items), pass.seconds, mb / pass.seconds, pass.peak_rss_mb);
    // Both runs cover the same transcripts, so the ratio of rates is the inverse ratio of times:
    // 20 s bare against 25 s for the pass gives 0.80x.
    std::printf("  rate against the bare writer %.2fx (goal >= 0.8x); against pre-analysis + bare writer %.2fx\n",
                bare.seconds / pass.seconds, (analyse_s + bare.seconds) / pass.seconds);
    std::printf("  peak RSS against the bare writer %.2fx\n", pass.peak_rss_mb / bare.peak_rss_mb);
    // Written last, so the marker stands for a finished corpus and index; a kept folder from an
    // interrupted build lacks it and is built again.
    if (kept) std::ofstream(root / "built") << mb << "\n";
  } else {
    std::ifstream(root / "built") >> mb;
    std::printf("reusing the %.0f MB corpus and index in %s\n", mb, root.c_str());
  }

  auto index = search::SessionIndex::create(index_dir, data_dir, indexer::index_all_sessions);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    return 2;
  }
  auto const count = (*index)->doc_count();
  std::printf("index holds %llu documents\n", static_cast<unsigned long long>(count.value_or(0)));

  // What every search pays before its first candidate: one read and parse of `sessions.json`.
  {
    std::vector<double> floor;
    for (int i = 0; i < kSearchSamples; ++i) {
      auto const begin = Clock::now();
      std::ifstream in(data_dir / "sessions.json", std::ios::binary);
      std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto const rows = boost::json::parse(text);
      // Taken before text and rows are destroyed, so freeing them is not counted.
      floor.push_back(millis_since(begin));
      if (!rows.is_array()) return 2;
    }
    auto const p = percentiles(floor);
    std::printf("sessions.json (%llu bytes) read and parse: p50 %.2f ms, p95 %.2f ms\n",
                static_cast<unsigned long long>(fs::file_size(data_dir / "sessions.json")), p.p50, p.p95);
  }

  // A profiling run: one query repeated, nothing else.
  if (char const* only = std::getenv("QUILLOP_SEARCH_BENCH_ONLY")) {
    // The variable's value is the query itself. This branch returns before the appends, so the
    // index stays as it was.
    std::vector<double> samples;
    for (int i = 0; i < 500; ++i) {
      auto const begin = Clock::now();
      auto const result = indexer::search(**index, only, 50);
      samples.push_back(millis_since(begin));
      if (!result) return 2;
    }
    auto const p = percentiles(samples);
    std::printf("%s: p50 %.2f ms, p95 %.2f ms\n", only, p.p50, p.p95);
    return 0;
  }

  std::printf("\nquery           hits   search p50/p95 ms    rg p50/p95 ms     grep p50/p95 ms   rg/search p50\n");
  for (auto const& [label, query] : kQueries) {
    std::vector<double> samples;
    std::uint64_t hits = 0;
    // The first three runs warm up and are dropped; i = 3 to 32 give the 30 samples.
    for (int i = 0; i < 3 + kSearchSamples; ++i) {
      auto const begin = Clock::now();
      auto const result = indexer::search(**index, query, 50);
      double const ms = millis_since(begin);
      if (!result) {
        std::fprintf(stderr, "search %s: %s\n", query, result.error().c_str());
        return 2;
      }
      hits = result->total_count;
      if (i >= 3) samples.push_back(ms);
    }
    auto const ours = percentiles(samples);
    // With -F the two-word query is one literal string, space included, so what the tools match
    // need not be what the search counts as a hit.
    auto const rg = tool_percentiles({"rg", "-F", "-c", query, "sessions/"}, data_dir);
    auto const grep = tool_percentiles({"grep", "-rF", "-c", query, "sessions/"}, data_dir);
    std::printf("%-10s %8llu   %8.2f / %-8.2f  %8.1f / %-8.1f %8.1f / %-8.1f %8.0fx\n", label,
                static_cast<unsigned long long>(hits), ours.p50, ours.p95, rg.p50, rg.p95, grep.p50, grep.p95,
                rg.p50 / ours.p50);
  }

  // Session 5000 of 10000. The number comes from the argument even when a kept folder is reused,
  // so sessions / 2 must be below the count that folder was built with.
  std::string const appended_id = session_id(sessions / 2);
  std::vector<double> samples;
  std::mt19937_64 rng(7);
  for (int i = 0; i < kAppends; ++i) {
    {
      // The inner block closes the stream, so the line is in the file before the clock starts and
      // reindex_session reads it.
      std::ofstream out(sessions_dir / (appended_id + ".jsonl"), std::ios::binary | std::ios::app);
      out << "{\"id\":\"" << uuid_like(rng) << "\",\"role\":\"user\",\"content\":\"appended line " << i
          << " quokkaline\",\"timestamp\":\"2026-12-09T10:00:00.000Z\"}\n";
    }
    auto const begin = Clock::now();
    auto const done = indexer::reindex_session(**index, appended_id, sessions_dir);
    samples.push_back(millis_since(begin));
    if (!done) {
      std::fprintf(stderr, "reindex: %s\n", done.error().c_str());
      return 2;
    }
  }
  auto const append = percentiles(samples);
  // The appends went to one session, so this should report 1 however many lines hold the word. A
  // failed search prints 0.
  auto const found = indexer::search(**index, "quokkaline", 50);
  std::printf("\nreindex_session after a one-line append: p50 %.2f ms, p95 %.2f ms (goal p95 < 50 ms); "
              "appended word found in %llu session(s)\n",
              append.p50, append.p95, static_cast<unsigned long long>(found ? found->total_count : 0));

  // Closes the index before its folder is removed.
  index->reset();
  if (!kept) fs::remove_all(root);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  // Line by line, so a long run shows its progress when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t const total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int const sessions = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Text that is not a number parses as 0 and ends here too. The minimum of 10 also keeps the
  // divisor sessions / kRareSessions in generate from being zero.
  if (total_mb == 0 || sessions < 10) {
    std::fprintf(stderr, "usage: search_bench [total MB > 0] [sessions >= 10] [folder to keep and reuse]\n");
    return 2;
  }
  std::optional<std::filesystem::path> kept;
  if (argc > 3) kept = std::filesystem::path(argv[3]);
  return bench::run(total_mb, sessions, kept);
}
