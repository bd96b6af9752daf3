// The managed runtime's download, from the signed manifest to the installed folder, against
// what a person would type: a 256 MiB zip of 4,096 entries served over TLS on loopback by the
// fake download host, through `ManagedCodexDownloader::download` against
// `curl -so F && sha256sum F && unzip -q F -d D`, interleaved; wall time and the run's growth
// of resident memory. Then `verify_minisign_file` of a 512 MiB file against BLAKE2b-512 of it
// in 64 KiB reads, the verifier's floor. Needs node, openssl, curl, sha256sum and unzip.
#include "managed_codex/download.hpp"
#include "managed_codex/minisign.hpp"
#include "net/http_client.hpp"
#include "proc_status.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Creates one temporary folder, measures downloads in it, then signature checks, and deletes it.
// The download part writes an archive and certificates, starts the fake host as a child process
// and waits for its port file before the first round. Each round runs the shell commands first and
// the downloader second against that same host and URL. The verification part signs a large random
// file with a key made on the spot and times a plain hash of it next to the full check. Failures
// inside a round are printed and the run goes on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillop;

constexpr char const* kHostName = "runtime-host.test";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in round order. Needs at least one value;
// with an even count it returns the upper middle one, for example index 2 of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 4,096 stored entries of random bytes (random data does not deflate), the executable first.
std::vector<std::string> write_artifact(fs::path const& path, std::size_t total_bytes, std::size_t entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // Stored without compression, so the archive is about as large as its contents and unpacking is
  // mostly copying and checksums.
  archive_write_set_options(writer, "zip:compression=store");
  archive_write_open_filename(writer, path.c_str());
  std::vector<std::string> names;
  // The fixed seed gives the same contents on every run.
  std::mt19937_64 random(52);
  // Rounds up to whole 8-byte words: 256 MiB over 4,096 entries is 65,536 bytes, or 8,192 words.
  std::vector<std::uint64_t> block((total_bytes / entries + 7) / 8);
  auto add = [&](std::string const& name, std::string_view data, unsigned mode) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    // The size goes into the entry before its header is written, and the data that follows has to
    // match it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
    names.push_back(name);
  };
  // This entry is a 17-byte script and not a full share, so the random data comes to 4,095 times
  // 64 KiB, just under 256 MiB.
  add("bin/codex", "#!/bin/sh\nexit 1\n", 0755);
  for (std::size_t i = 1; i < entries; ++i) {
    for (auto& word : block) word = random();
    add(fmt::format("lib/part-{:04}.bin", i),
        std::string_view(reinterpret_cast<char const*>(block.data()), total_bytes / entries), 0644);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return names;
}

bool run(std::string const& command) { return std::system(command.c_str()) == 0; }

// Makes a short-lived authority and a server certificate signed by it. The three commands depend
// on each other's output files and must stay in this order: authority, server key and request,
// then the signed certificate.
void make_certificates(fs::path const& dir) {
  // The name must be the one in the download URL, because clients check the certificate against
  // that and not against the address they connect to.
  std::ofstream(dir / "server.ext") << "subjectAltName=DNS:" << kHostName
                                    << ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  auto const d = dir.string();
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/ca.key "
                  "-out {0}/ca.pem -days 2 -subj /CN=BenchCA -addext basicConstraints=critical,CA:TRUE "
                  "-addext keyUsage=critical,keyCertSign 2>/dev/null",
                  d));
  run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/server.key "
                  "-out {0}/server.csr -subj /CN={1} 2>/dev/null",
                  d, kHostName));
  run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                  "-out {0}/server.pem -days 2 -extfile {0}/server.ext 2>/dev/null",
                  d));
}

// A minisign key and a prehashed signature of `path`, both in the setting's base64 form.
std::pair<std::string, std::string> sign_file(fs::path const& path) {
  unsigned char public_key[32], secret_key[64], key_id[8];
  crypto_sign_keypair(public_key, secret_key);
  // The same random id goes into the key line and the signature line, which is how minisign
  // matches a signature to its key.
  randombytes_buf(key_id, sizeof key_id);
  crypto_generichash_state state;
  // Unkeyed BLAKE2b with a 64-byte result; the signature covers this digest and not the file
  // itself, so the file can be read in pieces.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  // The last, short read fails the stream but still leaves a count above zero, so its bytes are
  // hashed too; the read after it yields zero and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buffer.data()), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[64], signature[64], global[64];
  crypto_generichash_final(&state, digest, sizeof digest);
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key);
  std::string const comment = "timestamp:0";
  // The second signature covers the first one's 64 bytes followed by the trusted comment, which
  // ties the comment to this signature.
  std::string signed_part(reinterpret_cast<char*>(signature), 64);
  signed_part += comment;
  crypto_sign_detached(global, nullptr, reinterpret_cast<unsigned char const*>(signed_part.data()), signed_part.size(),
                       secret_key);
  auto const key_line = text::base64_encode("Ed" + std::string(reinterpret_cast<char*>(key_id), 8) +
                                            std::string(reinterpret_cast<char*>(public_key), 32));
  auto const signature_line = text::base64_encode("ED" + std::string(reinterpret_cast<char*>(key_id), 8) +
                                                  std::string(reinterpret_cast<char*>(signature), 64));
  // The text of the whole key file is encoded once more, around a line that is already base64; the
  // signature file gets the same treatment.
  auto const key = text::base64_encode("untrusted comment: bench key\n" + key_line + "\n");
  auto const file = text::base64_encode("untrusted comment: bench\n" + signature_line + "\ntrusted comment: " + comment +
                                        "\n" + text::base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n");
  return {key, file};
}

void download_rounds(fs::path const& dir, int rounds) {
  auto const artifact = dir / "codex-runtime.zip";
  auto const names = write_artifact(artifact, 256u << 20, 4096);
  std::printf("artifact: %.1f MiB, %zu entries\n", static_cast<double>(fs::file_size(artifact)) / (1 << 20), names.size());
  make_certificates(dir);
  fs::create_directories(dir / "host");
  {
    // Built by hand as a JSON array, such as `["bin/codex","lib/part-0001.bin"]`. The generated
    // names hold no character that needs escaping.
    std::string allow = "[";
    for (std::size_t i = 0; i < names.size(); ++i) allow += (i ? ",\"" : "\"") + names[i] + "\"";
    allow += "]";
    std::ofstream(dir / "host" / "script.json")
        << fmt::format(R"({{"artifact":"{}","artifactFields":{{"fileAllowlist":{},"entryCount":{}}}}})", artifact.string(),
                       allow, names.size());
  }
  // These strings are named because `host_argv` keeps only pointers into them.
  std::string const script = std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_download_host/fake_download_host.js";
  std::string const host_dir = (dir / "host").string();
  std::string const cert = (dir / "server.pem").string();
  std::string const key = (dir / "server.key").string();
  char const* host_argv[] = {"node", script.c_str(), host_dir.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), nullptr};
  pid_t host = -1;
  posix_spawnp(&host, "node", nullptr, nullptr, const_cast<char**>(host_argv), environ);
  while (!fs::exists(dir / "host" / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The host leaves its port and public key as files in its folder; the loop above uses the port
  // file as the sign that it is up.
  int const port = std::stoi(slurp(dir / "host" / "port"));
  auto const public_key = slurp(dir / "host" / "public_key");
  auto const ca = (dir / "ca.pem").string();
  // In curl's form of host, port, target host, target port: requests for the test name on 443 go
  // to the fake host's port on loopback, while the URL and the certificate check keep the name.
  auto const connect_to = fmt::format("{}:443:127.0.0.1:{}", kHostName, port);
  auto const url = fmt::format("https://{}/runtimes/codex/sets/codex-0.146.0/linux-x64/artifacts/codex-runtime.zip", kHostName);

  runtime::Runtime runtime;
  // Declared after the runtime whose `io_context` it uses, so it is destroyed first.
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  std::vector<double> ours, theirs, ratios;
  long rss_growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round unpacks into a folder of its own and removes it before the downloader starts,
    // outside both timed spans.
    auto const by_hand = dir / fmt::format("hand-{}", round);
    fs::create_directories(by_hand / "tree");
    auto start = std::chrono::steady_clock::now();
    // The `&&` chain stops at the first failing step, so success means that all three tools
    // succeeded.
    bool const hand_ok = run(fmt::format("curl -so {0}/F --cacert {1} --connect-to {2} {3} && sha256sum {0}/F >/dev/null "
                                         "&& unzip -q {0}/F -d {0}/tree",
                                         by_hand.string(), ca, connect_to, url));
    double const hand = seconds_since(start);
    if (!hand_ok) std::printf("the by-hand run failed\n");
    fs::remove_all(by_hand);

    // A new, empty home per round, so the downloader never finds the install of an earlier one.
    auto const home = dir / fmt::format("home-{}", round);
    fs::create_directories(home / ".quillop");
    ::setenv("HOME", home.c_str(), 1);
    managed_codex::DownloadSettings settings{.host = kHostName, .public_key = public_key};
    settings.outside.ca_file = ca;
    settings.outside.connect_to = {connect_to};
    managed_codex::ManagedCodexDownloader downloader(runtime, runtime::system_clock(), managed_codex::Timings{}, http,
                                                     std::move(settings));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Read after the peak is reset and before the download, so the growth is this round's peak
    // above its own start.
    long const rss_before = bench::status_kib("VmRSS:");
    start = std::chrono::steady_clock::now();
    auto outcome = runtime.block_on(downloader.download());
    double const mine = seconds_since(start);
    // Keeps the worst round: a start of 20,480 KiB and a peak of 28,672 KiB give 8,192 KiB,
    // printed as 8.0 MiB.
    rss_growth_kib = std::max(rss_growth_kib, bench::status_kib("VmHWM:") - rss_before);
    if (!outcome) std::printf("the download failed: %s\n", outcome.error().c_str());
    fs::remove_all(home);

    ours.push_back(mine);
    theirs.push_back(hand);
    // Paired within the round, and the summary prints the median of these. That can differ from
    // the quotient of the two medians: 3, 4, 5 s against 2, 4, 4 s gives 1.25, not 1.
    ratios.push_back(mine / hand);
    std::printf("round %d: download %.3f s, by hand %.3f s, ratio %.2f\n", round, mine, hand, mine / hand);
  }
  std::printf("download median: ours %.3f s, by hand %.3f s, ratio %.2f (goal <= 1.30); peak RSS growth %.1f MiB "
              "(goal <= 16)\n",
              median(ours), median(theirs), median(ratios), static_cast<double>(rss_growth_kib) / 1024.0);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
}

void verify_rounds(fs::path const& dir, int rounds) {
  auto const file = dir / "blob.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    // 131,072 words of 8 bytes make 1 MiB, so the loop writes 512 blocks. The scope closes the
    // stream, so the file is complete before it is signed.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < (512u << 20); done += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto const [key, signature] = sign_file(file);
  std::vector<double> ours, floor, ratios;
  for (int round = 0; round < rounds; ++round) {
    // The floor opens, reads and hashes the file as the verifier must, but checks no signature.
    auto start = std::chrono::steady_clock::now();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 64);
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> buffer(1 << 16);
    // Ends at end of file, where `read` returns 0, and on an error, where it returns a negative
    // value.
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    unsigned char digest[64];
    crypto_generichash_final(&state, digest, sizeof digest);
    double const hash = seconds_since(start);
    start = std::chrono::steady_clock::now();
    // Takes the signature before the key, the reverse of the order in which `sign_file` returns
    // them.
    auto const verified = managed_codex::verify_minisign_file(file, signature, key);
    double const mine = seconds_since(start);
    if (!verified) std::printf("the verification failed: %s\n", verified.error().c_str());
    ours.push_back(mine);
    floor.push_back(hash);
    ratios.push_back(mine / hash);
    std::printf("round %d: verify %.3f s, hash %.3f s, ratio %.3f\n", round, mine, hash, mine / hash);
  }
  std::printf("verify median: ours %.3f s, hash %.3f s, ratio %.3f (goal <= 1.05)\n", median(ours), median(floor),
              median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument sets the rounds of both parts; without one there are three.
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // Must come before the key, random and hash calls. It returns 1 when the library is already set
  // up, so only a negative value is a failure.
  if (sodium_init() < 0) return 1;
  char pattern[] = "/tmp/quillop-codex-install-bench-XXXXXX";
  fs::path const dir = ::mkdtemp(pattern);
  download_rounds(dir, rounds);
  verify_rounds(dir, rounds);
  fs::remove_all(dir);
  return 0;
}
