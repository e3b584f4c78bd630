#pragma once
// The sidebar's chat list: a list view over a ChatListModel whose rows are ChatListRow widgets
// made only for the rows in and near the view, and reused as it scrolls, so a list of 10,000
// chats costs what one of a screenful does. The view's current index is the row the keys move;
// the highlighted ("selected") row is the one the window marks. GUI thread only.
#include <QHash>
#include <QList>
#include <QListView>
#include <QPoint>
#include <QString>
#include <vector>

namespace pellora::client {

class ChatListModel;
class ChatListRow;

class ChatListView : public QListView {
  Q_OBJECT

 public:
  // Rows made beyond each edge of the view, so a scroll step finds its rows ready.
  static constexpr int ROWS_BEYOND_VIEW = 8;

  explicit ChatListView(QWidget* parent = nullptr);

  ChatListModel* chat_model() const { return _model; }

  int count() const;
  // The current row (the one the keys move), or -1.
  int currentRow() const;
  QString chat_id_at(int row) const;
  // The current row's chat, or empty.
  QString current_chat_id() const;

  // The row widget shown for `row`, or null while that row is far from the view.
  ChatListRow* row_widget(int row) const;
  // The made row widgets, top to bottom, with their rows.
  std::vector<std::pair<int, ChatListRow*>> made_rows() const;

  // The highlighted chat (the open one, as the window last marked it); empty for none.
  void set_highlighted_chat(const QString& chat_id);
  // The row that shows the keyboard's ring (-1: none).
  void set_ring_row(int row);

  // Lays out and places the row widgets now (they follow every change by themselves).
  void place_rows();

 signals:
  void row_clicked(const QString& chat_id);
  void row_menu_requested(const QString& chat_id, const QPoint& global_point);

 protected:
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;

 private:
  ChatListRow* _take_row(bool with_snippet);
  void _bind(ChatListRow* widget, int row);
  // The first row whose bottom is below y, by halving (rows are laid out top to bottom).
  int _row_at_y(int y) const;

  ChatListModel* _model = nullptr;
  QHash<QString, ChatListRow*> _made;  // chat id -> its row widget
  std::vector<std::pair<int, ChatListRow*>> _placed;  // the made rows, top to bottom
  QList<ChatListRow*> _spare;           // hidden, ready to be reused
  QString _highlighted;
  QString _ring_chat;
  bool _placing = false;
};

}  // namespace pellora::client
