#pragma once
// The client's local store: accounts, chats, messages with answer variants, settings and the
// credit balance in one SQLite file; the backend access token lives in the credential store.
//
// Threads: one connection for the life of the object (an older file's search index is built on
// a second one of its own: message_index_builder.h), guarded by one re-entrant lock; every
// operation holds it for all its statements and any thread may call in (in Pellora the GUI
// thread does, and the sign-in dialog's helper thread for the account calls that hash; their
// PBKDF2 rounds run outside the lock). Every writing operation is one transaction, rolled back
// when a statement fails.
// Failures that break a rule, and any database failure, are thrown as StoreError.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/core/data_dir.h"  // utc_now, app_data_dir
#include "client/core/message_search.h"
#include "client/core/store_error.h"

struct sqlite3;

namespace pellora::client {

class CredentialStore;
class MessageIndexBuilder;

// The user-facing sentences of create_user's validation failures, in the order they are checked.
inline constexpr const char* INVALID_EMAIL_MESSAGE = "Enter a valid email address.";
inline constexpr const char* SHORT_PASSWORD_MESSAGE = "Password must be at least 8 characters.";
inline constexpr const char* MISSING_ANSWER_MESSAGE = "Enter a security answer.";
inline constexpr const char* DUPLICATE_EMAIL_MESSAGE = "An account with that email already exists.";

inline constexpr double STARTING_CREDITS = 1000.0;
inline constexpr int MIN_PASSWORD_LENGTH = 8;
inline constexpr const char* NEW_CHAT_TITLE = "New chat";
inline constexpr const char* CREDENTIAL_SERVICE = "Pellora";
inline constexpr const char* BACKEND_TOKEN_KEY = "backend_token";
// A file from before the message index with up to this many messages gets its index in the
// schema step (a fraction of a second); a larger one in the background after the window opens.
inline constexpr qint64 INLINE_INDEX_MESSAGES = 2000;

// One row of `users`.
struct UserRow {
  qint64 id = 0;
  QString email;
  QString password_hash;
  QString password_salt;
  QString security_question;
  QString security_answer_hash;
  QString security_answer_salt;
  double credits = 0.0;
  QString created_at;
};

// One row of `chats`.
struct ChatRow {
  QString id;
  qint64 user_id = 0;
  QString title;
  bool pinned = false;
  QString model;
  bool web_search = true;
  QString response_length;
  QString created_at;
  QString updated_at;
  QString answer_style;  // the chat's own "How answers should be"; empty: the account's
  qint64 rowid = 0;      // breaks ties in the list's order: newest created first
};

// One row of `messages`. variants and sources are the parsed JSON columns (bad or empty JSON reads
// as an empty list; non-text variants read as their JSON text); the raw column texts are kept too.
struct MessageRow {
  QString id;
  QString chat_id;
  QString role;
  QString content;
  QStringList variants;
  QString variants_json;
  int active_variant = 0;
  QString model;
  QJsonArray sources;  // [{title, url}, ...]
  QString sources_json;
  // Why the last variant stopped before it was whole (empty: it did not); shown with that variant.
  QString notice;
  qint64 sequence = 0;
  QString created_at;
  // Answers cut off by a failure: the variant's index (as text) -> the failure in plain words.
  QJsonObject interruptions;
  // The files sent with a user message: [{name, size, type}, ...]; never their bytes.
  QJsonArray attachments;
};

// One duvizircation interview, kept with its chat as it goes: the request's message, the
// questions asked and the answers given so far, and, once its final prompt was sent, that
// message. An interview without a final message is unfinished and can be resumed.
struct InterviewRow {
  QString request_message_id;
  QString chat_id;
  QString original;
  QJsonArray questions;  // question records, in order
  QJsonArray answers;    // {question, answer, topic, question_type}
  QString final_message_id;
  QString updated_at;
};

// Why the shown variant of `row` was cut off, or empty when it arrived whole.
QString interruption_of(const MessageRow& row);

class Database {
 public:
  // Opens (creating when missing) the file at db_path, applies the connection settings and the
  // schema step. credential_service names the credential-store service of "backend_token"
  // (tests pass their own so they never share an entry). Throws StoreError when the file
  // cannot be opened or is damaged.
  explicit Database(const QString& db_path, const QString& credential_service = CREDENTIAL_SERVICE);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  QString path() const { return _path; }

  // --- Settings ---
  // The saved value of key, or default_value when none was ever saved (a saved "" stays "").
  // "backend_token" is read from the credential store.
  QString setting(const QString& key, const QString& default_value = {});
  // Saves value under key, replacing any earlier one. "backend_token" goes to the credential store.
  void set_setting(const QString& key, const QString& value);
  // False when the credential store is missing or refused access; the token then lives in memory.
  bool credential_store_available() const;

  // --- Accounts ---
  // Validates (INVALID_EMAIL, SHORT_PASSWORD, MISSING_ANSWER, DUPLICATE_EMAIL, in that order) and
  // inserts the account with STARTING_CREDITS; returns its id. Throws StoreError.
  qint64 create_user(const QString& email, const QString& password, const QString& question,
                     const QString& answer);
  // Hashes are self-describing ("pbkdf2_sha256$rounds$salt$digest"); a row without a scheme is
  // the first format (240,000 rounds, salt in its own column) and keeps working. The hashing of
  // these three runs outside the lock, so they may be called from a helper thread.
  // The account when the e-mail exists and the password (as typed) matches; absent otherwise.
  // A match stored in an older format or with fewer rounds is stored again at today's count.
  std::optional<UserRow> authenticate(const QString& email, const QString& password);
  // The account with that id, or absent.
  std::optional<UserRow> user(qint64 user_id);
  // The stored security question for that e-mail, or absent.
  std::optional<QString> security_question(const QString& email);
  // True when the answer matched and the password was replaced (new salt); false otherwise. An
  // answer stored in an older format is stored again at today's count.
  bool reset_password(const QString& email, const QString& answer, const QString& new_password);

  // --- Credits ---
  // Adds delta to the balance (0 for a missing account), floored at 0.0; returns the new balance.
  double update_credits(qint64 user_id, double delta);

  // --- Chats ---
  // The account's chats whose title contains search (trimmed; SQLite LIKE, so ASCII case is
  // ignored and % and _ act as wildcards), pinned first, then newest updated_at first.
  std::vector<ChatRow> chats(qint64 user_id, const QString& search = {});
  // A new chat titled NEW_CHAT_TITLE, unpinned; returns its UUID.
  QString create_chat(qint64 user_id, const QString& model, bool web_search,
                      const QString& response_length = "balanced");
  // The chat, or absent.
  std::optional<ChatRow> chat(const QString& chat_id);
  // Sets any of "model", "title", "pinned", "web_search", "response_length", "answer_style"
  // (others ignored) and updated_at; writes nothing when no allowed field is given.
  void update_chat(const QString& chat_id, const QVariantMap& changes);
  // Deletes the chat and, through the cascade, its messages.
  void delete_chat(const QString& chat_id);

  // --- Messages ---
  // All messages of the chat in ascending sequence.
  std::vector<MessageRow> messages(const QString& chat_id);
  // --- Pages of messages: a long chat is read a page at a time, by its sequence index ---
  // How many messages the chat holds; with before_sequence, how many come before that sequence.
  qint64 message_count(const QString& chat_id,
                       std::optional<qint64> before_sequence = std::nullopt);
  // Up to `limit` messages just before before_sequence (the newest when absent), ascending.
  std::vector<MessageRow> messages_before(const QString& chat_id,
                                          std::optional<qint64> before_sequence, int limit);
  // Up to `limit` messages just after after_sequence, ascending.
  std::vector<MessageRow> messages_after(const QString& chat_id, qint64 after_sequence, int limit);
  // Up to `limit` messages from the position-th on (0: the first), ascending.
  std::vector<MessageRow> messages_at(const QString& chat_id, qint64 position, int limit);
  // One more than the chat's largest sequence; 1 when it has no messages.
  qint64 next_sequence(const QString& chat_id);
  // Appends a message at the next sequence and touches the chat's updated_at; returns its UUID.
  // Without variants, an assistant message gets [content] and any other role [].
  QString add_message(const QString& chat_id, const QString& role, const QString& content,
                      const QString& model = {},
                      const std::optional<QJsonArray>& sources = std::nullopt,
                      const std::optional<QStringList>& variants = std::nullopt,
                      const QString& notice = {});
  // The message, or absent.
  std::optional<MessageRow> message(const QString& message_id);
  // Shows variant index (clamped); nothing for a missing message or one without variants.
  void set_active_variant(const QString& message_id, int index);
  // Appends content as the newest, shown variant with its model and sources; returns its index,
  // or 0 (nothing written) for a missing message.
  // `notice` replaces the message's notice: it belongs to the newest variant.
  int add_variant(const QString& message_id, const QString& content, const QString& model,
                  const QJsonArray& sources, const QString& notice = {});
  // Replaces a user message's content and deletes every later message of its chat; returns
  // (chat id, the message's sequence), or absent for a missing or non-user message.
  std::optional<std::pair<QString, qint64>> edit_user_message_and_trim(const QString& message_id,
                                                                       const QString& new_content);
  // --- Work kept through failures (database.cpp, "Kept work") ---
  // Stores the text that arrived before an answer broke off, marked with `reason`: as a new
  // answer of the chat, or as the newest variant of regenerate_message_id. One transaction;
  // returns the message's id.
  QString add_interrupted_answer(const QString& chat_id,
                                 const std::optional<QString>& regenerate_message_id,
                                 const QString& content, const QString& model,
                                 const QString& reason);

  // Records the files sent with a message: [{name, size, type}, ...] (never their bytes).
  void set_message_attachments(const QString& message_id, const QJsonArray& attachments);

  // Runs `writes` (calls of this store) as one transaction: all of them are kept, or, when one
  // throws, none (the exception is passed on). Nested calls join the outer transaction.
  void in_one_transaction(const std::function<void()>& writes);

  // Stores the interview begun at request_message_id with its questions and answers so far
  // (replacing what was stored for it); the chat's updated_at is left alone.
  void save_interview(const QString& request_message_id, const QString& original,
                      const QJsonArray& questions, const QJsonArray& answers);
  // The interview is done: its final prompt was sent as final_message_id.
  void finish_interview(const QString& request_message_id, const QString& final_message_id);
  // Forgets an interview (its messages stay).
  void discard_interview(const QString& request_message_id);
  // The chat's interviews, oldest first; an interview whose request message is gone is left out.
  std::vector<InterviewRow> interviews(const QString& chat_id);

  // The chat's user and assistant messages as [{"role", "content"}, ...] in sequence order, up
  // to and including through_sequence when given.
  QJsonArray history_for_api(const QString& chat_id,
                             std::optional<qint64> through_sequence = std::nullopt);

  // --- Message search (message_search.cpp) ---
  // The account's chats whose messages (any variant) hold every word of query, ignoring case,
  // one match each (its first message that does), in the chat list's order. Empty for queries
  // shorter than MIN_MESSAGE_SEARCH_LENGTH or without a word that long.
  // While the index of an older file is still being built, only messages already in it are found.
  std::vector<MessageMatch> search_messages(qint64 user_id, const QString& query);
  // Stops what runs on this connection now, from any thread: it fails with a StoreError. For
  // a search that a newer one has overtaken.
  void interrupt();

  // --- The index of an older file, built in the background (database_index_state.cpp) ---
  // False while the messages of a file from before the index are still going into it.
  bool message_index_ready() const;
  // The share of messages in the index, 0-100.
  int message_index_percent() const;
  // Starts the background build when one is due and returns its builder (the store owns it and
  // stops it when it closes; later calls return the same one); nullptr when the index is whole.
  // GUI thread.
  MessageIndexBuilder* start_message_index();

 private:
  class Statement;
  class Transaction;
  friend class Statement;
  friend class Transaction;

  void _open();
  void _migrate();
  // Adds chats.answer_style to a file written before it existed; inside the schema transaction.
  void _add_chat_answer_style();
  void _exec(const char* sql);
  [[noreturn]] void _fail(int code, const char* what) const;
  qint64 _next_sequence_locked(const QString& chat_id);
  void _touch_chat(const QString& chat_id, const QString& now);
  std::optional<UserRow> _account_by_email(const QString& email);
  // Creates the trigram index of message texts and its triggers when missing, filling it from the
  // stored messages; runs inside the schema step's transaction.
  void _ensure_message_index();
  // Reads the background build's marks: whether one is due and how far it got.
  void _read_index_marks();
  // Adds the columns of interrupted answers and attachment lists to an older file; runs inside
  // the schema step's transaction.
  void _migrate_kept_work();

  QString _path;
  sqlite3* _db = nullptr;
  mutable std::recursive_mutex _lock;
  std::unique_ptr<CredentialStore> _credentials;
  bool _index_pending = false;
  int _index_percent = 100;
  std::unique_ptr<MessageIndexBuilder> _index_builder;
};

}  // namespace pellora::client
