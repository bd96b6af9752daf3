/*
 * Builds and runs the command lines of the managed codex tool and redacts its output.
 * managed_codex_command finds the installed program, prepares its home folders and composes the
 * environment; run_codex_capture runs that command to its end or its time limit and returns both
 * streams unredacted. Callers put that text through redact_managed_codex_output or
 * combine_sanitized_output before storing or logging it. Redaction makes three passes: key words,
 * then single words, then the length cut. No state is kept between calls.
 */
#include "managed_codex/runner.hpp"

#include "base/try.hpp"
#include "fs/private_folder.hpp"
#include "managed_codex/lookup.hpp"
#include "net/proxy_config.hpp"
#include "process/run_and_capture.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

namespace quillop::managed_codex {
namespace {

constexpr std::size_t kCaptureBytes = 1024 * 1024;
// Counted in characters, not bytes; the truncation marker comes on top.
constexpr std::size_t kRedactedCharacters = 1000;

// Entries must stay lower-case: both comparisons lower-case only the text, so an entry with a
// capital would never match.
constexpr std::array<std::string_view, 7> kSecretKeyWords = {
    "access_token", "refresh_token", "id_token", "authorization", "auth_token", "api_key", "apikey"};

std::string fault_text(fs::PrivateFolderFault const& fault) {
  if (fault.kind == fs::PrivateFolderFault::Kind::foreign)
    return fmt::format("the folder belongs to another user (uid {}) or others may write it", fault.owner);
  return fault.error.message();
}

// trim gives a view into the temporary decoded string, so the copy has to be made within this same
// expression.
std::string decoded_trimmed(std::string const& bytes) {
  return std::string(text::trim(text::decode_utf8_lossy(bytes)));
}

bool is_separator(char32_t c) { return c == ',' || c == '{' || c == '}' || text::is_white_space(c); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_ascii_case(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t matched = 0;
    while (matched < word.size() && ascii_lower(text[at + matched]) == word[matched]) ++matched;
    if (matched == word.size()) return true;
  }
  return false;
}

// Matches anywhere in the piece, so "my_api_key_2" counts too. Pure ASCII pieces take a path that
// builds no lowered copy.
bool holds_secret_key_word(std::string_view piece) {
    bool const ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii)
    return std::any_of(kSecretKeyWords.begin(), kSecretKeyWords.end(),
                       [&](std::string_view word) { return contains_ignoring_ascii_case(piece, word); });
  // Full lower-casing can turn other letters into ASCII ones (the Kelvin sign into "k").
  auto const lower = text::to_lower(piece);
  return std::any_of(kSecretKeyWords.begin(), kSecretKeyWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Cuts the text into pieces that each end with their separator, so untouched pieces join back to
// the exact input. When a key word's piece has a ':' or '=', the part after it is replaced
// together with the closing separator: "api_key=abc," becomes "api_key=<redacted>" without the
// comma.
std::string redact_key_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool redact_next = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size()) {
      auto const byte = static_cast<unsigned char>(text[end]);
      // ASCII bytes are judged without decoding. Other characters are decoded whole, so a piece
      // does not end in the middle of one.
      if (byte < 0x80) {
        ++end;
        if (is_separator(byte)) break;
        continue;
      }
      auto const next = text::decode_first_char(text.substr(end));
      end += next.length;
      if (next.valid && is_separator(next.code_point)) break;
    }
    auto const piece = text.substr(start, end - start);
    start = end;
    if (holds_secret_key_word(piece)) {
      auto const colon = piece.find(':');
      auto const equals = piece.find('=');
      if (colon != std::string_view::npos) {
        out.append(piece.substr(0, colon)).append(":<redacted>");
      } else if (equals != std::string_view::npos) {
        out.append(piece.substr(0, equals)).append("=<redacted>");
      } else {
        out.append("<redacted>");
      }
      // With neither ':' nor '=' the value is expected in the following piece, so "api_key abc"
      // gives two markers in a row. If that piece holds a key word itself, it takes the branch
      // above and sets the flag anew.
      redact_next = colon == std::string_view::npos && equals == std::string_view::npos;
    } else if (redact_next) {
      out.append("<redacted>");
      redact_next = false;
    } else {
      out.append(piece);
    }
  }
  return out;
}

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '=' || c == '_';
}

// Judges one word by its shape. The token branch needs at least 24 bytes, all accepted by
// is_token_byte; since '/' and '.' are among those, a long file path is replaced too.
void append_redacted_word(std::string& out, std::string_view word) {
  if (word.starts_with("http://") || word.starts_with("https://")) {
    out.append("<redacted-url>");
  } else if (word.size() == 6 && text::to_ascii_lower(word) == "bearer") {
    out.append("Bearer <redacted>");
  } else if (word.size() > 23 && std::all_of(word.begin(), word.end(), is_token_byte)) {
    out.append("<redacted-token>");
  } else {
    out.append(word);
  }
}

// Line breaks survive, while the words of a line are rejoined with single spaces. A break is added
// only when out already has text, so blank lines at the start vanish and later ones stay:
// "\n\na\n\nb" gives "a\n\nb".
std::string redact_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    auto const newline = text.find('\n', start);
    auto const end = newline == std::string_view::npos ? text.size() : newline;
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = newline == std::string_view::npos ? text.size() : newline + 1;
    if (!out.empty()) out.push_back('\n');
    bool first = true;
    for (auto const word : text::split_white_space(line)) {
      if (!first) out.push_back(' ');
      first = false;
      append_redacted_word(out, word);
    }
  }
  return out;
}

// Walks whole characters so that the cut never splits one. Text of exactly 1,000 characters leaves
// the loop with the position at its end and is returned unchanged; of 1,001 characters the first
// 1,000 stay and the marker follows, 1,014 in all.
std::string bounded(std::string text) {
  std::size_t at = 0;
  for (std::size_t shown = 0; shown < kRedactedCharacters; ++shown) {
    if (at >= text.size()) return text;
    at += text::decode_first_char(std::string_view(text).substr(at)).length;
  }
  if (at >= text.size()) return text;
  text.resize(at);
  text.append("...<truncated>");
  return text;
}

}  // namespace

// The three command lines carry the same store setting, so that sign-in, check and sign-out work
// on the same credentials. The inner quotes are part of the argument.
std::vector<std::string> login_arguments() {
  return {"-c", "cli_auth_credentials_store=\"file\"", "-c", "forced_login_method=\"chatgpt\"", "login"};
}
std::vector<std::string> status_arguments() { return {"-c", "cli_auth_credentials_store=\"file\"", "login", "status"}; }
std::vector<std::string> logout_arguments() { return {"-c", "cli_auth_credentials_store=\"file\"", "logout"}; }

// Environment names are case-sensitive on Linux, hence both spellings of the proxy variables. The
// views point at string literals and the list is static, so callers may keep the reference.
std::vector<std::string_view> const& allow_listed_variables() {
  static std::vector<std::string_view> const names = {
      "PATH",          "Path",         "HOME",         "USERPROFILE",   "USER",          "USERNAME",
      "TMPDIR",        "TEMP",         "TMP",          "SystemRoot",    "WINDIR",        "ComSpec",
      "PATHEXT",       "APPDATA",      "LOCALAPPDATA", "LANG",          "LC_ALL",        "LC_CTYPE",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",           "QUILLOP_PROXY_INJECTED",
      "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",    "NO_PROXY",      "http_proxy",    "https_proxy",
      "all_proxy",     "no_proxy"};
  return names;
}

std::expected<CodexCommand, std::string> managed_codex_command(std::vector<std::string> const& arguments) {
  // Looked up first, so that without an installed runtime no folder is created.
  auto program = managed_codex_binary_path(kPlatform);
  if (!program) return std::unexpected(fmt::format("Managed Codex runtime {} is not installed", kRequiredCodexVersion));
  QUILLOP_TRY(auto home, codex_home());
  // The credentials file lands here: the folder is the user's alone from its creation on.
  if (auto made = fs::make_private_folder(home); !made)
    return std::unexpected("[managed-codex] Cannot create CODEX_HOME: " + fault_text(made.error()));
  if (auto made = fs::make_private_folder(home / "logs"); !made)
    return std::unexpected("[managed-codex] Cannot create CODEX_HOME/logs: " + fault_text(made.error()));
  if (auto made = fs::make_private_folder(home / "sessions"); !made)
    return std::unexpected("[managed-codex] Cannot create CODEX_HOME/sessions: " + fault_text(made.error()));

  // A map keeps each name once and in sorted order. CODEX_HOME is not on the allow list, so a
  // value in this process's environment is not copied; the managed home set below takes its place.
  std::map<std::string, std::string> variables;
  for (auto const name : allow_listed_variables()) {
    char const* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && text::is_valid_utf8(value)) variables.emplace(name, value);
  }
  variables["CODEX_HOME"] = normalize_out_path(home);
  variables["QUILLOP_RUNTIME_SOURCE"] = "managed-provider";

  CodexCommand command{.program = *program, .argv = {program->string()}, .environment = {}};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  for (auto const& [name, value] : variables) command.environment.push_back(name + "=" + value);
  // Last, so the provider's proxy choice wins over inherited proxy values.
  (void)net::proxy_config::apply_to_subprocess_for_provider(command.environment, kProviderId);
  return command;
}

std::expected<CodexCapture, std::string> run_codex_capture(std::vector<std::string> const& arguments,
                                                           std::chrono::milliseconds timeout,
                                                           RunContext const& context) {
  QUILLOP_TRY(auto command, managed_codex_command(arguments));
  // Only a run that lasts longer than the time-out is ended; one millisecond more makes the
  // equal case pass on the clock's millisecond scale.
  auto run = process::run_and_capture(command.argv, timeout + std::chrono::milliseconds(1), kCaptureBytes,
                                      context.timings.capture_poll, context.process_timings, *context.clock,
                                      command.environment, std::nullopt, kCaptureBytes,
                                      process::BaseEnvironment::empty);
  if (!run) {
    // The run fails after the start only when the leader cannot be waited for.
    if (run.error() == std::errc::no_child_process)
      return std::unexpected("[managed-codex] Failed to wait for codex: " + run.error().message());
    return std::unexpected("[managed-codex] Failed to spawn codex: " + run.error().message());
  }
  if (run->timed_out) return std::unexpected(std::string("[managed-codex] Codex command timed out"));
  // A non-zero exit is no error here: it comes back as a capture with success false, and the
  // caller reads the streams for the reason. An absent exit status counts as no success too.
  return CodexCapture{.stdout_text = decoded_trimmed(run->output),
                      .success = run->status && run->status->success(),
                      .stderr_text = decoded_trimmed(run->error_output)};
}

// The cut must come last. Were it first, a 40-character token could be shortened to 10 characters,
// fall below the 24 that append_redacted_word looks for, and stay readable.
std::string redact_managed_codex_output(std::string_view text) {
  return bounded(redact_words(redact_key_words(text)));
}

// The streams are joined before redaction so that one length limit covers both: 1,200 characters
// of ordinary stdout leave no room for stderr.
std::string combine_sanitized_output(std::string_view stdout_text, std::string_view stderr_text) {
  std::string joined(stdout_text);
  if (!stderr_text.empty()) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(stderr_text);
  }
  return redact_managed_codex_output(joined);
}

}  // namespace quillop::managed_codex
