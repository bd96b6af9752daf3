#pragma once

// Plugins that need a screen, a keyboard grab or a signed update feed, none of which the
// headless backend has. Each records what it was asked, logs that it could not act, and
// answers as a user who did nothing would (a dialog is cancelled, a shortcut never fires).
// All are thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillop::framework {

struct RecordedRequest {
  std::string what;
  std::string detail;
};

class RequestRecord {
 public:
  void add(RecordedRequest request);
  std::vector<RecordedRequest> all() const;
  boost::json::array to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

class Notifications {
 public:
  // Records the notification; nothing is shown.
  void show(std::string title, std::string body);
  RequestRecord const& record() const { return record_; }

 private:
  RequestRecord record_;
};

class Dialogs {
 public:
  // Records the dialog and answers as if it was cancelled (no choice).
  std::optional<std::string> ask(std::string kind, std::string title);
  RequestRecord const& record() const { return record_; }

 private:
  RequestRecord record_;
};

class GlobalShortcut {
 public:
  // Records the shortcut; no key is grabbed, so it never fires.
  void register_shortcut(std::string accelerator);
  void unregister_all();
  RequestRecord const& record() const { return record_; }

 private:
  RequestRecord record_;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig const& config() const { return config_; }

 private:
  UpdaterConfig const config_;
};

}  // namespace quillop::framework
