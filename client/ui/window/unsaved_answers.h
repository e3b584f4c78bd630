#pragma once
// Answers the local store refused (a full disk), kept in the window's memory until "Save again"
// (or the next message of their chat) gets them stored. They outlive a chat switch: reopening
// the chat shows them again at its end.
#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

namespace pellora::client {

class MessageWidget;

struct UnsavedAnswer {
  int key = 0;  // names it for its card's buttons
  QString chat_id = {};
  std::optional<QString> regenerate_message_id = {};  // a new variant of that message
  QString text = {};
  QString model = {};
  QJsonArray sources = {};
  QString notice = {};              // why the answer stopped early, if it did
  QString interrupted_reason = {};  // set: the text of an answer that broke off
  // Credits of its "done" line that could not be taken off the balance yet; they are taken in
  // the same transaction that stores the answer.
  double unpaid_credits = 0;
  QString refusal = {};  // the store's last sentence
  QPointer<MessageWidget> card = {};
};

struct UnsavedAnswers {
  std::vector<UnsavedAnswer> answers;
  int next_key = 1;

  UnsavedAnswer* find(int key) {
    for (UnsavedAnswer& answer : answers) {
      if (answer.key == key) return &answer;
    }
    return nullptr;
  }
};

}  // namespace pellora::client
