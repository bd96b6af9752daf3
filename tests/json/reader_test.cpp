// The reader's messages, each input with the exact text the system answers.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "json/json.hpp"
#include "sample_records.hpp"

namespace quillop::json {
namespace {

using namespace sample;

// How a caller reads and shows a failure.
enum class Context {
  body,    // management API body: text, path and position
  stored,  // a stored file: text, position
  ipc,     // IPC argument: parsed value, message alone
};

// Picks the type that `read_shape` reads into. `any` stands for no record at all: the text is only
// parsed, which suits the rows about malformed JSON.
enum class Shape { direct, list, status, command, credentials, auth_error, any };

// Gives the error or nothing. The value read is dropped, so a row in the table can check that an
// input reads but not what it reads as; the `ReaderValues` and `ReaderRecords` tests below do
// that.
template <class T>
std::optional<Error> read_with(Context context, std::string_view text, ReadOptions const& options) {
  // An IPC argument reaches the reader as a parsed value, so there is no text to point into and no
  // line or column to report. `options` plays no part on this path.
  if (context == Context::ipc) {
    boost::system::error_code ec;
    // The full name matters: inside this namespace a plain `parse` is the reader under test, and
    // this step needs the library's own parser to prepare its input.
    auto value = boost::json::parse(std::string(text), ec);
    // Malformed text would fail before the reader is reached, so such a row is a mistake in the
    // table and is reported as one.
    if (ec) ADD_FAILURE() << "IPC case needs valid JSON: " << text;
    auto read = from_value<T>(value);
    if (read) return std::nullopt;
    return read.error();
  }
  // Here parsing and typing happen in one call, so malformed text and wrong types both come out of
  // it as the same `Error` type, told apart by their category.
  auto read = from_text<T>(text, options);
  if (read) return std::nullopt;
  return read.error();
}

// Turns the run-time `shape` of a row into the compile-time type that `read_with` needs. A new
// shape needs an enumerator and a case here.
std::optional<Error> read_shape(Shape shape, Context context, std::string_view text, ReadOptions const& options) {
  switch (shape) {
    case Shape::direct: return read_with<DirectInput>(context, text, options);
    case Shape::list: return read_with<ListInput>(context, text, options);
    case Shape::status: return read_with<TaskStatus>(context, text, options);
    case Shape::command: return read_with<Command>(context, text, options);
    case Shape::credentials: return read_with<Credentials>(context, text, options);
    case Shape::auth_error: return read_with<AuthError>(context, text, options);
    case Shape::any: {
      // Parsing alone has no IPC form, so there is nothing to report. The rows with `any` use the
      // stored context.
      if (context == Context::ipc) return std::nullopt;
      auto read = parse(text, options);
      if (read) return std::nullopt;
      return read.error();
    }
  }
  // The cases cover the enumerators and each returns. This line serves a value outside them, for
  // which control would otherwise run off the end of the function.
  return std::nullopt;
}

Rendering rendering_of(Context context) {
  switch (context) {
    case Context::body: return Rendering::with_path_and_position;
    case Context::stored: return Rendering::with_position;
    case Context::ipc: return Rendering::message_only;
  }
  return Rendering::message_only;
}

// The last two members have defaults, so a row that expects a data error or a clean read can stop
// after `expected`. The views point at string literals, which last as long as the program; text
// built at run time needs an owner, as in `Huge` below.
struct Case {
  // Becomes part of the test's name through `case_name`, so two rows may not differ in punctuation
  // alone.
  std::string_view name;
  Shape shape;
  // Decides both how the input is read and how the error is shown. The same input can therefore
  // need one row for each context, with different texts.
  Context context;
  std::string_view input;
  // In text, a wrong number, literal or string is reported at its last character: in
  // `{"intervalMinutes":4294967296}` the value starts at column 20 and has ten digits, hence
  // column 29. A missing field is reported at the closing brace, so `{}` gives column 2.
  std::string_view expected;  // empty: reads
  // Compared only when an error is expected. The same mistake can change category with the
  // context: a number for `runMode` is a syntax error in a body, where the text reader expects a
  // string or an object, but a data error in IPC.
  ErrorCategory category = ErrorCategory::data;
  ReadOptions options = {};
};

// Short names for the rows below. `data` is the default, so it is written out only where a row
// also gives options.
constexpr auto syntax = ErrorCategory::syntax;
constexpr auto data = ErrorCategory::data;

// A body with every required key; `extra` goes before the closing brace.
#define REQUIRED R"("name":"n","executor":"user","workspaceId":"w","workspacePath":"/p","taskMdContent":"t","executionMode":"once")"

// Some rows come in pairs because text and IPC differ. With two bad keys, a body reports the first
// in the text, IPC the smallest by name. With 29 elements for 28 fields, IPC counts them, while a
// body meets text where the closing bracket belongs. In the array form, a missing optional element
// is passed over: `["n","user"]` skips the third and fails at the fourth, so the message says
// length 3. The nullable position of `GrokAuthError` is different: it may be null but has to be
// there, so two elements are refused with length 2.
Case const cases[] = {
    // Direct creation input: the examples its rules give.
    {"empty body object names the first required key", Shape::direct, Context::body, "{}", "missing field `name` at line 1 column 2"},
    {"empty IPC object names the first required key", Shape::direct, Context::ipc, "{}", "missing field `name`"},
    {"unknown keys are skipped and the camelCase key is missing", Shape::direct, Context::body,
     R"({"name":"n","executor":"user","workspaceId":"w","workspace_path":"/p","Name":"x","prompt":"t","executionMode":"once"})",
     "missing field `workspacePath` at line 1 column 117"},
    {"a number where a text belongs", Shape::direct, Context::body, R"({"name": 5})",
     "name: invalid type: integer `5`, expected a string at line 1 column 10"},
    {"the same number in a stored file carries no path", Shape::direct, Context::stored, R"({"name": 5})",
     "invalid type: integer `5`, expected a string at line 1 column 10"},
    {"the same number in an IPC argument", Shape::direct, Context::ipc, R"({"name": 5})",
     "invalid type: integer `5`, expected a string"},
    {"null description reads as not given", Shape::direct, Context::body, "{" REQUIRED R"(,"description":null})", ""},
    {"runtimeConfig holds any value", Shape::direct, Context::body, "{" REQUIRED R"(,"runtimeConfig":[1,{"a":null}]})", ""},
    {"null tags are refused", Shape::direct, Context::body, R"({"tags":null})",
     "tags: invalid type: null, expected a sequence at line 1 column 12"},
    {"a number inside tags names the element", Shape::direct, Context::body, R"({"tags":["a",2]})",
     "tags[1]: invalid type: integer `2`, expected a string at line 1 column 14"},
    {"null worktreeMode is refused", Shape::direct, Context::body, R"({"worktreeMode":null})",
     "worktreeMode: invalid type: null, expected a boolean at line 1 column 20"},
    {"intervalMinutes reads zero", Shape::direct, Context::body, "{" REQUIRED R"(,"intervalMinutes":0})", ""},
    {"intervalMinutes reads the largest u32", Shape::direct, Context::body, "{" REQUIRED R"(,"intervalMinutes":4294967295})", ""},
    {"negative intervalMinutes", Shape::direct, Context::body, R"({"intervalMinutes":-1})",
     "intervalMinutes: invalid value: integer `-1`, expected u32 at line 1 column 21"},
    {"intervalMinutes above u32", Shape::direct, Context::body, R"({"intervalMinutes":4294967296})",
     "intervalMinutes: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
    {"fractional intervalMinutes", Shape::direct, Context::body, R"({"intervalMinutes":1.5})",
     "intervalMinutes: invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
    {"integral float keeps its .0", Shape::direct, Context::body, R"({"intervalMinutes":60.0})",
     "intervalMinutes: invalid type: floating point `60.0`, expected u32 at line 1 column 23"},
    {"an exponent makes a float", Shape::direct, Context::ipc, R"({"intervalMinutes":1e20})",
     "invalid type: floating point `1e20`, expected u32"},
    {"a number written as a text", Shape::direct, Context::body, R"({"intervalMinutes":"5"})",
     "intervalMinutes: invalid type: string \"5\", expected u32 at line 1 column 22"},
    {"dispatchAt reads the smallest i64", Shape::direct, Context::body, "{" REQUIRED R"(,"dispatchAt":-9223372036854775808})", ""},
    {"dispatchAt above i64", Shape::direct, Context::body, R"({"dispatchAt":9223372036854775808})",
     "dispatchAt: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
    {"dispatchAt below i64 is a float", Shape::direct, Context::ipc, R"({"dispatchAt":-9223372036854775809})",
     "invalid type: floating point `-9.223372036854776e18`, expected i64"},
    {"a repeated key fails even after null", Shape::direct, Context::body, R"({"description":null,"description":"x"})",
     "duplicate field `description` at line 1 column 33"},
    {"an unknown key twice is skipped", Shape::direct, Context::body, "{" REQUIRED R"(,"x":1,"x":2})", ""},
    {"an unknown executor spelling", Shape::direct, Context::body, R"({"executor":"robot"})",
     "executor: unknown variant `robot`, expected `user` or `agent` at line 1 column 19"},
    {"null executor in IPC", Shape::direct, Context::ipc, R"({"executor":null})",
     "invalid type: null, expected string or map"},
    {"null executor in a body is a syntax error", Shape::direct, Context::body, R"({"executor": null})",
     "executor: expected value at line 1 column 14", syntax},
    {"null runMode reads as not given", Shape::direct, Context::body, "{" REQUIRED R"(,"runMode":null})", ""},
    {"a number runMode in a body", Shape::direct, Context::body, R"({"runMode":5})",
     "runMode: expected value at line 1 column 12", syntax},
    {"a number runMode in IPC", Shape::direct, Context::ipc, R"({"runMode":5})",
     "invalid type: integer `5`, expected string or map"},
    {"an IPC input of null", Shape::direct, Context::ipc, "null", "invalid type: null, expected struct TaskCreateDirectInput"},
    {"a text input in a body", Shape::direct, Context::body, R"("x")",
     "invalid type: string \"x\", expected struct TaskCreateDirectInput at line 1 column 3"},
    {"IPC reports the smallest key first", Shape::direct, Context::ipc, R"({"tags":5,"description":5})",
     "invalid type: integer `5`, expected a string"},
    {"a body reports the first key in the text", Shape::direct, Context::body, R"({"tags":5,"description":5})",
     "tags: invalid type: integer `5`, expected a sequence at line 1 column 9"},
    {"the shortest array reads", Shape::direct, Context::body, R"(["n","user",null,"w","/p","t","once"])", ""},
    {"six elements", Shape::direct, Context::body, R"(["n","user",null,"w","/p","t"])",
     "invalid length 6, expected struct TaskCreateDirectInput with 28 elements at line 1 column 30"},
    {"two elements skip the optional third", Shape::direct, Context::ipc, R"(["n","user"])",
     "invalid length 3, expected struct TaskCreateDirectInput with 28 elements"},
    {"an empty array", Shape::direct, Context::ipc, "[]", "invalid length 0, expected struct TaskCreateDirectInput with 28 elements"},
    {"one element", Shape::direct, Context::ipc, R"(["n"])", "invalid length 1, expected struct TaskCreateDirectInput with 28 elements"},
    {"array element errors name the position", Shape::direct, Context::body, R"(["n",5])",
     "[1]: expected value at line 1 column 6", syntax},
    {"29 elements in IPC", Shape::direct, Context::ipc,
     R"(["n","user",null,"w","/p","t","once",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],null,false,1])",
     "invalid length 29, expected fewer elements in array"},
    {"29 elements in a body", Shape::direct, Context::body,
     R"(["n","user",null,"w","/p","t","once",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],null,false,1])",
     "trailing characters at line 1 column 142", syntax},
    {"a comma after the last field", Shape::direct, Context::body,
     R"(["n","user",null,"w","/p","t","once",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],null,false,])",
     "trailing comma at line 1 column 142", syntax},
    {"a body followed by a line feed", Shape::direct, Context::body, "{" REQUIRED "}\n", ""},
    {"a body followed by other text", Shape::direct, Context::body, "{" REQUIRED "} x",
     "trailing characters at line 1 column 114", syntax},
    {"an empty body", Shape::direct, Context::body, "", "EOF while parsing a value at line 1 column 0", syntax},
    {"nested record errors continue the path", Shape::direct, Context::body, R"({"endConditions":{"maxRuns":true}})",
     "endConditions.maxRuns: invalid type: boolean `true`, expected u32 at line 1 column 32"},
    {"a nested record may be given as an array", Shape::direct, Context::body, R"({"endConditions": [1.5]})",
     "endConditions[0]: invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
    {"a list where a text belongs is not entered", Shape::direct, Context::body, R"({"name": [1]})",
     "name: invalid type: sequence, expected a string at line 1 column 9"},
    {"a nested record given as text", Shape::direct, Context::body, R"({"endConditions": "x"})",
     "endConditions: invalid type: string \"x\", expected struct TaskEndConditions at line 1 column 21"},
    {"positions count lines", Shape::direct, Context::body, "{\n  \"name\": \"n\",\n  \"executor\": 7\n}",
     "executor: expected value at line 3 column 15", syntax},

    {"malformed text under an unknown escaped key names that key", Shape::direct, Context::body,
     R"({"we\u0069rd\n": [1,]})", "weird\n: trailing comma at line 1 column 21", syntax},
    {"malformed text deep in a held value names the whole path", Shape::direct, Context::body,
     R"({"runtimeConfig":{"a\u0062":[{"c":x}]}})", "runtimeConfig.ab[0].c: expected value at line 1 column 35", syntax},

    // Enums.
    {"an unknown status lists every spelling", Shape::status, Context::stored, R"("Done")",
     "unknown variant `Done`, expected one of `todo`, `running`, `verifying`, `done`, `blocked`, `stopped`, `archived`, `deleted` at line 1 column 6"},
    {"a status with a leading blank is unknown", Shape::status, Context::ipc, R"(" done")",
     "unknown variant ` done`, expected one of `todo`, `running`, `verifying`, `done`, `blocked`, `stopped`, `archived`, `deleted`"},
    {"a number is never a status", Shape::status, Context::ipc, "3", "invalid type: integer `3`, expected string or map"},
    {"a required status given null in text", Shape::status, Context::stored, "null", "expected value at line 1 column 1", syntax},
    {"an unknown status inside a filter", Shape::list, Context::stored, R"({"status":"Done"})",
     "data did not match any variant of untagged enum StatusFilter at line 1 column 17"},
    {"a status with an escaped first letter reads", Shape::list, Context::body, R"({"status":"\u0064one"})", ""},
    {"a status list reads", Shape::list, Context::ipc, R"({"status":["done","todo","done"]})", ""},
    {"an empty status list reads", Shape::list, Context::ipc, R"({"status":[]})", ""},
    {"a one-member object reads as its variant", Shape::list, Context::ipc, R"({"status":{"running":null}})", ""},
    {"a list with a wrong spelling", Shape::list, Context::ipc, R"({"status":["done","Done"]})",
     "data did not match any variant of untagged enum StatusFilter"},
    {"a number filter", Shape::list, Context::ipc, R"({"status":5})", "data did not match any variant of untagged enum StatusFilter"},
    {"an unknown execution mode", Shape::direct, Context::stored, R"({"executionMode":"Once"})",
     "unknown variant `Once`, expected one of `once`, `scheduled`, `recurring`, `loop` at line 1 column 23"},
    {"an unknown run mode", Shape::direct, Context::ipc, R"({"runMode":"single_session"})",
     "unknown variant `single_session`, expected `single-session` or `new-session`"},
    {"the object form with a non-null value in text", Shape::direct, Context::body, R"({"runMode":{"new-session":true}})",
     "runMode.new-session: invalid type: boolean `true`, expected unit at line 1 column 30"},
    {"the object form with a non-null value in IPC", Shape::direct, Context::ipc, R"({"runMode":{"new-session":true}})",
     "invalid type: boolean `true`, expected unit"},
    {"the object form with two members in text", Shape::direct, Context::body,
     R"({"runMode":{"new-session":null,"single-session":null}})", "runMode: expected value at line 1 column 30", syntax},
    {"the object form with two members in IPC", Shape::direct, Context::ipc,
     R"({"runMode":{"new-session":null,"single-session":null}})", "invalid value: map, expected map with a single key"},
    {"the empty object form in text", Shape::direct, Context::body, R"({"runMode":{}})",
     "runMode: expected value at line 1 column 13", syntax},
    {"the object form with a number key", Shape::direct, Context::body, R"({"runMode":{1:null}})",
     "runMode: key must be a string at line 1 column 13", syntax},

    // Records that refuse unknown keys, from the trigger records.
    {"an unknown key in a refusing record", Shape::command, Context::stored, R"({"executable":"x","shell":true})",
     "unknown field `shell`, expected one of `executable`, `args`, `cwd`, `timeoutMs` at line 1 column 25"},
    {"args left out reads as empty", Shape::command, Context::stored, R"({"executable":"x"})", ""},
    {"null args are refused", Shape::command, Context::ipc, R"({"executable":"x","args":null})",
     "invalid type: null, expected a sequence"},
    {"a negative timeout", Shape::command, Context::stored, R"({"executable":"x","timeoutMs":-5})",
     "invalid value: integer `-5`, expected u64 at line 1 column 32"},
    {"a fractional timeout", Shape::command, Context::stored, R"({"executable":"x","timeoutMs":0.5})",
     "invalid type: floating point `0.5`, expected u64 at line 1 column 33"},

    // Stored credentials: byte-order mark, integer ranges, float forms.
    {"a byte-order mark is malformed text", Shape::credentials, Context::stored,
     "\xEF\xBB\xBF{\"schemaVersion\":1,\"nextCredentialVersion\":1}", "expected value at line 1 column 1", syntax},
    {"a byte-order mark may be skipped", Shape::credentials, Context::stored,
     "\xEF\xBB\xBF{\"schemaVersion\":1,\"nextCredentialVersion\":1}", "", data, ReadOptions{.byte_order_mark = ByteOrderMark::skip}},
    {"schemaVersion above u32", Shape::credentials, Context::stored, R"({"schemaVersion":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
    {"schemaVersion written 1.0", Shape::credentials, Context::stored, R"({"schemaVersion":1.0})",
     "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
    {"a negative expiresIn", Shape::credentials, Context::stored, R"({"expiresIn":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 15"},
    {"a key in another letter case is unknown", Shape::credentials, Context::stored,
     R"({"SchemaVersion":1,"nextCredentialVersion":1})", "missing field `schemaVersion` at line 1 column 45"},
    {"a repeated key in a nested record", Shape::credentials, Context::stored,
     R"({"lastAuthError":{"code":"a","code":"b"}})", "duplicate field `code` at line 1 column 35"},
    {"httpStatus above u16", Shape::auth_error, Context::stored, R"({"code":"a","message":"m","httpStatus":65536})",
     "invalid value: integer `65536`, expected u16 at line 1 column 44"},
    {"a nullable position must be given in the array form", Shape::auth_error, Context::ipc, R"(["a","m"])",
     "invalid length 2, expected struct GrokAuthError with 4 elements"},
    {"a nullable position may be null", Shape::auth_error, Context::ipc, R"(["a","m",null])", ""},
    {"map values keep the last of a repeated key", Shape::credentials, Context::stored,
     R"({"schemaVersion":1,"nextCredentialVersion":1,"extra":{"a":1,"a":2}})", ""},

    // Malformed text.
    {"a trailing comma in an object", Shape::any, Context::stored, R"({"a":1,})", "trailing comma at line 1 column 8", syntax},
    {"a key that is not a string", Shape::any, Context::stored, R"({1:2})", "key must be a string at line 1 column 2", syntax},
    {"text that ends inside an object", Shape::any, Context::stored, R"({"a":1)", "EOF while parsing an object at line 1 column 6", syntax},
    {"text that ends inside a list", Shape::any, Context::stored, "[1,2", "EOF while parsing a list at line 1 column 4", syntax},
    {"text that ends inside a string", Shape::any, Context::stored, R"(["ab)", "EOF while parsing a string at line 1 column 4", syntax},
    {"a missing colon", Shape::any, Context::stored, R"({"a" 1})", "expected `:` at line 1 column 6", syntax},
    {"a missing comma", Shape::any, Context::stored, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", syntax},
    {"a missing list comma", Shape::any, Context::stored, "[1 2]", "expected `,` or `]` at line 1 column 4", syntax},
    {"a bad literal", Shape::any, Context::stored, "[nul]", "expected ident at line 1 column 5", syntax},
    {"a bad escape", Shape::any, Context::stored, R"(["\q"])", "invalid escape at line 1 column 4", syntax},
    {"a raw control character", Shape::any, Context::stored, "[\"a\tb\"]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4", syntax},
    {"invalid UTF-8 in a string", Shape::any, Context::stored, "[\"\xff\"]", "invalid unicode code point at line 1 column 3", syntax},
    {"a lone surrogate escape", Shape::any, Context::stored, R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8", syntax},
    {"a leading zero", Shape::any, Context::stored, "01", "invalid number at line 1 column 2", syntax},
    {"a point without digits", Shape::any, Context::stored, "[1.]", "invalid number at line 1 column 4", syntax},
    {"a number too large for a double", Shape::any, Context::stored, "1e400", "number out of range at line 1 column 5", syntax},
    {"a number too small for a double reads as zero", Shape::any, Context::stored, "1e-400", ""},
    {"a value that is not JSON", Shape::any, Context::stored, "{\"a\":x}", "expected value at line 1 column 6", syntax},
    {"a second value after the first", Shape::any, Context::stored, "{} {}", "trailing characters at line 1 column 4", syntax},
    {"white space only", Shape::any, Context::stored, " \n ", "EOF while parsing a value at line 2 column 1", syntax},
};

// Empty because a row carries what its test needs; the class only binds `Case` as the parameter
// type.
class ReaderMessages : public testing::TestWithParam<Case> {};

// Compares whole texts, so a change in wording, path or column of a message fails its row.
TEST_P(ReaderMessages, answers_the_exact_text) {
  auto const& c = GetParam();
  auto const error = read_shape(c.shape, c.context, c.input, c.options);
  if (c.expected.empty()) {
    // The message after `<<` is evaluated only when the check fails, and then `error` holds a
    // value, so it may be dereferenced here. It uses the fullest rendering whatever the row's
    // context.
    EXPECT_FALSE(error) << error->render(Rendering::with_path_and_position);
    return;
  }
  // Has to be fatal: the lines below dereference `error`.
  ASSERT_TRUE(error) << "read without error";
  EXPECT_EQ(error->render(rendering_of(c.context)), c.expected);
  EXPECT_EQ(error->category(), c.category);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// "integral float keeps its .0" becomes "integral_float_keeps_its__0".
std::string case_name(testing::TestParamInfo<Case> const& info) {
  std::string name;
  // The cast is needed because `isalnum` is undefined for negative values, which a plain `char`
  // may hold.
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The prefix becomes part of the suite's name, so a row can be run alone as, for example,
// `Table/ReaderMessages.answers_the_exact_text/six_elements`.
INSTANTIATE_TEST_SUITE_P(Table, ReaderMessages, testing::ValuesIn(cases), case_name);

// A plain `TEST` belongs to the suite `ReaderMessages`, while the table's rows run in
// `Table/ReaderMessages`. The two may therefore share the name although their fixture classes
// differ.
TEST(ReaderMessages, a_huge_text_is_quoted_by_its_first_kibibyte_and_its_size) {
  // 1 << 20 is 1,048,576, the size the messages state in bytes. The quoted part is the first 1,024
  // of them.
  std::string const huge(1 << 20, 'q');
  std::string const head(1024, 'q');
  // Owns its strings, unlike `Case`, because they are put together at run time.
  struct Huge {
    char const* name;
    Shape shape;
    Context context;
    std::string input;
    std::string expected;
  };
  // Hides the table of the same name within this test. The rows cover a quoted string, a variant
  // and a field name, which are shortened alike. The position still counts the full input: 18
  // characters up to and including the opening quote, 1,048,576 of text and the closing quote give
  // column 1,048,595.
  Huge const cases[] = {
      {"a string where a number belongs, in IPC", Shape::command, Context::ipc,
       R"({"executable":"x","timeoutMs":")" + huge + "\"}",
       "invalid type: string \"" + head + "…\" (1048576 bytes in all), expected u64"},
      {"a string where a record belongs, in text", Shape::direct, Context::body,
       R"({"endConditions":")" + huge + "\"}",
       "endConditions: invalid type: string \"" + head +
           "…\" (1048576 bytes in all), expected struct TaskEndConditions at line 1 column " +
           std::to_string(std::string_view(R"({"endConditions":")").size() + huge.size() + 1)},
      {"an unknown variant", Shape::status, Context::ipc, "\"" + huge + "\"",
       "unknown variant `" + head +
           "…` (1048576 bytes in all), expected one of `todo`, `running`, `verifying`, `done`, "
           "`blocked`, `stopped`, `archived`, `deleted`"},
      {"an unknown field", Shape::command, Context::ipc, R"({"executable":"x",")" + huge + "\":1}",
       "unknown field `" + head + "…` (1048576 bytes in all), expected one of `executable`, `args`, `cwd`, `timeoutMs`"},
  };
  for (auto const& c : cases) {
    auto const error = read_shape(c.shape, c.context, c.input, {});
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->render(rendering_of(c.context)), c.expected) << c.name;
  }
  // A text of exactly the bound is quoted whole.
  auto const whole = read_shape(Shape::status, Context::ipc, "\"" + head + "\"", {});
  // At exactly 1,024 characters there is no ellipsis and no size; shortening starts beyond the
  // bound. A failure prints only the first 40 characters, to keep the log readable.
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->message().starts_with("unknown variant `" + head + "`, expected")) << whole->message().substr(0, 40);
}

// `nested(2)` is "[[]]". The brackets stand side by side, so the opening bracket of level n is at
// column n.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Checks both sides of the default limit, so that a shift by one in either direction is caught.
TEST(ReaderDepth, reads_127_levels_and_refuses_128) {
  EXPECT_TRUE(parse(nested(127)));
  auto const deeper = parse(nested(128));
  ASSERT_FALSE(deeper);
  // Column 128 is the 128th opening bracket: the reader stops on entering the level, before it
  // sees any closing bracket.
  EXPECT_EQ(deeper.error().render(Rendering::with_position), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(deeper.error().is_syntax());
}

TEST(ReaderDepth, counts_records_and_skipped_values_alike) {
  // The record is the first level; the unknown key's value adds 127 more.
  auto const text = "{\"x\":" + nested(127) + "}";
  // 1 + 127 makes 128 levels, one too many. `x` is no field of the record, but skipping its value
  // still counts depth, so nesting cannot be hidden under an unknown key.
  auto const read = from_text<DirectInput>(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "recursion limit exceeded");
  ReadOptions roomy;
  // An allowance of 129 lets 128 levels through, just as the default lets 127 through and refuses
  // 128.
  roomy.depth_allowance = 129;
  auto const allowed = from_text<DirectInput>(text, roomy);
  ASSERT_FALSE(allowed);
  // A different error is the proof here: the reader got past the nested value to the closing brace
  // and only then missed the required key.
  EXPECT_EQ(allowed.error().message(), "missing field `name`");
}

TEST(ReaderValues, keeps_integers_exact_and_kinds_apart) {
  // `big` is the largest unsigned 64-bit value and `neg` the smallest signed one. A detour through
  // a double would round `big`, since a double holds integers exactly only up to 2^53.
  auto const value = parse(R"({"big":18446744073709551615,"neg":-9223372036854775808,"small":5,"f":1.0,"z":-0})");
  ASSERT_TRUE(value) << value.error().message();
  auto const& object = value->as_object();
  // The accessors ask for one particular kind, so these lines check how a number is stored as well
  // as its value: unsigned only where it does not fit the signed type, signed for the small 5.
  EXPECT_EQ(object.at("big").as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(object.at("neg").as_int64(), INT64_MIN);
  EXPECT_EQ(object.at("small").as_int64(), 5);
  // 1.0 stays a double although its value is whole. This is what lets the typed reader refuse
  // `60.0` where a u32 belongs.
  EXPECT_TRUE(object.at("f").is_double());
  // An integer has no negative zero, so `-0` is kept as a double and its sign survives.
  EXPECT_TRUE(object.at("z").is_double());
}

// This concerns plain values. A record refuses a repeated key that it knows even with default
// options, as the `description` row in the table shows.
TEST(ReaderValues, keeps_the_last_of_a_repeated_key_or_refuses_it) {
  auto const last = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->as_object().at("a").as_int64(), 2);
  auto const refused = parse(R"({"a":1,"a":2})", ReadOptions{.duplicate_keys = DuplicateKeys::refuse});
  ASSERT_FALSE(refused);
  // The error is placed at the end of the second key, before its value is read: in `{"a":1,"a":2}`
  // that closing quote is column 10.
  EXPECT_EQ(refused.error().render(Rendering::with_position), "duplicate field `a` at line 1 column 10");
}

TEST(ReaderValues, decodes_escapes_and_surrogate_pairs) {
  // The raw literal keeps the backslashes, so it is the reader that decodes them, not the C++
  // compiler.
  auto const value = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(value);
  auto const& array = value->as_array();
  // The escaped slash becomes a plain one; the other escapes have the same meaning in C++.
  EXPECT_EQ(array[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(array[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  // The same letter written directly gives the same bytes as its escape above.
  EXPECT_EQ(array[2].as_string(), "\xC3\xA9");
}

TEST(ReaderRecords, reads_every_field_of_the_direct_input) {
  // `executor` is given here in the object form, a single member whose value is null, which reads
  // the same as the plain text "agent".
  auto const read = from_text<DirectInput>(
      R"({"name":"n","executor":{"agent":null},"description":"","workspaceId":"w","workspacePath":"/p",)"
      R"("taskMdContent":"t","executionMode":"recurring","runMode":"new-session","endConditions":{"deadline":-5},)"
      R"("intervalMinutes":60,"dispatchAt":1700000000000,"runtimeConfig":{"k":[1,2.5]},"mcpEnabledServers":["a"],)"
      R"("tags":["x","y"],"worktreeMode":true})");
  ASSERT_TRUE(read) << read.error().render(Rendering::with_path_and_position);
  EXPECT_EQ(read->executor, TaskExecutor::agent);
  // An empty text stays present. It is not folded into "not given", which is what null and a
  // missing key mean for this field.
  EXPECT_EQ(read->description, std::optional<std::string>(""));
  EXPECT_EQ(read->execution_mode, TaskExecutionMode::recurring);
  EXPECT_EQ(read->run_mode, TaskRunMode::new_session);
  // The deadline is negative and still accepted: the reader checks that the number fits the type,
  // not that it makes sense as a time.
  EXPECT_EQ(read->end_conditions->deadline, -5);
  EXPECT_EQ(read->interval_minutes, 60u);
  EXPECT_EQ(read->dispatch_at, 1700000000000);
  // The free-form value comes back with 1 as an integer and 2.5 as a fraction, so its numbers are
  // not turned into one kind.
  EXPECT_EQ(json::serialize(*read->runtime_config), R"({"k":[1,2.5]})");
  EXPECT_EQ(read->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(read->worktree_mode);
}

TEST(ReaderRecords, reads_the_short_array_form_with_defaults) {
  // Elements are matched by position: name, executor, description, workspace id, workspace path,
  // task text and execution mode. Seven is the shortest length because the seventh is the last
  // required field; the fields after it take their defaults.
  auto const read = from_text<DirectInput>(R"(["n","user",null,"w","/p","t","once"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "n");
  // The null in third place reads as not given. It has to be written, because leaving it out would
  // move the later elements to the wrong fields.
  EXPECT_FALSE(read->description);
  EXPECT_TRUE(read->tags.empty());
  EXPECT_FALSE(read->worktree_mode);
}

TEST(ReaderRecords, reads_status_filters_in_both_shapes) {
  auto const one = from_text<ListInput>(R"({"status":"blocked"})");
  ASSERT_TRUE(one);
  // The second member of the filter records the shape of the input: true for a single status,
  // false for a list. A list with one status is thus not equal to that status given alone.
  EXPECT_EQ(one->status, (StatusFilter{{TaskStatus::blocked}, true}));
  auto const many = from_text<ListInput>(R"({"status":["done","todo","done"]})");
  ASSERT_TRUE(many);
  // The order and the repeated `done` are kept; the reader neither sorts nor removes duplicates.
  EXPECT_EQ(many->status, (StatusFilter{{TaskStatus::done, TaskStatus::todo, TaskStatus::done}, false}));
}

// One error holds message, path and position separately, and the rendering chooses among them at
// the end. Changing how an error is shown needs no second read.
TEST(ReaderErrors, render_with_or_without_suffixes) {
  auto const read = from_text<DirectInput>(R"({"tags":["a",2]})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render(Rendering::message_only), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read.error().render(Rendering::with_position), "invalid type: integer `2`, expected a string at line 1 column 14");
  // Elements are counted from zero, so `tags[1]` is the second.
  EXPECT_EQ(read.error().path(), "tags[1]");
  // Lines and columns, in contrast, count from one: in `{"tags":["a",2]}` the 2 is the fourteenth
  // character.
  EXPECT_EQ(read.error().position(), (TextPosition{1, 14}));
}

}  // namespace
}  // namespace quillop::json
