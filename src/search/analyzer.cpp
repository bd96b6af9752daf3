#include "search/analyzer.hpp"

#include "search/literal_match.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace quillop::search::analyzer {

namespace {

// Building a dictionary break iterator loads its rules and dictionary, so each thread keeps
// one and hands it each text in turn (a call never re-enters). Null means ICU has no word
// break here (its data is missing): every text then yields no tokens.
icu::BreakIterator* thread_word_break() {
  thread_local std::unique_ptr<icu::BreakIterator> const iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

bool is_han(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

// Any punctuation splits a word ICU kept whole: `.`, `:` and `_` (`config.yaml`, `a:b`,
// `foo_bar`), an apostrophe (`don't`, `Xapian’s`), `,` and `;` between digits (`8080,8081`),
// and their full-width forms.
bool is_compound_separator(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

// One stretch of the text as the index sees it: a word (ICU's cut, not lower-cased yet), or
// a run of adjacent Han segments with its characters and its ICU words (by character offset).
// Each carries where it stands in the text, as byte offsets of the text the analysis read.
struct Unit {
  bool han = false;
  std::string word;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::string> chars;
  std::vector<std::size_t> char_starts;  // and, after the last, where the run ends
  struct Word {
    std::size_t first_char = 0;
    std::size_t char_count = 0;
    std::string text;
  };
  std::vector<Word> words;
};

std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  if (text.empty()) return units;
  auto* words = thread_word_break();
  if (words == nullptr) return units;
  std::string const valid = text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_lossy(text);
  icu::UnicodeString const unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  words->setText(unicode);
  // The UTF-8 offset of a UTF-16 index; the indexes asked for only grow.
  int32_t cursor_units = 0;
  std::size_t cursor_bytes = 0;
  auto const byte_at = [&](int32_t units_index) {
    while (cursor_units < units_index) {
      UChar32 const c = unicode.char32At(cursor_units);
      cursor_bytes += static_cast<std::size_t>(U8_LENGTH(c));
      cursor_units = unicode.moveIndex32(cursor_units, 1);
    }
    return cursor_bytes;
  };
  int32_t run_end = -1;  // where the Han run being collected ends, -1 for none
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    // Blanks and punctuation have the status "none"; letters, numbers, kana and ideographs
    // each have their own.
    if (words->getRuleStatus() == UBRK_WORD_NONE) continue;
    // Taken first: the offsets asked for only grow, and a segment that begins with a Han
    // character and goes on with a mark is read past that character below.
    std::size_t const segment_start = byte_at(start);
    std::vector<std::string> chars;
    std::vector<std::size_t> char_starts;
    bool all_han = true;
    for (int32_t at = start; at < end && all_han;) {
      UChar32 const c = unicode.char32At(at);
      all_han = is_han(c);
      int32_t const next = unicode.moveIndex32(at, 1);
      std::string one;
      unicode.tempSubStringBetween(at, next).toUTF8String(one);
      char_starts.push_back(byte_at(at));
      chars.push_back(std::move(one));
      at = next;
    }
    std::string segment;
    unicode.tempSubStringBetween(start, end).toUTF8String(segment);
    if (!all_han) {
      run_end = -1;
      Unit word;
      word.word = std::move(segment);
      word.start = segment_start;
      word.end = byte_at(end);
      units.push_back(std::move(word));
      continue;
    }
    if (run_end != start) {
      Unit run;
      run.han = true;
      run.start = segment_start;
      units.push_back(std::move(run));
    }
    auto& run = units.back();
    run.words.push_back({.first_char = run.chars.size(), .char_count = chars.size(), .text = std::move(segment)});
    for (auto& c : chars) run.chars.push_back(std::move(c));
    for (auto const at : char_starts) run.char_starts.push_back(at);
    run.end = byte_at(end);
    run_end = end;
  }
  for (auto& unit : units)
    if (unit.han) unit.char_starts.push_back(unit.end);
  return units;
}

// One part of a compound, lower-cased, with its byte range in the word.
struct Component {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The parts of a word cut at the compound separators, each lower-cased on its own and short
// enough to keep; empty when the word is not a compound (no separator splits it into something
// else). Each part is lower-cased alone because a capital sigma becomes a final or an inner
// one by what follows it: the part must read as the same word typed alone (`ΛΟΓΟΣ` in
// `ΛΟΓΟΣ.TXT`), and as the same part of the compound however the compound is cased.
std::vector<Component> compound_parts(std::string_view word, std::string const& lowered) {
  std::vector<Component> parts;
  std::size_t from = 0;
  auto const take = [&](std::size_t to) {
    if (to <= from) return;
    std::string part = text::to_lower(word.substr(from, to - from));
    if (part.size() < kMaxTokenBytes) parts.push_back({std::move(part), from, to});
  };
  for (std::size_t at = 0; at < word.size();) {
    auto const decoded = text::decode_first_char(word.substr(at));
    std::size_t const next = at + std::max<std::size_t>(decoded.length, 1);
    if (is_compound_separator(decoded.code_point)) {
      take(at);
      from = next;
    }
    at = next;
  }
  take(word.size());
  if (parts.empty() || (parts.size() == 1 && parts.front().text == lowered)) return {};
  return parts;
}

}  // namespace

std::vector<std::string> analyze(std::string_view text) {
  std::vector<std::string> tokens;
  for (auto& unit : units_of(text)) {
    if (!unit.han) {
      if (unit.word.size() < kMaxTokenBytes) tokens.push_back(text::to_lower(unit.word));
      continue;
    }
    for (auto& word : unit.words)
      if (word.text.size() < kMaxTokenBytes) tokens.push_back(std::move(word.text));
  }
  return tokens;
}

std::vector<LocatedPosting> located_index_terms(std::string_view text) {
  std::vector<LocatedPosting> out;
  std::uint32_t position = 0;
  for (auto& unit : units_of(text)) {
    if (!unit.han) {
      bool const whole_kept = unit.word.size() < kMaxTokenBytes;
      std::string lowered = text::to_lower(unit.word);
      auto parts = compound_parts(unit.word, lowered);
      if (parts.empty()) {
        if (whole_kept) out.push_back({{std::move(lowered), ++position}, unit.start, unit.end});
        continue;
      }
      if (whole_kept) out.push_back({{std::move(lowered), position + 1}, unit.start, unit.end});
      for (auto& part : parts)
        out.push_back({{std::move(part.text), ++position}, unit.start + part.start, unit.start + part.end});
      continue;
    }
    std::uint32_t const base = position + 1;
    auto const& starts = unit.char_starts;
    for (auto& word : unit.words)
      if (word.text.size() < kMaxTokenBytes)
        out.push_back({{std::move(word.text), base + static_cast<std::uint32_t>(word.first_char)},
                       starts[word.first_char],
                       starts[word.first_char + word.char_count]});
    std::size_t const n = unit.chars.size();
    for (std::size_t i = 0; i + 1 < n; ++i)
      out.push_back({{unit.chars[i] + unit.chars[i + 1], base + static_cast<std::uint32_t>(i)}, starts[i], starts[i + 2]});
    out.push_back({{unit.chars[n - 1], base + static_cast<std::uint32_t>(n - 1)}, starts[n - 1], starts[n]});
    position = base + static_cast<std::uint32_t>(n - 1);
  }
  return out;
}

std::vector<Posting> index_terms(std::string_view text) {
  auto located = located_index_terms(text);
  std::vector<Posting> out;
  out.reserve(located.size());
  for (auto& posting : located) out.push_back(std::move(posting.posting));
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> phrase_ranges(std::string_view text, QueryTerms const& phrase) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (phrase.phrase.empty() && !phrase.prefix) return ranges;
  auto const postings = located_index_terms(text);
  std::multimap<std::uint32_t, LocatedPosting const*> by_position;
  for (auto const& posting : postings) by_position.emplace(posting.posting.position, &posting);
  auto const at = [&](std::uint32_t position, auto const& fits) -> LocatedPosting const* {
    auto [first, last] = by_position.equal_range(position);
    for (; first != last; ++first)
      if (fits(first->second->posting.term)) return first->second;
    return nullptr;
  };
  auto const is_prefix = [&](std::string const& term) { return term.starts_with(*phrase.prefix); };
  // A literal lower-cased whole can hold an inner sigma where the word's own term has a final
  // one (`ΟΣ'AB` gives `οσ'ab`, its part `ος`): the two count as one letter.
  std::vector<std::string> wanted;
  for (auto const& term : phrase.phrase) wanted.push_back(fold_sigma(term));
  auto const same = [](std::string const& term, std::string const& folded) {
    return term.size() == folded.size() && fold_sigma(term) == folded;
  };
  for (auto const& first : postings) {
    std::size_t start = first.start;
    std::size_t end = first.end;
    std::uint32_t const position = first.posting.position;
    std::size_t const n = phrase.phrase.size();
    if (n == 0) {
      // A lone Han character: it stands where a term begins with it (a Han term is its text).
      if (!is_prefix(first.posting.term)) continue;
      end = start + phrase.prefix->size();
    } else {
      if (!same(first.posting.term, wanted.front())) continue;
      bool whole = true;
      for (std::size_t i = 1; i < n && whole; ++i) {
        auto const* next = at(position + static_cast<std::uint32_t>(i),
                              [&](std::string const& term) { return same(term, wanted[i]); });
        whole = next != nullptr;
        if (whole) end = std::max(end, next->end);
      }
      if (!whole) continue;
      if (phrase.prefix) {
        if (auto const* next = at(position + static_cast<std::uint32_t>(n), is_prefix))
          end = std::max(end, next->start + phrase.prefix->size());
      }
    }
    ranges.emplace_back(start, std::min(end, text.size()));
  }
  std::ranges::sort(ranges);
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  return ranges;
}

QueryTerms query_terms(std::string_view text) {
  auto units = units_of(text);
  // The slots of each word unit first: whether a Han run is followed by anything in the
  // index depends on what comes after it.
  std::vector<std::vector<std::string>> word_slots(units.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    if (units[k].han) continue;
    std::string lowered = text::to_lower(units[k].word);
    auto parts = compound_parts(units[k].word, lowered);
    if (!parts.empty())
      for (auto& part : parts) word_slots[k].push_back(std::move(part.text));
    else if (units[k].word.size() < kMaxTokenBytes) word_slots[k].push_back(std::move(lowered));
  }
  std::vector<bool> followed(units.size(), false);
  for (std::size_t k = units.size(); k-- > 1;)
    followed[k - 1] = followed[k] || (units[k].han || !word_slots[k].empty());

  QueryTerms out;
  for (std::size_t k = 0; k < units.size(); ++k) {
    if (!units[k].han) {
      for (auto& slot : word_slots[k]) out.phrase.push_back(std::move(slot));
      continue;
    }
    auto const& chars = units[k].chars;
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) out.phrase.push_back(chars[i] + chars[i + 1]);
    if (followed[k]) out.phrase.push_back(chars.back());
    else if (chars.size() == 1) out.prefix = chars.back();
  }
  return out;
}

}  // namespace quillop::search::analyzer
