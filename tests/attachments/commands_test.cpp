// The three attachment commands through the dispatcher, against a session sidecar played by
// the scriptable fake: bytes handed over, tool attachments and texts exported.
#include "attachments/commands.hpp"

#include "attachments/attachment_export.hpp"
#include "fake_tool_sidecar.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/services.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillop::attachments {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using test_support::error_text;
using test_support::read_file;
using test_support::write_file;

// Values run from 0 to 250 and start again, so byte 251 is 0 and byte 69999 is 221. As 251 is not
// a divisor of the usual power-of-two buffer sizes, a lost or swapped block shifts the pattern and
// is noticed. The fake sends the same pattern for a scripted body, and the two must stay alike.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Looks for the marker that the export puts in its temporary names. It does not descend into
// subfolders, so it must be given the folder the export wrote to.
bool holds_export_temp(stdfs::path const& folder) {
  for (auto const& name : test_support::entries_of(folder))
    if (name.find(".quillop-export-") != std::string::npos) return true;
  return false;
}

class AttachmentCommands : public ::testing::Test {
 protected:
  // One fake serves the whole suite, so its list of requests grows from test to test. Tests
  // therefore compare counts before and after a call, or look at the last entry.
  static void SetUpTestSuite() { fake_ = new testing::FakeToolSidecar(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // The folder is made canonical first, because the commands answer with canonical paths and the
  // expected ones are built from it. "linked" leads to "real", which gives the tests a destination
  // whose written and resolved forms differ.
  AttachmentCommands() : folder_(stdfs::canonical(scratch_.path())) {
    fake_->register_for(*services_->registry(), "s1");
    harness_.app().manage(std::make_shared<sidecar::commands::Context>(sidecar::commands::Context{services_}));
    stdfs::create_directories(folder_ / "real");
    stdfs::create_directory_symlink(folder_ / "real", folder_ / "linked");
  }
  // The registry belongs to this test's services and is emptied here, while the shared fake lives
  // on for the next test.
  ~AttachmentCommands() override { services_->registry()->manager.stop_all(); }

  // The answers must be a JSON array, otherwise the conversion throws. They are stored under the
  // exact path, as the sidecar will receive it.
  void script(std::string const& name, std::string_view answers) {
    fake_->script("/api/attachment/tool/s1/c1/" + name, json::parse(answers).as_array());
  }
  framework::CommandResult call(std::string_view name, json::object args) {
    return harness_.call(commands_, name, json::value(std::move(args)));
  }
  framework::CommandBytesResult call_bytes(std::string_view name, json::object args) {
    return harness_.call_bytes(commands_, name, json::value(std::move(args)));
  }
  std::size_t requests() const { return fake_->request_paths().size(); }

  static testing::FakeToolSidecar* fake_;
  test_support::ScratchDir scratch_;
  stdfs::path folder_;
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
  // This initializer uses the fake, the runtime and the client, so the last two must be declared
  // above it. The fake exists by then because the suite's set-up runs before the first fixture is
  // built.
  std::shared_ptr<sidecar::SidecarServices> services_ = std::make_shared<sidecar::SidecarServices>(
      runtime_, http_, runtime::system_clock(), sidecar::Timings{},
      std::make_shared<test_support::TestHost>(fake_->resources().dir()));
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = commands();
};

testing::FakeToolSidecar* AttachmentCommands::fake_ = nullptr;

// The body contains zero bytes, so both sides are compared with their lengths rather than as C
// strings. The blanks around the reference do not reach the sidecar.
TEST_F(AttachmentCommands, read_bytes_hands_over_the_sidecar_file_as_it_is) {
  script("out.bin", R"([{"bodyBytes": 70000}])");
  auto bytes = call_bytes("cmd_read_tool_attachment_bytes", {{"refPath", " /api/attachment/tool/s1/c1/out.bin "}});
  ASSERT_TRUE(bytes) << error_text(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), pattern(70000));
  EXPECT_EQ(fake_->request_paths().back(), "/api/attachment/tool/s1/c1/out.bin");
}

TEST_F(AttachmentCommands, segments_reach_the_sidecar_encoded_again) {
  struct Case {
    std::string_view ref;
    std::string_view raw_path;  // as the sidecar received it
  };
  Case const cases[] = {
      {"/api/attachment/tool/s1/c1/file%20name.png", "/api/attachment/tool/s1/c1/file%20name.png"},
      {"/api/attachment/tool/s1/c1/file name.png", "/api/attachment/tool/s1/c1/file%20name.png"},
      {"/api/attachment/tool/s1/c1/\xC3\xA9", "/api/attachment/tool/s1/c1/%C3%A9"},
      {"/api/attachment/tool/s1/c1/a%20b+c", "/api/attachment/tool/s1/c1/a%20b%2Bc"},
  };
  for (auto const& c : cases) {
    // No answer is scripted for these names and the result is discarded; what counts is the path
    // that the sidecar saw.
    SCOPED_TRACE(c.ref);
    (void)call_bytes("cmd_read_tool_attachment_bytes", {{"refPath", c.ref}});
    EXPECT_EQ(fake_->request_paths().back(), c.raw_path);
  }
}

TEST_F(AttachmentCommands, refused_references_and_answers_reach_the_caller_as_texts) {
  script("missing.bin", R"([{"status": 404}])");
  // The limit is 25 x 1048576 = 26214400 bytes, so this is one byte too many. The size is merely
  // announced here, which means the refusal can come from the declared length.
  script("huge.bin", R"([{"declaredBytes": 26214401}])");
  struct Case {
    std::string_view ref;
    std::string_view error;
    bool reaches_sidecar;
  };
  // The first four rows fail on the reference's form or in the registry, before any request is
  // sent. The last two depend on what the sidecar answers.
  Case const cases[] = {
      {"/api/attachment/tool/s1/c1/a%2Fb", "Unsafe attachment refPath", false},
      {"/api/attachment/tool/s1/c1/a%zz", "Malformed attachment refPath", false},
      {"/api/attachment/tool/s1/c1/a/b", "Invalid attachment refPath", false},
      {"/api/attachment/tool/unknown/c1/out.bin", "Attachment session sidecar is not running", false},
      {"/api/attachment/tool/s1/c1/missing.bin", "Attachment endpoint returned 404 Not Found", true},
      {"/api/attachment/tool/s1/c1/huge.bin", "Attachment too large to export (max 25 MB)", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ref);
    std::size_t const before = requests();
    EXPECT_EQ(error_text(call_bytes("cmd_read_tool_attachment_bytes", {{"refPath", c.ref}})), c.error);
    EXPECT_EQ(requests(), before + (c.reaches_sidecar ? 1 : 0));
  }
  EXPECT_NE(error_text(call_bytes("cmd_read_tool_attachment_bytes", {})), "") << "refPath is required";
}

// The destination is given through the link, but the answer names the file under "real". An older,
// shorter file is already there and must be replaced completely.
TEST_F(AttachmentCommands, export_writes_the_attachment_under_the_canonical_folder) {
  script("report.pdf", R"([{"bodyBytes": 120000}])");
  write_file(folder_ / "real" / "report.pdf", "the old one");
  auto answer = call("cmd_export_tool_attachment", {{"refPath", "/api/attachment/tool/s1/c1/report.pdf"},
                                                    {"destinationPath", (folder_ / "linked" / "report.pdf").string()}});
  ASSERT_TRUE(answer) << error_text(answer);
  json::object expected{{"destinationPath", (folder_ / "real" / "report.pdf").string()}, {"bytes", 120000}};
  // Serialized objects keep the order of insertion, so this also fixes the order of the two keys.
  EXPECT_EQ(json::serialize(*answer), json::serialize(expected));
  EXPECT_EQ(read_file(folder_ / "real" / "report.pdf"), pattern(120000));
  EXPECT_FALSE(holds_export_temp(folder_ / "real"));
}

TEST_F(AttachmentCommands, export_refusals_leave_the_destination_as_it_was) {
  script("report.pdf", R"([{"bodyBytes": 1000}])");
  script("missing.bin", R"([{"status": 404}])");
  // A chunked body announces no length, so the limit has to be applied while the bytes arrive. It
  // is again one byte over.
  script("huge.bin", R"([{"bodyBytes": 26214401, "chunked": true}])");
  write_file(folder_ / "real" / "kept.txt", "kept");
  stdfs::create_symlink(folder_ / "real" / "kept.txt", folder_ / "real" / "link.txt");
  std::string const pid = std::to_string(::getpid());
  write_file(folder_ / "crowded.txt", "crowded before");
  // Takes the temporary names numbered 0 to 99 for this process and this destination, so the
  // export finds none free and gives up. The loop has to match the number of attempts and the name
  // pattern in the export code.
  for (int attempt = 0; attempt < 100; ++attempt)
    write_file(folder_ / (".crowded.txt.quillop-export-" + pid + "-" + std::to_string(attempt) + ".tmp"), "taken");

  struct Case {
    std::string_view name;
    std::string destination;
    std::string_view error;
    bool fetches;  // whether the sidecar is asked at all
  };
  // Problems with the destination itself are found before the sidecar is asked. The "crowded" row
  // does fetch, because a temporary name is picked only after the attachment has arrived.
  Case const cases[] = {
      {"report.pdf", (folder_ / "nowhere" / "x.pdf").string(), "Destination parent directory does not exist", false},
      {"report.pdf", (folder_ / "real" / "link.txt").string(), "Destination cannot be a symlink", false},
      {"report.pdf", (folder_ / "real").string(), "Destination is not a regular file", false},
      {"report.pdf", "relative.pdf", "Path must be absolute", false},
      {"report.pdf", (folder_ / "crowded.txt").string(), "Failed to allocate export temp file", true},
      {"missing.bin", (folder_ / "real" / "kept.txt").string(), "Attachment endpoint returned 404 Not Found", true},
      {"huge.bin", (folder_ / "real" / "kept.txt").string(), "Attachment too large to export (max 25 MB)", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.destination);
    std::size_t const before = requests();
    auto answer = call("cmd_export_tool_attachment", {{"refPath", "/api/attachment/tool/s1/c1/" + std::string(c.name)},
                                                      {"destinationPath", c.destination}});
    EXPECT_EQ(error_text(answer), c.error);
    EXPECT_EQ(requests(), before + (c.fetches ? 1 : 0));
  }
  EXPECT_EQ(read_file(folder_ / "real" / "kept.txt"), "kept");
  EXPECT_EQ(read_file(folder_ / "crowded.txt"), "crowded before");
  // The check looks at "real" because the parent folder still holds the planted names.
  EXPECT_FALSE(holds_export_temp(folder_ / "real"));
  EXPECT_FALSE(stdfs::exists(folder_ / "nowhere"));
  // A reference refused first: the destination is not even looked at.
  EXPECT_EQ(error_text(call("cmd_export_tool_attachment", {{"refPath", "/api/attachment/tool/unknown/c1/x"},
                                                           {"destinationPath", "relative.pdf"}})),
            "Attachment session sidecar is not running");
}

// The limit is inclusive: exactly 26214400 bytes are written, and one more is refused without
// creating a file.
TEST_F(AttachmentCommands, text_export_takes_up_to_25_mib_of_utf8) {
  std::string const limit(attachment_export::kMaxExportBytes, 'x');
  auto answer = call("cmd_export_text_file", {{"content", limit}, {"destinationPath", (folder_ / "linked" / "big.txt").string()}});
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->at("destinationPath").as_string(), (folder_ / "real" / "big.txt").string());
  EXPECT_EQ(answer->at("bytes").to_number<std::uint64_t>(), attachment_export::kMaxExportBytes);
  EXPECT_EQ(stdfs::file_size(folder_ / "real" / "big.txt"), attachment_export::kMaxExportBytes);

  EXPECT_EQ(error_text(call("cmd_export_text_file",
                            {{"content", limit + "x"}, {"destinationPath", (folder_ / "real" / "over.txt").string()}})),
            "Content too large to export (max 25 MB)");
  EXPECT_FALSE(stdfs::exists(folder_ / "real" / "over.txt"));

  auto small = call("cmd_export_text_file",
                    {{"content", "caf\xC3\xA9"}, {"destinationPath", (folder_ / "real" / "big.txt").string()}});
  ASSERT_TRUE(small) << error_text(small);
  // The count is in bytes, not characters: three ASCII letters and one two-byte letter make 5. The
  // file held 25 MiB before, so the read below also shows that nothing of the old content is left.
  EXPECT_EQ(small->at("bytes").to_number<std::uint64_t>(), 5u);
  EXPECT_EQ(read_file(folder_ / "real" / "big.txt"), "caf\xC3\xA9");
  // A destination of blanks is treated as a missing one.
  EXPECT_EQ(error_text(call("cmd_export_text_file", {{"content", "x"}, {"destinationPath", " "}})),
            "destinationPath is required");
  EXPECT_FALSE(holds_export_temp(folder_ / "real"));
}

}  // namespace
}  // namespace quillop::attachments
