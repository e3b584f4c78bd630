#pragma once

#include <QFrame>
#include <QList>
#include <QPoint>
#include <QString>

#include "client/core/message_search.h"

class QLabel;
class QPushButton;

namespace pellora::client {

// One chat of the sidebar list, drawn as a pill by the style sheet ("ChatPill"). The title is
// shortened to the row's width on every resize. GUI thread only; owned by its Qt parent.
class ChatListRow : public QFrame {
  Q_OBJECT

 public:
  ChatListRow(const QString& chat_id, const QString& title, bool pinned, QWidget* parent = nullptr);

  const QString& chat_id() const { return _chat_id; }
  const QString& full_title() const { return _full_title; }
  bool pinned() const { return _pinned; }
  QLabel* title_label() const { return _title_label; }
  QPushButton* menu_button() const { return _menu_button; }
  bool is_selected() const;

  // Shows another chat (or the same one renamed or pinned): a row is reused as the list scrolls.
  void set_chat(const QString& chat_id, const QString& title, bool pinned);

  // Highlight or plain look: sets the "selected" property and re-polishes at once.
  void set_selected(bool selected);

  // The width the title may take in a row of this width: max(70, width - 58).
  static int available_title_width(int row_width);

  // A chat found by its messages: one line under the title with the match's words marked. The
  // row grows to SNIPPET_ROW_HEIGHT. The text is shown as text, never as markup.
  static constexpr int SNIPPET_ROW_HEIGHT = 62;
  void set_snippet(const QString& text, const QList<SearchMark>& marks);
  QLabel* snippet_label() const { return _snippet_label; }
  const QString& snippet() const { return _snippet; }
  const QList<SearchMark>& snippet_marks() const { return _snippet_marks; }

 signals:
  void clicked(const QString& chat_id);
  void menu_requested(const QString& chat_id, const QPoint& global_point);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString _shown_title() const;
  void _show_snippet(int row_width);

  QString _chat_id;
  QString _full_title;
  bool _pinned = false;
  QLabel* _title_label = nullptr;
  QPushButton* _menu_button = nullptr;
  QLabel* _snippet_label = nullptr;
  QString _snippet;
  QList<SearchMark> _snippet_marks;
};

// Names the row and its options button for screen readers (chat_list_row_names.cpp).
void name_chat_row(ChatListRow& row);

}  // namespace pellora::client
