#include "search/analyzer.hpp"

#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>

#include <memory>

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

}  // namespace

std::vector<std::string> analyze(std::string_view text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  auto* words = thread_word_break();
  if (words == nullptr) return tokens;
  std::string const valid = text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_lossy(text);
  icu::UnicodeString const unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  words->setText(unicode);
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    // Blanks and punctuation have the status "none"; letters, numbers, kana and ideographs
    // each have their own.
    if (words->getRuleStatus() == UBRK_WORD_NONE) continue;
    std::string token;
    unicode.tempSubStringBetween(start, end).toUTF8String(token);
    if (token.size() >= kMaxTokenBytes) continue;
    tokens.push_back(text::to_lower(token));
  }
  return tokens;
}

}  // namespace quillop::search::analyzer
