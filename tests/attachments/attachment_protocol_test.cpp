// The "quillop" scheme: marker extraction, the store's files with byte ranges, the tool
// attachment relay and the dispatch of the registered handler.
#include "attachments/attachment_protocol.hpp"

#include "framework/app.hpp"
#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/services.hpp"
#include "support/fake_origin.hpp"
#include "support/scoped_variable.hpp"
#include "support/sidecar_fixture.hpp"
#include "workspace_files/timings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <future>

namespace quillop::attachments::attachment_protocol {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test_support::FakeOrigin;

// Sets the method to GET; a test that needs a Range or another header passes it in the list.
UriSchemeRequest get_request(std::string url, Headers headers = {}) {
  UriSchemeRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

// The body is a byte vector, so it is copied into a string by its iterators. Zero bytes are kept.
std::string body_text(UriSchemeResponse const& response) { return {response.body.begin(), response.body.end()}; }

// Names are compared with regard to case, and the first match wins. The marker text for an absent
// header differs from an empty value, so tables can state "no such header" as an expected string.
std::string header(UriSchemeResponse const& response, std::string_view name) {
  for (auto const& [key, value] : response.headers)
    if (key == name) return value;
  return "<none>";
}

// The stream is a temporary that closes at the end of its statement, so the content is on file
// when the function returns. An existing file is replaced.
void write_file(std::filesystem::path const& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Unlike the strict decoder for references, this one keeps what it cannot decode. "100%.png" and
// "a%zzb" pass unchanged, and when the decoded bytes are not UTF-8 the whole text stays encoded,
// as with "%FF.png". There is no path when the marker is absent or nothing is left after the query
// and fragment are cut.
TEST(ExtractPathAfterMarker, drops_query_and_fragment_and_decodes_leniently) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> path;
  };
  Case const cases[] = {
      {"quillop://attachment/s1/a.png", "s1/a.png"},
      {"quillop://attachment/s1/a.png?x=1#y", "s1/a.png"},
      {"quillop://attachment/s1/a.png#y?x", "s1/a.png"},
      {"quillop://attachment/s1/my%20pic.png", "s1/my pic.png"},
      {"quillop://attachment/s1/100%.png", "s1/100%.png"},
      {"quillop://attachment/s1/a%2", "s1/a%2"},
      {"quillop://attachment/s1/a%zzb", "s1/a%zzb"},
      {"quillop://attachment/s1%2Fa.png", "s1/a.png"},
      {"quillop://attachment/%C3%A9.png", "\xC3\xA9.png"},
      // Not UTF-8 once decoded: the text stays as it came.
      {"quillop://attachment/%FF.png", "%FF.png"},
      {"quillop://attachment/", std::nullopt},
      {"quillop://attachment/?x", std::nullopt},
      {"quillop://other/s1/a.png", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto path = extract_path_after_marker(c.url, "://attachment/");
    // Presence is compared first and ends the test on a difference, so both sides hold a value
    // when they are dereferenced below.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(*path, *c.path);
    }
  }
  // The same resource can be addressed with "localhost" as the host. The caller then passes the
  // marker that begins with a slash, and the result is the same path.
  EXPECT_EQ(extract_path_after_marker("quillop://localhost/attachment/s1/a.png", "/attachment/"), "s1/a.png");
}

// Here a part that breaks the rules gives no result at all, with no reason attached. The trailing
// slash in "a/b/" makes a fourth, empty part. "a%2Fx" is one part when split and is refused
// because its decoded form holds a slash; "a%09" is refused for its control character. Both URL
// forms, with and without "localhost", are accepted.
TEST(ExtractToolAttachmentSegments, takes_exactly_three_safe_segments) {
  using Segments = std::array<std::string, 3>;
  struct Case {
    std::string_view url;
    std::optional<Segments> segments;
  };
  Case const cases[] = {
      {"quillop://tool-attachment/s1/a/b", Segments{"s1", "a", "b"}},
      {"quillop://localhost/tool-attachment/s1/a/b?x#y", Segments{"s1", "a", "b"}},
      {"quillop://tool-attachment/s1/c1/file%20name.png", Segments{"s1", "c1", "file name.png"}},
      {"quillop://tool-attachment/s1/a", std::nullopt},
      {"quillop://tool-attachment/s1/a/b/", std::nullopt},
      {"quillop://tool-attachment/s1/../b", std::nullopt},
      {"quillop://tool-attachment/s1/a%2Fx/b", std::nullopt},
      {"quillop://tool-attachment/s1//b", std::nullopt},
      {"quillop://tool-attachment/s1/a%09/b", std::nullopt},
      {"quillop://attachment/s1/a/b", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extract_tool_attachment_segments(c.url), c.segments);
  }
}

// The type depends on the name alone; no file is opened. An ending counts only after a stem, so
// ".png" has none and gets the general binary type, as do an unknown ending such as "tiff" and one
// that is not UTF-8.
TEST(MimeFromExt, folds_case_and_knows_media_and_text) {
  std::pair<char const*, std::string_view> const cases[] = {
      {"s1/a.png", "image/png"},          {"NOTES.MD", "text/plain; charset=utf-8"},
      {"clip.webm", "video/webm"},        {"scan.tiff", "application/octet-stream"},
      {"photo.JPEG", "image/jpeg"},       {"song.mp3", "audio/mpeg"},
      {"doc.pdf", "application/pdf"},     {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"}, {"a.\xFF", "application/octet-stream"},
  };
  for (auto const& [path, mime] : cases) EXPECT_EQ(mime_from_ext(path), mime) << path;
}

// The headers are a vector of pairs, so these comparisons check order as well as content. A new
// header in the answer, or a different order, has to be matched here.
TEST(BytesResponse, orders_the_headers_of_a_whole_and_a_partial_answer) {
  std::vector<unsigned char> ten{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  auto whole = bytes_response(ten, "image/png", std::nullopt, kStoreCacheControl);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers, (Headers{{"Content-Type", "image/png"},
                                    {"Content-Length", "10"},
                                    {"Accept-Ranges", "bytes"},
                                    {"Cache-Control", "public, max-age=31536000, immutable"},
                                    {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(body_text(whole), "0123456789");

  // A range without a start asks for the last bytes: of 10 bytes, the last 3 begin at 10 - 3 = 7
  // and end at 9. Content-Length is the size of that slice, not of the file, and Content-Range
  // carries the full size after the slash. The cache text is passed through as given.
  auto partial = bytes_response(ten, "image/png", "bytes=-3", "no-store");
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.headers, (Headers{{"Content-Type", "image/png"},
                                   {"Content-Length", "3"},
                                   {"Content-Range", "bytes 7-9/10"},
                                   {"Accept-Ranges", "bytes"},
                                   {"Cache-Control", "no-store"},
                                   {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(body_text(partial), "789");

  // A refusal carries neither a type nor a length, but it still has the cross-origin header.
  auto refused = empty(404);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_TRUE(refused.body.empty());
}

// A store under the test program's temporary home, removed after each test.
class StoreTest : public ::testing::Test {
 protected:
  // Builds a store with the kinds of entry a URL can reach: plain files, an empty file, a folder,
  // links and a pipe. The home folder's value is dereferenced unchecked, so the test program must
  // have set one up beforehand.
  void SetUp() override {
    home_ = *identity::home_folder();
    store_ = identity::data_folder_in(home_) / "attachments";
    write_file(store_ / "s1/ten.txt", "0123456789");
    write_file(store_ / "s1/a.png", "PNG");
    write_file(store_ / "s1/my pic.png", "spaced");
    write_file(store_ / "s1/100%.png", "percent");
    write_file(store_ / "s1/empty.png", "");
    write_file(home_ / "outside.png", "outside");
    // The folder has an image's name, so its ending alone would not tell that it cannot be served.
    std::filesystem::create_directories(store_ / "s1/folder.png");
    // The link lies in the store but its target does not, so the outcome depends on the resolved
    // path rather than on where the link is.
    std::filesystem::create_symlink(home_ / "outside.png", store_ / "s1/out.png");
    std::filesystem::create_symlink(store_ / "s1/a.png", store_ / "s1/alias.bin");
    // A symbolic link may be made without its target; "gone.png" is not created.
    std::filesystem::create_symlink(store_ / "s1/gone.png", store_ / "s1/dangling.png");
    // Through this link "s2/a.png" resolves to "s1/a.png", which is still under the store.
    std::filesystem::create_symlink(store_ / "s1", store_ / "s2");
    // Opening a pipe for plain blocking reading waits for a writer, and no writer comes here. Code
    // that opened it that way would hang instead of failing.
    ASSERT_EQ(::mkfifo((store_ / "s1/pipe.png").c_str(), 0600), 0);
  }
  // Removing the data folder deletes the links in it without following them, so the two files
  // placed directly in the home folder need their own removal. Removing a file that does not exist
  // is no error, which covers the tests that write no "secret.txt".
  void TearDown() override {
    std::filesystem::remove_all(identity::data_folder_in(home_));
    std::filesystem::remove(home_ / "outside.png");
    std::filesystem::remove(home_ / "secret.txt");
  }

  // The store's answer is built by a plain call that returns when it is done, so these tests need
  // neither a runtime nor an application.
  static UriSchemeResponse get(std::string url, Headers headers = {}) {
    return build_attachment_response(get_request(std::move(url), std::move(headers)));
  }

  std::filesystem::path home_;
  std::filesystem::path store_;
};

// A 403 means the path resolved to something that exists outside the store; a 404 means there was
// nothing to serve. The encoded ".." pair climbs from the store to the data folder and on to the
// home folder, where "outside.png" lies. The row with "%2Fetc" decodes to an absolute path and
// relies on that file being present on the machine.
TEST_F(StoreTest, serves_store_files_by_url_and_refuses_the_rest_with_an_empty_answer) {
  struct Case {
    std::string_view url;
    int status;
    std::string_view body;
    std::string_view type;
  };
  Case const cases[] = {
      {"quillop://attachment/s1/a.png", 200, "PNG", "image/png"},
      {"quillop://attachment/s1/a.png?x=1#y", 200, "PNG", "image/png"},
      {"quillop://localhost/attachment/s1/a.png", 200, "PNG", "image/png"},
      {"quillop://attachment/s1/my%20pic.png", 200, "spaced", "image/png"},
      {"quillop://attachment/s1/100%.png", 200, "percent", "image/png"},
      {"quillop://attachment/s1%2Fa.png", 200, "PNG", "image/png"},
      {"quillop://attachment/s1/ten.txt", 200, "0123456789", "text/plain; charset=utf-8"},
      // A link to another store file is served with its target's type.
      {"quillop://attachment/s1/alias.bin", 200, "PNG", "image/png"},
      // Through a linked folder of the store, and back down from a ".." that stays inside.
      {"quillop://attachment/s2/a.png", 200, "PNG", "image/png"},
      {"quillop://attachment/s1/..%2Fs1/a.png", 200, "PNG", "image/png"},
      {"quillop://attachment/s1/out.png", 403, "", ""},
      {"quillop://attachment/%2E%2E/%2E%2E/outside.png", 403, "", ""},
      {"quillop://attachment/%2Fetc%2Fhostname", 403, "", ""},
      {"quillop://attachment/s1/missing.png", 404, "", ""},
      {"quillop://attachment/s1/dangling.png", 404, "", ""},
      {"quillop://attachment/s1/folder.png", 404, "", ""},
      // A FIFO is refused, not waited on.
      {"quillop://attachment/s1/pipe.png", 404, "", ""},
      {"quillop://attachment/", 404, "", ""},
      {"quillop://attachment/?x", 404, "", ""},
      {"quillop://elsewhere/s1/a.png", 404, "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = get(std::string(c.url));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_text(response), c.body);
    if (c.status == 200) {
      EXPECT_EQ(header(response, "Content-Type"), c.type);
      EXPECT_EQ(header(response, "Cache-Control"), kStoreCacheControl);
    } else {
      // The full list is compared, so a refusal may not carry a content type or the store's
      // long-lived cache header.
      EXPECT_EQ(response.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
    }
  }
}

// The same URL is asked twice and only the file's existence changes in between. The answer turns
// from 404 to 403, which shows that the path is resolved before it is compared with the store's
// folder.
TEST_F(StoreTest, a_path_leading_out_is_forbidden_only_when_its_target_exists) {
  std::string const url = "quillop://attachment/%2E%2E/%2E%2E/secret.txt";
  EXPECT_EQ(get(url).status, 404);
  write_file(home_ / "secret.txt", "secret");
  EXPECT_EQ(get(url).status, 403);
}

// An end past the file is cut to the last byte: "bytes=3-100" on 10 bytes gives 3 to 9, which is 9
// - 3 + 1 = 7 bytes. Ranges that cannot be used are ignored and the whole file is sent with 200,
// not refused with 416. That covers a start at or past the end, as in "bytes=10-", a reversed
// pair, a last-zero-bytes request and a list of ranges. Blanks around the numbers are accepted,
// but the unit must be in lower case.
TEST_F(StoreTest, answers_one_range_of_a_store_file_and_the_whole_file_otherwise) {
  struct Case {
    std::string_view range;
    int status;
    std::string_view content_range;
    std::string_view body;
  };
  Case const cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {" bytes= 2 - 4 ", 206, "bytes 2-4/10", "234"},
      {"bytes=10-", 200, "<none>", "0123456789"},
      {"bytes=5-2", 200, "<none>", "0123456789"},
      {"bytes=-0", 200, "<none>", "0123456789"},
      {"bytes=0-1,4-5", 200, "<none>", "0123456789"},
      {"BYTES=0-3", 200, "<none>", "0123456789"},
      {"bytes=-", 200, "<none>", "0123456789"},
      // A value with a control character counts as no range at all.
      {"bytes=0-3\r", 200, "<none>", "0123456789"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.range);
    auto response = get("quillop://attachment/s1/ten.txt", {{"Range", std::string(c.range)}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Range"), c.content_range);
    // The length must match the bytes sent, so it is 4 for "bytes=0-3" and 10 when the range is
    // ignored.
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(body_text(response), c.body);
  }
  // The header's name is matched without regard to case; an empty file is answered whole.
  EXPECT_EQ(get("quillop://attachment/s1/ten.txt", {{"rAnGe", "bytes=0-0"}}).status, 206);
  // An empty file has no byte 0, so even the smallest range cannot be met and the answer is a 200
  // with length 0.
  auto empty_file = get("quillop://attachment/s1/empty.png", {{"range", "bytes=0-0"}});
  EXPECT_EQ(empty_file.status, 200);
  EXPECT_EQ(header(empty_file, "Content-Length"), "0");
}

// The slice must come from the right offset in a file much larger than the slice.
TEST_F(StoreTest, reads_a_slice_far_into_a_large_file) {
  auto const path = store_ / "s1/large.bin";
  {
    std::ofstream out(path, std::ios::binary);
    // Seeking past the end and writing there leaves a gap that reads as zeros, so little data is
    // written. The size becomes 64 x 1048576 = 67108864 bytes, and the four letters take positions
    // 67108860 to 67108863. The enclosing block closes the stream before the request is made.
    out.seekp((64 << 20) - 4);
    out << "tail";
  }
  auto response = get("quillop://attachment/s1/large.bin", {{"range", "bytes=-4"}});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(header(response, "Content-Range"), "bytes 67108860-67108863/67108864");
  EXPECT_EQ(body_text(response), "tail");
}

// The file exists from the set-up, so the 404 comes from the missing variable and shows that the
// home folder is looked up at the time of the request. The clean-up uses the stored path and does
// not need the variable.
TEST_F(StoreTest, without_a_home_folder_nothing_is_served) {
  test_support::ScopedVariable no_home("HOME", std::nullopt);
  EXPECT_EQ(get("quillop://attachment/s1/a.png").status, 404);
}

// The relay, against a fake sidecar on a loopback port.
class RelayTest : public ::testing::Test {
 protected:
  // Drives the asynchronous relay to its end on the fixture's runtime and returns its answer, so
  // the tests read as plain calls. A test of the time limit passes a shorter one.
  UriSchemeResponse relay(std::uint16_t port, std::array<std::string, 3> segments,
                          std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
    return runtime_.block_on(build_tool_attachment_response(http_, port, std::move(segments), timeout));
  }

  // The client is built on the runtime's I/O context. The runtime must therefore be declared
  // first, so that it is also destroyed last.
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
};

// The relay's header order differs from the store's: the cross-origin header comes before
// Cache-Control, and there is no Accept-Ranges. The content length is that of the 7 bytes
// received.
TEST_F(RelayTest, passes_status_body_type_and_cache_control_through) {
  FakeOrigin sidecar(test_support::answering(
      {.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "private, max-age=3600"}}, .body = "PNGDATA"}));
  auto response = relay(sidecar.port(), {"s1", "c1", "file name.png"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "image/png"},
                                       {"Content-Length", "7"},
                                       {"Access-Control-Allow-Origin", "*"},
                                       {"Cache-Control", "private, max-age=3600"}}));
  EXPECT_EQ(body_text(response), "PNGDATA");
  // This answer is dropped, because the second request is sent for the target it leaves at the
  // fake: segments arrive decoded and must be encoded again.
  relay(sidecar.port(), {"s 1", "c1", "\xC3\xA9"});
  auto const seen = sidecar.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/attachment/tool/s1/c1/file%20name.png");
  EXPECT_EQ(seen[1].target, "/api/attachment/tool/s%201/c1/%C3%A9");
  EXPECT_FALSE(seen[0].has_header("Range"));
}

// A redirect is handed back as a 302, and the single recorded request proves that its location was
// not fetched. A missing content type is replaced by the general binary type, but a missing
// Cache-Control is not filled in. The last row shows that the sidecar's header names are matched
// in lower case too.
TEST_F(RelayTest, keeps_the_sidecars_status_and_follows_no_redirect) {
  struct Case {
    FakeOrigin::Reply reply;
    int status;
    std::string_view type;
  };
  Case const cases[] = {
      {{.status = 404, .body = "nope"}, 404, "application/octet-stream"},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, 302, "application/octet-stream"},
      {{.status = 204}, 204, "application/octet-stream"},
      {{.headers = {{"content-type", "text/plain"}}, .body = "x"}, 200, "text/plain"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status);
    // A new fake for each row starts with no recorded requests, so the count below belongs to this
    // row alone.
    FakeOrigin sidecar(test_support::answering(c.reply));
    auto response = relay(sidecar.port(), {"s1", "c1", "out.bin"});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Type"), c.type);
    EXPECT_EQ(header(response, "Cache-Control"), "<none>");
    EXPECT_EQ(body_text(response), c.reply.body);
    EXPECT_EQ(sidecar.requests().size(), 1u);
  }
}

TEST_F(RelayTest, a_body_larger_than_the_clients_default_limit_is_relayed_whole) {
  // The size is 17 MiB, or 17825792 bytes. It has to stay above the client's default body limit
  // for the test to show that the relay lifts that limit.
  std::string const large(17u << 20, 'x');
  FakeOrigin sidecar(test_support::answering({.body = large}));
  auto response = relay(sidecar.port(), {"s1", "c1", "big.bin"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), large.size());
}

TEST_F(RelayTest, no_answer_in_time_or_no_sidecar_at_all_is_a_bad_gateway) {
  FakeOrigin stalled(test_support::answering({.silent = true}));
  // The production time limit is scaled to a hundredth, so the stalled exchange ends quickly while
  // the value still follows the shared timings.
  auto const timeout = workspace_files::Timings{}.scaled(0.01).attachment_fetch_timeout;
  auto response = relay(stalled.port(), {"s1", "c1", "out.bin"}, timeout);
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(relay(test_support::dead_port(), {"s1", "c1", "out.bin"}).status, 502);
}

// Linux lists one entry in this folder for each thread of the process, so the number of entries is
// the number of threads, whoever started them.
std::size_t thread_count() {
  std::size_t count = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The registered handler over an application that is built but not run: it needs only the
// runtime and the managed sidecar services.
class HandleTest : public ::testing::Test {
 protected:
  // The application shares the fixture's runtime, so the handler's work and the HTTP client's run
  // on the same one.
  void SetUp() override {
    auto built = framework::Builder().build(
        {.package = {"Quillop", "1.0", "test"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime_});
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  // Registers one live session that points at the given port. Until this has run the application
  // has no sidecar services, a state that one of the tests below relies on.
  void manage_sidecar(std::string session, std::uint16_t port) {
    services_ = std::make_shared<sidecar::SidecarServices>(runtime_, http_, clock_, sidecar::Timings{},
                                                           std::make_shared<test_support::TestHost>("/nonexistent"));
    sidecar::SessionSidecar record(session, "/agents/" + session, test_support::sleeper_child(), port);
    record.state = sidecar::SidecarState::healthy;
    {
      // The registry is shared with the handler's look-ups and is changed under its mutex. The
      // inner block releases the mutex before the services are handed to the application.
      std::lock_guard lock(services_->registry()->mutex);
      services_->registry()->manager.insert_sidecar_at_generation(session, 1, std::move(record));
    }
    app_->handle().manage(std::make_shared<sidecar::commands::Context>(sidecar::commands::Context{services_}));
  }

  // The callback may run after this function has returned, so it shares ownership of the promise.
  // Setting a promise twice throws, so a handler that answered the same request a second time
  // would not go unnoticed.
  std::future<UriSchemeResponse> request(std::string url) {
    auto promise = std::make_shared<std::promise<UriSchemeResponse>>();
    auto answer = promise->get_future();
    handle(app_->handle(), get_request(std::move(url)),
           [promise](UriSchemeResponse response) { promise->set_value(std::move(response)); });
    return answer;
  }

  // Reading the result uses up the future, so each one can be waited on here once.
  static UriSchemeResponse wait(std::future<UriSchemeResponse>& answer) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed in reverse order: the application goes first, while the services, the
  // client, the clock and the runtime it depends on still exist.
  runtime::Runtime runtime_;
  runtime::SystemClock clock_;
  net::HttpClient http_{runtime_.io_context()};
  std::shared_ptr<sidecar::SidecarServices> services_;
  std::unique_ptr<framework::App> app_;
};

// Two causes lead to the same 404: no managed services at all, and services that do not know the
// session. In the second case a live session "s1" is present, and the fake's empty request list
// shows that it was not asked on behalf of "other".
TEST_F(HandleTest, a_tool_attachment_without_sidecar_services_or_a_live_session_is_not_found) {
  auto unmanaged = request("quillop://tool-attachment/s1/c1/out.bin");
  EXPECT_EQ(wait(unmanaged).status, 404);
  FakeOrigin sidecar(test_support::answering({.body = "bytes"}));
  manage_sidecar("s1", sidecar.port());
  auto unknown = request("quillop://tool-attachment/other/c1/out.bin");
  auto response = wait(unknown);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_TRUE(sidecar.requests().empty());
}

TEST_F(HandleTest, dispatches_tool_attachments_to_the_sidecar_and_the_rest_to_the_store) {
  FakeOrigin sidecar(test_support::answering({.headers = {{"Content-Type", "image/png"}}, .body = "relayed"}));
  manage_sidecar("s1", sidecar.port());
  auto store = identity::data_folder_in(*identity::home_folder()) / "attachments";
  write_file(store / "s1/a.png", "stored");
  auto relayed = request("quillop://tool-attachment/s1/c1/out.bin");
  auto stored = request("quillop://attachment/s1/a.png");
  EXPECT_EQ(body_text(wait(relayed)), "relayed");
  EXPECT_EQ(body_text(wait(stored)), "stored");
  // A tool-attachment URL that is not one falls to the store, which has no marker for it.
  auto malformed = request("quillop://tool-attachment/s1/c1");
  EXPECT_EQ(wait(malformed).status, 404);
  // This fixture has no clean-up of its own, so the data folder is removed here; a leftover store
  // would be visible to later tests.
  std::filesystem::remove_all(store.parent_path());
}

TEST_F(HandleTest, stalled_relays_hold_no_thread_and_the_store_still_answers) {
  FakeOrigin stalled(test_support::answering({.silent = true}));
  manage_sidecar("s1", stalled.port());
  auto store = identity::data_folder_in(*identity::home_folder()) / "attachments";
  write_file(store / "s1/a.png", "stored");
  // The baseline is taken when the fake and the services are already up, so their threads are not
  // counted against the relays.
  auto const idle = thread_count();
  std::vector<std::future<UriSchemeResponse>> relays;
  for (int i = 0; i < 32; ++i) relays.push_back(request("quillop://tool-attachment/s1/c1/out" + std::to_string(i)));
  // Waiting until the fake has seen all 32 requests makes sure that they are in flight together
  // before anything is measured.
  ASSERT_TRUE(test_support::eventually([&] { return stalled.requests().size() == 32; }, std::chrono::seconds(20)));
  auto stored = request("quillop://attachment/s1/a.png");
  EXPECT_EQ(body_text(wait(stored)), "stored");
  // If each relay blocked a thread, the count would rise by about 32. The allowance of 2 leaves
  // room for a few helpers while still ruling that out.
  EXPECT_LE(thread_count(), idle + 2);
  // A wait of zero only polls. The timeout status shows that the relays were still unanswered when
  // the store had already replied.
  for (auto& relay : relays) EXPECT_EQ(relay.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Stopping the client ends every stalled exchange; each request is still answered once.
  http_.stop();
  for (auto& relay : relays) EXPECT_EQ(wait(relay).status, 502);
  std::filesystem::remove_all(store.parent_path());
}

}  // namespace
}  // namespace quillop::attachments::attachment_protocol
