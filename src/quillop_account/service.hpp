#pragma once

// The process's account manager, made on first use. Making it reads the credential file's
// path (HOME) and the service's base URL and builds the client with the user's proxy for
// "quillop-account"; none of that touches the network. Until it succeeds, every call answers
// the error that stopped it and tries again; once made, the same manager is answered for the
// life of the process, even when the sources change.
//
// The composition root keeps one service as the application's managed state; tests build
// their own with a store path, a base URL, a clock and timings of theirs.
//
// Thread-safety: `manager` may be called from any thread or task.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "net/outside_network.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/timings.hpp"
#include "quillop_account/types.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillop::quillop_account {

struct ServiceContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<net::HttpClient> http;
  net::OutsideNetworkSettings outside{};
  AccountTimings timings{};
  // Fixed in place of the sources, for tests.
  std::optional<std::filesystem::path> store_path{};
  std::optional<std::string> base_url{};
  std::function<std::expected<std::string, std::string>()> device_id{};
  std::shared_ptr<relay::RelayTokenCache> relay{};
};

class QuillopAccountService {
 public:
  // Requires: `context.runtime`, `context.clock`, `context.http` set and outliving the service.
  explicit QuillopAccountService(ServiceContext context) : context_(std::move(context)) {}
  QuillopAccountService(QuillopAccountService const&) = delete;
  QuillopAccountService& operator=(QuillopAccountService const&) = delete;

  std::expected<std::shared_ptr<QuillopAccountManager>, AccountError> manager();

 private:
  ServiceContext const context_;
  std::mutex mutex_;
  std::shared_ptr<QuillopAccountManager> manager_;  // guarded by mutex_; set once
};

}  // namespace quillop::quillop_account
