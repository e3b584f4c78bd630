#pragma once

#include <QFrame>
#include <QJsonArray>
#include <QList>
#include <QString>

#include "client/ui/style/theme.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace pellora::client {

class MessageWidget;

// The card of the clarifying question that waits for an answer ("ClarifyCard").
// GUI thread only; owned by its Qt parent.
class ClarifyQuestionWidget : public QFrame {
  Q_OBJECT

 public:
  // `options` holds {label, text} objects; only their trimmed, non-empty texts become choices.
  ClarifyQuestionWidget(const Palette& theme, const QString& question, const QJsonArray& options,
                        bool allows_custom, const QString& reason, bool can_back,
                        int question_number = 1, int maximum_questions = 10,
                        QWidget* parent = nullptr);

  // Recolours the card in place, so a theme change keeps the question and what was typed.
  void set_theme(const Palette& theme);

  QLabel* title_label() const { return _title_label; }
  QLabel* question_label() const { return _question_label; }
  QLabel* reason_label() const { return _reason_label; }  // null without a reason
  const QList<QPushButton*>& choice_buttons() const { return _choice_buttons; }
  QLineEdit* answer_field() const { return _answer_field; }      // null without the free-text row
  QPushButton* submit_button() const { return _submit_button; }  // null without it
  QPushButton* back_button() const { return _back_button; }      // null when it cannot go back
  QPushButton* restart_button() const { return _restart_button; }

 signals:
  void answered(const QString& text);
  void back_requested();
  void restart_requested();

 private slots:
  void _submit_text();

 private:
  QLabel* _title_label = nullptr;
  QLabel* _question_label = nullptr;
  QLabel* _reason_label = nullptr;
  QList<QPushButton*> _choice_buttons;
  QLineEdit* _answer_field = nullptr;
  QPushButton* _submit_button = nullptr;
  QPushButton* _back_button = nullptr;
  QPushButton* _restart_button = nullptr;
};

// The card of the finished prompt, editable before it is sent ("FinalPromptCard").
// GUI thread only; owned by its Qt parent.
class FinalPromptWidget : public QFrame {
  Q_OBJECT

 public:
  FinalPromptWidget(const Palette& theme, const QString& prompt, QWidget* parent = nullptr);

  QTextEdit* editor() const { return _editor; }
  QString prompt_text() const;  // the editor's plain text, trimmed
  QPushButton* back_button() const { return _back_button; }
  QPushButton* restart_button() const { return _restart_button; }
  QPushButton* copy_button() const { return _copy_button; }
  QPushButton* send_button() const { return _send_button; }

 signals:
  void send_requested(const QString& text);
  void copy_requested(const QString& text);
  void back_requested();
  void restart_requested();

 private:
  QTextEdit* _editor = nullptr;
  QPushButton* _back_button = nullptr;
  QPushButton* _restart_button = nullptr;
  QPushButton* _copy_button = nullptr;
  QPushButton* _send_button = nullptr;
};

// The message cards a duvizircation session shows besides its own two cards. None carries a
// message identifier, so none shows Edit, Regenerate or a pager.
inline constexpr const char* DUVIZIRER_LOADING_LABEL = "Duvizirer · GPT-5.4 Mini";
inline constexpr const char* DUVIZIRER_RECAP_LABEL = "Duvizirer";
// What a screen reader hears for a recap card and for the answer card under it.
inline constexpr const char* RECAP_CARD_NAME = "Recap of the clarifying question";
inline constexpr const char* ANSWER_CARD_NAME = "Your answer to the clarifying question";

// "Thinking" card of a step in flight, headed "Pellora AI  ·  Duvizirer · GPT-5.4 Mini".
MessageWidget* make_duvizirer_loading_card(const Palette& theme, QWidget* parent = nullptr);
// Error card of a failed step: the text in the danger colour and a "Retry" button.
MessageWidget* make_duvizirer_error_card(const Palette& theme, const QString& text,
                                         QWidget* parent = nullptr);
// The user's answer as a plain-text user bubble.
MessageWidget* make_answer_card(const Palette& theme, const QString& answer,
                                QWidget* parent = nullptr);
// An answered question repeated after a rebuild: "**Clarifying question:** {question}" as
// Markdown under the header "Pellora AI  ·  Duvizirer", so the lead-in shows bold.
MessageWidget* make_recap_card(const Palette& theme, const QString& question,
                               QWidget* parent = nullptr);

// Adds a "Remember this" button under the text of a session's recap or answer card (a built
// card); the caller connects it.
inline constexpr const char* REMEMBER_BUTTON_TEXT = "Remember this";
QPushButton* add_remember_button(MessageWidget& card);

// Name the question and final-prompt cards and their controls for screen readers
// (clarify_widgets_names.cpp).
void name_clarify_card(ClarifyQuestionWidget& card, const QString& question);
void name_final_prompt_card(FinalPromptWidget& card);

}  // namespace pellora::client
