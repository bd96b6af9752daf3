/*
 * Maps the case of UTF-8 text through ICU, with shortcuts for ASCII, and keeps track of positions
 * where lower-casing changes lengths. The string functions share map_case, which repairs
 * ill-formed input before ICU sees it. LowerCased calls ICU itself because it also needs the list
 * of edits; from that it keeps the resized characters, in text order, and both range functions
 * look up the shift there with a binary search.
 */
#include "text/case_mapping.hpp"

#include "text/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <memory>

namespace quillop::text {

namespace {

using MapFunction = int32_t (*)(UCaseMap const*, char*, int32_t, char const*, int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

bool all_ascii(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string map_case(std::string_view input, MapFunction map) {
  std::string valid_copy;
  // The copy is declared outside this branch because `input` becomes a view of it and is read
  // until the function returns.
  if (!is_valid_utf8(input)) {
    valid_copy = decode_utf8_lossy(input);
    input = valid_copy;
  }
  if (input.empty()) return {};
  // ICU takes 32-bit lengths; texts beyond 2 GiB are not something callers hand us.
  assert(input.size() < INT32_MAX / 3);

  UErrorCode status = U_ZERO_ERROR;
  // "" selects the root rules, so a Turkish or Lithuanian user locale changes nothing.
  std::unique_ptr<UCaseMap, CaseMapCloser> const case_map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(input);

  auto const input_length = static_cast<int32_t>(input.size());
  // The first attempt assumes an unchanged length. Lower-casing "İ" offers 2 bytes, ICU reports an
  // overflow with needed = 3, and the second call fills a buffer of that size.
  std::string out(input.size(), '\0');
  int32_t const needed = map(case_map.get(), out.data(), static_cast<int32_t>(out.size()),
                             input.data(), input_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once when the status passed in already holds an error, so the retry
    // needs it cleared.
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    map(case_map.get(), out.data(), needed, input.data(), input_length, &status);
  }
  // Case mapping of valid UTF-8 cannot fail once the buffer is large enough.
  if (U_FAILURE(status)) return std::string(input);
  // Cuts off the unused end when the mapped text is shorter than the input.
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (all_ascii(text)) return to_ascii_lower(text);
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

LowerCased::LowerCased(std::string_view text) {
  if (text.empty()) return;
  // The root rules change only A to Z in ASCII text, and no length: the common line of a
  // file or message takes no trip through the case mapper.
  if (all_ascii(text)) {
    lowered_ = to_ascii_lower(text);
    return;
  }
  // The repair inside to_lower can itself move positions, and no edits describe that. With
  // resized_ left empty, the range functions hand ranges back unchanged.
  if (!is_valid_utf8(text)) {
    lowered_ = to_lower(text);
    return;
  }
  assert(text.size() < INT32_MAX / 3);
  UErrorCode status = U_ZERO_ERROR;
  icu::Edits edits;
  icu::StringByteSink<std::string> sink(&lowered_, static_cast<int32_t>(text.size()));
  // One pass both appends the result to lowered_ through the sink and records in `edits` which
  // source bytes became which output bytes.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            &edits, status);
  if (U_FAILURE(status)) {
    lowered_ = to_lower(text);
    resized_.clear();
    return;
  }
  // The fine edits go one character at a time, so a resized one is a single character.
  auto edit = edits.getFineChangesIterator();
  while (edit.next(status)) {
    // An edit that keeps its length, such as "É" to "é", shifts nothing after it and needs no
    // entry.
    if (edit.oldLength() == edit.newLength()) continue;
    resized_.push_back({.source = static_cast<std::size_t>(edit.sourceIndex()),
                        .source_length = static_cast<std::size_t>(edit.oldLength()),
                        .lowered = static_cast<std::size_t>(edit.destinationIndex()),
                        .lowered_length = static_cast<std::size_t>(edit.newLength())});
  }
  if (U_FAILURE(status)) resized_.clear();
}

// In "aİb" the "İ" has source 1, length 2, and lowered 1, length 3. Lowered offset 4, the "b",
// gives 1 + 2 + (4 - 1 - 3) = 3. Offset 2 lies inside the character and gives 1 as a start or 3 as
// an end. Offset 1 gives 1 in both roles, so a range ending there leaves the character out.
std::size_t LowerCased::source_offset(std::size_t lowered_offset, bool is_end) const {
  // The last resized character that begins at or before the offset decides the shift.
  auto const after = std::upper_bound(resized_.begin(), resized_.end(), lowered_offset,
                                      [](std::size_t offset, Resized const& r) { return offset < r.lowered; });
  if (after == resized_.begin()) return lowered_offset;
  auto const& r = *std::prev(after);
  if (lowered_offset == r.lowered) return r.source;
  if (lowered_offset < r.lowered + r.lowered_length) return is_end ? r.source + r.source_length : r.source;
  return r.source + r.source_length + (lowered_offset - r.lowered - r.lowered_length);
}

std::pair<std::size_t, std::size_t> LowerCased::source_range(std::size_t start, std::size_t end) const {
  if (resized_.empty()) return {start, end};
  return {source_offset(start, false), source_offset(end, true)};
}

// Mirrors source_offset with the two sides exchanged: in "aİb" source offset 3 gives 1 + 3 + (3 -
// 1 - 2) = 4, and offset 2, inside the "İ", gives 1 as a start or 4 as an end. The search relies
// on the entries ascending by source as well as by lowered.
std::size_t LowerCased::lowered_offset(std::size_t source_offset, bool is_end) const {
  auto const after = std::upper_bound(resized_.begin(), resized_.end(), source_offset,
                                      [](std::size_t offset, Resized const& r) { return offset < r.source; });
  if (after == resized_.begin()) return source_offset;
  auto const& r = *std::prev(after);
  if (source_offset == r.source) return r.lowered;
  if (source_offset < r.source + r.source_length) return is_end ? r.lowered + r.lowered_length : r.lowered;
  return r.lowered + r.lowered_length + (source_offset - r.source - r.source_length);
}

std::pair<std::size_t, std::size_t> LowerCased::lowered_range(std::size_t start, std::size_t end) const {
  if (resized_.empty()) return {start, end};
  return {lowered_offset(start, false), lowered_offset(end, true)};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Folding ASCII letters keeps the length, so unequal sizes settle the answer, and equal sizes
  // keep b[i] in range below. Bytes from 0x80 up must match exactly: "É" and "é" differ here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

char32_t to_lower_simple(char32_t code_point) {
  // ASCII is answered without a Unicode property lookup; capitals and small letters lie 32 apart,
  // as 'A' is 65 and 'a' is 97.
  if (code_point < 0x80) return code_point >= U'A' && code_point <= U'Z' ? code_point + 32 : code_point;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(code_point)));
}

bool is_uppercase(char32_t code_point) {
  if (code_point < 0x80) return code_point >= U'A' && code_point <= U'Z';
  return u_isUUppercase(static_cast<UChar32>(code_point)) != 0;
}

}  // namespace quillop::text
