#include "core/token_crypto.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/base64.hpp"
#include "common/json_number.hpp"
#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"

namespace tarnu::core {

namespace {

constexpr const char* kStoreFile = "store.json";
constexpr const char* kTokenKey = "accessToken";
constexpr const char* kCipherKey = "tarnu-token-key";
constexpr const char* kUserKey = "user";
constexpr const char* kSignedOutSessionsKey = "signedOutSessions";
// The kept sessions read for the filter: more than any user keeps, and no more.
constexpr std::size_t kMaxKeptSessionValues = 128;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The key bytes, wiped when they go out of scope so a copy does not linger on the heap.
struct TokenKey {
  std::array<std::uint8_t, kKeySize> bytes{};
  ~TokenKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct KeyError {
  std::string text;
};

// Reads the key array; the first problem found is the error.
bool load_key(AppHandle& app, TokenKey& key, KeyError& error) {
  std::optional<nlohmann::json> value;
  try {
    value = app.store(kStoreFile)->get(kCipherKey);
  } catch (const std::exception&) {
    error.text = "Encryption key not found in store";
    return false;
  }
  if (!value || !value->is_array()) {
    error.text = "Encryption key not found in store";
    return false;
  }
  if (value->size() != kKeySize) {
    error.text = fmt::format("Invalid key size: expected {}, got {}", kKeySize, value->size());
    return false;
  }
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const auto& v = (*value)[i];
    // Only integers written without a fraction or exponent count; 5.0 and -1 do not.
    const auto n = common::json_u64(v);
    if (!n) {
      error.text = fmt::format("Invalid byte value at index {}: not a number", i);
      return false;
    }
    if (*n > 255) {
      error.text = fmt::format("Invalid byte value at index {}: {}", i, *n);
      return false;
    }
    key.bytes[i] = static_cast<std::uint8_t>(*n);
  }
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM open of nonce || ciphertext || tag. Throws std::runtime_error with the text
// that goes into the record.
std::string open_sealed(const TokenKey& key, const std::vector<std::uint8_t>& sealed) {
  if (sealed.size() < kNonceSize + kTagSize) throw std::runtime_error("Token too short to be encrypted");
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* cipher = sealed.data() + kNonceSize;
  const std::size_t cipher_len = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* tag = cipher + cipher_len;

  CipherCtx c;
  if (!c.ctx) throw std::runtime_error("Decryption failed: cipher context unavailable");
  std::string plain(cipher_len, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1;
  if (ok && cipher_len > 0) {
    ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                           static_cast<int>(cipher_len)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 const_cast<std::uint8_t*>(tag)) == 1;
  int final_len = 0;
  ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  if (!ok) {
    // Unauthenticated output must never be used, not even partly.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw std::runtime_error("Decryption failed: authentication failed");
  }
  return plain;
}

std::string decrypt_with_key(const TokenKey& key, const std::string& token) {
  auto sealed = common::base64_decode(token);
  if (!sealed) throw std::runtime_error("Invalid Base64 text");
  std::string plain = open_sealed(key, *sealed);
  if (auto bad = common::first_invalid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw std::runtime_error(fmt::format("invalid UTF-8 in decrypted token at byte {}", *bad));
  }
  return plain;
}

}  // namespace

namespace {

// A store key's value; none when the store cannot be read, as when the key is missing.
std::optional<nlohmann::json> stored_value(AppHandle& app, std::string_view key) {
  try {
    return app.store(kStoreFile)->get(std::string(key));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> read_stored_access_token(AppHandle& app) {
  auto value = stored_value(app, kTokenKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::variant<std::monostate, std::string, TokenReadError> read_access_token(AppHandle& app) {
  std::optional<nlohmann::json> value;
  try {
    value = app.store(kStoreFile)->get(kTokenKey);
  } catch (const std::exception& e) {
    return TokenReadError{e.what()};
  }
  if (!value || !value->is_string()) return std::monostate{};
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::monostate{};
  return decrypt_token(app, text);
}

std::optional<std::string> access_token_or_none(AppHandle& app) {
  auto result = read_access_token(app);
  if (auto* token = std::get_if<std::string>(&result)) return std::move(*token);
  if (auto* error = std::get_if<TokenReadError>(&result)) {
    TLOG_WARN(log::kCapture, "Credential store unreadable: {}", error->text);
  }
  return std::nullopt;
}

std::optional<std::string> signed_in_user_id(AppHandle& app) {
  auto token = read_stored_access_token(app);
  if (!token || token->empty()) return std::nullopt;
  auto user = stored_value(app, kUserKey);
  if (!user || !user->is_object()) return std::nullopt;
  auto id = user->find("id");
  if (id == user->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::uint64_t stored_token_version(AppHandle& app) {
  try {
    return app.store(kStoreFile)->generation() + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<std::string> stored_token_values(AppHandle& app) {
  auto raw = read_stored_access_token(app);
  // The sessions kept for users who signed out offline, sealed as the access token is: the
  // newest (last) ones that have a token's shape, as many as the filter keeps.
  std::vector<std::string> kept;
  std::string key_text;
  try {
    auto store = app.store(kStoreFile);
    if (auto key = store->get(kCipherKey)) key_text = key->dump();
    if (auto list = store->get(kSignedOutSessionsKey); list && list->is_array()) {
      for (auto it = list->rbegin(); it != list->rend() && kept.size() < kMaxKeptSessionValues; ++it) {
        if (!it->is_object()) continue;
        auto session = it->find("session");
        if (session == it->end() || !session->is_string()) continue;
        const auto& sealed = session->get_ref<const std::string&>();
        if (is_token_shaped(sealed)) kept.push_back(sealed);
      }
    }
  } catch (const std::exception&) {
  }
  static std::mutex m;
  static std::string last_raw, last_raw_key, last_plain, last_key;
  // The kept sessions as they decrypt, by their stored text, for the key last seen.
  static std::map<std::string, std::string> kept_plain;
  std::lock_guard lk(m);
  std::vector<std::string> out;
  if (raw && !raw->empty()) {
    if (*raw != last_raw || key_text != last_raw_key) {
      // Opened quietly, as the kept sessions below: the filter asks when the store changes, and
      // its asking must write no line of its own.
      last_plain = *raw;
      TokenKey key;
      KeyError key_error;
      if (load_key(app, key, key_error)) {
        try {
          last_plain = decrypt_with_key(key, *raw);
        } catch (const std::exception&) {
        }
      }
      last_raw = *raw;
      last_raw_key = key_text;
    }
    out.push_back(last_raw);
    if (last_plain != last_raw && !last_plain.empty()) out.push_back(last_plain);
  }
  if (key_text != last_key) {
    kept_plain.clear();
    last_key = key_text;
  }
  std::map<std::string, std::string> still_kept;
  TokenKey key;
  KeyError key_error;
  bool key_loaded = false, key_tried = false;
  for (const auto& sealed : kept) {
    auto it = kept_plain.find(sealed);
    std::string plain;
    if (it != kept_plain.end()) {
      plain = it->second;
    } else {
      // Opened quietly: a failure only means the stored text is all there is to filter.
      plain = sealed;
      if (!key_tried) {
        key_loaded = load_key(app, key, key_error);
        key_tried = true;
      }
      if (key_loaded) {
        try {
          plain = decrypt_with_key(key, sealed);
        } catch (const std::exception&) {
        }
      }
    }
    out.push_back(sealed);
    if (plain != sealed && !plain.empty()) out.push_back(plain);
    still_kept.emplace(sealed, std::move(plain));
  }
  kept_plain = std::move(still_kept);
  return out;
}

std::string decrypt_token(AppHandle& app, const std::string& token) {
  TokenKey key;
  KeyError key_error;
  if (!load_key(app, key, key_error)) {
    TLOG_ERROR(log::kTokenCrypto, "Failed to retrieve encryption key: {}, treating token as plaintext", key_error.text);
    return token;
  }
  try {
    std::string plain = decrypt_with_key(key, token);
    TLOG_INFO(log::kTokenCrypto, "Successfully decrypted token");
    return plain;
  } catch (const std::exception& e) {
    // The error texts name the failure only, never the token or the key.
    TLOG_ERROR(log::kTokenCrypto, "Decryption failed: {}, treating as plaintext token", e.what());
    return token;
  }
}

}  // namespace tarnu::core
