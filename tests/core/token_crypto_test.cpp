// The stored access token: reading store.json, the key rules, strict Base64 and AES-256-GCM,
// including tokens sealed by Web Crypto exactly as the user interface seals them.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/base64.hpp"
#include "core/logging.hpp"
#include "core/token_crypto.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

using nlohmann::json;

// Reads the shared fixture from the TARNU_TEST_FIXTURES folder; json::parse throws if the file is
// missing or malformed, so every test of the fixture fails in SetUp rather than passing on empty
// vectors.
json load_vectors() {
  std::ifstream in(std::string(TARNU_TEST_FIXTURES) + "/token_vectors.json");
  return json::parse(in);
}

// Seals `plain` the way the user interface does, for cases the fixture does not hold.
std::string seal(const std::vector<int>& key, const std::string& plain) {
  // Builds the sealed form: a 12-byte nonce, then ciphertext as long as the plaintext, then the
  // 16-byte tag, all Base64-encoded. For "ok\xff\xfe" that is 12 + 4 + 16 = 32 bytes, and each key
  // entry is narrowed to one byte.
  std::vector<unsigned char> k(key.begin(), key.end());
  unsigned char nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  std::vector<unsigned char> out(12 + plain.size() + 16);
  std::copy(nonce, nonce + 12, out.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce);
  // For an empty plaintext the update is skipped and len stays 0, so the final call writes at
  // offset 12, where the ciphertext would start.
  if (!plain.empty())
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
  // The tag is taken only after the final call and goes right after the ciphertext, at 12 +
  // plain.size(), which is where a reader that splits the tail 16 bytes off expects it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return common::base64_encode(std::span<const std::uint8_t>(out.data(), out.size()));
}

// Each test starts with fresh vectors and a log sink that appends every record to lines_. TearDown
// removes the sink so later tests do not write into a destroyed fixture.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = load_vectors();
    log::install({std::make_shared<log::CallbackSink>([this](const std::string& line, log::Level) {
      // The lock keeps the sink's appends apart from the copies and clears made by the helpers
      // below.
      std::lock_guard lk(m_);
      lines_.push_back(line);
    })});
  }
  void TearDown() override { log::uninstall(); }

  AppHandle& app() { return *app_.handle(); }
  // Every call asks the handle for store.json again, so writes made by put_key and put_token go
  // through the same store the readers open.
  std::shared_ptr<Store> store() { return app_.handle()->store("store.json"); }
  void put_key(const json& key) { store()->set("tarnu-token-key", key); }
  void put_token(const json& token) { store()->set("accessToken", token); }

  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    // Returns a copy so callers can scan it without holding m_ while the sink may still append.
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lk(m_);
    lines_.clear();
  }
  // The records never carry the token, the key or the plaintext.
  void expect_no_secret_in_logs(const std::string& secret) {
    // Secrets under 4 characters are skipped, so the empty plaintext vector does not fail against
    // every line.
    if (secret.size() < 4) return;
    for (const auto& l : lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  bool logged(const std::string& target, const std::string& level, const std::string& message) {
    // Only the end of a line must match. "x [tarnu_desktop::token_crypto][INFO] Successfully
    // decrypted token" matches, whatever comes before it, but text after the message would not.
    std::string needle = "[" + target + "][" + level + "] " + message;
    for (const auto& l : lines())
      if (l.size() >= needle.size() && l.compare(l.size() - needle.size(), needle.size(), needle) == 0) return true;
    return false;
  }

  json vectors_;
  testing::RecordingApp app_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(TokenTest, DecryptsTokensSealedByWebCrypto) {
  put_key(vectors_["key"]);
  for (const auto& v : vectors_["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // Cleared for each vector, so the success record checked below must come from this vector's
    // read.
    clear_lines();
    const std::string stored = v["stored"], plain = v["plaintext"];
    put_token(stored);
    auto read = read_access_token(app());
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), plain);  // the empty token is present, and empty
    EXPECT_EQ(access_token_or_none(app()), std::optional<std::string>(plain));
    // The raw reader returns the stored Base64 text, not the plaintext.
    EXPECT_EQ(read_stored_access_token(app()), std::optional<std::string>(stored));
    EXPECT_TRUE(logged("tarnu_desktop::token_crypto", "INFO", "Successfully decrypted token"));
    expect_no_secret_in_logs(plain);
    expect_no_secret_in_logs(stored);
  }
}

TEST_F(TokenTest, UndecryptableTokensArePassedThroughWithTheirErrorRecord) {
  put_key(vectors_["key"]);
  const std::string good = vectors_["vectors"][0]["stored"];
  std::string unpadded = vectors_["vectors"][2]["stored"];
  // Cuts everything from the first '=' onward, so this vector must be a padded one.
  unpadded.erase(unpadded.find('='));
  // 28 bytes is the 12-byte nonce plus the 16-byte tag. One byte fewer hits the length check,
  // while exactly 28 passes it and fails authentication.
  std::vector<std::uint8_t> short27(27, 0x41), exact28(28, 0x41);
  std::string tampered = good;
  // Characters 0 to 15 encode the 12 nonce bytes, so character 20 changes decoded byte 15, which
  // lies in the sealed payload past the nonce.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, stored, error;
  };
  const std::vector<Case> cases = {
      {"foreign key", vectors_["foreign"]["stored"], "Decryption failed: Decryption failed: authentication failed"},
      {"altered ciphertext", tampered, "Decryption failed: Decryption failed: authentication failed"},
      {"truncated", good.substr(0, good.size() - 8), "Decryption failed: Decryption failed: authentication failed"},
      {"27 bytes", common::base64_encode(std::span<const std::uint8_t>(short27)),
       "Decryption failed: Token too short to be encrypted"},
      {"28 bytes, bad tag", common::base64_encode(std::span<const std::uint8_t>(exact28)),
       "Decryption failed: Decryption failed: authentication failed"},
      {"missing padding", unpadded, "Decryption failed: Invalid Base64 text"},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8), "Decryption failed: Invalid Base64 text"},
      {"url-safe alphabet", "-_" + good.substr(2), "Decryption failed: Invalid Base64 text"},
      {"plain token", "plain-session-token", "Decryption failed: Invalid Base64 text"},
      {"not UTF-8 inside", seal(vectors_["key"].get<std::vector<int>>(), "ok\xff\xfe"),
       "Decryption failed: invalid UTF-8 in decrypted token at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_lines();
    put_token(c.stored);
    auto read = read_access_token(app());
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    // On every failure the stored text itself comes back as the token.
    EXPECT_EQ(std::get<std::string>(read), c.stored);
    EXPECT_TRUE(logged("tarnu_desktop::token_crypto", "ERROR", c.error + ", treating as plaintext token"))
        << (lines().empty() ? "" : lines().back());
    expect_no_secret_in_logs(c.stored);
  }
}

TEST_F(TokenTest, KeyProblemsLeaveTheTokenUntouched) {
  const json good = vectors_["key"];
  auto with = [&](std::size_t i, json v) {
    json k = good;
    k[i] = std::move(v);
    return k;
  };
  // Has both a wrong length (31) and a non-number at index 0. The expected message names the size,
  // which shows length is checked before the entries.
  json short_bad = good;
  short_bad.erase(short_bad.begin());
  short_bad[0] = "x";
  struct Case {
    std::string name;
    std::optional<json> key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Encryption key not found in store"},
      {"not an array", json("0123"), "Encryption key not found in store"},
      {"31 entries, length tested first", short_bad, "Invalid key size: expected 32, got 31"},
      {"33 entries",
       [&] {
         json k = good;
         k.push_back(1);
         return k;
       }(),
       "Invalid key size: expected 32, got 33"},
      {"256 at index 4", with(4, 256), "Invalid byte value at index 4: 256"},
      {"-1", with(2, -1), "Invalid byte value at index 2: not a number"},
      {"1.5", with(3, 1.5), "Invalid byte value at index 3: not a number"},
      {"5.0", with(7, json::parse("5.0")), "Invalid byte value at index 7: not a number"},
      {"string", with(0, "7"), "Invalid byte value at index 0: not a number"},
      {"null", with(31, nullptr), "Invalid byte value at index 31: not a number"},
  };
  const std::string stored = vectors_["vectors"][0]["stored"];
  put_token(stored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_lines();
    // The "missing" case removes the key outright instead of storing a value.
    if (c.key) put_key(*c.key);
    else store()->remove("tarnu-token-key");
    EXPECT_EQ(access_token_or_none(app()), std::optional<std::string>(stored));
    EXPECT_TRUE(logged("tarnu_desktop::token_crypto", "ERROR",
                       "Failed to retrieve encryption key: " + c.error + ", treating token as plaintext"));
    expect_no_secret_in_logs(stored);
  }
  clear_lines();
  // Bad entries at indexes 1 and 4. The message names index 1, which shows entries are checked in
  // order and only the first fault is reported.
  json two_bad = with(4, 256);
  two_bad[1] = "bad";
  put_key(two_bad);
  EXPECT_EQ(decrypt_token(app(), stored), stored);
  EXPECT_TRUE(logged("tarnu_desktop::token_crypto", "ERROR",
                     "Failed to retrieve encryption key: Invalid byte value at index 1: not a number, treating token "
                     "as plaintext"));
}

TEST_F(TokenTest, StoredValueKindsAcrossTheThreeReaders) {
  put_key(vectors_["key"]);
  struct Case {
    std::string name;
    std::optional<json> value;
    std::optional<std::string> raw;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"empty string", json(""), std::string("")},
      {"number", json(42), std::nullopt},
      {"null", json(nullptr), std::nullopt},
      {"object", json::object({{"token", "x"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) put_token(*c.value);
    else store()->remove("accessToken");
    EXPECT_EQ(read_stored_access_token(app()), c.raw);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_access_token(app())));
    EXPECT_EQ(access_token_or_none(app()), std::nullopt);
  }
}

TEST_F(TokenTest, UnreadableStore) {
  { std::ofstream(app_.data_dir() / "store.json") << "{ not json"; }
  // store.json now holds broken JSON. The raw reader yields nothing and logs nothing.
  EXPECT_EQ(read_stored_access_token(app()), std::nullopt);
  EXPECT_TRUE(lines().empty());
  auto read = read_access_token(app());
  // read_access_token reports the failure as a value and still logs nothing. Only
  // access_token_or_none writes the WARN record, carrying the same error text.
  ASSERT_TRUE(std::holds_alternative<TokenReadError>(read));
  const std::string text = std::get<TokenReadError>(read).text;
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(access_token_or_none(app()), std::nullopt);
  EXPECT_TRUE(logged("tarnu_desktop::screenshot_capture", "WARN", "Credential store unreadable: " + text));
}

}  // namespace
}  // namespace tarnu::core
