/*
 * Wraps OpenSSL's random, hashing and comparison calls in std::string terms, with hex and
 * base64url text written by hand. Digests come back as raw bytes, so a caller that needs printable
 * text passes them through Hex. A failure of the random source reaches the caller as a Status,
 * through NewToken too.
 */
#include "service/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace vantrel::service {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes answers 1 on success; without this check a failure could pass off the zero-filled
  // buffer as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Status::Error("no random bytes from the system");
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a signed char from 0x80 up would index before the digits. 0xaf gives 'a',
  // then 'f'.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

Result<std::string> Unhex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length keeps hex[i + 1] in range; an empty text gives no bytes.
  if (hex.size() % 2) return Status::Error("not hex");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return Status::Error("not hex");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes come first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> NewToken() {
  ASSIGN_OR_RETURN(std::string raw, RandomBytes(32));
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "vt_";
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(b64[(acc >> bits) & 63]);
    }
  }
  // 256 bits make 42 groups of 6 and leave 4 bits; shifted left by 2, they give the 43rd
  // character, without padding.
  if (bits > 0) out.push_back(b64[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace vantrel::service
