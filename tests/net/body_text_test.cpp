// The charset of an answer's Content-Type and the decoding of its body by that charset.
#include "net/body_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillop::net {
namespace {

TEST(BodyText, the_charset_parameter_is_read_as_written_in_any_case_and_order) {
  struct Case {
    char const* content_type;
    std::optional<std::string> charset;
  };
  Case const cases[] = {
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"application/json; charset=utf-8", "utf-8"},
      {"application/json;charset=GBK", "GBK"},
      {"application/json; CharSet=Shift_JIS", "Shift_JIS"},
      {"text/plain; format=flowed; charset=windows-1252", "windows-1252"},
      {"text/plain; charset=gbk; format=flowed", "gbk"},
      {"text/plain; charset=\"utf-16le\"", "utf-16le"},
      {"text/plain; charset=\"gb\\k\"; x=1", "gbk"},
      {"text/plain; charset=\"a;b\"", "a;b"},
      {"text/plain; charset=\"\"", ""},
      {"text/plain; charset=latin1  ", "latin1"},
      {"text/plain; charset=; charset=gbk", "gbk"},
      {"text/plain; charset=gbk; charset=big5", "gbk"},
      {"text/plain; mycharset=gbk", std::nullopt},
      {"text/plain; x=\"charset=gbk\"", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; ; charset=big5", "big5"},
  };
  for (auto const& c : cases) EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
}

TEST(BodyText, bytes_are_decoded_by_their_label_and_lossy_utf8_is_the_fallback) {
  std::string const replacement = "\xEF\xBF\xBD";
  struct Case {
    char const* name;
    std::string bytes;
    std::string charset;
    std::string text;
  };
  Case const cases[] = {
      {"UTF-8", "caf\xC3\xA9", "utf-8", "café"},
      {"UTF-8 with a stray byte", "a\xFF", "UTF8", "a" + replacement},
      {"no label", "\xEF\xBB\xBF" "a\xFF", "", "a" + replacement},
      {"an unknown label", "\xEF\xBB\xBF" "caf\xC3\xA9\xFF", "x-nothing", "café" + replacement},
      {"a label with a NUL", std::string("caf\xC3\xA9"), std::string("gbk\0x", 5), "café"},
      {"latin1 names windows-1252", "\x80\x81", "latin1", "€\xC2\x81"},
      {"ICU's own alias", "\xE9", "ISO-8859-15", "é"},
      {"ISO-8859-15 differs from latin1", "\xA4", "iso-8859-15", "€"},
      {"GBK", "\xC4\xE3", "gbk", "你"},
      {"a label with spaces", "\xC4\xE3", "  gbk ", "你"},
      {"Shift_JIS", "\x93\xFA", "sjis", "日"},
      {"EUC-KR", "\xC7\xD1", "euc-kr", "한"},
      {"Big5", "\xA4\xA4", "big5", "中"},
      {"UTF-16BE", std::string("\x00" "A", 2), "utf-16be", "A"},
      {"UTF-16 with an odd byte", std::string("A\x00" "B", 3), "utf-16", "A" + replacement},
      {"an empty body", "", "gbk", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.name;
}

TEST(BodyText, an_answer_is_read_by_its_last_content_type_header) {
  Response answer{.status = 200, .body = "\xC4\xE3", .headers = {}};
  EXPECT_EQ(body_text(answer), "\xEF\xBF\xBD\xEF\xBF\xBD") << "no header reads as UTF-8";
  answer.headers = {{"X-Other", "text/plain; charset=gbk"}};
  EXPECT_EQ(body_text(answer), "\xEF\xBF\xBD\xEF\xBF\xBD") << "another header's charset does not count";
  answer.headers = {{"content-TYPE", "text/plain; charset=gbk"}};
  EXPECT_EQ(body_text(answer), "你");
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Type", "text/plain; charset=gbk"}};
  EXPECT_EQ(body_text(answer), "你");
}

}  // namespace
}  // namespace quillop::net
