// One 10 MiB remote image attachment, ticket to landed, through `turns::attachment_payload`:
// the ticket from the fake account service, the bytes over HTTPS from the fake object store
// (its host name aimed at 127.0.0.1 with a connect-to entry and a throwaway authority), the
// digest check, and the signed landing POST of their base64 to the fake sidecar's
// "/remote/attachments". Against it: a curl GET of the same bytes from the same store plus one
// curl POST of their base64 in a JSON body (made beforehand, not timed) to the same landing
// route. Seven rounds of each, interleaved; the ratio of the medians (goal: at most 1.5x) and
// the growth of this process's resident memory across the attachment rounds (VmHWM after them
// against VmRSS before them; goal: at most 48 MiB) are printed, measured in one run, beside
// what one bare streamed GET of the same bytes through the HTTP client costs on its own.
#include "base/allocator.hpp"
#include "device_link/actions.hpp"
#include "device_link/media.hpp"
#include "device_link/sign.hpp"
#include "device_link/turns.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "process/child_tree.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "text/base64.hpp"

#include "proc_status.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_setup.hpp"
#include "timing.hpp"

// Setup prepares what the rounds share: certificates, the image, three Node.js services, a
// signed-in token and the action context. After one bare download, main runs ours() and curl() in
// turn and compares their medians. The context ties the pieces together: its ticket callback asks
// the account service for the download address, and its connect-to entry leads the store's host
// name to the local port. A service that does not start, a failed landing or a curl call with a
// non-zero exit aborts the program, so no figures come from a broken round.
extern char** environ;

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;
using boost::json::array;
using boost::json::object;
using boost::json::value;

// This program's scratch folder, made once.
std::filesystem::path scratch() { return ::bench::scratch_dir("quillop-attachment-bench"); }

constexpr std::size_t kBytes = 10u << 20;
constexpr int kRounds = 7;
// The certificate's alternative name, the connect-to entries, the ticket's URL and the
// ".store.test" suffix in the context all depend on this name, so they have to change together.
constexpr char const* kHost = "bucket.oss-x.store.test";
constexpr char const* kKey = "qp-oss-attach/bench/image";

// Runs a program to its end with its output thrown away; its exit code.
int run(std::vector<std::string> const& args) {
  // The pointers lead into the strings of `args`, which outlive the child. The list must not be
  // empty, as its first entry is the program looked up in PATH.
  std::vector<char*> argv;
  for (auto const& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int const spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit code and yields -1, as do a failed spawn and a failed
  // wait. Callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pattern_bytes(std::size_t count) {
  std::string out(count, '\0');
  // The bytes begin 13, 20, 27, and index 35 wraps to 2 (258 modulo 256). As 7 is odd, all 256
  // values occur before the pattern repeats, and every run produces the same image.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 7 + 13) % 256);
  return out;
}

// Probes by connecting to the loopback address and closing again at once; a socket that could not
// be created counts as not accepting.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool const connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// A Node.js stand-in of the tests folder started on a state folder of its own; ready once it
// wrote its port file, or, given a port, once that port accepts connections.
struct NodeService {
  // Starts the script in a process group and returns only when `port` is known. A `given_port` of
  // 0 means that the service picks its own port and reports it through the state folder; otherwise
  // the caller must also pass the port in `more`, since it is used here only for probing.
  NodeService(std::string const& script, std::filesystem::path state_dir, std::vector<std::string> more,
              std::vector<std::string> environment = {}, uint16_t given_port = 0)
      : state(std::move(state_dir)) {
    std::filesystem::create_directories(state);
    process::SpawnOptions options;
    auto node = ::bench::node_program();
    options.program = node;
    options.arguments = {node, std::string(QUILLOP_SOURCE_DIR) + "/tests/" + script};
    if (given_port == 0) options.arguments.push_back(state.string());
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    options.extra_environment = std::move(environment);
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto started = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!started) std::abort();
    child.emplace(std::move(*started));
    // Up to 600 tries with 50 ms between them, about 30 seconds. Success sets `port`, which also
    // skips the next loop.
    for (int attempt = 0; attempt < 600 && given_port != 0 && port == 0; ++attempt) {
      if (accepts(given_port)) port = given_port;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int attempt = 0; attempt < 600 && port == 0; ++attempt) {
      std::ifstream file(state / "port");
      int value = 0;
      // A file that is missing or still empty fails to yield a number and is tried again.
      if (file >> value) port = static_cast<uint16_t>(value);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port == 0) std::abort();
  }
  std::filesystem::path state;
  std::optional<process::ChildTree> child;
  uint16_t port = 0;
};

// Has to stay where it was built: the context holds a pointer to `http`, and the ticket callback
// captures `this`.
struct Setup {
  Setup() {
    auto const dir = scratch();
    make_certificates(dir);
    // Kept in memory for three uses, the store's file, the digest and the baseline's body, and
    // released at the end of the constructor.
    bytes = pattern_bytes(kBytes);

    std::filesystem::create_directories(dir / "store");
    std::ofstream(dir / "store" / "image", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Maps the key with a leading slash, the path of the ticket's URL, to the file written above.
    std::ofstream(dir / "store" / "script.json")
        << boost::json::serialize(object{{"objects", object{{std::string("/") + kKey, object{{"file", "image"}}}}}});
    store.emplace("fake_object_store/fake_object_store.js", dir / "store",
                  std::vector<std::string>{"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()});

    std::string const url = fmt::format("https://{}/{}", kHost, kKey);
    std::filesystem::create_directories(dir / "account");
    std::ofstream(dir / "account" / "script.json") << boost::json::serialize(object{
        {"mediaTickets", object{{kKey, object{{"downloadUrl", url}, {"contentType", "image/png"}, {"size", kBytes}}}}}});
    account.emplace("fake_account_service/fake_account_service.js", dir / "account", std::vector<std::string>{});
    // Needs the account service's port, and must come before the first ticket, which sends the
    // token.
    sign_in();

    auto config = dir / "fake_sidecar.config.json";
    std::ofstream(config) << R"({"routes":{"POST /remote/attachments":[{"status":200,"body":{"attachment":{"id":"a1"}}}]}})";
    // Chosen before the start, because the sidecar is told its port on the command line and the
    // constructor then probes that same port.
    sidecar_port = ::bench::free_loopback_port();
    // The sidecar receives this process's signing authority through its environment, beside the
    // path of its route file.
    sidecar.emplace("fake_sidecar/fake_sidecar.js", dir / "sidecar", std::vector<std::string>{"--port", std::to_string(sidecar_port)},
                    std::vector<std::string>{"QUILLOP_FAKE_SIDECAR_CONFIG=" + config.string(),
                                             std::string(device_link::sign::kAuthorityVariable) + "=" +
                                                 device_link::sign::authority()},
                    sidecar_port);

    context.registry = registry;
    context.http = &http;
    context.media.host_suffix = ".store.test";
    context.media.outside.ca_file = (dir / "ca.pem").string();
    // Host and port as the URL gives them, then the address and port really dialled. The ticket's
    // URL has no port, so 443 is the one to match.
    context.media.outside.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kHost, store->port)};
    // A lambda coroutine keeps its captures in the closure and not in its frame, so the callback
    // must outlive each call still running. The key is taken by value and lives in the frame.
    context.media.tickets = [this](std::string key)
        -> boost::asio::awaitable<std::expected<device_link::media::Ticket, std::string>> {
      // Direct mode keeps this loopback request away from any configured proxy.
      auto request = net::ClientSettings{.proxy = net::ProxyMode::direct}.request(
          "GET", fmt::format("http://127.0.0.1:{}/v1/media/download-url?key={}", account->port, key));
      request.headers.push_back("Authorization: Bearer " + token);
      auto answer = co_await http.request(std::move(request));
      if (!answer || answer->status != 200) co_return std::unexpected(std::string("ticket failed"));
      auto parsed = boost::json::parse(answer->body).as_object();
      co_return device_link::media::Ticket{.download_url = std::string(parsed.at("downloadUrl").as_string()),
                                           .content_type = std::string(parsed.at("contentType").as_string()),
                                           .size = parsed.at("size").to_number<std::int64_t>()};
    };
    // The digest is taken from the original bytes, so it has to be computed before they are
    // released below.
    arguments = value(object{{"attachments", array{object{{"key", kKey}, {"sha256", device_link::sign::hex_sha256(bytes)}}}}});

    // The baseline's body, made once beforehand.
    std::ofstream(dir / "landing.json")
        << boost::json::serialize(object{{"base64", text::base64_encode(bytes)},
                                         {"mimeType", "image/png"},
                                         {"name", "image.png"},
                                         {"sessionId", "bench"}});
    // Swapping with an empty string gives up the capacity as well, which clear() need not do.
    // Otherwise these 10 MiB would remain part of the resident size that the memory figures start
    // from.
    std::string().swap(bytes);
  }

  static void make_certificates(std::filesystem::path const& dir) {
    // Clients match the host name against this alternative name. The temporary stream is closed at
    // the end of the statement, so the file is complete before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:" << kHost
                                      << ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    auto p = [&](char const* name) { return (dir / name).string(); };
    // The calls depend on each other: the first makes the authority, the second the server's key
    // and request, the third signs that request with the authority's key. The first failure stops
    // the chain.
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Throwaway Bench CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) != 0 ||
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("server.key"), "-out", p("server.csr"), "-subj", std::string("/CN=") + kHost}) != 0 ||
        run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")}) != 0)
      std::abort();
  }

  void sign_in() {
    auto request = net::ClientSettings{.proxy = net::ProxyMode::direct}.request(
        "POST", fmt::format("http://127.0.0.1:{}/v1/auth/password/login", account->port));
    request.body = R"({"email":"bench@example.com","password":"x"})";
    auto answer = runtime.block_on(http.request(std::move(request)));
    if (!answer || answer->status != 200) std::abort();
    token = std::string(boost::json::parse(answer->body).at("accessToken").as_string());
  }

  // Times one whole attachment_payload call. The result is checked after the clock has stopped,
  // and an answer without "attachments" counts as a failure even if the call itself succeeded.
  double ours() {
    auto const start = Clock::now();
    auto landed = runtime.block_on(device_link::turns::attachment_payload(context, "bench", "hi", arguments, sidecar_port));
    auto const took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!landed || !landed->contains("attachments")) {
      std::fprintf(stderr, "the attachment did not land: %s\n", landed ? "no attachments" : landed.error().code.c_str());
      std::abort();
    }
    return took;
  }

  double curl() const {
    auto const dir = scratch();
    auto const start = Clock::now();
    // --fail turns an HTTP error status into a non-zero exit; without it, a quick error page would
    // pass for a fast download.
    int const got = run({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", (dir / "ca.pem").string(), "--connect-to",
                         fmt::format("{}:443:127.0.0.1:{}", kHost, store->port), "-o", "/dev/null",
                         fmt::format("https://{}/{}", kHost, kKey)});
    // The file holds 13,981,016 base64 characters for the 10,485,760 image bytes, plus the JSON
    // around them. --data-binary sends it unchanged.
    int const posted = run({"curl", "-sS", "--fail", "--noproxy", "*", "-X", "POST", "-H", "Content-Type: application/json",
                            "--data-binary", "@" + (dir / "landing.json").string(), "-o", "/dev/null",
                            fmt::format("http://127.0.0.1:{}/remote/attachments", sidecar_port)});
    auto const took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (got != 0 || posted != 0) std::abort();
    return took;
  }

  // Members are destroyed in reverse order, so the context and the HTTP client go before the
  // runtime they rely on.
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  std::string bytes;
  std::string token;
  // The three services are optional so that they can start midway through the constructor and be
  // stopped by main before the rest of Setup goes.
  std::optional<NodeService> store;
  std::optional<NodeService> account;
  std::optional<NodeService> sidecar;
  uint16_t sidecar_port = 0;
  device_link::actions::ActionContext context;
  value arguments;
};

}  // namespace

// Starts the peak (VmHWM) again at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the shared HTTP client alone costs: one streamed GET of the same bytes from the same
// store, nothing kept; the growth of the peak over the resident size before it, in KiB.
long bare_get_growth(Setup& setup) {
  // The peak is lowered first, so that what Setup used at its height does not count as growth of
  // this download.
  reset_peak();
  long const before = quillop::bench::status_kib("VmRSS:");
  // Built from the context's own settings, so it trusts the same authority and follows the same
  // connect-to entry as the attachment.
  auto client = device_link::media::download_client(setup.context.media.outside);
  if (!client) std::abort();
  auto request = client->request("GET", fmt::format("https://{}/{}", kHost, kKey));
  std::size_t received = 0;
  // Twice the expected size, so the limit plays no part in a correct transfer.
  request.body_limit = 2 * kBytes;
  // Each chunk is counted and dropped. Capturing the counter by reference works because block_on
  // returns before it goes out of scope.
  request.on_body_chunk = [&received](std::string_view chunk) {
    received += chunk.size();
    return net::ChunkAnswer::more;
  };
  auto got = setup.runtime.block_on(setup.http.request(std::move(request)));
  if (!got || received != kBytes) std::abort();
  return quillop::bench::status_kib("VmHWM:") - before;
}

int main() {
  // As the application's own start does.
  quillop::base::return_large_buffers_to_the_system();
  Setup setup;
  long const bare = bare_get_growth(setup);
  // Starts the peak afresh after the bare download, so the growth printed at the end belongs to
  // the rounds alone.
  reset_peak();
  long const rss_before = quillop::bench::status_kib("VmRSS:");
  std::vector<double> ours;
  std::vector<double> curl;
  long first_peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(setup.ours());
    // The peak does not fall during the rounds, so comparing this reading with the last one shows
    // whether later attachments needed more memory than the first. The curl programs are separate
    // processes and do not count towards it.
    if (round == 0) first_peak = quillop::bench::status_kib("VmHWM:");
    curl.push_back(setup.curl());
  }
  long const peak = quillop::bench::status_kib("VmHWM:");
  double const ours_ms = ::bench::median(ours);
  double const curl_ms = ::bench::median(curl);
  std::printf("10 MiB attachment, ticket to landed: %.1f ms (median of %d)\n", ours_ms, kRounds);
  std::printf("curl GET + curl POST of its base64:  %.1f ms (median of %d)\n", curl_ms, kRounds);
  std::printf("ratio: %.2fx (goal <= 1.5x)\n", ours_ms / curl_ms);
  // Both readings are in KiB, so a difference of 20480 is printed as 20.0 MiB.
  std::printf("RSS growth: %.1f MiB (VmHWM %ld KiB after, VmRSS %ld KiB before; goal <= 48 MiB)\n",
              static_cast<double>(peak - rss_before) / 1024.0, peak, rss_before);
  std::printf("  of which after the first attachment: %.1f MiB\n", static_cast<double>(first_peak - rss_before) / 1024.0);
  std::printf("  a bare streamed GET of the same bytes through the HTTP client, nothing kept: %.1f MiB\n",
              static_cast<double>(bare) / 1024.0);
  std::error_code ignored;
  // The services go first, because their state folders lie inside the scratch folder removed
  // below.
  setup.store.reset();
  setup.account.reset();
  setup.sidecar.reset();
  std::filesystem::remove_all(scratch(), ignored);
  return 0;
}
