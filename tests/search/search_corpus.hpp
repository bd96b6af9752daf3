#pragma once

// A generated chat history and workspace in the sidecars' own format, with planted phrases,
// for checking the search against a substring oracle (what `grep -rlF` answers): the CI test
// runs it at a few MB, the benchmark at hundreds.
//
// The history is `sessions.json` and one `sessions/<id>.jsonl` per session (lines with "id",
// "role", "content" as text or as text blocks, "timestamp"), English and Chinese; the
// workspace holds text and code files in a few folders. Each phrase is planted in some
// sessions (in at most two lines of each, so that every matching message document fits the
// search's candidate rule once the limit is the number of sessions) and some files, glued
// to its neighbours the way real text glues it: after a dotted word, inside a path, with an
// apostrophe, between Chinese characters with no blank. Planted text never needs JSON escaping.
//
// Header-only, so that the benchmark programs can use it as well.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <string.h>

namespace quillop::search::testing::corpus {

struct Options {
  std::uint64_t transcript_bytes = 1'000'000;
  std::uint64_t file_bytes = 250'000;
  int sessions = 30;
  int files = 30;
  std::uint64_t seed = 20261218;
};

struct Corpus {
  std::filesystem::path data_dir;   // sessions.json and sessions/
  std::filesystem::path workspace;  // the files
  std::uint64_t transcript_bytes = 0;
  std::uint64_t file_bytes = 0;
};

// The planted phrases: English phrases, one-piece words, Chinese and mixed phrases, code.
inline std::vector<std::string> const& phrases() {
  static std::vector<std::string> const list = {
      "zephyrine lattice",       "amber quokka protocol",  "velvet thunder ledger",  "orchid relay mesh",
      "cobalt fennel sweep",     "silent marlin queue",    "glacier pixel forge",    "tundra lantern shard",
      "crimson otter batch",     "nimbus walrus index",    "zephyrquartz",           "quokkaline",
      "marmotveil",              "flintbramble",           "owlspindle",             "kestrelmoss",
      "yarrowquill",             "bisonflare",             "lynxharbor",             "ibexcascade",
      "用GPU加速训练",           "量子纠缠实验",           "蓝鲸迁徙路线",           "琥珀色黄昏",
      "深海探测器",              "古籍修复技术",           "雪豹保护区",             "竹简文字研究",
      "星际航行日志",            "火山灰土壤",             "部署到k8s集群",          "Rust编译器插件",
      "向量检索召回率",          "冷启动延迟",             "分布式锁续期",           "灰度发布窗口",
      "fetch_quorvex()",         "--quorvex-verbose",      "quorvex::tensor::load",  "http://quorvex.example/api",
      "tiller_gauge.yaml",       "config.quorvexrc",       "QuorvexError: lattice",  "x/quorvex/y",
      "a:quorvexkey",            "ZephyrineLattice",       "v2.7.1-quorvex",         "@quorvex/cli",
      "#quorvex-channel",        "ready=quorvex",
  };
  return list;
}

namespace detail {

inline constexpr char const* kEnglish[] = {
    "the",      "we",      "need",     "to",       "parser",   "and",      "function", "test",    "build",
    "error",    "file",    "session",  "index",    "query",    "value",    "should",   "before",  "after",
    "change",   "review",  "branch",   "commit",   "merge",    "release",  "module",   "thread",  "lock",
    "memory",   "refactor", "latency", "cache",    "request",  "response", "server",   "client",  "config",
    "option",   "result",  "return",   "string",   "number",   "vector",   "pointer",  "buffer",  "stream",
    "socket",   "timeout", "retry",    "schema",   "column",   "table",    "record",   "field",   "document",
    "search",   "ranking", "snippet",  "token",    "phrase",   "deploy",   "monitor",  "metric",  "trace"};
inline constexpr char const* kChinese[] = {
    "我们", "需要", "优化", "数据库", "索引", "的",   "性能", "查询", "服务器", "缓存", "用户", "会话", "文件", "测试",
    "构建", "错误", "修复", "版本",   "发布", "配置", "线程", "内存", "延迟",   "请求", "响应", "模块", "代码", "审查"};
inline constexpr char const* kGlue[] = {"window.", "config/", "a:", "(", "src/", "l'", "d’", "", "", ""};
inline constexpr char const* kTail[] = {".yaml", "_test", ")", "/x", ":", "'s", "’s", "", "", ""};
inline constexpr char const* kHanBefore[] = {"服务器", "我们", "，", "的", ""};
inline constexpr char const* kHanAfter[] = {"模型", "的", "。", " ", ""};

inline bool has_han(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0xE4 && c <= 0xE9) return true;
  return false;
}

// Filler: `bytes` of English words or of Chinese words (no blanks, a full stop now and then).
inline std::string filler(std::mt19937_64& rng, std::size_t bytes, bool chinese) {
  std::string out;
  while (out.size() < bytes) {
    if (chinese) {
      out += kChinese[rng() % std::size(kChinese)];
      if (rng() % 10 == 0) out += "。";
    } else {
      if (!out.empty()) out += ' ';
      out += kEnglish[rng() % std::size(kEnglish)];
    }
  }
  return out;
}

// The phrase with neighbours glued to it as running text would.
inline std::string planted(std::mt19937_64& rng, std::string const& phrase) {
  if (has_han(phrase))
    return std::string(kHanBefore[rng() % std::size(kHanBefore)]) + phrase + kHanAfter[rng() % std::size(kHanAfter)];
  return std::string(kGlue[rng() % std::size(kGlue)]) + phrase + kTail[rng() % std::size(kTail)];
}

inline std::string line_json(std::mt19937_64& rng, int turn, std::string const& content) {
  char id[40];
  std::snprintf(id, sizeof id, "%016llx-%04d", static_cast<unsigned long long>(rng()), turn);
  std::string const role = turn % 2 == 0 ? "user" : "assistant";
  std::string const stamp = "2026-12-0" + std::to_string(1 + turn % 9) + "T10:00:00.000Z";
  // Some lines carry their text as blocks, as the sidecars write tool turns.
  if (turn % 5 == 3)
    return "{\"id\":\"" + std::string(id) + "\",\"role\":\"" + role + "\",\"content\":[{\"type\":\"text\",\"text\":\"" +
           content + "\"},{\"type\":\"tool_use\",\"name\":\"read\"}],\"timestamp\":\"" + stamp + "\"}\n";
  return "{\"id\":\"" + std::string(id) + "\",\"role\":\"" + role + "\",\"content\":\"" + content +
         "\",\"timestamp\":\"" + stamp + "\"}\n";
}

}  // namespace detail

inline std::string session_id(int n) {
  char out[32];
  std::snprintf(out, sizeof out, "oracle-%05d", n);
  return out;
}

// Writes the corpus under `root` (its `data` and `workspace` folders).
inline Corpus generate(std::filesystem::path const& root, Options const& options) {
  namespace fs = std::filesystem;
  Corpus corpus{root / "data", root / "workspace"};
  fs::create_directories(corpus.data_dir / "sessions");
  std::mt19937_64 rng(options.seed);
  auto const& list = phrases();

  // Which sessions and files each phrase goes to: phrase k in 1 + k % 9 sessions (one or
  // two lines each) and 1 + k % 4 files, spread over the range.
  std::map<int, std::vector<std::string>> session_plants;
  std::map<int, std::vector<std::string>> file_plants;
  for (std::size_t k = 0; k < list.size(); ++k) {
    int const in_sessions = 1 + static_cast<int>(k % 9);
    for (int i = 0; i < in_sessions; ++i) {
      int const s = static_cast<int>((k * 7919 + static_cast<std::size_t>(i) * 104729) % static_cast<std::size_t>(options.sessions));
      auto& plants = session_plants[s];
      if (std::count(plants.begin(), plants.end(), list[k]) >= 2) continue;
      plants.push_back(list[k]);
      if (i % 3 == 0) plants.push_back(list[k]);
    }
    int const in_files = 1 + static_cast<int>(k % 4);
    for (int i = 0; i < in_files; ++i)
      file_plants[static_cast<int>((k * 6007 + static_cast<std::size_t>(i) * 7727) % static_cast<std::size_t>(options.files))]
          .push_back(list[k]);
  }

  std::uint64_t const per_session = options.transcript_bytes / static_cast<std::uint64_t>(options.sessions);
  std::string rows = "[";
  for (int s = 0; s < options.sessions; ++s) {
    std::string const id = session_id(s);
    std::ofstream out(corpus.data_dir / "sessions" / (id + ".jsonl"), std::ios::binary);
    auto plants = session_plants[s];
    std::uint64_t bytes = 0;
    int turn = 0;
    while (bytes < per_session || !plants.empty()) {
      bool const chinese = rng() % 4 == 0;
      std::string content = detail::filler(rng, 200 + rng() % 400, chinese);
      // A plant goes in the middle of a line, never twice into one line: between two Chinese
      // characters, or after a blank of English text (never inside a word).
      if (!plants.empty() && (rng() % 3 == 0 || bytes >= per_session)) {
        std::size_t cut = content.size() / 2;
        std::string plant = detail::planted(rng, plants.back());
        if (chinese) {
          while (cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) ++cut;
        } else {
          cut = content.find(' ', cut);
          cut = cut == std::string::npos ? content.size() : cut + 1;
          plant = (cut == content.size() ? " " : "") + plant + " ";
        }
        content.insert(cut, plant);
        plants.pop_back();
      }
      std::string const line = detail::line_json(rng, turn++, content);
      out << line;
      bytes += line.size();
    }
    corpus.transcript_bytes += bytes;
    if (s > 0) rows += ',';
    rows += "{\"id\":\"" + id + "\",\"title\":\"Session " + std::to_string(s) + " " +
            detail::kEnglish[rng() % std::size(detail::kEnglish)] +
            "\",\"agentDir\":\"/home/oracle/agents/a" + std::to_string(s % 7) +
            "\",\"lastActiveAt\":\"2026-12-01T10:00:00.000Z\",\"source\":\"desktop\",\"stats\":{\"messageCount\":" +
            std::to_string(turn) + "}}";
  }
  rows += "]";
  std::ofstream(corpus.data_dir / "sessions.json", std::ios::binary) << rows;

  char const* const folders[] = {"src", "src/core", "docs", "notes", "scripts"};
  char const* const extensions[] = {".md", ".txt", ".py", ".rs", ".ts"};
  std::uint64_t const per_file = options.file_bytes / static_cast<std::uint64_t>(options.files);
  for (int f = 0; f < options.files; ++f) {
    fs::path const dir = corpus.workspace / folders[f % std::size(folders)];
    fs::create_directories(dir);
    std::ofstream out(dir / ("file_" + std::to_string(f) + extensions[f % std::size(extensions)]), std::ios::binary);
    auto plants = file_plants[f];
    std::uint64_t bytes = 0;
    while (bytes < per_file || !plants.empty()) {
      std::string line = detail::filler(rng, 40 + rng() % 80, rng() % 4 == 0);
      if (!plants.empty() && (rng() % 8 == 0 || bytes >= per_file)) {
        line += ' ';
        line += detail::planted(rng, plants.back());
        plants.pop_back();
      }
      line += '\n';
      out << line;
      bytes += line.size();
    }
    corpus.file_bytes += bytes;
  }
  return corpus;
}

// The oracle in-process: for each phrase, the files below `dir` whose bytes contain it, as
// paths relative to `dir` (what `grep -rlF` lists). Each file is read once.
inline std::map<std::string, std::set<std::string>> files_holding(std::filesystem::path const& dir,
                                                                  std::vector<std::string> const& wanted) {
  std::map<std::string, std::set<std::string>> out;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string text(entry.file_size(), '\0');
    std::ifstream(entry.path(), std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
    for (auto const& phrase : wanted)
      if (::memmem(text.data(), text.size(), phrase.data(), phrase.size()) != nullptr)
        out[phrase].insert(std::filesystem::relative(entry.path(), dir).generic_string());
  }
  return out;
}

// The session id of a transcript path relative to the sessions folder.
inline std::string session_of(std::string const& relative) {
  return relative.substr(0, relative.size() - std::string_view(".jsonl").size());
}

}  // namespace quillop::search::testing::corpus
