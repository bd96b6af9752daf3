#include "support/fake_download_host.hpp"

#include <fstream>

namespace quillop::test_support {

FakeDownloadHost::FakeDownloadHost(TestCertificates const& tls)
    : node_("fake_download_host/fake_download_host.js", {"--cert", tls.cert.string(), "--key", tls.key.string()},
            "fake download host") {
  // The key file is written before the port file, so a listening host has it.
  if (!running()) return;
  std::ifstream key(node_.state() / "public_key");
  std::getline(key, public_key_);
}

std::size_t FakeDownloadHost::count_ending_with(std::string const& suffix) const {
  std::size_t count = 0;
  for (auto const& request : requests()) {
    std::string path(request.at("path").as_string());
    path = path.substr(0, path.find('?'));
    if (path.ends_with(suffix)) ++count;
  }
  return count;
}

}  // namespace quillop::test_support
