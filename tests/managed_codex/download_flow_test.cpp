// The download's flow in this process against the fake download host over TLS: what each
// scripted answer of the host leads to, and what the stored state and the runtime root hold
// afterwards.
#include "managed_codex/download.hpp"

#include "managed_codex/lookup.hpp"
#include "managed_codex_fixture.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_download_host.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_artifact.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace quillop::managed_codex {
namespace {

namespace bj = boost::json;
constexpr char const* kFlowHostName = "runtime-host.test";

// Each test runs a whole download in this process: publish() scripts the fake host, settings()
// points the client at it, and download() waits for the outcome. The test then compares that
// outcome with the stored config and the folders left under the runtime root. settings() builds a
// new value per call, so a test may change its copy without touching later downloads.
class DownloadFlow : public testing::ManagedCodexTest {
 public:
  std::filesystem::path root() const { return test_support::fake_runtime_root(home()); }
  // The fault reaches the install part of the download through these settings; the empty default
  // injects nothing.
  DownloadSettings settings(InstallFault fault = {}) const {
    DownloadSettings out{.host = kFlowHostName, .public_key = host_.public_key(), .install_fault = std::move(fault)};
    // Trust and routing belong together. The URL keeps the name kFlowHostName, for which the test
    // certificate is made, while connections to port 443 of that name go to the fake's port on
    // 127.0.0.1. Without the CA file the TLS handshake would fail, and without the mapping the
    // name would have to resolve.
    out.outside.ca_file = certificates_.ca.string();
    out.outside.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kFlowHostName, host_.port())};
    return out;
  }
  std::expected<ManagedCodexStatus, std::string> download(DownloadSettings with) {
    // A short scale keeps the configured attempts' bounds small; the texts still say 90 s.
    ManagedCodexDownloader downloader(runtime_, runtime::system_clock(), Timings{}.scaled(0.2), http_, std::move(with));
    // block_on hands back the finished result, so the downloader on this stack outlives its own
    // download.
    return runtime_.block_on(downloader.download());
  }
  // Members of extra replace those of the default script, except artifactFields, which is merged
  // field by field. A case that sets only archiveSizeBytes therefore keeps the default
  // fileAllowlist, while one that names fileAllowlist replaces that list as a whole.
  void publish(bj::object extra = {}) const {
    bj::object script{{"artifact", archive_.string()},
                      {"artifactFields", bj::object{{"fileAllowlist", bj::array{"bin/codex", "LICENSE"}}}}};
    for (auto const& member : extra) {
      if (member.key() == "artifactFields") {
        for (auto const& field : member.value().as_object()) script["artifactFields"].as_object()[field.key()] = field.value();
      } else {
        script[member.key()] = member.value();
      }
    }
    host_.script(script);
  }
  // at() throws when the key is missing, so a download that stored no install state fails the test
  // here.
  bj::object stored_install() const { return config().at("managedCodexRuntimeInstall").as_object(); }
  // Counts the temporary folders of a download or install, each matching name adding one. A
  // missing root counts as nothing left, since a download may fail before it makes one.
  std::size_t leftovers() const {
    std::size_t count = 0;
    if (!std::filesystem::exists(root())) return 0;
    for (auto const& name : test_support::entries_of(root()))
      count += name.starts_with(".download-") || name.starts_with(".staging-") || name.starts_with(".backup-");
    return count;
  }

  void SetUp() override {
    ASSERT_TRUE(host_.running());
    // The two entries are exactly those of the allow-list in publish(), so the archive installs
    // unless a case changes something. The modes carry the file type as well: 0100755 is a regular
    // file with permissions 0755.
    test_support::write_zip(archive_, {{.name = "bin/codex", .data = test_support::read_file(test_support::fake_codex_tool()),
                                        .mode = 0100755},
                                       {.name = "LICENSE", .data = "terms", .mode = 0100644}});
  }

  // The order of these members matters, as they are built from top to bottom: the certificates and
  // the archive path need the scratch folder, the host needs the certificates, and the client
  // needs the runtime's io_context. Destruction runs the other way, so the fixture lets go of the
  // client before the runtime ends.
  test_support::ScratchDir scratch_;
  test_support::TestCertificates certificates_ = test_support::TestCertificates::make(scratch_.path(), kFlowHostName, "127.0.0.1");
  test_support::FakeDownloadHost host_{certificates_};
  std::filesystem::path archive_ = scratch_.path() / "codex-runtime.zip";
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>(runtime_.io_context());
};

// Runs one download per scripted answer. Failures while fetching carry the text of both network
// paths; the platform mismatch and the unlisted entry are found in what was fetched, so their
// errors stand alone and no second path is named.
TEST_F(DownloadFlow, each_answer_of_the_host_ends_the_download_as_its_rules_say) {
  auto const size = std::filesystem::file_size(archive_);
  // Both paths reach the same fake host and meet the same scripted answer, which is why the two
  // helpers below pass one text twice.
  auto both = [](std::string const& what, std::string const& first, std::string const& second) {
    return fmt::format("[file-lock] I/O error: [managed-codex] {} failed via configured network path ({}) and direct "
                       "fallback ({})",
                       what, first, second);
  };
  auto manifest = [&](std::string const& text) { return both("Manifest fetch", text, text); };
  auto artifact = [&](std::string const& text) { return both("Artifact download", text, text); };
  // Scripts a single answer for one resource and leaves the other resources to the host's usual
  // replies.
  auto answers = [](char const* name, bj::object answer) {
    return bj::object{{"answers", bj::object{{name, bj::array{answer}}}}};
  };
  struct Case {
    char const* name;
    bj::object script;
    std::string error;  // empty: installs; ends with "*": a prefix
  };
  // The size cases sit on the edge of their limits. The manifest cap is 262144 bytes: a body of
  // that length gets as far as the signature check, and one byte more is refused while reading, as
  // no length was announced. Declaring size - 1 for the archive is refused by its announced length
  // or, without one, during the transfer; size + 1 shows up as a mismatch at the end. In the
  // redirect case the empty second answer serves the target of the hop as usual.
  Case const cases[] = {
      {"a good publication", {}, ""},
      {"legacy signatures", {{"legacy", true}}, ""},
      {"redirects followed on the configured path",
       {{"answers",
         bj::object{{"manifest", bj::array{bj::object{{"status", 302},
                                                      {"location", "/runtimes/codex/sets/codex-0.146.0/linux-x64/manifest-v1.json?hop=1"},
                                                      {"raw", "moved"}},
                                          bj::object{}}},
                    {"artifact", bj::array{bj::object{{"status", 307},
                                                      {"location", "/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/codex-runtime.zip?hop=1"},
                                                      {"raw", "moved along"}},
                                          bj::object{}}}}}},
       ""},
      {"an upper-case digest", {{"artifactFields", bj::object{{"sha256", "UPPER"}}}}, ""},
      {"a signature of white space", answers("signature", {{"raw", " \n\t "}}),
       manifest("[managed-codex] Managed Codex manifest signature is required")},
      {"a manifest that grows past its cap", answers("manifest", {{"raw", std::string(262145, ' ')}, {"contentLength", "none"}}),
       manifest("[managed-codex] manifest exceeded max size")},
      {"a manifest of exactly its cap, unsigned as served", answers("manifest", {{"raw", std::string(262144, ' ')}}),
       manifest("[managed-codex] manifest signature signature mismatch: signature verification failed")},
      {"a missing manifest", answers("manifest", {{"status", 404}}),
       manifest("[managed-codex] Failed to fetch manifest: HTTP status 404 Not Found")},
      {"a failing host", answers("signature", {{"status", 503}}),
       manifest("[managed-codex] Failed to fetch manifest signature: HTTP status 503 Service Unavailable")},
      {"an archive longer than declared, with its length", {{"artifactFields", bj::object{{"archiveSizeBytes", size - 1}}}},
       artifact(fmt::format("[managed-codex] Artifact exceeds max size: {} bytes", size))},
      {"an archive longer than declared, without a length",
       bj::object{{"artifactFields", bj::object{{"archiveSizeBytes", size - 1}}},
                  {"answers", bj::object{{"artifact", bj::array{bj::object{{"contentLength", "none"}}}}}}},
       artifact("[managed-codex] Artifact exceeded max size")},
      {"an archive shorter than declared", {{"artifactFields", bj::object{{"archiveSizeBytes", size + 1}}}},
       artifact(fmt::format("[managed-codex] Artifact size mismatch: expected {}, got {}", size + 1, size))},
      {"an archive that is not there", answers("artifact", {{"status", 410}}),
       artifact("[managed-codex] Failed to download artifact: HTTP status 410 Gone")},
      {"a manifest for another platform", {{"manifestFields", bj::object{{"platform", "darwin-x64"}}}},
       "[file-lock] I/O error: Managed Codex manifest platform mismatch: expected linux-x64, got darwin-x64"},
      {"an unlisted entry", {{"artifactFields", bj::object{{"fileAllowlist", bj::array{"bin/codex"}}}}},
       "[file-lock] I/O error: [managed-codex] File is not in artifact fileAllowlist: LICENSE"},
  };
  for (auto const& c : cases) {
    // A good case leaves a runtime and its installed.json behind. Without this removal the check
    // that a failed case has no installed.json would see the earlier one.
    std::filesystem::remove_all(root());
    // The table is const, so the script is copied before the UPPER marker is replaced by the real
    // digest in capitals. The digest can only be computed here, from the archive that SetUp wrote.
    auto script = c.script;
    if (auto* fields = script.if_contains("artifactFields");
        fields && fields->as_object().contains("sha256") && fields->as_object().at("sha256") == "UPPER") {
      auto digest = test_support::sha256_hex(test_support::read_file(archive_));
      // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      fields->as_object()["sha256"] = digest;
    }
    publish(script);
    auto const result = download(settings());
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->runtimeInstall.status, "installed") << c.name;
    } else {
      // An unexpected success is turned into a word, so the comparison fails with a readable text
      // and error() is not called on a result that holds a value.
      EXPECT_EQ(result ? std::string("installed") : result.error(), c.error) << c.name;
      EXPECT_EQ(stored_install().at("status"), "error") << c.name;
      EXPECT_FALSE(std::filesystem::exists(root() / "installed.json")) << c.name;
    }
    // Holds for successes and failures alike: neither may leave a download, staging or backup
    // folder.
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
  // The redirected manifest and archive were fetched where the redirects pointed.
  std::size_t hops = 0;
  // The host's list covers the requests of all cases so far, but the hop query occurs only in the
  // redirect case: once for the manifest and once for the archive.
  for (auto const& request : host_.requests()) hops += request.at("path").as_string().ends_with("?hop=1");
  EXPECT_EQ(hops, 2u);
}

// An empty host or key must not mean that the check is skipped. The host is compared before a
// request goes out, whereas the key is needed only once the manifest and its signature have
// arrived.
TEST_F(DownloadFlow, an_unnamed_host_sends_nothing_and_an_unnamed_key_refuses_every_signature) {
  publish();
  auto const manifest = [](std::string const& text) {
    // The index {0} appears twice, so one argument fills the texts of both paths.
    return fmt::format("[file-lock] I/O error: [managed-codex] Manifest fetch failed via configured network path ({0}) "
                       "and direct fallback ({0})",
                       text);
  };
  auto unnamed_host = settings();
  unnamed_host.host.clear();
  EXPECT_EQ(download(unnamed_host).error(),
            manifest("Managed Codex URL must be hosted on : "
                     "https:///runtimes/codex/sets/codex-0.146.0/linux-x64/manifest-v1.json"));
  // This has to come before the second download, which does send requests.
  EXPECT_TRUE(host_.requests().empty());
  auto unnamed_key = settings();
  unnamed_key.public_key.clear();
  EXPECT_EQ(download(unnamed_key).error(),
            manifest("[managed-codex] Invalid minisign public key: public key has 0 lines, expected 2"));
}

// The new runtime has the same version and platform as the planted one, so the swap must first
// move the old folder aside and then bring it back when publishing fails.
TEST_F(DownloadFlow, a_failing_swap_puts_the_previous_runtime_back_and_stores_the_error) {
  publish();
  auto record = test_support::proven_install_record();
  // The record is planted without its platformSignature, and the download still goes as far as the
  // swap, as the publish error below shows.
  record.erase("platformSignature");
  plant(record, "bin/codex");
  auto const before = test_support::read_file(root() / "installed.json");
  // Returning nullopt lets a step run for real, so only publishing fails and the restore after it
  // works. The code chosen here supplies the words No space left on device in the expected error.
  auto const fault = [](InstallStep step) -> std::optional<std::error_code> {
    if (step == InstallStep::publish) return std::make_error_code(std::errc::no_space_on_device);
    return std::nullopt;
  };
  test_support::LogCapture log;
  auto const result = download(settings(fault));
  EXPECT_EQ(result ? std::string("installed") : result.error(),
            "[file-lock] I/O error: [managed-codex] Failed to publish managed runtime: No space left on device");
  // The record must be the same byte for byte, not merely present.
  EXPECT_EQ(test_support::read_file(root() / "installed.json"), before);
  EXPECT_TRUE(std::filesystem::exists(root() / "0.146.0" / "linux-x64" / "bin" / "codex"));
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(stored_install().at("status"), "error");
  EXPECT_EQ(log.count(log::LogLevel::error, "[managed-codex] download failed runtime=codex"), 1u);
}

// Counts the replacements of `config.json` (each store renames its temporary over it) while
// the object lives.
class ConfigWrites {
 public:
  // The folder is watched and not the file, because a rename puts a new file in place and a watch
  // on the old one would miss the later stores. The thread may start before the watch is added;
  // until then its poll simply times out.
  explicit ConfigWrites(std::filesystem::path const& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), thread_([this](std::stop_token stop) { watch(stop); }) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  // The thread still uses the descriptor, so it is stopped and joined before the close. Left to
  // the jthread's own destructor, the join would come after the descriptor was gone.
  ~ConfigWrites() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::size_t count() const { return count_.load(); }

 private:
  // Polls in steps of 20 ms so that a stop request is noticed soon even when no event arrives.
  void watch(std::stop_token stop) {
    // The buffer is read through inotify_event pointers and must be aligned for them.
    alignas(inotify_event) char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      ssize_t const n = ::read(fd_, buffer, sizeof buffer);
      // One read may return several events, each followed by a name of event->len bytes, so the
      // step is the header plus that length. A failed read gives -1 and the loop does not run.
      for (ssize_t at = 0; at < n;) {
        auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
        // len includes the null bytes that pad the name, so the name is taken up to its first null
        // and not by len.
        if (event->len > 0 && std::string_view(event->name) == "config.json") ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  // thread_ is declared last because watch() uses the two members above it as soon as the thread
  // starts.
  int fd_;
  std::atomic<std::size_t> count_{0};
  std::jthread thread_;
};

TEST_F(DownloadFlow, a_trickled_archive_is_stored_at_most_once_a_percent_or_an_interval) {
  // The 64 MiB entry is stored without compression; deflated, a run of one letter would shrink to
  // almost nothing and the transfer would be too short to test.
  test_support::write_zip(archive_, {{.name = "bin/codex", .data = test_support::read_file(test_support::fake_codex_tool()),
                                      .mode = 0100755},
                                     {.name = "LICENSE", .data = std::string(64u << 20, 'l'), .deflate = false}});
  // 64 MiB in pieces of 131072 bytes is 512 pieces, and at 5 ms each the transfer takes about 2.5
  // s. About five pieces make up one percent, so storing on each piece would far exceed the bound.
  publish(bj::object{{"answers", bj::object{{"artifact", bj::array{bj::object{
                                                             {"trickle", bj::object{{"bytes", 131072}, {"everyMs", 5}}}}}}}}});
  // inotify can only watch a folder that exists, so it is made before the counter starts.
  std::filesystem::create_directories(data());
  // The scale must be the one download() uses, or the bound would be reckoned with another
  // interval.
  auto const interval = Timings{}.scaled(0.2).progress_interval;
  std::size_t writes = 0;
  auto const started = std::chrono::steady_clock::now();
  {
    ConfigWrites counter(data());
    auto const result = download(settings());
    ASSERT_TRUE(result.has_value()) << result.error();
    // The last rename may still be on its way to the watcher.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read while the watcher still runs; the count ends with the block.
    writes = counter.count();
  }
  // The time includes the sleep and the end of the watcher, which can only raise the bound. If it
  // were 3 s with an interval of 200 ms, the bound would be 101 + 15 + 5 = 121.
  auto const took = std::chrono::steady_clock::now() - started;
  // Every whole percent once, one write per interval beyond that, and the few stores around
  // the transfer (before it, at its start, the final status).
  auto const bound = 101 + static_cast<std::size_t>(took / interval) + 5;
  EXPECT_LE(writes, bound) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // No lower bound here: while one store waits on a slow disk, several percents may pass and
  // share the next store. The rule that each new percent is stored is the table test's.
}

}  // namespace
}  // namespace quillop::managed_codex
