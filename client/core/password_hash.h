#pragma once
// Salted PBKDF2-HMAC-SHA256 digests of passwords and security answers.
#include <QString>

namespace pellora::client {

// Rounds of the first stored format (a bare digest with its salt in its own column).
inline constexpr int PBKDF2_ITERATIONS = 240000;
// Rounds of every new hash; stored with it, so it can be raised later without locking anyone out.
inline constexpr int CURRENT_PBKDF2_ITERATIONS = 600000;
// The scheme name that starts a self-describing hash text.
inline constexpr const char* HASH_SCHEME = "pbkdf2_sha256";
inline constexpr int SALT_BYTES = 16;
inline constexpr int DIGEST_BYTES = 32;

struct SecretHash {
  QString digest_hex;  // 64 lower-case hex digits
  QString salt_hex;    // 32 lower-case hex digits for a new salt
};

// Digest of secret's UTF-8 bytes with the salt given as hex, or with 16 new random bytes when
// salt_hex is empty. Throws std::runtime_error when the salt is not hex or OpenSSL fails.
SecretHash hash_secret(const QString& secret, const QString& salt_hex = {},
                       int iterations = PBKDF2_ITERATIONS);

// A stored secret: `text` goes into the hash column, "pbkdf2_sha256$<rounds>$<salt>$<digest>"
// (lower-case hex), and `salt_hex` into the salt column beside it, which keeps its old meaning.
struct StoredSecret {
  QString text;
  QString salt_hex;
};

// A new stored secret with a new salt at CURRENT_PBKDF2_ITERATIONS. Throws as hash_secret.
StoredSecret new_stored_secret(const QString& secret);

struct SecretCheck {
  bool matches = false;
  bool outdated = false;  // matches, but stored in an older format or with fewer rounds
};

// Checks `secret` against a stored hash column and its salt column. A text without a scheme is
// the first format: a digest of PBKDF2_ITERATIONS rounds with the salt column's salt. A
// self-describing text carries its own rounds and salt, and its salt column must name the same
// salt. Anything damaged or unknown never matches. Pure: safe on any thread.
SecretCheck check_secret(const QString& secret, const QString& stored_hash,
                         const QString& stored_salt);

// Compares two digest texts in constant time (for equal lengths).
bool digests_equal(const QString& a, const QString& b);

}  // namespace pellora::client
