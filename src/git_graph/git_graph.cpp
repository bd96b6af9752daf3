/*
 * Runs `git log` with a fixed format, parses its output into commits and turns those into JSON.
 * Each commit is one line whose fields are taken off the front in order, so the format string and
 * the parser must change together. Lines that do not parse are dropped without failing the rest.
 */
#include "git_graph/git_graph.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::git_graph {
namespace {

// Must stay the `%x1f` of the log format in `read_git_graph`.
constexpr char field_separator = '\x1f';

// The next field of `rest`, which loses it and its separator; nothing once `rest` is used up.
std::optional<std::string_view> next_field(std::optional<std::string_view>& rest) {
  if (!rest) return std::nullopt;
  auto const at = rest->find(field_separator);
  auto const field = rest->substr(0, at);
  // After the last field `rest` becomes nothing rather than an empty text, which keeps an empty
  // last field apart from a missing one: "a" plus a separator gives "a", then "", then nothing.
  if (at == std::string_view::npos) {
    rest.reset();
  } else {
    rest = rest->substr(at + 1);
  }
  return field;
}

// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t piece_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto const decoded = text::decode_first_char(text.substr(at));
    if (decoded.valid && text::is_white_space(decoded.code_point)) {
      // At the second of two adjacent spaces `at` equals `piece_start`, so no empty piece is
      // added: "a1", two spaces, "b2" gives "a1" and "b2".
      if (at > piece_start) pieces.emplace_back(text.substr(piece_start, at - piece_start));
      piece_start = at + decoded.length;
    }
    at += decoded.length;
  }
  if (text.size() > piece_start) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

// "HEAD -> main, tag: v1" gives "HEAD -> main" and "tag: v1". Git allows no space in a ref name,
// so ", " cannot fall inside one. Empty text gives an empty list.
std::vector<std::string> split_refs(std::string_view text) {
  std::vector<std::string> refs;
  while (true) {
    auto const at = text.find(", ");
    auto const piece = text.substr(0, at);
    if (!piece.empty()) refs.emplace_back(piece);
    if (at == std::string_view::npos) return refs;
    text = text.substr(at + 2);
  }
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  // from_chars takes a "-" but not a "+"; either sign may lead, nothing else but digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would pass, as `from_chars` would be left with "-5".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" stops early and is refused, as is a number too large for
  // 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::json::value to_json(GitGraphCommit const& commit) {
  boost::json::array parents;
  parents.reserve(commit.parents.size());
  for (auto const& parent : commit.parents) parents.emplace_back(parent);
  boost::json::array refs;
  refs.reserve(commit.refs.size());
  for (auto const& ref : commit.refs) refs.emplace_back(ref);
  boost::json::object object;
  object.reserve(6);
  object.emplace("hash", commit.hash);
  object.emplace("parents", std::move(parents));
  object.emplace("author", commit.author);
  object.emplace("timestamp", commit.timestamp);
  object.emplace("subject", commit.subject);
  object.emplace("refs", std::move(refs));
  return object;
}

boost::json::value to_json(std::vector<GitGraphCommit> const& commits) {
  boost::json::array array;
  array.reserve(commits.size());
  for (auto const& commit : commits) array.push_back(to_json(commit));
  return array;
}

// No limit takes the default, 0 is raised to 1, and anything above the maximum is cut down to it.
std::uint64_t commit_count(std::optional<std::uint64_t> limit) {
  if (!limit) return default_commit_count;
  if (*limit == 0) return 1;
  return std::min(*limit, max_commit_count);
}

std::optional<GitGraphCommit> parse_commit_line(std::string_view line) {
  if (line.find(field_separator) == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> rest = line;
  auto hash = next_field(rest);
  auto parents = next_field(rest);
  auto author = next_field(rest);
  auto time = next_field(rest);
  // Once `next_field` has run out it keeps giving nothing, so a time present here means that hash,
  // parents and author are present too and may be dereferenced below.
  if (!time) return std::nullopt;
  auto timestamp = parse_time(*time);
  if (!timestamp) return std::nullopt;
  auto subject = next_field(rest);
  if (!subject) return std::nullopt;
  // The refs alone may be missing: a line that ends after the subject still gives a commit, with
  // no refs.
  auto refs = next_field(rest);
  GitGraphCommit commit{
      .hash = std::string(*hash),
      .parents = split_white_space(*parents),
      .author = std::string(*author),
      .timestamp = *timestamp,
      .subject = std::string(*subject),
      .refs = refs ? split_refs(*refs) : std::vector<std::string>{},
  };
  return commit;
}

std::vector<GitGraphCommit> parse_log_output(std::string_view output) {
  std::vector<GitGraphCommit> commits;
  while (!output.empty()) {
    auto const at = output.find('\n');
    auto line = output.substr(0, at);
    // A last line without a newline leaves `output` empty, which ends the loop.
    output = at == std::string_view::npos ? std::string_view() : output.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line that gives no commit is skipped, so the result may hold fewer commits than there were
    // lines.
    if (auto commit = parse_commit_line(line)) commits.push_back(std::move(*commit));
  }
  return commits;
}

std::expected<std::vector<GitGraphCommit>, std::string> read_git_graph(GitGraphGit const& git,
                                                                       std::string const& workspace,
                                                                       std::optional<std::uint64_t> limit) {
  if (!git.available()) return std::unexpected(std::string("git 不可用（未安装或不在 PATH）"));
  std::error_code error;
  // `is_directory` follows a link, so a link to a folder counts as the folder.
  if (!std::filesystem::is_directory(std::filesystem::path(workspace), error)) {
    return std::unexpected("工作区不存在：" + workspace);
  }
  auto const count = commit_count(limit);
  // `--topo-order` lists no parent before all of its children. `%s` is a single line, so a newline
  // can end the record, and `%D` joins the refs with the ", " that `split_refs` looks for.
  auto output = git.run(std::filesystem::path(workspace),
                            {"log", "--all", "--topo-order", "--max-count=" + std::to_string(count),
                             "--pretty=format:%H%x1f%P%x1f%an%x1f%at%x1f%s%x1f%D"});
  if (!output) {
    // A failure saying that there are no commits yet counts as an empty graph; other failures go
    // out with git's text.
    if (output.error().find("does not have any commits") != std::string::npos) return std::vector<GitGraphCommit>{};
    return std::unexpected(std::move(output.error()));
  }
  return parse_log_output(*output);
}

}  // namespace quillop::git_graph
