// The update path against the tools a person would use by hand: a 200 MiB package through
// the updater's silent run (feed, download, signature check, unpacking, swap) against
// `curl -o`, `minisign -Vm` and `tar xzf` of the same files, interleaved; wall time and the
// run's growth of resident memory. Needs node, curl, minisign and tar on the PATH.
#include "net/http_client.hpp"
#include "proc_status.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillop;

class NullSink final : public log::EventSink {
 public:
  // Reports success and drops the event, so the updater's events cost next to nothing in the
  // timing.
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command through the shell and returns its standard output; the result is empty if the
// pipe cannot be opened.
std::string capture(std::string const& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Writes a gzip-compressed tar with two regular files: a tiny executable script and a blob of
// `blob_bytes` that makes up nearly all of the size.
void write_package(fs::path const& path, std::size_t blob_bytes) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  // The header states the entry's size before any data is written, so `fill` has to supply exactly
  // `size` bytes.
  auto add = [&](std::string const& name, std::size_t size, unsigned mode, auto&& fill) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(writer, entry);
    fill();
    archive_entry_free(entry);
  };
  std::string const script = "#!/bin/sh\necho new\n";
  add("bin/quillop", script.size(), 0755, [&] { archive_write_data(writer, script.data(), script.size()); });
  // The fixed seed gives the same blob on every run. Random words barely compress, so the package
  // stays about as large as the blob.
  std::mt19937_64 random(11);
  add("Resources/blob", blob_bytes, 0644, [&] {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t done = 0; done < blob_bytes; done += block.size() * 8) {
      for (auto& word : block) word = random();
      // The last block is cut to what remains: a blob of 1.5 MiB would be written as 1 MiB and
      // then 0.5 MiB.
      archive_write_data(writer, block.data(), std::min(blob_bytes - done, block.size() * 8));
    }
  });
  // Closing writes the end of the archive and finishes the gzip stream; the file is complete only
  // after this.
  archive_write_close(writer);
  archive_write_free(writer);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // The second argument is in MiB, and the shift turns it into bytes: 200 << 20 is 209,715,200.
  std::size_t const blob = (argc > 2 ? std::stoul(argv[2]) : 200u) << 20;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/quillop-update-bench-XXXXXX";
  fs::path const dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "server");
  auto const package = dir / "package.tar.gz";
  write_package(package, blob);
  std::printf("package: %.1f MiB\n", static_cast<double>(fs::file_size(package)) / (1 << 20));

  std::string const server_script = std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_update_server/fake_update_server.js";
  std::string const server_dir = (dir / "server").string();
  char const* server_argv[] = {"node", server_script.c_str(), server_dir.c_str(), nullptr};
  pid_t server = -1;
  // The server exits when this pipe, its standard input, closes with the benchmark.
  int lifeline[2];
  // With O_CLOEXEC the server does not inherit the pipe's write end. If it held a copy of its own,
  // its standard input would never reach end of file.
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so the read end survives
  // into the server as its standard input.
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawnp(&server, "node", &actions, nullptr, const_cast<char**>(server_argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(lifeline[0]);
  while (!fs::exists(dir / "server" / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int const port = std::stoi(slurp(dir / "server" / "port"));
  // Doubled braces are fmt's escape for single ones, so the file holds a plain JSON object with
  // the package's path and 1048576.
  std::ofstream(dir / "server" / "script.json") << fmt::format(R"({{"package":"{}","chunkBytes":1048576}})", package.string());
  std::string key = slurp(dir / "server" / "public_key");
  // Trims trailing newlines, since the key is pasted into a shell command below. If nothing but
  // newlines was read, npos + 1 wraps to 0 and the key becomes empty.
  key.erase(key.find_last_not_of('\n') + 1);
  std::string const feed = fmt::format("http://127.0.0.1:{}/feed/linux-x86_64.json", port);
  // The feed is read once, ahead of the rounds, to get the package's signature; minisign then
  // checks against the saved copy in every round.
  auto feed_answer = boost::json::parse(capture("curl -s " + feed));
  std::ofstream(dir / "package.minisig") << feed_answer.at("signature").as_string().c_str();

  runtime::Runtime runtime;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  runtime::SystemClock clock;
  std::vector<double> ours, theirs, ratios;
  // Keeps the largest growth of any round, not a median like the times.
  long rss_growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    auto const by_hand = dir / fmt::format("hand-{}", round);
    fs::create_directories(by_hand / "tree");
    auto start = std::chrono::steady_clock::now();
    // The steps are chained with &&, so a failure in any of them stops the rest and gives a
    // nonzero status.
    int status = std::system(
        fmt::format("curl -s -o {0}/package.tar.gz http://127.0.0.1:{1}/package && minisign -q -Vm {0}/package.tar.gz "
                    "-x {2} -P {3} && tar xzf {0}/package.tar.gz -C {0}/tree",
                    by_hand.string(), port, (dir / "package.minisig").string(), key)
            .c_str());
    double const hand = seconds_since(start);
    if (status != 0) std::printf("the by-hand run failed: %d\n", status);
    // Removed after the clock was read, so the clean-up is not counted and the unpacked trees do
    // not pile up.
    fs::remove_all(by_hand);

    // Every round gets a fresh install root with an old program in it, so no run starts from a
    // tree that an earlier one already updated.
    auto const root = dir / fmt::format("app-{}", round);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "quillop") << "old";
    // In the endpoint, {{target}} comes out of fmt as a literal {target}; only the port is filled
    // in here.
    auto service = std::make_shared<updater::UpdaterService>(
        updater::Settings{.endpoint = fmt::format("http://127.0.0.1:{}/feed/{{target}}.json", port),
                          .public_key = key,
                          .current_version = "1.0.0",
                          .install_root = root},
        http, clock, runtime, std::make_shared<NullSink>());
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Read after the reset and before the run, so the peak minus this value is what the run itself
    // added, in KiB.
    long const rss_before = bench::status_kib("VmRSS:");
    start = std::chrono::steady_clock::now();
    auto outcome = runtime.block_on(service->check_and_download_silently());
    double const mine = seconds_since(start);
    rss_growth_kib = std::max(rss_growth_kib, bench::status_kib("VmHWM:") - rss_before);
    // Two cases are reported: an error, with its text, and a call that succeeded but yielded
    // nothing, shown as "none".
    if (!outcome || !*outcome) std::printf("the updater's run failed: %s\n", outcome ? "none" : outcome.error().c_str());
    service->stop();
    // Matching by prefix also removes anything left beside the install root under a name that
    // extends it. In round 1 the prefix would match app-10 too, but rounds count upwards, so that
    // folder does not exist yet.
    for (auto const& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(fmt::format("app-{}", round))) fs::remove_all(entry.path());

    ours.push_back(mine);
    theirs.push_back(hand);
    // The ratio is taken within a round, where both runs met similar conditions. The median
    // printed below is therefore that of the ratios, and can differ from the ratio of the two
    // median times.
    ratios.push_back(mine / hand);
    std::printf("round %d: updater %.3f s, by hand %.3f s, ratio %.2f\n", round, mine, hand, mine / hand);
  }
  // Each list is sorted by itself for its middle element: index 1 of 3 rounds, or the upper of the
  // two middle ones, index 2, of 4.
  std::sort(ratios.begin(), ratios.end());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("median: updater %.3f s, by hand %.3f s, ratio %.2f (goal <= 1.30); peak RSS growth %.1f MiB (goal <= 16)\n",
              ours[ours.size() / 2], theirs[theirs.size() / 2], ratios[ratios.size() / 2],
              static_cast<double>(rss_growth_kib) / 1024.0);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // By now the server has been stopped and waited for, so it no longer uses the folder.
  fs::remove_all(dir);
  return 0;
}
