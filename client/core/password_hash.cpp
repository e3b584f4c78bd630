#include "client/core/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <stdexcept>

namespace pellora::client {

SecretHash hash_secret(const QString& secret, const QString& salt_hex) {
  QByteArray salt;
  if (!salt_hex.isEmpty()) {
    const QByteArray hex = salt_hex.toLatin1();
    salt = QByteArray::fromHex(hex);
    if (salt.size() * 2 != hex.size() || salt.toHex() != hex.toLower()) {
      throw std::runtime_error("stored salt is not hexadecimal");
    }
  } else {
    salt.resize(SALT_BYTES);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SALT_BYTES) != 1) {
      throw std::runtime_error("the secure random source failed");
    }
  }
  const QByteArray utf8 = secret.toUtf8();
  unsigned char digest[DIGEST_BYTES];
  if (PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                        reinterpret_cast<const unsigned char*>(salt.constData()),
                        static_cast<int>(salt.size()), PBKDF2_ITERATIONS, EVP_sha256(),
                        DIGEST_BYTES, digest) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  const QByteArray digest_bytes(reinterpret_cast<const char*>(digest), DIGEST_BYTES);
  OPENSSL_cleanse(digest, sizeof digest);
  return {QString::fromLatin1(digest_bytes.toHex()), QString::fromLatin1(salt.toHex())};
}

bool digests_equal(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8();
  const QByteArray y = b.toUtf8();
  // Lengths are not secret (always 64 hex digits); only the content comparison must not leak.
  if (x.size() != y.size()) return false;
  return CRYPTO_memcmp(x.constData(), y.constData(), static_cast<size_t>(x.size())) == 0;
}

}  // namespace pellora::client
