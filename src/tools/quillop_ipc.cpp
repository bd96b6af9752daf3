// quillop-ipc: a small client of the running application's bridge socket
// (`~/.quillop/ipc.sock`), for people and tests.
//
//   quillop-ipc CMD [JSON]   sends one request; prints the result and exits 0, or prints
//                            the error to standard error and exits 1. A text is printed as
//                            it is, any other value as compact JSON; a binary answer (a
//                            file's bytes) is written to standard output raw, as it is.
//   quillop-ipc --events     prints every event frame as it comes, one per line.
//
// Exits 2 when the socket cannot be reached, is served by another user (then nothing is
// sent), or the arguments are wrong.

#include "framework/unix_socket.hpp"
#include "identity/data_folder.hpp"
#include "text/base64.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

namespace {

namespace unix_socket = quillop::framework::unix_socket;

void print_value(std::FILE* out, boost::json::value const& value) {
  if (value.is_string()) std::fprintf(out, "%s\n", value.as_string().c_str());
  else std::fprintf(out, "%s\n", boost::json::serialize(value).c_str());
}

int usage() {
  std::fprintf(stderr, "usage: quillop-ipc CMD [JSON]\n       quillop-ipc --events\n");
  return 2;
}

// Reads frames until end of stream; `on_frame` returns true to stop.
template <typename OnFrame>
bool read_frames(int fd, OnFrame on_frame) {
  std::string pending;
  // Where the search for a line's end resumes: a binary answer is one line of many megabytes,
  // and searching it from the start after every read would take quadratic time.
  std::size_t searched = 0;
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n', searched)) != std::string::npos) {
      auto line = pending.substr(0, end);
      pending.erase(0, end + 1);
      searched = 0;
      boost::system::error_code ec;
      auto frame = boost::json::parse(line, ec);
      if (ec || !frame.is_object()) continue;
      if (on_frame(frame.as_object(), line)) return true;
    }
    searched = pending.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  char const* home = std::getenv("HOME");
  if (!home || *home != '/') {
    std::fprintf(stderr, "quillop-ipc: HOME is not set\n");
    return 2;
  }
  std::string socket_path = (quillop::identity::data_folder_in(home) / "ipc.sock").string();
  std::string command = argv[1];

  boost::json::value args = boost::json::object();
  if (command == "--events") {
    if (argc != 2) return usage();
  } else if (argc == 3) {
    boost::system::error_code ec;
    args = boost::json::parse(argv[2], ec);
    if (ec) {
      std::fprintf(stderr, "quillop-ipc: the arguments are not JSON: %s\n", ec.message().c_str());
      return 2;
    }
  }

  auto connected = unix_socket::connect_to(socket_path);
  if (!connected) {
    std::fprintf(stderr, "quillop-ipc: %s\n", connected.error().c_str());
    return 2;
  }
  int fd = *connected;
  // Whoever may put a socket in the data folder's place would read what is sent and answer
  // for the application: nothing goes to a server of another user.
  if (auto same_user = unix_socket::check_peer_user(fd, ::geteuid()); !same_user) {
    std::fprintf(stderr, "quillop-ipc: refusing %s: %s\n", socket_path.c_str(), same_user.error().c_str());
    ::close(fd);
    return 2;
  }

  if (command == "--events") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    read_frames(fd, [](boost::json::object const& frame, std::string const& line) {
      if (frame.contains("event")) std::printf("%s\n", line.c_str());
      return false;
    });
    return 0;
  }

  boost::json::object request{{"id", 1}, {"cmd", command}, {"args", args}};
  if (!unix_socket::write_all(fd, boost::json::serialize(request) + "\n")) {
    std::fprintf(stderr, "quillop-ipc: the application closed the connection\n");
    return 2;
  }
  int code = 2;
  bool answered = read_frames(fd, [&](boost::json::object const& frame, std::string const&) {
    auto const* id = frame.if_contains("id");
    if (!id || !id->is_int64() || id->as_int64() != 1) return false;
    auto const* ok = frame.if_contains("ok");
    bool success = ok && ok->is_bool() && ok->as_bool();
    if (auto const* bytes = frame.if_contains("bytes"); success && bytes && bytes->is_string()) {
      auto decoded = quillop::text::base64_decode(bytes->as_string());
      if (!decoded) {
        std::fprintf(stderr, "quillop-ipc: the binary answer is not base64: %s\n", decoded.error().c_str());
        return true;
      }
      code = std::fwrite(decoded->data(), 1, decoded->size(), stdout) == decoded->size() && std::fflush(stdout) == 0 ? 0 : 2;
      return true;
    }
    auto const* value = frame.if_contains(success ? "result" : "error");
    print_value(success ? stdout : stderr, value ? *value : boost::json::value(nullptr));
    code = success ? 0 : 1;
    return true;
  });
  if (!answered) std::fprintf(stderr, "quillop-ipc: the application closed the connection before answering\n");
  ::close(fd);
  return code;
}
