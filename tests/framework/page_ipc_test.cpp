/*
 * Exercises both directions of the traffic between a page and the application. Incoming text goes
 * through `read_page_message`, which first checks the page's URL and token and then yields an
 * invoke or emit with its payload, or an error text. Outgoing answers and events are turned into
 * text by `page_reply` and `event_delivery_script`, while `page_ipc_script` puts the label and the
 * token into the script that the page runs. The token in that script is what a page's messages
 * must carry back.
 */
#include "framework/page_ipc.hpp"
#include "json/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

// The messages below spell this token out inside raw string literals, so changing it here means
// changing it in each of them too.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
constexpr std::string_view app_url = "quillop-app://localhost/index.html";

TEST(PageIpc, hears_only_the_application_page_that_carries_the_token) {
  struct Case {
    char const* name;
    std::string_view url;
    std::string_view text;
    std::string refusal;
  };
  // Both conditions are needed: the first case carries the right token and fails on its URL, while
  // the later app pages have the right URL and fail on the token. A refusal names just the scheme,
  // host and port, so `/login?next=/` is dropped, and `about:blank`, having no host, becomes
  // `about`. The lookalike host begins with the allowed origin, so a plain prefix comparison would
  // let it through.
  Case const cases[] = {
      {"a loopback page", "http://127.0.0.1:4567/page", R"({"kind":"invoke","cmd":"x","token":"0123456789abcdef0123456789abcdef"})",
       "IPC is not allowed from http://127.0.0.1:4567"},
      {"the sign-in host", "https://sign-in.example/login?next=/", R"({"kind":"invoke","cmd":"x"})",
       "IPC is not allowed from https://sign-in.example"},
      {"a lookalike scheme host", "quillop-app://localhost.evil/index.html", R"({"kind":"invoke","cmd":"x"})",
       "IPC is not allowed from quillop-app://localhost.evil"},
      {"a blank page", "about:blank", R"({"kind":"invoke","cmd":"x"})", "IPC is not allowed from about"},
      {"an app page without the token", app_url, R"({"kind":"invoke","cmd":"x"})", "IPC is not allowed from quillop-app://localhost"},
      {"an app page with a wrong token", app_url, R"({"kind":"invoke","cmd":"x","token":"guessed"})",
       "IPC is not allowed from quillop-app://localhost"},
      {"an app page posting no JSON", app_url, "not json", "IPC is not allowed from quillop-app://localhost"},
  };
  for (auto const& c : cases) {
    auto read = read_page_message(c.text, c.url, token);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.refusal) << c.name;
  }
}

TEST(PageIpc, reads_invokes_with_arguments_or_bytes_and_emits) {
  auto invoke = read_page_message(
      R"({"kind":"invoke","cmd":"cmd_get_platform","args":{"a":1},"token":"0123456789abcdef0123456789abcdef"})", app_url, token);
  ASSERT_TRUE(invoke.has_value()) << invoke.error();
  EXPECT_EQ(invoke->kind, PageMessage::Kind::invoke);
  EXPECT_EQ(invoke->name, "cmd_get_platform");
  EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(invoke->payload)), R"({"a":1})");

  // Four base64 characters carry three bytes, here 1, 2 and 3. The payload then holds `RawBytes`
  // and not a JSON value; `std::get` throws if the variant holds the other kind.
  auto bytes = read_page_message(R"({"kind":"invoke","cmd":"c","bytes":"AQID","token":"0123456789abcdef0123456789abcdef"})",
                                 app_url, token);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(std::get<RawBytes>(bytes->payload), (RawBytes{1, 2, 3}));

  // An invoke without `args` gets an empty object, so the command sees missing keys and not a null
  // payload.
  auto no_args = read_page_message(R"({"kind":"invoke","cmd":"c","token":"0123456789abcdef0123456789abcdef"})", app_url, token);
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(no_args->payload)), "{}");

  auto emit = read_page_message(
      R"({"kind":"emit","event":"tray:confirm-exit","payload":[1],"token":"0123456789abcdef0123456789abcdef"})", app_url, token);
  ASSERT_TRUE(emit.has_value());
  EXPECT_EQ(emit->kind, PageMessage::Kind::emit);
  EXPECT_EQ(emit->name, "tray:confirm-exit");
  EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(emit->payload)), "[1]");

  struct Fault {
    std::string_view text;
    std::string_view error;
  };
  // These messages carry the right token and come from the app page, since otherwise the origin
  // refusal would come first and hide the fault under test.
  Fault const faults[] = {
      {R"({"token":"0123456789abcdef0123456789abcdef"})", "the message has no `kind`"},
      {R"({"kind":"invoke","token":"0123456789abcdef0123456789abcdef"})", "the message has no `cmd`"},
      {R"({"kind":"emit","token":"0123456789abcdef0123456789abcdef"})", "the message has no `event`"},
      {R"({"kind":"poke","token":"0123456789abcdef0123456789abcdef"})", "unknown message kind `poke`"},
      {R"({"kind":"invoke","cmd":"c","bytes":7,"token":"0123456789abcdef0123456789abcdef"})", "`bytes` must be base64 text"},
  };
  for (auto const& fault : faults) {
    auto read = read_page_message(fault.text, app_url, token);
    ASSERT_FALSE(read.has_value()) << fault.text;
    EXPECT_EQ(read.error(), fault.error);
  }
}

TEST(PageIpc, replies_keep_values_bytes_and_error_objects) {
  EXPECT_EQ(page_reply(Answer{true, boost::json::value("linux-x86_64")}), R"({"ok":true,"value":"linux-x86_64"})");
  // The value is null here, yet the reply has a `bytes` member and no `value`. Two bytes, 0 and
  // 255, fill three base64 characters, and `=` pads the fourth.
  EXPECT_EQ(page_reply(Answer{true, nullptr, RawBytes{0, 255}}), R"({"ok":true,"bytes":"AP8="})");
  EXPECT_EQ(page_reply(Answer{false, boost::json::value("Command cmd_nope not found")}),
            R"({"ok":false,"error":"Command cmd_nope not found"})");
  // An error object stays an object in the reply; it is not flattened to text.
  EXPECT_EQ(page_reply(Answer{false, boost::json::parse(R"({"kind":"expired"})")}), R"({"ok":false,"error":{"kind":"expired"}})");
  // Written text (a listing's) is the value, as the same JSON answered as a value would be.
  auto const listing = boost::json::parse(R"({"z":[1,"é\n"],"a":null})");
  // `text` is JSON already, so it has to go into the reply as it is; quoting it again would give
  // the page a string instead of an object. The second check pins the exact reply, so the two
  // forms cannot both change unnoticed.
  EXPECT_EQ(page_reply(Answer{.ok = true, .value = nullptr, .bytes = std::nullopt, .text = quillop::json::write_json(listing)}),
            page_reply(Answer{true, listing}));
  EXPECT_EQ(page_reply(Answer{.ok = true, .value = nullptr, .bytes = std::nullopt, .text = quillop::json::write_json(listing)}),
            R"({"ok":true,"value":{"z":[1,"é\n"],"a":null}})");
}

TEST(PageIpc, the_script_carries_label_and_token_as_literals_and_delivers_events_in_one_call) {
  // The label is `main"`, with a quote that must come out escaped, or it would end the literal
  // early and break the script.
  auto script = page_ipc_script("main\"", token);
  EXPECT_NE(script.find(R"(var LABEL = "main\"";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var TOKEN = "0123456789abcdef0123456789abcdef";)"), std::string::npos);
  EXPECT_EQ(script.find("__QUILLOP_LABEL__"), std::string::npos);
  // The third item of an event does not appear in the delivered text, as the `main` of event `b`
  // shows. The leading `&&` makes the call do nothing on a page where `__QUILLOP_IPC__` is not
  // defined.
  EXPECT_EQ(event_delivery_script({{"a", 1, ""}, {"b", boost::json::parse(R"({"x":"</script>"})"), "main"}}),
            R"(window.__QUILLOP_IPC__ && window.__QUILLOP_IPC__.__dispatch([{"event":"a","payload":1},{"event":"b","payload":{"x":"</script>"}}]);)");
  auto one = new_page_token(), two = new_page_token();
  EXPECT_EQ(one.size(), 32u);
  EXPECT_NE(one, two);
}

}  // namespace
}  // namespace quillop::framework
