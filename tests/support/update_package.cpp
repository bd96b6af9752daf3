/*
 * Builds what the update tests feed to the code under test: gzip-compressed tar archives, a
 * comparable text of a directory tree, Ed25519 keys and signatures in the minisign layout, and a
 * Node process that serves an update feed on the loopback address. The archive and tree helpers
 * keep no state between calls, while a signer draws its key pair once, in its constructor. The
 * server and the test talk through files in one folder: the test puts the script there and reads
 * back the port, the public key and the request log. The constructor returns only after the port
 * is known, so the endpoint is usable at once.
 */
#include "support/update_package.hpp"

#include "support/scratch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "text/base64.hpp"

extern char** environ;

namespace quillop::test_support {

void write_package(std::filesystem::path const& path, std::vector<PackageEntry> const& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write package");
  for (auto const& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case PackageEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case PackageEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Replaces the mode set above, because a folder needs its search bits: with PackageEntry's
        // default of 0644 an ordinary user could not reach what lies inside.
        archive_entry_set_perm(entry, 0755);
        break;
      case PackageEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      case PackageEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        // A hard link names an earlier entry and carries no bytes, so the header announces a body
        // of zero length.
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_write_header(writer, entry);
    // Only regular files have a body, and an empty one is complete once its header has declared
    // size 0.
    if (item.kind == PackageEntry::Kind::file && !item.content.empty())
      archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::vector<PackageEntry> good_tree(std::string const& marker) {
  using Kind = PackageEntry::Kind;
  // Folders come before what lies in them. The link's target is relative to the link's own folder,
  // so it resolves to Resources/marker wherever the tree is unpacked.
  return {
      {.name = "bin", .kind = Kind::folder},
      {.name = "bin/quillop", .content = "#!/bin/sh\necho new\n", .mode = 0755},
      {.name = "Resources", .kind = Kind::folder},
      {.name = "Resources/marker", .content = marker},
      {.name = "Resources/link", .kind = Kind::symlink, .content = "marker"},
  };
}

std::string describe_tree(std::filesystem::path const& root) {
  // Directory iteration has no fixed order; the map sorts by relative path, so that equal trees
  // give equal text.
  std::map<std::string, std::string> items;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto relative = std::filesystem::relative(entry.path(), root).string();
    // Filled by lstat, which describes a link itself; stat would follow it and report the target's
    // type and mode.
    struct stat info{};
    ::lstat(entry.path().c_str(), &info);
    if (S_ISLNK(info.st_mode)) {
      items[relative] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      items[relative] = fmt::format("dir {:o}", info.st_mode & 07777);
    } else {
      // The mask drops the file type bits, so a marker of mode 0644 holding "v2" becomes
      // "Resources/marker: 644 v2".
      items[relative] = fmt::format("{:o} {}", info.st_mode & 07777, read_file(entry.path()));
    }
  }
  std::string out;
  for (auto const& [name, what] : items) out += name + ": " + what + "\n";
  return out;
}

TestSigner::TestSigner() {
  // sodium_init answers 1 when the library is already set up, so only a negative result is a
  // failure and one process can make several signers.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_key, secret_key);
  randombytes_buf(key_id, sizeof key_id);
}

std::string TestSigner::public_key_line() const {
  // Two algorithm letters, 8 bytes of key id and 32 of key make 42 raw bytes, which base64 turns
  // into 56 characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<char const*>(key_id), 8);
  raw.append(reinterpret_cast<char const*>(public_key), 32);
  return text::base64_encode(raw);
}

std::string TestSigner::sign(std::string const& bytes, bool prehashed, std::string trusted) const {
  unsigned char signature[64];
  // The prehashed form signs a 64-byte BLAKE2b digest instead of the bytes themselves. The letters
  // put before the key id, "ED" or "Ed", tell the verifier which of the two was signed.
  if (prehashed) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key);
  } else {
    crypto_sign_detached(signature, nullptr, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                         secret_key);
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<char const*>(key_id), 8);
  line.append(reinterpret_cast<char const*>(signature), 64);
  // The second signature covers the first one followed by the trusted comment, so a change to
  // either makes it fail.
  std::string global_message(reinterpret_cast<char const*>(signature), 64);
  global_message += trusted;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<unsigned char const*>(global_message.data()),
                       global_message.size(), secret_key);
  return "untrusted comment: test\n" + text::base64_encode(line) + "\ntrusted comment: " + trusted + "\n" +
         text::base64_encode(std::string(reinterpret_cast<char const*>(global), 64)) + "\n";
}

FakeUpdateServer::FakeUpdateServer(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  std::string const script =
      (std::filesystem::path(QUILLOP_SOURCE_DIR) / "tests" / "fake_update_server" / "fake_update_server.js").string();
  std::string const folder = dir_.string();
  // The array has to end in a null pointer, and its entries borrow from `script` and `folder`,
  // which must therefore outlive the spawn.
  char const* argv[] = {"node", script.c_str(), folder.c_str(), nullptr};
  // The server's standard input is a pipe this process holds: when the test program ends,
  // however it ends, the server sees its end and exits. Its output goes to a file, so it
  // never holds the test's own output open.
  int lifeline[2];
  // Close-on-exec keeps the write end out of the child. A server holding its own copy of that end
  // would never see its input close.
  if (::pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  auto const output = (dir_ / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so descriptor 1 is already the log file when
  // standard error is pointed at it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int const spawned = posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(lifeline[0]);
  lifeline_ = lifeline[1];
  if (spawned != 0) throw std::runtime_error("cannot start node");
  // The port file appears once the server listens; the bound only guards against a server
  // that never starts.
  auto const port_file = dir_ / "port";
  // 6000 waits of 10 ms allow at least a minute.
  for (int i = 0; i < 6000 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(port_file)) throw std::runtime_error("the update server did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

FakeUpdateServer::~FakeUpdateServer() {
  if (lifeline_ >= 0) ::close(lifeline_);
  // A child's pid is not reused until it has been waited for, so the signal cannot hit another
  // process even if the server already left when its input closed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Writes the text under a temporary name and renames it over the real one. The rename is atomic
// within a folder, so a request arriving meanwhile finds the old script or the new one, not half
// of it.
void FakeUpdateServer::script(std::string const& json) const {
  write_file(dir_ / "script.json.tmp", json);
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

// Doubled braces are fmt's escape for literal ones: only the port is filled in, and the result
// still contains "{target}".
std::string FakeUpdateServer::endpoint() const { return fmt::format("http://127.0.0.1:{}/feed/{{target}}.json", port_); }

std::string FakeUpdateServer::public_key() const {
  auto text = read_file(dir_ / "public_key");
  while (!text.empty() && (text.back() == '\n')) text.pop_back();
  return text;
}

std::vector<std::string> FakeUpdateServer::requests() const {
  // Until the log exists, this counts as no requests rather than as an error.
  if (!std::filesystem::exists(dir_ / "requests.log")) return {};
  return read_lines(dir_ / "requests.log");
}

}  // namespace quillop::test_support
