/*
 * Checks minisign Ed25519 signatures with OpenSSL. parse_public_key turns a configured key into
 * its id and raw key. verify and verify_file check a Base64-encoded signature file against data in
 * memory or against an open file. Both first parse the signature and match its key id to the key,
 * then check the data (the raw bytes, or their BLAKE2b-512 digest when the signature is
 * prehashed), and only then the global signature over the trusted comment, which they return.
 * Every refusal is a SignatureError with a text.
 */
#include "platform/plugins/minisign.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"

namespace tarnu::platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n', drops a trailing '\r' from each line and any empty lines at the end, so a file
// ending in a newline gives no extra line; empty text gives no lines at all.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::uint8_t> decode(std::string_view text, std::string_view what) {
  auto bytes = common::base64_decode(text);
  if (!bytes) throw SignatureError(fmt::format("the {} is not valid Base64", what));
  return *bytes;
}

// A key decodes to 42 bytes: the two-byte algorithm "Ed", then an 8-byte key id, then the 32-byte
// Ed25519 key, copied out in that order below.
PublicKey key_from_line(std::string_view line) {
  auto bytes = decode(line, "public key");
  if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd')
    throw SignatureError("the public key is not an Ed25519 minisign key");
  PublicKey k;
  std::copy_n(bytes.begin() + 2, 8, k.key_id.begin());
  std::copy_n(bytes.begin() + 10, 32, k.key.begin());
  return k;
}

// A failure to build the OpenSSL key or context returns false, so callers treat it as a mismatch
// rather than an exception.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::vector<std::uint8_t> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(64);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    throw SignatureError("BLAKE2b-512 is not available");
  return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // Minisign reads the id as a little-endian number and prints it without leading zeros.
  std::uint64_t n = 0;
  // Walking the bytes from last to first puts the first byte lowest: an id of 01 02 followed by
  // six zeros gives 0x0201, printed as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:X}", n);
}

PublicKey parse_public_key(std::string_view text) {
  auto trimmed = text;
  // Trailing newlines, carriage returns and spaces are dropped, so that a key pasted from a file
  // still passes the length test below.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  if (trimmed.empty()) throw SignatureError("no update public key is configured");
  std::string file_text;
  if (trimmed.starts_with(kUntrusted)) {
    file_text = std::string(trimmed);
  } else if (trimmed.size() == 56) {
    return key_from_line(trimmed);
  } else {
    auto bytes = decode(trimmed, "public key");
    file_text.assign(bytes.begin(), bytes.end());
  }
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    throw SignatureError("the public key is not a minisign public key file");
  return key_from_line(lines[1]);
}

namespace {

// A signature file read and matched to the key; the data it covers is checked afterwards.
struct ParsedSignature {
  bool prehashed = false;
  std::vector<std::uint8_t> sig;  // algorithm, key id, Ed25519 signature
  // Reads bytes 10 to 73 of sig, so it is used only after parse_signature has checked that sig
  // holds 74 bytes.
  std::span<const std::uint8_t> ed_sig() const { return {sig.data() + 10, 64}; }
  std::string trusted;
  // Its length of 64 is checked only in checked_trusted_comment, after the data.
  std::vector<std::uint8_t> global;
};

ParsedSignature parse_signature(std::string_view signature, const PublicKey& key) {
  // The whole signature file arrives Base64-encoded and must hold four lines: untrusted comment,
  // signature, trusted comment, global signature.
  auto file = decode(signature, "signature");
  std::string file_text(file.begin(), file.end());
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    throw SignatureError("the signature is not a minisign signature file");

  ParsedSignature p;
  p.sig = decode(lines[1], "signature");
  // 74 bytes are the algorithm (2), the key id (8) and the Ed25519 signature (64).
  if (p.sig.size() != 74) throw SignatureError("the signature has the wrong length");
  std::string_view alg(reinterpret_cast<const char*>(p.sig.data()), 2);
  // "ED" means the signature covers the BLAKE2b-512 digest of the data; "Ed" means it covers the
  // data itself.
  p.prehashed = alg == "ED";
  if (!p.prehashed && alg != "Ed") throw SignatureError("the signature uses an unknown algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(p.sig.begin() + 2, 8, key_id.begin());
  if (key_id != key.key_id)
    throw SignatureError(fmt::format("the signature was made with key {}, not with the update key {}",
                                     key_id_text(key_id), key_id_text(key.key_id)));
  p.trusted = std::string(lines[2].substr(kTrusted.size()));
  p.global = decode(lines[3], "global signature");
  return p;
}

// The data matched; the trusted comment must be the one that was signed.
std::string checked_trusted_comment(const ParsedSignature& p, const PublicKey& key, bool data_ok) {
  if (!data_ok) throw SignatureError("the signature does not match the downloaded file");
  if (p.global.size() != 64) throw SignatureError("the global signature has the wrong length");
  // The global signature covers the data signature followed by the trusted comment text. A comment
  // altered or moved from another signature therefore fails here.
  std::vector<std::uint8_t> covered(p.ed_sig().begin(), p.ed_sig().end());
  covered.insert(covered.end(), p.trusted.begin(), p.trusted.end());
  if (!ed25519_verify(key, p.global, covered)) throw SignatureError("the signature's trusted comment was altered");
  return p.trusted;
}

// Reads errno at the moment it is called, so it is called right after the failing system call.
std::string read_error_text() { return std::strerror(errno); }

}  // namespace

std::string verify(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key) {
  auto p = parse_signature(signature, key);
  bool ok = p.prehashed ? ed25519_verify(key, p.ed_sig(), blake2b512(data)) : ed25519_verify(key, p.ed_sig(), data);
  return checked_trusted_comment(p, key, ok);
}

std::string verify_file(int fd, std::string_view signature, const PublicKey& key) {
  auto p = parse_signature(signature, key);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw SignatureError(fmt::format("cannot read the downloaded file: {}", read_error_text()));
  const auto size = static_cast<std::size_t>(st.st_size);
  bool ok = false;
  if (p.prehashed) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
      throw SignatureError("BLAKE2b-512 is not available");
    std::vector<std::uint8_t> buf(1 << 20);
    // Reads 1 MiB at a time at growing offsets until pread returns 0, and retries a read
    // interrupted by a signal. Memory stays at one buffer whatever the file's size.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SignatureError(fmt::format("cannot read the downloaded file: {}", read_error_text()));
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::uint8_t> digest(64);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 64)
      throw SignatureError("BLAKE2b-512 is not available");
    ok = ed25519_verify(key, p.ed_sig(), digest);
  } else if (size == 0) {
    // An empty file is verified over an empty message without a mapping, because mmap refuses a
    // length of zero.
    ok = ed25519_verify(key, p.ed_sig(), {});
  } else {
    // Ed25519 over the file itself takes the message in one piece. A read-only mapping gives it
    // the file's own pages: clean, backed by the file, dropped again under memory pressure,
    // where a copy on the heap would grow the program by the file's size.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) throw SignatureError(fmt::format("cannot read the downloaded file: {}", read_error_text()));
    ok = ed25519_verify(key, p.ed_sig(), {static_cast<const std::uint8_t*>(map), size});
    ::munmap(map, size);
  }
  return checked_trusted_comment(p, key, ok);
}

}  // namespace tarnu::platform::minisign
