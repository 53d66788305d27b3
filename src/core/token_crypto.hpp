#pragma once
// The access token the user interface keeps encrypted in store.json: reading it and
// decrypting it (AES-256-GCM with the key stored beside it).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"

namespace tarnu {

// The raw "accessToken" string (empty included); nothing when absent, not a string, or
// the store cannot be opened.
std::optional<std::string> read_stored_access_token(platform::AppHandle& app);

struct TokenReadError {
  std::string text;  // the store's own error text
};
// Error when the store cannot be opened; nothing when absent, not a string or empty;
// otherwise decrypt_token of the stored string.
std::variant<std::monostate, std::string, TokenReadError> read_access_token(platform::AppHandle& app);

// As read_access_token with the error logged and turned into nothing.
std::optional<std::string> access_token_or_none(platform::AppHandle& app);

// The stored access token as it is stored and as it decrypts (one value when they are the
// same; none when no token is stored), for keeping it out of error reports. Decrypts only
// when the stored text or the key has changed since the last call.
std::vector<std::string> stored_token_values(platform::AppHandle& app);

// The decrypted token, or `token` unchanged when it cannot be decrypted; never fails.
std::string decrypt_token(platform::AppHandle& app, const std::string& token);

}  // namespace tarnu
