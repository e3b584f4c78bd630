// Accounts, credits and ordinary settings on a real SQLite file.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

class Accounts : public StoreFixture {};

// Turns a refusal into its message so that tables can compare plain text. Success gives the marker
// "<created>". Only StoreError is caught; another exception escapes and fails the test. The
// security question is fixed, so it plays no part in these cases.
QString create_error(Database& db, const QString& email, const QString& password,
                     const QString& answer) {
  try {
    db.create_user(email, password, "Favourite colour?", answer);
  } catch (const StoreError& e) {
    return e.message();
  }
  return QStringLiteral("<created>");
}

// The checks run in the order address, password, answer. Each row has valid values before the
// field it tests, and some rows have bad ones after it, which must not change the message.
TEST_F(Accounts, CreateUserValidatesInOrder) {
  const struct {
    const char* email;
    const char* password;
    // Blanks around an answer do not count: " x " is one character and is refused, while "ab" is
    // accepted in CreateUserStoresNormalisedRow.
    const char* answer;
    const char* expected;
  } cases[] = {
      {"no-dot@host", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"has blank@host.com", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"two@@host.com", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"a@b@c.com", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"@host.com", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"user@.com", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"user@host.", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"", "password1", "blue", INVALID_EMAIL_MESSAGE},
      {"bad", "short", "", INVALID_EMAIL_MESSAGE},  // only the first failure is reported
      {"ok@host.com", "1234567", "blue", SHORT_PASSWORD_MESSAGE},
      {"ok@host.com", "    ", "", SHORT_PASSWORD_MESSAGE},
      {"ok@host.com", "äöüäöüä", "blue", SHORT_PASSWORD_MESSAGE},  // 7 characters, 14 bytes
      {"ok@host.com", "12345678", " x ", MISSING_ANSWER_MESSAGE},
      {"ok@host.com", "12345678", "   ", MISSING_ANSWER_MESSAGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s(create_error(*db, c.email, c.password, c.answer)), c.expected)
        << c.email << " / " << c.password << " / " << c.answer;
  }
  // None of the refused attempts may leave a row behind.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM users"), "0");
}

TEST_F(Accounts, PasswordLengthCountsBlanksAsTyped) {
  // Blanks count towards the 8 characters and stay part of the password.
  const struct {
    // " 23456 " has 7 characters with its blanks and is refused; "  3456  " has 8 and is accepted
    // although only 4 are digits.
    const char* password;
    bool accepted;
  } cases[] = {
      {"1234567", false}, {"12345678", true}, {" 2345678", true},
      {"2345678 ", true}, {" 23456 ", false}, {"  3456  ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new address for each case, so that a refusal can only come from the password and not from
    // a duplicate.
    const QString email = QStringLiteral("len%1@example.com").arg(++n);
    const QString password = QString::fromUtf8(c.password);
    const QString error = create_error(*db, email, password, "blue");
    EXPECT_EQ(error == "<created>", c.accepted) << '"' << c.password << "\": " << s(error);
    if (c.accepted) {
      EXPECT_TRUE(db->authenticate(email, password)) << c.password;
    }
    // For " 2345678" the trimmed "2345678" must fail, which shows that the blanks were hashed and
    // not dropped. Refused cases have no account to try.
    if (c.accepted && password.trimmed() != password) {
      EXPECT_FALSE(db->authenticate(email, password.trimmed())) << c.password;
    }
  }
}

TEST_F(Accounts, CreateUserStoresNormalisedRow) {
  // The padding is deliberate: address and question must come back trimmed, and the address in
  // lower case.
  const qint64 id = db->create_user("  Alice@Example.COM ", "12345678", "  Pet's name?  ", " Rex ");
  EXPECT_EQ(id, 1);
  const auto row = db->user(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->email, "alice@example.com");
  EXPECT_EQ(row->security_question, "Pet's name?");
  EXPECT_DOUBLE_EQ(row->credits, 1000.0);
  // Times are text in UTC with whole seconds and a fixed width, so comparing them as strings also
  // compares them in time.
  static const QRegularExpression TIME("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$");
  EXPECT_TRUE(TIME.match(row->created_at).hasMatch()) << s(row->created_at);
  // Self-describing: scheme, rounds, salt and digest; the salt column names the same salt.
  static const QRegularExpression STORED(
      "^pbkdf2_sha256\\$600000\\$([0-9a-f]{32})\\$[0-9a-f]{64}$");
  const QRegularExpressionMatch stored = STORED.match(row->password_hash);
  ASSERT_TRUE(stored.hasMatch()) << s(row->password_hash);
  EXPECT_EQ(stored.captured(1), row->password_salt);
  // 32 hexadecimal digits stand for 16 bytes of salt.
  EXPECT_EQ(row->password_salt.size(), 32);
  // Password and answer are salted separately, so equal texts would not give equal hashes.
  EXPECT_NE(row->password_salt, row->security_answer_salt);
  EXPECT_NE(row->password_hash, "12345678");

  // Same address in other capitals: refused.
  EXPECT_EQ(s(create_error(*db, "ALICE@example.com", "abcdefgh", "blue")), DUPLICATE_EMAIL_MESSAGE);
  // The id is 2: the refused duplicate just before used up no number.
  EXPECT_EQ(db->create_user("bob@example.com", "abcdefgh", "Q", "ab"), 2);
  EXPECT_FALSE(db->user(99));
}

TEST_F(Accounts, AuthenticateAndQuestionFindAnyCapitalisation) {
  // The blanks around the password matter: the cases below show that they must be typed, while
  // blanks around the address are ignored.
  const qint64 id = db->create_user("carol@example.com", " pass word ", "Town?", "Paris");
  const struct {
    const char* email;
    const char* password;
    bool ok;
  } cases[] = {
      {"carol@example.com", " pass word ", true},
      {"  CAROL@Example.com  ", " pass word ", true},
      {"carol@example.com", "pass word", false},  // blanks are part of the password
      {"carol@example.com", " PASS WORD ", false},
      {"nobody@example.com", " pass word ", false},
      {"carol@example.com", "", false},
  };
  for (const auto& c : cases) {
    const auto row = db->authenticate(c.email, c.password);
    EXPECT_EQ(row.has_value(), c.ok) << c.email << " / " << c.password;
    if (row) {
      EXPECT_EQ(row->id, id);
    }
  }
  // The fallback text makes a missing question show up as a readable mismatch instead of an access
  // to an empty optional.
  EXPECT_EQ(db->security_question(" CAROL@EXAMPLE.COM").value_or("<none>"), "Town?");
  EXPECT_FALSE(db->security_question("nobody@example.com"));
}

TEST_F(Accounts, ResetPassword) {
  db->create_user("dave@example.com", "original1", "Town?", "Paris");
  const auto before = db->user(1);
  // Each row must be refused for a single reason: unknown address, short password, or wrong
  // answer. "par is" shows that blanks inside an answer are not removed.
  const struct {
    const char* email;
    const char* answer;
    const char* new_password;
    bool changed;
  } cases[] = {
      {"nobody@example.com", "paris", "newpassword", false},
      {"dave@example.com", "paris", "1234567", false},  // too short, even with the right answer
      {"dave@example.com", "London", "newpassword", false},
      {"dave@example.com", "par is", "newpassword", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db->reset_password(c.email, c.answer, c.new_password), c.changed) << c.answer;
    // After every refusal the old password must still work, so a failed reset changes nothing.
    EXPECT_TRUE(db->authenticate("dave@example.com", "original1")) << c.answer;
  }
  // The answer matches whatever its capitals and surrounding blanks.
  EXPECT_TRUE(db->reset_password(" DAVE@example.com ", "  pARIS ", "brand-new-1"));
  EXPECT_FALSE(db->authenticate("dave@example.com", "original1"));
  EXPECT_TRUE(db->authenticate("dave@example.com", "brand-new-1"));
  const auto after = db->user(1);
  // A reset draws a new salt for the password but leaves the answer's hash and salt alone, so the
  // same answer serves for the next reset.
  EXPECT_NE(after->password_salt, before->password_salt);
  EXPECT_EQ(after->security_answer_hash, before->security_answer_hash);
  EXPECT_EQ(after->security_answer_salt, before->security_answer_salt);
}

TEST_F(Accounts, AnswersAndAddressesUseFullUnicodeLowerCase) {
  // Stored answer, answer given at reset, whether they match.
  const struct {
    const char* email;
    const char* stored;
    const char* given;
    bool matches;
  } cases[] = {
      {"greek@example.com", "ΟΔΟΣ", "οδος", true},  // a word-final capital sigma lowers to "ς"
      {"greek2@example.com", "οδος", " ΟΔΟΣ ", true},
      {"greek3@example.com", "ΣΟΦΙΑ", "σοφια", true},  // not final: "σ"
      {"umlaut@example.com", "MÜNCHEN", "münchen", true},
      {"dotted@example.com", "İZMIR", "i\u0307zmir", true},  // no Turkish rule: "i" + dot
      {"dotless@example.com", "İZMIR", "ızmir", false},
  };
  for (const auto& c : cases) {
    // Every case gets its own account, so a password changed by one cannot affect the next.
    db->create_user(c.email, "password1", "Q", QString::fromUtf8(c.stored));
    EXPECT_EQ(db->reset_password(c.email, QString::fromUtf8(c.given), "password2"), c.matches)
        << c.stored << " / " << c.given;
  }
  db->create_user("ΟΔΟΣ@Example.GR", "password1", "Q", "answer");
  // The six cases above took ids 1 to 6, so this account is 7. The sigma before "@" counts as
  // word-final and is stored as "ς".
  EXPECT_EQ(s(db->user(7)->email), "οδος@example.gr");
  EXPECT_TRUE(db->authenticate("οδος@example.gr", "password1"));
}

TEST_F(Accounts, DamagedStoredSaltNeverMatches) {
  db->create_user("erin@example.com", "password1", "Q", "answer");
  // "zz" is not hexadecimal, so the salt cannot be decoded. Login and reset must then answer with
  // a refusal even though the password and the answer are right.
  raw().exec("UPDATE users SET password_salt = 'zz', security_answer_salt = ''");
  EXPECT_FALSE(db->authenticate("erin@example.com", "password1"));
  EXPECT_FALSE(db->reset_password("erin@example.com", "answer", "password2"));
}

TEST_F(Accounts, CreditsFloorAtZero) {
  const qint64 id = db->create_user("fay@example.com", "password1", "Q", "answer");
  const struct {
    double delta;
    double balance;
  } steps[] = {{-0.125, 999.875}, {-989.875, 10.0}, {-25.0, 0.0}, {-1.0, 0.0}, {5.5, 5.5}};
  for (const auto& step : steps) {
    EXPECT_DOUBLE_EQ(db->update_credits(id, step.delta), step.balance) << step.delta;
    // The returned balance and the stored one are compared separately, since a caller may rely on
    // either.
    EXPECT_DOUBLE_EQ(db->user(id)->credits, step.balance) << step.delta;
  }
  // A missing account reads as 0 and nothing is created.
  EXPECT_DOUBLE_EQ(db->update_credits(42, -3.0), 0.0);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM users"), "1");
}

class Settings : public StoreFixture {};

TEST_F(Settings, DefaultsAndUpserts) {
  // Reading with a default does not save it; the row count at the end of the test would show an
  // extra key.
  EXPECT_EQ(db->setting("user:1:theme", "dark"), "dark");
  EXPECT_EQ(db->setting("current_user_id"), "");
  db->set_setting("user:1:theme", "light");
  EXPECT_EQ(db->setting("user:1:theme", "dark"), "light");
  db->set_setting("user:1:theme", "dark");
  // The default differs from the saved value here, so "dark" can only come from the row.
  EXPECT_EQ(db->setting("user:1:theme", "light"), "dark");
  db->set_setting("current_user_id", "");  // a saved empty value is not replaced by the default
  EXPECT_EQ(db->setting("current_user_id", "7"), "");
  // A key holding SQL must be stored and found as plain text, with the table intact.
  db->set_setting("key'); DROP TABLE users; --", "välue ✓");
  EXPECT_EQ(db->setting("key'); DROP TABLE users; --"), "välue ✓");
  // Three keys were written. The theme was saved twice but still has one row, as a second write
  // replaces the first.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM settings"), "3");
  EXPECT_EQ(raw().scalar("SELECT value FROM settings WHERE key = 'user:1:theme'"), "dark");
}

}  // namespace
}  // namespace pellora::client
