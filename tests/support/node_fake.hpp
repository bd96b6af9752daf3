#pragma once

// A Node.js stand-in of an outside service as a test object: `node tests/<script> <state>
// <args…>` started on a scratch state folder of its own, ready once it has written the port
// it listens on to "<state>/port". It is scripted through "<state>/script.json" (replaced
// whole) and read back through its request log "<state>/requests.jsonl", one JSON object a
// line in arrival order. The object ends the process it started (by its pid) when it goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/scratch.hpp"

namespace quillop::test_support {

class NodeFake {
 public:
  // `script` is relative to the tests folder; `what` names the stand-in in failures.
  NodeFake(std::filesystem::path const& script, std::vector<std::string> const& args, std::string what);
  ~NodeFake();
  NodeFake(NodeFake const&) = delete;
  NodeFake& operator=(NodeFake const&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path const& state() const { return state_.path(); }

  void script(boost::json::object const& script) const;
  // Every request logged so far; a last line still without its line feed is being appended
  // and is left for the next look.
  std::vector<boost::json::object> requests() const;
  // Those whose "METHOD /path" (the query left out) is `method_and_path`.
  std::vector<boost::json::object> requests_to(std::string const& method_and_path) const;

 private:
  ScratchDir state_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quillop::test_support
