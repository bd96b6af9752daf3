// `__shell.uri_request`: a custom-scheme request run through the registered handler, as the
// webview would send it, and its answer as JSON.
#include "framework/app.hpp"
#include "framework/shell_controls.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <future>

namespace quillop::framework {
namespace {

namespace json = boost::json;

// The registered handler echoes what it was given into the response body, so a test can read there
// exactly what reached it. Requests go in through `call`, which blocks until the resolver has been
// given an answer.
class UriRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    // Answers later, from a runtime thread, with what it was asked.
    builder.register_uri_scheme("quillop", [](AppHandle const& app, UriSchemeRequest request,
                                              std::function<void(UriSchemeResponse)> respond) {
      // The work runs after the handler has returned, so the request and the respond function are
      // moved into it instead of being referred to.
      boost::asio::post(app.runtime().io_context(), [request = std::move(request), respond = std::move(respond)] {
        // The echo is the method, url and window label, then ` name=value` for each header in the
        // order given. A request without headers ends at the label.
        std::string seen = request.method + " " + request.url + " " + request.webview_label;
        for (auto const& [name, value] : request.headers) seen += " " + name + "=" + value;
        UriSchemeResponse response;
        response.status = 206;
        response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
        response.body.assign(seen.begin(), seen.end());
        respond(std::move(response));
      });
    });
    auto built = builder.build({.package = {"Quillop", "1.0", "test"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime_});
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  // Turns the asynchronous answer into a return value. The promise is held through a shared
  // pointer because the resolver's lambda needs it too, and so that the lambda stays copyable,
  // which a promise captured by value would prevent.
  Answer call(std::string_view args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Invocation invocation{.command = "__shell.uri_request",
                          .payload = json::parse(args),
                          .resolver = Resolver([promise](Answer given) { promise->set_value(std::move(given)); }),
                          .window_label = "main"};
    // True here means the command was recognised, not that it succeeded: refused requests return
    // true as well and carry their error in the answer.
    EXPECT_TRUE(handle_shell_control(app_->handle(), invocation));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  }

  // Declared before the app, which is built with a pointer to it, so it is destroyed after the
  // app.
  runtime::Runtime runtime_;
  std::unique_ptr<App> app_;
};

TEST_F(UriRequestTest, runs_the_schemes_handler_and_answers_status_headers_and_base64_body) {
  auto answer = call(R"({"url":"quillop://attachment/s1/a.png","headers":[["Range","bytes=0-3"],["X-A","b"]]})");
  ASSERT_TRUE(answer.ok) << json::serialize(answer.value);
  auto const& result = answer.value.as_object();
  EXPECT_EQ(result.at("status"), 206);
  EXPECT_EQ(json::serialize(result.at("headers")),
            R"([["Content-Type","text/plain"],["Access-Control-Allow-Origin","*"]])");
  auto body = text::base64_decode(result.at("body").as_string());
  ASSERT_TRUE(body.has_value());
  // The request named no method, so the handler sees GET. Both headers arrive in the order they
  // were sent.
  EXPECT_EQ(*body, "GET quillop://attachment/s1/a.png main Range=bytes=0-3 X-A=b");

  // The method is passed as given; the scheme matches without regard to case.
  auto head = call(R"({"url":"QUILLOP://attachment/x","method":"HEAD"})");
  ASSERT_TRUE(head.ok);
  // Only the lookup of the scheme ignores case; the url reaches the handler with its capitals
  // kept.
  EXPECT_EQ(*text::base64_decode(head.value.as_object().at("body").as_string()), "HEAD QUILLOP://attachment/x main");
}

TEST_F(UriRequestTest, refuses_an_unknown_scheme_and_malformed_arguments) {
  struct Case {
    std::string_view args;
    std::string_view error;
  };
  // The first two cases show that the error quotes the whole url, whether its scheme is unknown or
  // it has none. The `headers` cases fail on shape alone: a pair with one element, and an object
  // in place of an array.
  Case const cases[] = {
      {R"({"url":"https://example.com/"})", "no URI scheme is registered for `https://example.com/`"},
      {R"({"url":"no-scheme-here"})", "no URI scheme is registered for `no-scheme-here`"},
      {R"({"url":"quillop://x","headers":[["only-a-name"]]})", "`headers` must be an array of [name, value] pairs"},
      {R"({"url":"quillop://x","headers":{"Range":"bytes=0-1"}})", "`headers` must be an array of [name, value] pairs"},
      {R"({"url":"quillop://x","method":5})", "`method` must be a text"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = call(c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json::value(c.error));
  }
  auto missing = call(R"({})");
  EXPECT_FALSE(missing.ok);
  // Only the mention of the missing member is checked, so the rest of the message may change.
  EXPECT_NE(json::serialize(missing.value).find("url"), std::string::npos);
}

}  // namespace
}  // namespace quillop::framework
