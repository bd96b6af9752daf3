// The account session against the fake account service on 127.0.0.1, each beside its floor:
//   - 1,000 concurrent `access_token(false)` on a cold cache (one refresh and its commit)
//     against one refresh request sent by a bare curl easy handle;
//   - a warm signed-in status (providers, then the user and the membership at once) against
//     its three requests by a bare libcurl multi loop;
//   - a commit of the credential file against mkdir (the lock folder), write, fsync, rename,
//     folder fsync and rmdir done by hand.
// Each is run `rounds` times, interleaved with its floor; medians and ratios are printed.
#include "quillop_account/manager.hpp"
#include "quillop_account/service.hpp"
#include "quillop_account/store.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 31;
constexpr int callers = 1000;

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

class Fake {
 public:
  explicit Fake(std::filesystem::path state) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    std::string seeds;
    for (int i = 0; i < 4 * rounds + 8; ++i) seeds += fmt::format("{}\"seed-{}\"", i == 0 ? "" : ",", i);
    std::ofstream(state_ / "script.json") << "{\"seedRefreshTokens\":[" << seeds << "]}";
    std::string script = std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_account_service/fake_account_service.js";
    std::string dir = state_.string();
    std::vector<char*> argv = {const_cast<char*>("node"), script.data(), dir.data(), nullptr};
    ::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ);
    while (port_ == 0) {
      std::ifstream file(state_ / "port");
      file >> port_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Fake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void write_signed_in(std::filesystem::path const& path, std::string const& token) {
  quillop_account::QuillopCredentialStore record;
  quillop_account::manager::stamp_credentials(record, token, std::nullopt, std::chrono::milliseconds(0));
  (void)quillop_account::store::write_store(path, record);
}

}  // namespace

int main() {
  auto const scratch = std::filesystem::temp_directory_path() / fmt::format("account-bench-{}", ::getpid());
  Fake fake(scratch / "fake");
  runtime::Runtime runtime;
  runtime::SystemClock clock;
  auto http = std::make_shared<net::HttpClient>(runtime.io_context());
  auto const store = scratch / "credentials" / "quillop-account.json";
  auto make = [&] {
    quillop_account::QuillopAccountService service(quillop_account::ServiceContext{
        .runtime = &runtime, .clock = &clock, .http = http, .store_path = store, .base_url = fake.base_url(),
        .device_id = [] { return std::expected<std::string, std::string>("bench-device"); }});
    return *service.manager();
  };
  int seed = 0;

  // 1. The cold-cache stampede against one bare refresh.
  std::vector<double> stampede, bare_refresh;
  CURL* easy = curl_easy_init();
  for (int round = 0; round < rounds; ++round) {
    write_signed_in(store, fmt::format("seed-{}", seed++));
    auto manager = make();
    stampede.push_back(micros([&] {
      // One wait from the main thread for all of them: the callers' own cost, not 1,000
      // round trips into the runtime.
      runtime.block_on([](runtime::Runtime& runtime,
                          std::shared_ptr<quillop_account::QuillopAccountManager> manager) -> boost::asio::awaitable<void> {
        std::vector<runtime::JoinHandle<std::expected<std::string, quillop_account::AccountError>>> handles;
        handles.reserve(callers);
        for (int i = 0; i < callers; ++i) handles.push_back(runtime.spawn(manager->access_token(false)));
        for (auto& handle : handles) (void)co_await handle.join();
      }(runtime, manager));
    }));
    std::string const body = fmt::format("{{\"refreshToken\":\"seed-{}\"}}", seed++);
    std::string const url = fake.base_url() + "/v1/auth/refresh";
    bare_refresh.push_back(micros([&] {
      curl_easy_reset(easy);
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_perform(easy);
      curl_slist_free_all(headers);
    }));
  }

  // 2. A warm signed-in status against its three requests by a bare multi loop.
  write_signed_in(store, fmt::format("seed-{}", seed++));
  auto warm = make();
  auto const token = runtime.block_on(warm->access_token(false));
  std::vector<double> status, bare_status;
  CURLM* multi = curl_multi_init();
  std::string const bearer = "Authorization: Bearer " + token.value_or("");
  for (int round = 0; round < rounds; ++round) {
    status.push_back(micros([&] { (void)runtime.block_on(warm->status()); }));
    bare_status.push_back(micros([&] {
      auto perform = [&](std::vector<std::string> const& paths, bool with_token) {
        std::vector<CURL*> handles;
        curl_slist* headers = with_token ? curl_slist_append(nullptr, bearer.c_str()) : nullptr;
        for (auto const& path : paths) {
          CURL* one = curl_easy_init();
          curl_easy_setopt(one, CURLOPT_URL, (fake.base_url() + path).c_str());
          curl_easy_setopt(one, CURLOPT_HTTPHEADER, headers);
          curl_easy_setopt(one, CURLOPT_WRITEFUNCTION, &discard);
          curl_multi_add_handle(multi, one);
          handles.push_back(one);
        }
        int running = 1;
        while (running > 0) {
          curl_multi_perform(multi, &running);
          if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        for (CURL* one : handles) {
          curl_multi_remove_handle(multi, one);
          curl_easy_cleanup(one);
        }
        curl_slist_free_all(headers);
      };
      perform({"/v1/auth/providers"}, false);
      perform({"/v1/me", "/v1/subscriptions/current"}, true);
    }));
  }
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);

  // 3. A commit against the same disk work by hand.
  std::vector<double> commit, bare_commit;
  auto const folder = scratch / "disk";
  std::filesystem::create_directories(folder);
  auto const text = quillop_account::store::to_file_text(quillop_account::QuillopCredentialStore{});
  for (int round = 0; round < rounds; ++round) {
    commit.push_back(micros([&] { (void)runtime.block_on(warm->commit_refresh_token("r", std::nullopt)); }));
    bare_commit.push_back(micros([&] {
      auto const lock = folder / "f.json.lock";
      ::mkdir(lock.c_str(), 0777);
      auto const temporary = folder / ".f.json.tmp";
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      (void)!::write(fd, text.data(), text.size());
      ::fsync(fd);
      ::close(fd);
      ::rename(temporary.c_str(), (folder / "f.json").c_str());
      int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
      ::rmdir(lock.c_str());
    }));
  }

  auto report = [](char const* name, std::vector<double> const& ours, std::vector<double> const& floor) {
    fmt::print("{:<44} median {:>10.1f} us   floor {:>10.1f} us   ratio {:.2f}\n", name, median(ours), median(floor),
               median(ours) / median(floor));
  };
  report("1000 concurrent access_token, cold cache", stampede, bare_refresh);
  // The rotation writes the rotated token (flushed, folder flushed) before it hands anything
  // out; the same floor with that disk work added:
  std::vector<double> refresh_and_write;
  for (std::size_t i = 0; i < bare_refresh.size(); ++i) refresh_and_write.push_back(bare_refresh[i] + bare_commit[i]);
  report("  ... against a bare refresh plus a bare commit", stampede, refresh_and_write);
  report("warm signed-in status", status, bare_status);
  report("credential commit", commit, bare_commit);
  std::filesystem::remove_all(scratch);
  return 0;
}
