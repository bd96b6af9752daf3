/*
 * Makes short-lived TLS certificates by running openssl, and starts a Node.js account service
 * through NodeFake with a command line built from Options. A TLS test makes the certificates first
 * and passes them in Options, where the one `tls` field decides both the --cert/--key arguments
 * and the https scheme of the base URL. The port in that URL is the one NodeFake reports.
 */
#include "support/fake_account_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace quillop::test_support {

namespace {

// Runs a program with `args` and waits; its exit status, or -1.
int run(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which is this function's own copy and is not
  // changed again before the spawn. The null entry marks the end of the list for posix_spawnp.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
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
  // A child ended by a signal has no exit status; -1 keeps it from passing for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TestCertificates TestCertificates::make(std::filesystem::path const& folder, std::string const& dns_name,
                                        std::string const& ip, std::vector<std::string> const& more_names) {
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  auto const ca_key = (folder / "ca.key").string();
  auto const csr = (folder / "server.csr").string();
  auto const extensions = folder / "server.ext";
  std::string names = "DNS:" + dns_name;
  for (auto const& name : more_names) names += ",DNS:" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it through -extfile.
  std::ofstream(extensions) << "subjectAltName=" << names << ",IP:" << ip
                            << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // The order matters: the authority's key and certificate come first, then the server's key and
  // request, and the last step signs that request with the authority. EXPECT_EQ does not stop the
  // function, so the paths are returned even when a step failed.
  EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key, "-out", out.ca.string(), "-days", "2", "-subj", "/CN=Throwaway Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}),
            0);
  EXPECT_EQ(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 out.key.string(), "-out", csr, "-subj", "/CN=" + dns_name}),
            0);
  EXPECT_EQ(run({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca.string(), "-CAkey", ca_key, "-CAcreateserial",
                 "-out", out.cert.string(), "-days", "2", "-extfile", extensions.string()}),
            0);
  return out;
}

// `options_` is declared before `node_` and so is ready when `arguments` reads it; the other order
// would read an unbuilt object.
FakeAccountService::FakeAccountService(Options options)
    : options_(std::move(options)),
      node_("fake_account_service/fake_account_service.js", arguments(options_), "fake account service") {}

std::vector<std::string> FakeAccountService::arguments(Options const& options) {
  std::vector<std::string> args = {"--host", options.host};
  if (options.tls) args.insert(args.end(), {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
  if (!options.prefix.empty()) args.insert(args.end(), {"--prefix", options.prefix});
  return args;
}

std::string FakeAccountService::base_url() const {
  return (options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(node_.port());
}

// The log holds the body as a string inside the request object, so it takes a second parse. A
// request without "body" makes `at` throw.
boost::json::value FakeAccountService::body_of(boost::json::object const& request) {
  return boost::json::parse(request.at("body").as_string());
}

}  // namespace quillop::test_support
