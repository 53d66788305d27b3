#pragma once
// The stored form of the user interface's token store: the token sealed with AES-256-GCM under
// the key kept beside it, as standard Base64 of nonce, ciphertext and tag.
#include <string>
#include <vector>

namespace tarnu::testing {

std::string seal_store_token(const std::vector<unsigned char>& key, const std::string& plain);

}  // namespace tarnu::testing
