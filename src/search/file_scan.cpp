/*
 * Searches workspace files for a query by reading them straight from disk, without an index, and
 * turns what it finds into hits with highlighted lines. direct_search_workspace_files parses the
 * query once, then direct_walk_search descends depth first and tests each accepted file by name,
 * exact path or extension, and content. The hit list and the counters are shared by the whole
 * recursion, so the limits hold for the walk and not per folder. Content matching goes over the
 * lines once or twice and works in byte offsets until a line is finished, when its highlights
 * become UTF-16 offsets.
 */
#include "search/file_scan.hpp"

#include "log/logger.hpp"
#include "search/file_indexer.hpp"
#include "search/query.hpp"
#include "search/file_walk.hpp"
#include "search/literal_match.hpp"
#include "search/timings.hpp"
#include "text/case_mapping.hpp"
#include "text/debug_escape.hpp"
#include "text/utf16_offsets.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace quillop::search {

json::Record<FileMatchLine> const& json_record(std::type_identity<FileMatchLine>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The quoted keys are the JSON names and do not follow the C++ member names.
  static auto const record = json::Record<FileMatchLine>("FileMatchLine")
                                 .required("lineNumber", &FileMatchLine::line_number)
                                 .required("lineContent", &FileMatchLine::line_content)
                                 .required("highlights", &FileMatchLine::highlights);
  return record;
}

json::Record<FileSearchHit> const& json_record(std::type_identity<FileSearchHit>) {
  static auto const record = json::Record<FileSearchHit>("FileSearchHit")
                                 .required("path", &FileSearchHit::path)
                                 .required("name", &FileSearchHit::name)
                                 .required("matchCount", &FileSearchHit::match_count)
                                 .required("matches", &FileSearchHit::matches);
  return record;
}

json::Record<FileSearchResult> const& json_record(std::type_identity<FileSearchResult>) {
  static auto const record = json::Record<FileSearchResult>("FileSearchResult")
                                 .required("hits", &FileSearchResult::hits)
                                 .required("totalFiles", &FileSearchResult::total_files)
                                 .required("totalMatches", &FileSearchResult::total_matches)
                                 .required("queryTimeMs", &FileSearchResult::query_time_ms);
  return record;
}

namespace file_indexer {

namespace {

// Half-open: `end` is the byte after the last one covered.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Highlights count UTF-16 units while the scan counts bytes. In "é=x" the x is bytes 3 to 4 but
// units 2 to 3, since é takes two bytes and one unit.
std::vector<std::uint64_t> to_utf16_range(std::string_view content, std::size_t start, std::size_t end) {
  return {text::utf16_offset_from_byte(content, start), text::utf16_offset_from_byte(content, end)};
}

// The match line of `line` with the byte ranges found in its lower-cased form.
FileMatchLine make_match_line(std::uint64_t number, std::string_view line, std::vector<ByteRange> const& ranges) {
  FileMatchLine match{.line_number = number, .line_content = {}, .highlights = {}};
  // `kept` is the number of bytes of the original line that survive, without the "..." added to a
  // shortened one.
  std::size_t kept = line.size();
  if (line.size() <= kMaxLineContentBytes) {
    match.line_content = std::string(line);
  } else {
    // Cutting on a character boundary keeps a multi-byte character from being split, so the text
    // stays valid UTF-8.
    kept = text::floor_char_boundary(line, kMaxLineContentBytes);
    match.line_content = std::string(line.substr(0, kept)) + "...";
  }
  std::string_view const content = match.line_content;
  for (auto const& range : ranges) {
    // Highlights are limited to the kept text and do not reach into the dots. With `kept` at 500,
    // say, a range 498 to 503 becomes 498 to 500, and one that starts at 500 is dropped.
    if (range.start >= kept) continue;
    auto const start = text::floor_char_boundary(content, std::min(range.start, content.size()));
    auto end = std::min(range.end, kept);
    end = end >= content.size() ? content.size() : text::ceil_char_boundary(content, end);
    match.highlights.push_back(to_utf16_range(content, start, end));
  }
  return match;
}

}  // namespace

// Each whitespace-separated word becomes a term of its own, and a line holding any one of them
// counts. A blank query gives no terms and so no lines.
std::vector<FileMatchLine> find_matching_lines(std::string_view content, std::string_view lowered_query,
                                               std::size_t max_matches_per_file) {
  std::vector<std::string> terms;
  for (auto const piece : text::split_white_space(lowered_query)) terms.emplace_back(piece);
  return find_matching_lines(content, terms, max_matches_per_file);
}

// Splits the query into the parts that are tested separately: terms for content, exact values for
// path and extension, and one of two ways to test the name. A query without syntax is tried on the
// name as one lower-cased text, so "Read Me" needs "read me" in the name; with syntax, one
// matching term is enough.
FileMatchQuery file_match_query(std::string_view query) {
  auto literals = query_literals(query, schema::file_schema());
  FileMatchQuery out;
  out.name_by_terms = literals.syntax;
  if (!literals.syntax) out.name_text = text::to_lower(query);
  // Exact values of other fields are ignored here; they take part only through whatever `pieces`
  // holds.
  for (auto& [field, value] : literals.exact_values) {
    if (field == file_field::path) out.paths.push_back(std::move(value));
    if (field == file_field::ext) out.extensions.push_back(std::move(value));
  }
  out.terms = std::move(literals.pieces);
  return out;
}

bool name_matches(FileMatchQuery const& query, std::string_view name) {
  if (query.name_by_terms) {
    text::LowerCased const lowered(name);
    return std::ranges::any_of(query.terms, [&](std::string const& term) {
      return !text::is_blank(term) && LiteralMatch(term).occurs_in(name, lowered);
    });
  }
  // An empty text is found at position 0 of any string, so without this test a blank query would
  // match every name.
  if (text::is_blank(query.name_text)) return false;
  // A final and an inner sigma count as one letter (literal_match.hpp).
  return fold_sigma(text::to_lower(name)).find(fold_sigma(query.name_text)) != std::string::npos;
}

// Compared as they stand, with no case folding. `path` has to be relative to the workspace root,
// and a file without an extension comes in as an empty string.
bool exact_field_matches(FileMatchQuery const& query, std::string_view path, std::string_view extension) {
  return std::ranges::find(query.paths, path) != query.paths.end() ||
         std::ranges::find(query.extensions, extension) != query.extensions.end();
}

// The first pass looks for each literal inside single lines and notes which ones turned up. If the
// cap was not reached, literals that no line held get a second chance, by their term's text or as
// a phrase running over line ends, and the lines are then collected again from the start so that
// they stay in file order.
std::vector<FileMatchLine> find_matching_lines(std::string_view content, std::vector<std::string> const& terms,
                                               std::size_t max_matches_per_file) {
  std::vector<FileMatchLine> lines;
  if (terms.empty()) return lines;
  std::vector<LiteralMatch> matches;
  for (auto const& term : terms) matches.emplace_back(term);
  // Filled during the first pass and read after it to decide which literals need the second.
  std::vector<bool> in_a_line(matches.size(), false);
  // Which literals written apart from their term are looked for by the term: those the file
  // spells nowhere but whose term's text a line holds, on the second pass.
  std::vector<bool> by_term(matches.size(), false);
  std::vector<bool> term_held(matches.size(), false);
  // The lines that hold a match, with `across` (ranges of `content`, sorted by start) added to
  // the lines they touch. Whether it stopped at the cap.
  auto const scan = [&](std::vector<ByteRange> const& across) {
    lines.clear();
    std::uint64_t number = 0;
    std::size_t line_start = 0;
    // The ranges of `across` that may touch the current line: a file of many lines and many
    // such ranges must not hand every range to every line.
    std::size_t next_across = 0;
    std::vector<ByteRange> touching;
    // A newline at the very end of the content does not open another, empty line: "a\n" has one
    // line, and empty content has none.
    while (line_start < content.size()) {
      auto const newline = content.find('\n', line_start);
      bool const ended = newline != std::string_view::npos;
      auto const line_end = ended ? newline : content.size();
      auto const next = ended ? newline + 1 : content.size();
      auto line = content.substr(line_start, line_end - line_start);
      // Only the tail is cut, so offsets within the line still hold; `next` was taken from the
      // newline and is not affected.
      if (ended && line.ends_with('\r')) line.remove_suffix(1);
      auto const at = line_start;
      line_start = next;
      // Counted before any test, so numbers start at 1 and lines without a match are counted too.
      ++number;
      text::LowerCased const lowered(line);
      std::vector<ByteRange> ranges;
      for (std::size_t i = 0; i < matches.size(); ++i) {
        auto const found = matches[i].ranges(line, lowered, by_term[i]);
        if (!found.empty()) in_a_line[i] = true;
        if (matches[i].term_apart() && !term_held[i]) term_held[i] = matches[i].holds_terms(lowered.text());
        for (auto const& [start, end] : found) ranges.push_back({start, end});
      }
      // Where lower-casing changed a character's length, the found positions are shifted in
      // the line: taken back to where they came from, each range covers the text that matched.
      for (auto& range : ranges) std::tie(range.start, range.end) = lowered.source_range(range.start, range.end);
      // Ranges that ended before this line are dropped, then those starting before the next line
      // are taken in. The cursor only moves forward, which is why `across` must be sorted by
      // start.
      std::erase_if(touching, [&](ByteRange const& range) { return range.end <= at; });
      for (; next_across < across.size() && across[next_across].start < next; ++next_across)
        if (across[next_across].end > at) touching.push_back(across[next_across]);
      // Each range is clipped to the line and made relative to it. In "foo\nbar" a phrase found at
      // 0 to 7 gives 0 to 3 on the first line, and on the second, which starts at 4, again 0 to 3.
      // The clip also leaves out the line end itself.
      for (auto const& range : touching) {
        auto const start = std::max(range.start, at);
        auto const end = std::min(range.end, at + line.size());
        if (start < end) ranges.push_back({start - at, end - at});
      }
      if (ranges.empty()) continue;
      // Literals are searched one after another, so their ranges arrive out of order. Overlapping
      // ranges are kept apart, not merged.
      std::ranges::stable_sort(ranges, {}, &ByteRange::start);
      lines.push_back(make_match_line(number, line, ranges));
      if (lines.size() >= max_matches_per_file) return true;
    }
    return false;
  };
  // With the cap reached, the rest of the file was not looked at, so `in_a_line` says nothing
  // reliable about it and the second pass is skipped.
  if (scan({})) return lines;
  bool again = false;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    by_term[i] = term_held[i] && !in_a_line[i];
    again = again || by_term[i];
  }
  // The index reads a file as one text, so a phrase can run across line ends. A phrase that no
  // single line holds is looked for in the whole text (the analysis of a whole file is paid
  // only then), and each line such an occurrence touches holds its share of it.
  std::vector<ByteRange> across;
  std::optional<text::LowerCased> whole;
  // Without a line end the whole text is one line, which the first pass has already covered.
  bool const has_line_ends = content.find('\n') != std::string_view::npos;
  for (std::size_t i = 0; i < matches.size() && has_line_ends; ++i) {
    if (!matches[i].by_terms() || in_a_line[i]) continue;
    if (!whole) whole.emplace(content);
    for (auto const& found : matches[i].ranges(content, *whole)) {
      // The line test and the later clipping need positions in the original content, not in its
      // lower-cased form.
      auto const [start, end] = whole->source_range(found.first, found.second);
      if (content.substr(start, end - start).find('\n') != std::string_view::npos) across.push_back({start, end});
    }
  }
  // Ranges were appended literal by literal, so they are in order only within one literal.
  std::ranges::stable_sort(across, {}, &ByteRange::start);
  if (again || !across.empty()) scan(across);
  return lines;
}

// Returns true when a limit cut the walk short, which makes the callers up the recursion stop as
// well. A folder that cannot be listed returns false and is passed over while its siblings are
// still walked. False also comes back when a limit is met exactly on the last entry, as nothing
// was left out.
bool direct_walk_search(std::filesystem::path const& root, std::filesystem::path const& dir,
                        FileMatchQuery const& query, std::size_t limit, std::size_t max_matches_per_file,
                        std::vector<FileSearchHit>& hits, std::uint64_t& total_matches, std::size_t& files_scanned) {
  auto const saturated = [&] { return hits.size() >= limit || files_scanned >= kDirectScanMaxFiles; };
  if (saturated()) return true;
  // The listing is read in full and closed before any descent, so a deep tree does not hold one
  // open directory per level.
  std::vector<std::filesystem::path> entries;
  {
    std::error_code error;
    std::filesystem::directory_iterator listing(dir, error);
    if (error) return false;
    for (auto const end = std::filesystem::directory_iterator(); listing != end; listing.increment(error)) {
      if (error) break;
      entries.push_back(listing->path());
    }
  }
  // Listing order depends on the file system. Sorting by the name's bytes makes the walk
  // repeatable, which matters because the limits decide which files are reached at all.
  std::ranges::sort(entries, [](auto const& a, auto const& b) { return a.filename().native() < b.filename().native(); });
  for (auto const& path : entries) {
    if (saturated()) return true;
    struct stat status{};
    // lstat reports a link itself and not its target, so links are recognised and skipped below,
    // and a link to a parent folder cannot send the walk round in circles. An entry that has
    // vanished since the listing is skipped.
    if (::lstat(path.c_str(), &status) != 0) continue;
    std::string const name = text::decode_utf8_lossy(path.filename().native());
    if (S_ISDIR(status.st_mode)) {
      if (!should_skip_dir(name) &&
          direct_walk_search(root, path, query, limit, max_matches_per_file, hits, total_matches, files_scanned))
        return true;
      continue;
    }
    if (S_ISLNK(status.st_mode)) continue;
    auto const size = static_cast<std::uint64_t>(status.st_size);
    auto const extension = file_extension(path);
    if (!S_ISREG(status.st_mode) || size > kMaxIndexableFileBytes || name.starts_with('.') ||
        (extension && is_binary_extension(*extension)))
      continue;
    // Files refused above do not use up the scan budget, but one whose content then cannot be read
    // does.
    ++files_scanned;
    auto const relative = relative_path_text(root, path);
    bool const name_match =
        name_matches(query, name) || exact_field_matches(query, relative, extension.value_or(""));
    std::vector<FileMatchLine> lines;
    auto const mtime = mtime_ms_from(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    // Without readable content `lines` stays empty, and the file can still be a hit by its name,
    // path or extension.
    if (auto const content = read_indexable_file(path, mtime, size))
      lines = find_matching_lines(*content, query.terms, max_matches_per_file);
    if (!name_match && lines.empty()) continue;
    total_matches += lines.size();
    // A hit without matching lines shows a count of 1 but adds nothing to the total: one file with
    // three lines and one found by name alone have counts 3 and 1, and a total of 3. The count is
    // taken before `lines` is moved into the hit.
    auto const count = lines.empty() ? std::uint64_t{1} : lines.size();
    hits.push_back(FileSearchHit{
        .path = relative, .name = name, .match_count = count, .matches = std::move(lines)});
  }
  return false;
}

// `started` comes from the caller, so the reported time includes whatever was done before the scan
// began.
FileSearchResult direct_search_workspace_files(std::string_view query, std::string_view workspace, std::size_t limit,
                                               std::size_t max_matches_per_file,
                                               std::chrono::steady_clock::time_point started) {
  FileSearchResult result;
  std::filesystem::path const root(workspace);
  std::error_code error;
  // A blank query, a zero limit or a workspace that is not a folder gives an empty result with its
  // time set, not an error; the error_code overload keeps a failed check from throwing.
  if (limit == 0 || text::is_blank(query) || !std::filesystem::is_directory(root, error)) {
    result.query_time_ms = elapsed_ms_since(started);
    return result;
  }
  auto const wanted = file_match_query(query);
  std::size_t files_scanned = 0;
  // The root is passed twice: once as the fixed base for relative paths, once as the first folder
  // to list.
  bool const stopped_early = direct_walk_search(root, root, wanted, limit, max_matches_per_file, result.hits,
                                                result.total_matches, files_scanned);
  // Counts the files returned, not the files scanned, so it does not go above `limit`.
  result.total_files = result.hits.size();
  result.query_time_ms = elapsed_ms_since(started);
  log::unified_log(log::LogLevel::info,
                   fmt::format("[search] Direct workspace scan for {} in {} -> {} hits, {} files scanned{} ({:.1f}ms)",
                               text::quote_debug(query), workspace, result.hits.size(), files_scanned,
                               stopped_early ? " (stopped early)" : "", result.query_time_ms));
  return result;
}

}  // namespace file_indexer

}  // namespace quillop::search
