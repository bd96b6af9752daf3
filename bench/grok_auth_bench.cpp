// The xAI sign-in's hot paths, each beside its floor, interleaved and run `rounds` times;
// medians and ratios are printed:
//   - `cmd_grok_auth_status` over the bridge (a stored, verified grant read without a lock)
//     against `cmd_get_platform` over the same bridge, with the application's in-place
//     handler, so that each is answered where the application answers it;
//   - the projection of an unchanged valid state (the store read, config.json.lock,
//     config.json read, nothing written) against `config_io::with_config_lock` with a change
//     that changes nothing (and against that floor plus an empty run of the store's lock,
//     which a projection with something to write takes as well);
//   - a store write (`write_store_atomic`) against write, fsync, rename and folder fsync done
//     by hand.
#include "app/ipc_table.hpp"
#include "config/config_io.hpp"
#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "grok_auth/manager.hpp"
#include "grok_auth/service.hpp"
#include "grok_auth/store.hpp"
#include "line_reader.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;
namespace unix_socket = framework::unix_socket;

constexpr int rounds = 41;
constexpr int calls_per_round = 200;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class F>
double micros(F&& work) {
  auto const start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

grok_auth::GrokCredentialStore verified_store() {
  return grok_auth::GrokCredentialStore{
      .next_credential_version = 2,
      .grant = grok_auth::GrokGrant{.lineage = "s-1",
                                    .access_token = "bench-access",
                                    .refresh_token = "bench-refresh",
                                    .token_type = "Bearer",
                                    .issued_at = 1'700'000'000,
                                    .credential_version = 1,
                                    .endpoints = {"https://auth.x.ai/oauth2/authorize", "https://auth.x.ai/oauth2/token"}},
      .account = grok_auth::GrokAccountSummary{.email = "user@x.test", .display_name = "User"},
      .verified_at = "2026-12-19T10:00:00+00:00",
      .verification_state = "valid"};
}

// One request line in, its answer line out; the per-call time in microseconds.
double round_trips(int fd, bench::LineReader<4096>& reader, std::string_view request, int calls) {
  std::string line;
  return micros([&] {
           for (int i = 0; i < calls; ++i) {
             unix_socket::write_all(fd, request);
             if (!reader.next(line)) std::abort();
           }
         }) /
         calls;
}

}  // namespace

int main() {
  auto const scratch = std::filesystem::temp_directory_path() / fmt::format("grok-bench-{}", ::getpid());
  std::filesystem::create_directories(scratch / "bridge");
  auto const store_path = scratch / "credentials" / "grok-oauth.json";
  auto const config_path = scratch / "config.json";
  (void)grok_auth::store::write_store_atomic(store_path, verified_store());

  runtime::Runtime runtime;
  runtime::SystemClock clock;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  auto service = std::make_shared<grok_auth::GrokAuthService>(grok_auth::ServiceContext{
      .runtime = &runtime, .clock = &clock, .http = http, .store_path = store_path, .config_path = config_path});
  auto manager = *service->manager();
  // The projection of the verified state, once: from here on it is unchanged.
  (void)runtime.block_on(manager->persist_provider_projection());

  // 1. The status over the bridge against the platform over the same bridge.
  framework::Builder builder;
  builder.invoke_handler(app::invoke_command);
  builder.in_place_handler(app::invoke_command_in_place);
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = scratch / "bridge",
                            .log_folder = {},
                            .runtime = &runtime});
  (*app)->handle().manage(service);
  std::thread runner([&] { (void)(*app)->run([](auto const&, auto&) {}); });
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(scratch / "bridge" / "ipc.sock")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bench::LineReader<4096> reader(*fd);
  constexpr std::string_view status_request = "{\"id\":1,\"cmd\":\"cmd_grok_auth_status\",\"args\":{}}\n";
  constexpr std::string_view platform_request = "{\"id\":1,\"cmd\":\"cmd_get_platform\",\"args\":{}}\n";
  (void)round_trips(*fd, reader, status_request, 100);
  (void)round_trips(*fd, reader, platform_request, 100);
  std::vector<double> status, platform;
  for (int round = 0; round < rounds; ++round) {
    status.push_back(round_trips(*fd, reader, status_request, calls_per_round));
    platform.push_back(round_trips(*fd, reader, platform_request, calls_per_round));
  }
  ::close(*fd);
  (*app)->handle().request_exit(0);
  runner.join();

  // 2. An unchanged projection against a no-op locked update of config.json.
  fs::file_lock::FileLockOptions const store_lock{.timeout = std::chrono::seconds(45),
                                                  .stale_after = std::chrono::seconds(90),
                                                  .poll = std::chrono::milliseconds(50)};
  config::config_io::ConfigChange const no_change = [](boost::json::value&) -> std::expected<void, std::string> {
    return {};
  };
  std::vector<double> projection, config_update, store_lock_only;
  for (int round = 0; round < rounds; ++round) {
    // The part of the projection the floor does not have: the store's own lock folder.
    store_lock_only.push_back(micros([&] {
      for (int i = 0; i < 20; ++i)
        (void)fs::file_lock::with_file_lock_blocking(grok_auth::store::auth_lock_path(store_path), store_lock,
                                                     []() -> std::expected<int, fs::file_lock::FileLockError> {
                                                       return 0;
                                                     });
    }) / 20);
    projection.push_back(micros([&] {
      for (int i = 0; i < 20; ++i)
        (void)grok_auth::persist_provider_projection_blocking(store_path, config_path, store_lock, time::now());
    }) / 20);
    config_update.push_back(micros([&] {
      for (int i = 0; i < 20; ++i)
        (void)config::config_io::with_config_lock(config_path, config::config_io::Backup::no, no_change);
    }) / 20);
  }

  // 3. A store write against the same disk work by hand.
  auto const text = grok_auth::store::to_file_text(verified_store());
  auto const folder = store_path.parent_path();
  std::vector<double> store_write, bare_write;
  for (int round = 0; round < rounds; ++round) {
    store_write.push_back(micros([&] { (void)grok_auth::store::write_store_atomic(store_path, verified_store()); }));
    bare_write.push_back(micros([&] {
      auto const temporary = folder / ".bare.tmp";
      int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      (void)!::write(out, text.data(), text.size());
      ::fsync(out);
      ::close(out);
      ::rename(temporary.c_str(), (folder / "bare.json").c_str());
      int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }));
  }

  auto report = [](char const* name, std::vector<double> const& ours, std::vector<double> const& floor) {
    fmt::print("{:<48} median {:>9.1f} us   floor {:>9.1f} us   ratio {:.2f}\n", name, median(ours), median(floor),
               median(ours) / median(floor));
  };
  report("cmd_grok_auth_status vs cmd_get_platform", status, platform);
  report("unchanged projection vs no-op with_config_lock", projection, config_update);
  std::vector<double> two_locks;
  for (std::size_t i = 0; i < config_update.size(); ++i) two_locks.push_back(config_update[i] + store_lock_only[i]);
  report("  ... against the floor plus the store's lock", projection, two_locks);
  report("store write vs write+fsync+rename+dir fsync", store_write, bare_write);
  service->stop();
  std::filesystem::remove_all(scratch);
  return 0;
}
