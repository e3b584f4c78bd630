/*
 * Turns secrets into salted digests and checks them again later. new_stored_secret joins scheme,
 * rounds, salt and digest with "$"; check_secret splits such a text, derives the digest again
 * through hash_secret with the stored rounds and salt, and compares the two with digests_equal. A
 * text without "$" takes the older path, with a fixed round count and the salt column. hash_secret
 * reports failure by throwing, which check_secret turns into a non-match.
 */
#include "client/core/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QStringList>
#include <stdexcept>

namespace pellora::client {

SecretHash hash_secret(const QString& secret, const QString& salt_hex, int iterations) {
  QByteArray salt;
  if (!salt_hex.isEmpty()) {
    const QByteArray hex = salt_hex.toLatin1();
    salt = QByteArray::fromHex(hex);
    // fromHex skips invalid characters instead of failing, so the result is measured and turned
    // back into hex: "zz12" decodes to one byte, and 2 is not 4.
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
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), DIGEST_BYTES,
                        digest) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  const QByteArray digest_bytes(reinterpret_cast<const char*>(digest), DIGEST_BYTES);
  // A plain memset of an array about to go out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(digest, sizeof digest);
  return {QString::fromLatin1(digest_bytes.toHex()), QString::fromLatin1(salt.toHex())};
}

StoredSecret new_stored_secret(const QString& secret) {
  const SecretHash hash = hash_secret(secret, {}, CURRENT_PBKDF2_ITERATIONS);
  const QString text = QStringLiteral("%1$%2$%3$%4")
                           .arg(QString::fromLatin1(HASH_SCHEME))
                           .arg(CURRENT_PBKDF2_ITERATIONS)
                           .arg(hash.salt_hex, hash.digest_hex);
  return {text, hash.salt_hex};
}

namespace {

// A damaged row must not make a check run for minutes.
constexpr int MAX_STORED_ITERATIONS = 10000000;

// A negative size accepts any length but zero; upper-case digits fail.
bool is_lower_hex(const QString& text, qsizetype size) {
  if (size >= 0 && text.size() != size) return false;
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    if (!((c >= QChar('0') && c <= QChar('9')) || (c >= QChar('a') && c <= QChar('f')))) {
      return false;
    }
  }
  return true;
}

}  // namespace

SecretCheck check_secret(const QString& secret, const QString& stored_hash,
                         const QString& stored_salt) {
  try {
    if (!stored_hash.contains(QChar('$'))) {
      if (stored_salt.isEmpty()) return {};
      const bool matches = digests_equal(
          hash_secret(secret, stored_salt, PBKDF2_ITERATIONS).digest_hex, stored_hash);
      // A match in this format is always outdated, so both fields take the same value.
      return {matches, matches};
    }
    const QStringList parts = stored_hash.split(QChar('$'));
    if (parts.size() != 4 || parts[0] != QLatin1StringView(HASH_SCHEME)) return {};
    bool number = false;
    const int rounds = parts[1].toInt(&number);
    // Writing the number back rejects other spellings of the same value, such as "0600000".
    if (!number || rounds < 1 || rounds > MAX_STORED_ITERATIONS ||
        parts[1] != QString::number(rounds)) {
      return {};
    }
    const QString& salt = parts[2];
    const QString& digest = parts[3];
    // Runs before the costly derivation, so a malformed row is refused without hashing.
    if (!is_lower_hex(salt, -1) || !is_lower_hex(digest, DIGEST_BYTES * 2) || salt != stored_salt) {
      return {};
    }
    const bool matches = digests_equal(hash_secret(secret, salt, rounds).digest_hex, digest);
    // A match at 240000 rounds gives {true, true}, one at 600000 gives {true, false}.
    return {matches, matches && rounds < CURRENT_PBKDF2_ITERATIONS};
  } catch (const std::runtime_error&) {
    return {};
  }
}

bool digests_equal(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8();
  const QByteArray y = b.toUtf8();
  // Lengths are not secret (always 64 hex digits); only the content comparison must not leak.
  if (x.size() != y.size()) return false;
  return CRYPTO_memcmp(x.constData(), y.constData(), static_cast<size_t>(x.size())) == 0;
}

}  // namespace pellora::client
