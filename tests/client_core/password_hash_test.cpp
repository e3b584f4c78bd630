// PBKDF2-HMAC-SHA256 digests of passwords and security answers.
#include "client/core/password_hash.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <set>

namespace pellora::client {
namespace {

// Expected digests from an independent PBKDF2 implementation (240000 rounds, 32 bytes).
TEST(HashSecret, MatchesReferenceVectors) {
  const struct {
    const char* secret;
    const char* salt_hex;
    const char* digest_hex;
  } cases[] = {
      {"password", "73616c74", "59b50f298aadfa0c3ecf5eb5fe6e97e93e5d8a5084d28701a57390ff215222ea"},
      {"pässwörd ✓", "000102030405060708090a0b0c0d0e0f",
       "a731defd66ceb062ec4ca05c08f5efc72cf7c35e7f006c557b07de4e69e3a789"},
      {"", "ff", "ea205e44e728b2e4c9bdd49542ca6ddb00bff8bb6f996c7202b81e835755751d"},
      // Upper-case salt digits name the same bytes.
      {"password", "73616C74", "59b50f298aadfa0c3ecf5eb5fe6e97e93e5d8a5084d28701a57390ff215222ea"},
  };
  for (const auto& c : cases) {
    // The salt is passed in, so the digest is repeatable. fromUtf8 decodes the literal first,
    // which the non-ASCII secret needs to reach the hash as the intended characters.
    const SecretHash h = hash_secret(QString::fromUtf8(c.secret), c.salt_hex);
    EXPECT_EQ(h.digest_hex.toStdString(), c.digest_hex) << c.secret;
  }
}

TEST(HashSecret, NewSaltsAreRandomLowerCaseHex) {
  static const QRegularExpression HEX32("^[0-9a-f]{32}$");
  static const QRegularExpression HEX64("^[0-9a-f]{64}$");
  // A set drops duplicates, so two equal salts among the three runs would leave fewer than 3
  // entries and fail the size check after the loop.
  std::set<QString> salts;
  for (int i = 0; i < 3; ++i) {
    const SecretHash h = hash_secret("same secret");
    EXPECT_TRUE(HEX32.match(h.salt_hex).hasMatch()) << h.salt_hex.toStdString();
    EXPECT_TRUE(HEX64.match(h.digest_hex).hasMatch()) << h.digest_hex.toStdString();
    // The stored salt reproduces the stored digest.
    EXPECT_EQ(hash_secret("same secret", h.salt_hex).digest_hex, h.digest_hex);
    salts.insert(h.salt_hex);
  }
  EXPECT_EQ(salts.size(), 3u);
}

TEST(HashSecret, RejectsDamagedSalt) {
  // "xyz" holds no hex digit, "abc" has an odd number of them, and "12 34" has a space between two
  // good pairs. QByteArray::fromHex skips such characters silently, so a bare call to it would not
  // reject them.
  for (const char* bad : {"xyz", "abc", "12 34"}) {
    EXPECT_THROW(hash_secret("secret", bad), std::runtime_error) << bad;
  }
}

TEST(DigestsEqual, ComparesWholeText) {
  // The unequal pairs differ in the last character only, in length with one text a prefix of the
  // other, or in letter case.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"abcd", "abcd", true}, {"abcd", "abce", false}, {"abcd", "abc", false},
      {"", "", true},         {"abcd", "ABCD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(digests_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace pellora::client
