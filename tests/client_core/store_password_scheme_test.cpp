// Stored password and answer hashes that name their scheme and rounds: rows of the first format
// (a bare 240,000-round digest) keep working and are stored again at today's count after a
// successful use; damaged or unknown texts never match.
#include <QRegularExpression>

#include "client/core/database.h"
#include "client/core/password_hash.h"
#include "store_test_util.h"

namespace pellora::client::testing {
namespace {

const QString EMAIL = "old@example.com";
const QString PASSWORD = "an old password";
const QString ANSWER = "paris";  // stored trimmed and lower-cased

// "pbkdf2_sha256$600000$<salt>$<digest>" whose salt is the salt column's.
bool is_current(const std::string& hash, const std::string& salt) {
  static const QRegularExpression CURRENT(
      "^pbkdf2_sha256\\$600000\\$([0-9a-f]{32})\\$[0-9a-f]{64}$");
  const QRegularExpressionMatch match = CURRENT.match(QString::fromStdString(hash));
  return match.hasMatch() && match.captured(1).toStdString() == salt;
}

class PasswordScheme : public StoreFixture {
 protected:
  // A users row as the first format wrote it: bare digests, salts in their own columns.
  void insert_first_format_row() {
    const SecretHash password = hash_secret(PASSWORD, "00112233445566778899aabbccddeeff");
    const SecretHash answer = hash_secret(ANSWER, "ffeeddccbbaa99887766554433221100");
    raw().exec(
        "INSERT INTO users(email, password_hash, password_salt, security_question, "
        "security_answer_hash, security_answer_salt, credits, created_at) VALUES('" +
        s(EMAIL) + "', '" + s(password.digest_hex) + "', '" + s(password.salt_hex) +
        "', 'Town?', '" + s(answer.digest_hex) + "', '" + s(answer.salt_hex) +
        "', 12.5, '2024-01-01T00:00:00+00:00')");
  }
  std::string column(const char* name) {
    return raw().scalar(std::string("SELECT ") + name + " FROM users WHERE email = '" + s(EMAIL) +
                        "'");
  }
  std::string whole_row() {
    return raw().scalar(
        "SELECT email || '|' || password_hash || '|' || password_salt || '|' || "
        "security_question || '|' || security_answer_hash || '|' || security_answer_salt || '|' "
        "|| credits || '|' || created_at FROM users");
  }
};

TEST_F(PasswordScheme, FirstFormatFileOpensUnchangedAndSignsIn) {
  insert_first_format_row();
  const std::string before = whole_row();
  db.reset();
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(whole_row(), before) << "opening changes no account";

  // A wrong password fails and changes nothing.
  EXPECT_FALSE(db->authenticate(EMAIL, "a wrong password"));
  EXPECT_FALSE(db->authenticate(EMAIL, PASSWORD + " "));
  EXPECT_EQ(whole_row(), before);

  // The right one signs in and is stored again at today's count.
  const auto row = db->authenticate(" OLD@example.com ", PASSWORD);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->email, s(EMAIL).c_str());
  EXPECT_DOUBLE_EQ(row->credits, 12.5);
  const std::string hash = column("password_hash");
  EXPECT_TRUE(is_current(hash, column("password_salt"))) << hash;
  EXPECT_EQ(row->password_hash.toStdString(), hash);
  // The answer is not touched by a sign-in.
  EXPECT_EQ(column("security_answer_hash").size(), 64u);

  // The new format: right and wrong passwords, and no further rewrite.
  EXPECT_TRUE(db->authenticate(EMAIL, PASSWORD));
  EXPECT_FALSE(db->authenticate(EMAIL, "a wrong password"));
  EXPECT_EQ(column("password_hash"), hash);
}

TEST_F(PasswordScheme, FirstFormatAnswerResetsAndIsStoredAgain) {
  insert_first_format_row();
  const std::string before = whole_row();
  EXPECT_FALSE(db->reset_password(EMAIL, "London", "a brand new password"));
  EXPECT_EQ(whole_row(), before);

  ASSERT_TRUE(db->reset_password(EMAIL, "  PARIS ", "a brand new password"));
  EXPECT_TRUE(is_current(column("password_hash"), column("password_salt")));
  const std::string answer = column("security_answer_hash");
  EXPECT_TRUE(is_current(answer, column("security_answer_salt"))) << answer;
  EXPECT_FALSE(db->authenticate(EMAIL, PASSWORD));
  EXPECT_TRUE(db->authenticate(EMAIL, "a brand new password"));

  // The answer in its new format still resets, and a wrong one still fails.
  EXPECT_FALSE(db->reset_password(EMAIL, "London", "another new password"));
  EXPECT_TRUE(db->reset_password(EMAIL, "Paris", "another new password"));
  EXPECT_EQ(column("security_answer_hash"), answer) << "a current answer is kept";
}

TEST_F(PasswordScheme, FewerRoundsAreRaisedAfterASignIn) {
  const qint64 id = db->create_user(EMAIL, PASSWORD, "Town?", ANSWER);
  const SecretHash weak = hash_secret(PASSWORD, "0123456789abcdef0123456789abcdef", 1000);
  raw().exec("UPDATE users SET password_hash = 'pbkdf2_sha256$1000$" + s(weak.salt_hex) + "$" +
             s(weak.digest_hex) + "', password_salt = '" + s(weak.salt_hex) + "'");
  EXPECT_FALSE(db->authenticate(EMAIL, "a wrong password"));
  ASSERT_TRUE(db->authenticate(EMAIL, PASSWORD));
  EXPECT_EQ(db->user(id)->id, id);
  EXPECT_TRUE(is_current(column("password_hash"), column("password_salt")));
}

TEST(CheckSecret, DamagedOrUnknownTextsNeverMatch) {
  const QString salt = "0123456789abcdef0123456789abcdef";
  const SecretHash h = hash_secret("secret", salt, 1000);
  const QString good = "pbkdf2_sha256$1000$" + salt + "$" + h.digest_hex;
  ASSERT_TRUE(check_secret("secret", good, salt).matches);
  EXPECT_TRUE(check_secret("secret", good, salt).outdated);
  EXPECT_FALSE(check_secret("Secret", good, salt).matches);
  // The first format, with the reference digest of "password" and salt "salt".
  const QString first = "59bb5cf4b82125405ab5370938f0be4b4274da75f75cbac75b97cdd2e9034b75";
  EXPECT_TRUE(check_secret("password", first, "73616c74").matches);
  EXPECT_TRUE(check_secret("password", first, "73616c74").outdated);
  EXPECT_FALSE(check_secret("passwort", first, "73616c74").matches);

  const struct {
    const char* name;
    QString hash;
    QString salt_column;
  } cases[] = {
      {"other scheme", "argon2id$1000$" + salt + "$" + h.digest_hex, salt},
      {"zero rounds", "pbkdf2_sha256$0$" + salt + "$" + h.digest_hex, salt},
      {"rounds not a number", "pbkdf2_sha256$1e3$" + salt + "$" + h.digest_hex, salt},
      {"rounds with a sign", "pbkdf2_sha256$+1000$" + salt + "$" + h.digest_hex, salt},
      {"too many rounds", "pbkdf2_sha256$999999999$" + salt + "$" + h.digest_hex, salt},
      {"salt column differs", good, "00" + salt.mid(2)},
      {"empty salt column", good, ""},
      {"upper-case digest", "pbkdf2_sha256$1000$" + salt + "$" + h.digest_hex.toUpper(), salt},
      {"short digest", "pbkdf2_sha256$1000$" + salt + "$" + h.digest_hex.left(63), salt},
      {"extra part", good + "$x", salt},
      {"first format, damaged salt", first, "zz"},
      {"first format, no salt", first, ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(check_secret("secret", c.hash, c.salt_column).matches) << c.name;
    EXPECT_FALSE(check_secret("password", c.hash, c.salt_column).matches) << c.name;
  }
}

TEST(NewStoredSecret, NamesSchemeRoundsAndSalt) {
  const StoredSecret a = new_stored_secret("pässwörd ✓");
  const StoredSecret b = new_stored_secret("pässwörd ✓");
  EXPECT_TRUE(is_current(a.text.toStdString(), a.salt_hex.toStdString())) << s(a.text);
  EXPECT_NE(a.salt_hex, b.salt_hex);
  const SecretCheck check = check_secret(QString::fromUtf8("pässwörd ✓"), a.text, a.salt_hex);
  EXPECT_TRUE(check.matches);
  EXPECT_FALSE(check.outdated);
  // The digest is plain PBKDF2 at the stated count.
  EXPECT_EQ(a.text.section('$', 3),
            hash_secret(QString::fromUtf8("pässwörd ✓"), a.salt_hex, 600000).digest_hex);
}

}  // namespace
}  // namespace pellora::client::testing
