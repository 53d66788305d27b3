#pragma once
// Minisign signatures (Ed25519), checked with OpenSSL: the prehashed form ("ED", the signature
// covers the BLAKE2b-512 digest of the file) and the legacy form ("Ed", it covers the file
// itself). The trusted comment is covered by the global signature, so it is checked too, and
// the signature's key id must be the public key's.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnu::platform::minisign {

class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the Base64 of a whole minisign public key file (comment line and
// key line, as the build setting holds it), as such a file's text, or as its key line alone.
PublicKey parse_public_key(std::string_view text);

// Checks `signature` (the Base64 of a whole .minisig file, as update manifests carry it) over
// `data` with `key`. Returns the trusted comment. Throws SignatureError saying what is wrong.
std::string verify(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key);

// The same over the whole file open as `fd` (read from its start with pread, the file offset is
// left alone). A prehashed signature is checked as the file is read, in pieces, so memory use
// does not grow with the file; a legacy one covers the file in one piece and is checked over a
// read-only mapping of it.
std::string verify_file(int fd, std::string_view signature, const PublicKey& key);

// The key id as minisign prints it (hexadecimal, without leading zeros).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace tarnu::platform::minisign
