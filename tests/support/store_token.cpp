#include "support/store_token.hpp"

#include <openssl/evp.h>

#include "common/base64.hpp"

namespace tarnu::testing {

std::string seal_store_token(const std::vector<unsigned char>& key, const std::string& plain) {
  unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string out(reinterpret_cast<char*>(nonce), 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  std::vector<unsigned char> buf(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, buf.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, buf.data() + n, &m);
  unsigned char tag[16];
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  out.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n + m));
  out.append(reinterpret_cast<char*>(tag), 16);
  return common::base64_encode(out);
}

}  // namespace tarnu::testing
