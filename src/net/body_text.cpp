/*
 * Turns the raw bytes of an HTTP response body into UTF-8 text. body_text finds the Content-Type
 * header, content_type_charset takes the charset from it, and decode_text picks a reading through
 * choose_charset and, for anything but UTF-8, converts with ICU by way of UTF-16. A byte order
 * mark at the start of the body outranks a label that selects a converter. Whatever cannot be
 * settled, be it a missing header, an unknown label or a failed conversion, falls back to the
 * lossy UTF-8 reading, so callers get text and no error.
 */
#include "net/body_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "fs/bom.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

namespace quillop::net {

namespace {

// Today's reading, and the reading of every label that names UTF-8.
std::string utf8_body_text(std::string_view bytes) { return text::decode_utf8_lossy(fs::strip_bom(bytes)); }

// Labels are matched whole, ignoring ASCII case. A label without a row here is still offered to
// ICU under its own name.
struct CharsetLabel {
  std::string_view label;
  std::string_view converter;  // ICU's name; empty for UTF-8
};

// The browsers' labels whose reading differs from ICU's alias of the same name, and the UTF-8
// ones, so that the common label never reaches a converter.
constexpr CharsetLabel kCharsetLabels[] = {
    {"utf-8", ""},
    {"utf8", ""},
    {"unicode-1-1-utf-8", ""},
    {"unicode11utf8", ""},
    {"unicode20utf8", ""},
    {"x-unicode20utf8", ""},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"chinese", "gb18030"},
    {"csgb2312", "gb18030"},
    {"csiso58gb231280", "gb18030"},
    {"gb2312", "gb18030"},
    {"gb_2312", "gb18030"},
    {"gb_2312-80", "gb18030"},
    {"gbk", "gb18030"},
    {"iso-ir-58", "gb18030"},
    {"x-gbk", "gb18030"},
    {"gb18030", "gb18030"},
    {"big5", "ibm-1375_P100-2008"},
    {"big5-hkscs", "ibm-1375_P100-2008"},
    {"cn-big5", "ibm-1375_P100-2008"},
    {"csbig5", "ibm-1375_P100-2008"},
    {"x-x-big5", "ibm-1375_P100-2008"},
    {"cseuckr", "windows-949"},
    {"csksc56011987", "windows-949"},
    {"euc-kr", "windows-949"},
    {"iso-ir-149", "windows-949"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"},
    {"ksc5601", "windows-949"},
    {"ksc_5601", "windows-949"},
    {"windows-949", "windows-949"},
    {"csshiftjis", "windows-31j"},
    {"ms932", "windows-31j"},
    {"ms_kanji", "windows-31j"},
    {"shift-jis", "windows-31j"},
    {"shift_jis", "windows-31j"},
    {"sjis", "windows-31j"},
    {"windows-31j", "windows-31j"},
    {"x-sjis", "windows-31j"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
};

// `unknown` and `utf8` lead decode_text to the same UTF-8 reading; only `converter` makes it look
// at the converter name.
enum class LabelReading { utf8, converter, unknown };

struct CharsetChoice {
  LabelReading reading = LabelReading::unknown;
  // Owned and not a view, because ucnv_open needs a NUL-terminated name and the label may be a
  // slice of a longer header.
  std::string converter{};
};

// The table is searched before ICU is considered, so its rows override ICU's aliases: " Latin1 "
// is trimmed, matches "latin1" and gives "windows-1252". An empty label gives the default choice,
// `unknown`.
CharsetChoice choose_charset(std::string_view label) {
  label = trim_http_blanks(label);
  if (label.empty()) return {};
  for (auto const& known : kCharsetLabels)
    if (text::equal_ignoring_ascii_case(label, known.label))
      return known.converter.empty()
                 ? CharsetChoice{.reading = LabelReading::utf8}
                 : CharsetChoice{.reading = LabelReading::converter, .converter = std::string(known.converter)};
  // What goes to ICU is a plain name: visible ASCII only, so a NUL cannot cut it short.
  for (char const c : label)
    if (c <= ' ' || c > '~') return {};
  // Not yet known to be a real charset; convert_with finds that out when ICU tries to open it.
  return {.reading = LabelReading::converter, .converter = std::string(label)};
}

// Every malformed or unmapped sequence becomes one U+FFFD; ICU's own substitution writes
// U+001A for some single-byte converters.
void write_replacement(void const*, UConverterToUnicodeArgs* args, char const*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this when a converter is reset or closed. Those calls have no bad sequence
  // behind them and must write nothing.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static constexpr UChar replacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  // ICU enters the callback with the error set, and clearing it is what lets the conversion go on
  // past the bad bytes. The 0 is the source offset ICU attaches to the written unit.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// Lets unique_ptr close the converter on every return path of convert_with.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Nothing when ICU does not know `name`, or when it names UTF-8 (read by today's path).
std::optional<std::string> convert_with(std::string const& name, std::string_view bytes) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> const converter(ucnv_open(name.c_str(), &error));
  if (U_FAILURE(error) || converter == nullptr) return std::nullopt;
  // Catches UTF-8 aliases that the table lacks but ICU knows. The empty result sends decode_text
  // to the UTF-8 reading, which also strips the byte order mark.
  if (ucnv_getType(converter.get()) == UCNV_UTF8) return std::nullopt;
  error = U_ZERO_ERROR;  // an alias ICU finds ambiguous is only a warning
  // Has to be set before converting, since it is what puts U+FFFD in place of ICU's own
  // substitution.
  ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  error = U_ZERO_ERROR;
  if (bytes.empty()) return std::string();
  auto const length = static_cast<int32_t>(bytes.size());
  // No converter gives more UTF-16 units than twice its bytes; the retry is for safety.
  std::vector<UChar> units(bytes.size() * 2 + 1);
  auto produced = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                length, &error);
  // On overflow `produced` holds the full length needed, so the second call gets exactly that plus
  // one unit for the terminator. ucnv_toUChars resets the converter first, so the retry starts
  // again from the first byte.
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    error = U_ZERO_ERROR;
    units.resize(static_cast<std::size_t>(produced) + 1);
    produced = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(), length,
                             &error);
  }
  if (U_FAILURE(error)) return std::nullopt;
  // Three bytes per UTF-16 unit is enough: a single unit needs at most 3 bytes in UTF-8, and a
  // surrogate pair needs 4 for its two units. A lone "€" is 1 unit and fills all 3 bytes.
  std::string out(static_cast<std::size_t>(produced) * 3, '\0');
  int32_t written = 0;
  int32_t substitutions = 0;
  error = U_ZERO_ERROR;
  // An unpaired surrogate would make a strict conversion fail; here it becomes U+FFFD.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), produced, 0xFFFD,
                     &substitutions, &error);
  // A result that fills the buffer exactly leaves no room for a NUL. That is acceptable, because
  // the length is taken from `written`.
  if (U_FAILURE(error) && error != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// Walks the parameters after the media type and returns the first charset that has a value. At the
// top of each round `at` stands on a ';' or is npos, and every branch must restore that before
// looping. For "text/html; foo; charset=gbk" it passes the first ';', skips "foo" as it has no
// '=', and returns "gbk".
std::optional<std::string> content_type_charset(std::string_view content_type) {
  auto at = content_type.find(';');
  while (at != std::string_view::npos && at < content_type.size()) {
    ++at;  // past the ';'
    auto const name_end = content_type.find_first_of(";=", at);
    auto const name = content_type.substr(at, name_end == std::string_view::npos ? std::string_view::npos : name_end - at);
    // No further ';' or '=' means the rest is a bare name, so no charset can follow.
    if (name_end == std::string_view::npos) return std::nullopt;
    if (content_type[name_end] == ';') {
      at = name_end;
      continue;
    }
    at = name_end + 1;
    std::string value;
    // A quoted value is read character by character, so a ';' inside the quotes does not end it
    // and a backslash gives the next character literally. Without a closing quote the value runs
    // to the end of the header and the search below then yields npos.
    if (at < content_type.size() && content_type[at] == '"') {
      ++at;
      while (at < content_type.size() && content_type[at] != '"') {
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value.push_back(content_type[at]);
        ++at;
      }
      at = content_type.find(';', at);
    } else {
      auto const value_end = content_type.find(';', at);
      value = trim_http_blanks(content_type.substr(at, value_end == std::string_view::npos ? std::string_view::npos
                                                                                          : value_end - at));
      at = value_end;
      // An unquoted empty value is passed over, so in "a/b; charset=; charset=gbk" the second one
      // counts. An empty quoted value is returned as it is, and choose_charset then treats it as
      // unknown.
      if (value.empty()) continue;
    }
    if (text::equal_ignoring_ascii_case(trim_http_blanks(name), "charset")) return value;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  auto const choice = choose_charset(charset);
  // UTF-8 and unknown labels leave here, before any UTF-16 mark is looked at.
  if (choice.reading != LabelReading::converter) return utf8_body_text(bytes);
  constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
  constexpr std::string_view big_endian_mark = "\xFE\xFF";
  constexpr std::string_view little_endian_mark = "\xFF\xFE";
  std::optional<std::string> decoded;
  if (bytes.starts_with(utf8_mark)) return utf8_body_text(bytes);
  // The mark decides the byte order and is cut off so that it does not appear in the text. With
  // the label "gbk", the bytes FF FE 41 00 are read as UTF-16LE and give "A".
  if (bytes.starts_with(big_endian_mark))
    decoded = convert_with("UTF-16BE", bytes.substr(2));
  else if (bytes.starts_with(little_endian_mark))
    decoded = convert_with("UTF-16LE", bytes.substr(2));
  else
    decoded = convert_with(choice.converter, bytes);
  if (!decoded) return utf8_body_text(bytes);
  return std::move(*decoded);
}

std::string body_text(Response const& answer) {
  std::string_view content_type;
  bool found = false;
  // The loop does not stop at a match, so the last Content-Type header visited is the one used.
  for (auto const& [name, value] : answer.headers)
    if (text::equal_ignoring_ascii_case(name, "content-type")) {
      content_type = value;
      found = true;
    }
  if (!found) return utf8_body_text(answer.body);
  auto const charset = content_type_charset(content_type);
  if (!charset) return utf8_body_text(answer.body);
  return decode_text(answer.body, *charset);
}

}  // namespace quillop::net
