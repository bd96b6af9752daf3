#pragma once
// An answer's body as UTF-8 text, decoded by the charset its Content-Type names.
//
// Labels are read as browsers read them where they differ from the converters' own names:
// "iso-8859-1", "latin1" and "us-ascii" name windows-1252, "gb2312" and "gbk" name gb18030,
// "utf-16" is little-endian, "shift_jis" is its Windows form, "iso-8859-9" is windows-1254,
// "tis-620" windows-874, "euc-kr" windows-949, "big5" its Hong Kong extension. Any other label
// goes to ICU's own alias table. With a charset other than UTF-8, a leading byte-order mark
// chooses UTF-8 or the UTF-16 of its order and is left out, as browsers do.
//
// No charset, an empty one, one neither table knows and every UTF-8 label read the bytes as
// UTF-8: one leading byte-order mark left out and each ill-formed sequence read as U+FFFD.
// That path costs no converter. Elsewhere each malformed or unmapped sequence is one U+FFFD.
//
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace quillop::net {

// The value of the "charset" parameter of a Content-Type value: the parameter's name in any
// case, its value unquoted (backslash escapes read) or as written up to the next ";" without
// trailing white space; the first "charset" given counts. Nothing when none is given.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` decoded from the encoding `charset` names (see the header comment).
std::string decode_text(std::string_view bytes, std::string_view charset);

// `answer.body` decoded by the charset of its last Content-Type header.
std::string body_text(Response const& answer);

}  // namespace quillop::net
