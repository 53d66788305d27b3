#pragma once
// Signing in from the native side: the Login mutation against the backend's GraphQL
// endpoint. Nothing is stored; the token and the user go back to the caller only.
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backend_error.hpp"
#include "backend/backend_settings.hpp"

namespace tarnu::backend {

inline constexpr const char* kLoginQuery =
    "mutation Login($input: LoginDto!) { login(input: $input) { setCookieHeader user { id email name "
    "emailVerified activeOrganizationId } } }";

// {"token", "session_cookie", "user"} in that order. Throws BackendError with the failure text.
nlohmann::ordered_json native_sign_in(const BackendSettings& settings, const std::string& email,
                                      const std::string& password);

}  // namespace tarnu::backend
