/*
 * Checks signature verification of in-memory bytes and of files, with signatures made on the spot
 * by a test signer. The tests run a verifier over lists of inputs and compare the outcome with the
 * expected error text or its beginning. The wording matters because it tells which stage refused:
 * base64, UTF-8, line count, public key, key id or the signature itself. In the tables an empty
 * message stands for success, apart from the two rows that the loop picks out by name.
 */
#include "managed_codex/minisign.hpp"

#include "support/runtime_artifact.hpp"
#include "support/scratch.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>

namespace quillop::managed_codex {
namespace {

using test_support::MinisignSigner;

std::string const kData = "{\"schemaVersion\":1}";

TEST(ManagedCodexMinisign, both_algorithms_verify_bytes_and_every_tampering_is_refused) {
  MinisignSigner signer;
  // A second key pair, so that a well-formed signature can come from the wrong key.
  MinisignSigner other;
  auto const key = signer.public_key_base64();
  // 152 base64 characters carry 112 to 114 bytes of key text.
  ASSERT_EQ(key.size(), 152u);
  auto const good = signer.sign_base64(kData);
  auto const text = signer.sign_text(kData);
  // A signature whose base64 ends in padding, to leave it out.
  std::string padded;
  // Base64 pads unless the byte count is a multiple of three, so the comment grows by a letter
  // until the count leaves a remainder. The empty start value makes the loop sign at least once.
  for (std::string comment = "t"; !padded.ends_with('='); comment += "t") padded = signer.sign_base64(kData, false, comment);
  auto unpadded = padded;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Swaps one of the four lines (index 0 to 3) of the signature text and encodes the result. Each
  // line must end in a line feed: without one, find gives npos, end + 1 wraps to 0 and the split
  // starts over at the first line.
  auto replace_line = [&](int index, std::string const& line) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      auto const end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    lines[static_cast<std::size_t>(index)] = line;
    return text::base64_encode(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
  };
  struct Case {
    char const* name;
    std::string data;
    std::string encoded;
    std::string message;  // empty: verifies
  };
  std::string const label = "[managed-codex] manifest signature signature mismatch: ";
  // The rows go from accepted forms to refusals at different depths. Edited data fails the main
  // signature, while a changed trusted comment fails the second signature that covers it. Line
  // breaks, blanks and missing padding are refused before any text is read. The three-line row
  // ends in a line feed and still counts as 3, so a final line feed does not open another line.
  Case const cases[] = {
      {"prehashed", kData, good, ""},
      {"legacy", kData, signer.sign_base64(kData, true), ""},
      {"no final line feed", kData, text::base64_encode(text.substr(0, text.size() - 1)), ""},
      {"an edited byte", kData + " ", good, label + "signature verification failed"},
      {"another key", kData, other.sign_base64(kData), ""},  // message checked below
      {"an edited trusted comment", kData, replace_line(2, "trusted comment: timestamp:1"),
       label + "trusted comment signature verification failed"},
      {"a line break inside the base64", kData, good.substr(0, 10) + "\n" + good.substr(10),
       "[managed-codex] Invalid manifest signature base64: invalid base64 encoding"},
      {"a blank inside the base64", kData, good.substr(0, 10) + " " + good.substr(10),
       "[managed-codex] Invalid manifest signature base64: invalid base64 encoding"},
      {"padded", kData, padded, ""},
      {"padding missing", kData, unpadded,
       "[managed-codex] Invalid manifest signature base64: invalid base64 encoding"},
      {"three lines", kData, text::base64_encode("untrusted comment: a\nb\ntrusted comment: c\n"),
       "[managed-codex] Invalid manifest signature: signature has 3 lines, expected 4"},
      {"not UTF-8", kData, text::base64_encode("\xff\xfe"), ""},  // prefix checked below
  };
  for (auto const& c : cases) {
    auto const result = verify_minisign_bytes(c.data, c.encoded, "manifest signature", key);
    std::string const name = c.name;
    // These two rows are matched by prefix, since their messages go on with detail that the table
    // does not fix.
    if (name == "another key") {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(label + "signature key id ")) << result.error();
    } else if (name == "not UTF-8") {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with("[managed-codex] Invalid manifest signature UTF-8: ")) << result.error();
    } else {
      // Success is mapped to an empty string, so one comparison serves both outcomes and a failure
      // shows the whole message.
      EXPECT_EQ(result ? std::string() : result.error(), c.message) << c.name;
    }
  }
}

TEST(ManagedCodexMinisign, an_empty_or_malformed_public_key_is_refused) {
  // An empty key, a comment with no key line, and a key line that decodes to 42 bytes (2 + 40).
  // That is the length of a real minisign key, so the last one is wrong by its algorithm tag "Xd"
  // and not by its size.
  for (std::string key : {std::string(), text::base64_encode("untrusted comment: x\n"),
                          text::base64_encode("untrusted comment: x\n" + text::base64_encode("Xd" + std::string(40, 'a')) + "\n")}) {
    auto const result = verify_minisign_bytes(kData, MinisignSigner().sign_base64(kData), "manifest signature", key);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("[managed-codex] Invalid minisign public key: ")) << result.error();
  }
  // The signature is empty as well, yet the reported error is the one about the key's base64.
  auto const result = verify_minisign_bytes(kData, "", "manifest signature", "!!!");
  EXPECT_EQ(result.error(), "[managed-codex] Invalid public key base64: invalid base64 encoding");
}

TEST(ManagedCodexMinisign, a_file_is_verified_in_a_stream_or_whole_under_the_legacy_algorithm) {
  test_support::ScratchDir scratch;
  MinisignSigner signer;
  auto const key = signer.public_key_base64();
  // Three chunks and a bit: the stream crosses chunk borders.
  std::string content(3 * kSignatureChunkBytes + 17, '\0');
  // 251 is prime, so the pattern repeats after 251 bytes (0, 31, 62, ... and 279 % 251 = 28 at
  // index 9). Chunks whose size is not a multiple of 251 therefore begin at different points of
  // it, and a lost or repeated chunk changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  auto const file = scratch.path() / "codex-runtime.zip";
  test_support::write_file(file, content);
  auto const empty = scratch.path() / "empty.zip";
  test_support::write_file(empty, "");
  struct Case {
    char const* name;
    std::filesystem::path path;
    std::string encoded;
    std::string message;  // empty: verifies; a prefix otherwise
  };
  // A wrong key id is reported as a failure to initialize, apart from the mismatch found once the
  // content has been hashed. The empty file has to pass with its own signature and fail with that
  // of "x".
  Case const cases[] = {
      {"prehashed", file, signer.sign_base64(content), ""},
      {"legacy", file, signer.sign_base64(content, true), ""},
      {"empty file", empty, signer.sign_base64(""), ""},
      {"empty file, another signature", empty, signer.sign_base64("x"),
       "[managed-codex] Artifact signature mismatch: signature verification failed"},
      {"a changed file", file, signer.sign_base64(content + "x"),
       "[managed-codex] Artifact signature mismatch: signature verification failed"},
      {"legacy, a changed file", file, signer.sign_base64(content + "x", true),
       "[managed-codex] Artifact signature mismatch: signature verification failed"},
      {"another key is refused at the start", file, MinisignSigner().sign_base64(content),
       "[managed-codex] Cannot initialize artifact signature verifier: signature key id "},
      {"a signature value ending in a line feed", file, signer.sign_base64(content) + "\n",
       "[managed-codex] Invalid artifact signature base64: "},
      {"a missing file", scratch.path() / "missing.zip", signer.sign_base64(content),
       "[managed-codex] Failed to open artifact: No such file or directory"},
  };
  for (auto const& c : cases) {
    auto const result = verify_minisign_file(c.path, c.encoded, key);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.message)) << c.name << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace quillop::managed_codex
