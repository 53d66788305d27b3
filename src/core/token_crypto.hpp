#pragma once
// The access token the user interface keeps encrypted in store.json: reading it and
// decrypting it (AES-256-GCM with the key stored beside it).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"

namespace tarnu::core {

// The raw "accessToken" string (empty included); nothing when absent, not a string, or
// the store cannot be opened.
std::optional<std::string> read_stored_access_token(AppHandle& app);

struct TokenReadError {
  std::string text;  // the store's own error text
};
// Error when the store cannot be opened; nothing when absent, not a string or empty;
// otherwise decrypt_token of the stored string.
std::variant<std::monostate, std::string, TokenReadError> read_access_token(AppHandle& app);

// As read_access_token with the error logged and turned into nothing.
std::optional<std::string> access_token_or_none(AppHandle& app);

// The stored access token and the newest 128 token-shaped sessions kept in "signedOutSessions",
// each as it is stored and as it decrypts (one value when they are the same), for keeping them
// out of error reports and log lines. Decrypts only what is new since the last call, or all
// again when the key has changed.
std::vector<std::string> stored_token_values(AppHandle& app);
// Changes whenever what stored_token_values reads may have changed (0: the store cannot be
// opened): the filter asks for the values again only then.
std::uint64_t stored_token_version(AppHandle& app);

// The signed-in user: the id of the stored user while an access token is stored; nothing
// when either is missing or the store cannot be read.
std::optional<std::string> signed_in_user_id(AppHandle& app);

// The decrypted token, or `token` unchanged when it cannot be decrypted; never fails.
std::string decrypt_token(AppHandle& app, const std::string& token);

}  // namespace tarnu::core
