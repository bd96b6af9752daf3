#include "device_link/sign.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace sign = quillop::device_link::sign;

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Sign, hex_sha256_matches_the_published_vectors) {
  struct Case {
    std::string bytes;
    char const* digest;
  };
  std::vector<Case> const cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\n", 2), "67ebbd370daa02ba9aadd05d8e091e862d0d8bcadafdf2a22360240a42fe922e"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(sign::hex_sha256(c.bytes), c.digest);
  }
}

TEST(Sign, the_authority_is_one_hyphenated_version_4_uuid_for_every_thread) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = sign::authority(); });
  for (auto& thread : threads) thread.join();
  std::string const& value = sign::authority();
  for (auto const& text : seen) EXPECT_EQ(text, value);
  ASSERT_EQ(value.size(), 36u);
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(value[i] == '-', hyphen_place) << i;
    if (!hyphen_place) {
      EXPECT_TRUE(is_lower_hex(value.substr(i, 1))) << i;
    }
  }
  EXPECT_EQ(value[14], '4');
  EXPECT_NE(std::string_view("89ab").find(value[19]), std::string_view::npos);
}

TEST(Sign, nonces_are_fresh_32_digit_hex_texts) {
  std::set<std::string> nonces;
  for (int i = 0; i < 100; ++i) {
    auto nonce = sign::new_nonce();
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_TRUE(is_lower_hex(nonce)) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 100u);
}

// Each thread draws its nonces from random bytes it fetches a batch at a time and hashes with
// a context of its own: many threads at once, each through several batches, still never see a
// nonce twice, and every digest is still right.
TEST(Sign, threads_at_once_get_distinct_version_4_nonces_and_right_digests) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<int> wrong_digests(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        nonces[t].push_back(sign::new_nonce());
        if (sign::hex_sha256("abc") !=
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
          ++wrong_digests[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong_digests[t], 0) << t;
    for (auto const& nonce : nonces[t]) {
      ASSERT_EQ(nonce.size(), 32u);
      EXPECT_TRUE(is_lower_hex(nonce)) << nonce;
      // The simple form of a version-4 UUID: version digit 4, variant digit 8 to b.
      EXPECT_EQ(nonce[12], '4') << nonce;
      EXPECT_NE(std::string_view("89ab").find(nonce[16]), std::string_view::npos) << nonce;
      distinct.insert(nonce);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Sign, the_signature_hashes_five_lines_with_the_body_digest_last) {
  std::string const nonce = "0123456789abcdef0123456789abcdef";
  std::string const body = R"({"choice":"approve"})";
  // The text the receiver rebuilds: five fields, four line feeds, none at the end.
  std::string const text = sign::authority() + "\n" + nonce + "\nPOST\n/remote/decisions/r1\n" +
                           sign::hex_sha256(body);
  EXPECT_EQ(sign::signature(nonce, "POST", "/remote/decisions/r1", body), sign::hex_sha256(text));
  EXPECT_NE(sign::signature(nonce, "POST", "/remote/decisions/r1", body), sign::hex_sha256(text + "\n"));
  // A GET is signed over the digest of no bytes at all.
  std::string const get_text = sign::authority() + "\n" + nonce + "\nGET\n/remote/tasks\n" +
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(sign::signature(nonce, "GET", "/remote/tasks", ""), sign::hex_sha256(get_text));
}

TEST(Sign, the_header_is_the_nonce_a_dot_and_the_signature) {
  std::string const nonce = sign::new_nonce();
  std::string const header = sign::signed_header(nonce, "GET", "/remote/sessions/s1", "");
  ASSERT_EQ(header.size(), 97u);
  EXPECT_EQ(header.substr(0, 32), nonce);
  EXPECT_EQ(header[32], '.');
  EXPECT_EQ(header.substr(33), sign::signature(nonce, "GET", "/remote/sessions/s1", ""));
  EXPECT_TRUE(is_lower_hex(header.substr(33)));
}

TEST(Sign, any_changed_input_changes_the_signature) {
  std::string const nonce = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::string const base = sign::signature(nonce, "POST", "/remote/sessions/s1/stop", "{}");
  struct Case {
    char const* name;
    std::string nonce, method, path, body;
  };
  std::vector<Case> const cases = {
      {"another nonce", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "POST", "/remote/sessions/s1/stop", "{}"},
      {"method case", nonce, "post", "/remote/sessions/s1/stop", "{}"},
      {"one byte of the path", nonce, "POST", "/remote/sessions/s2/stop", "{}"},
      {"a query on the path", nonce, "POST", "/remote/sessions/s1/stop?x=1", "{}"},
      {"one byte of the body", nonce, "POST", "/remote/sessions/s1/stop", "{ }"},
      {"no body", nonce, "POST", "/remote/sessions/s1/stop", ""},
      // The separators keep fields apart: moving a byte across a line changes the text.
      {"a byte moved between fields", nonce, "POST/", "remote/sessions/s1/stop", "{}"},
  };
  std::set<std::string> signatures{base};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = sign::signature(c.nonce, c.method, c.path, c.body);
    EXPECT_EQ(other.size(), 64u);
    EXPECT_TRUE(signatures.insert(other).second);
  }
  // The same inputs sign the same.
  EXPECT_EQ(sign::signature(nonce, "POST", "/remote/sessions/s1/stop", "{}"), base);
}

TEST(Sign, the_sidecar_environment_gets_the_authority_once) {
  std::vector<std::string> environment = {"HTTP_PROXY=http://p:1", "QUILLOP_REMOTE_AUTHORITY=inherited",
                                          "QUILLOP_REMOTE_AUTHORITY", "QUILLOP_REMOTE_AUTHORITY_X=kept"};
  sign::configure_sidecar_env(environment);
  std::vector<std::string> const expected = {"HTTP_PROXY=http://p:1", "QUILLOP_REMOTE_AUTHORITY_X=kept",
                                             "QUILLOP_REMOTE_AUTHORITY=" + sign::authority()};
  EXPECT_EQ(environment, expected);
  sign::configure_sidecar_env(environment);
  EXPECT_EQ(environment, expected);
}

}  // namespace
