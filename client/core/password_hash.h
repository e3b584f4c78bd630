#pragma once
// Salted PBKDF2-HMAC-SHA256 digests of passwords and security answers.
#include <QString>

namespace pellora::client {

inline constexpr int PBKDF2_ITERATIONS = 240000;
inline constexpr int SALT_BYTES = 16;
inline constexpr int DIGEST_BYTES = 32;

struct SecretHash {
  QString digest_hex;  // 64 lower-case hex digits
  QString salt_hex;    // 32 lower-case hex digits for a new salt
};

// Digest of secret's UTF-8 bytes with the salt given as hex, or with 16 new random bytes when
// salt_hex is empty. Throws std::runtime_error when the salt is not hex or OpenSSL fails.
SecretHash hash_secret(const QString& secret, const QString& salt_hex = {});

// Compares two digest texts in constant time (for equal lengths).
bool digests_equal(const QString& a, const QString& b);

}  // namespace pellora::client
