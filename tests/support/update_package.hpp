#pragma once

// Fixtures of the updater's tests: packages written with libarchive, signatures made with
// libsodium, and the scriptable update server run as a child process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillop::test_support {

struct PackageEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string name;
  Kind kind = Kind::file;
  std::string content{};  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

// A gzip-compressed tar holding `entries` in order.
void write_package(std::filesystem::path const& path, std::vector<PackageEntry> const& entries);

// The usual good tree: bin/quillop (executable), Resources/marker with `marker`, a link.
std::vector<PackageEntry> good_tree(std::string const& marker);

// Every file under `root` with its bytes and mode, links as "-> target", for comparing trees.
std::string describe_tree(std::filesystem::path const& root);

// A key pair in the minisign format and signatures made with it.
struct TestSigner {
  TestSigner();
  std::string public_key_line() const;
  // The four-line signature of `bytes`; `prehashed` false for the legacy algorithm.
  std::string sign(std::string const& bytes, bool prehashed = true, std::string trusted = "file:package") const;
  unsigned char key_id[8];
  unsigned char public_key[32];
  unsigned char secret_key[64];
};

// The update server script on 127.0.0.1, writing into its own folder; ended by pid.
class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(std::filesystem::path dir);
  ~FakeUpdateServer();
  FakeUpdateServer(FakeUpdateServer const&) = delete;
  FakeUpdateServer& operator=(FakeUpdateServer const&) = delete;

  // Replaces the script the server reads at each request (a JSON object's text).
  void script(std::string const& json) const;
  std::string endpoint() const;  // the feed URL with "{target}"
  std::string public_key() const;
  std::vector<std::string> requests() const;
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the write end of the server's standard input
  std::uint16_t port_ = 0;
};

}  // namespace quillop::test_support
