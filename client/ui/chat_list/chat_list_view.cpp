/*
 * Lays a small pool of row widgets over a list view that paints no items itself. Scrolling,
 * resizing, geometry updates and model changes lead to place_rows, which finds the rows in view,
 * reuses or makes widgets for them, fills them from the model and puts them where the view's own
 * layout has the items. Widgets move between the made map, keyed by chat id, and the spare list.
 * The highlighted chat and the ring's chat are remembered by id, so a widget gets the right look
 * whenever it is bound again.
 */
#include "client/ui/chat_list/chat_list_view.h"

#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>

#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/style/contrast.h"

namespace pellora::client {

namespace {

// The rows are drawn by their widgets; the view itself draws nothing for them, and asks their
// heights straight from the rows (laying out thousands of rows asks each one).
class NoPaintDelegate : public QStyledItemDelegate {
 public:
  NoPaintDelegate(const ChatListModel* model, QObject* parent)
      : QStyledItemDelegate(parent), _model(model) {}
  void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
  // The height follows the same test, an empty snippet or not, by which place_rows picks the kind
  // of widget. A row outside the model gets an empty size.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    if (index.row() < 0 || index.row() >= _model->rowCount()) return {};
    return QSize(0, _model->row(index.row()).snippet.isEmpty() ? ChatListModel::ROW_HEIGHT
                                                               : ChatListModel::SNIPPET_ROW_HEIGHT);
  }

 private:
  const ChatListModel* _model;
};

}  // namespace

ChatListView::ChatListView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("ChatList"));
  // The sidebar shows through: the rows are pills on it.
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  _model = new ChatListModel(this);
  setModel(_model);
  setItemDelegate(new NoPaintDelegate(_model, this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Equal rows are laid out without asking each one; rows with snippets are taller (place_rows
  // says which before each layout).
  setUniformItemSizes(true);
  // Connected after setModel, so the base view's own slots for these signals run first and it
  // already knows of the change when place_rows asks for the layout.
  const auto follow = [this] { place_rows(); };
  connect(_model, &QAbstractItemModel::modelReset, this, follow);
  connect(_model, &QAbstractItemModel::rowsInserted, this, follow);
  connect(_model, &QAbstractItemModel::rowsRemoved, this, follow);
  connect(_model, &QAbstractItemModel::rowsMoved, this, follow);
  connect(_model, &QAbstractItemModel::dataChanged, this, follow);
  connect(_model, &QAbstractItemModel::layoutChanged, this, follow);
}

int ChatListView::count() const {
  return _model->rowCount();
}

int ChatListView::currentRow() const {
  return currentIndex().isValid() ? currentIndex().row() : -1;
}

// Out-of-range rows, -1 included, give an empty id; current_chat_id, row_widget and set_ring_row
// lean on this instead of checking the row themselves.
QString ChatListView::chat_id_at(int row) const {
  if (row < 0 || row >= count()) return {};
  return _model->row(row).chat_id;
}

QString ChatListView::current_chat_id() const {
  return chat_id_at(currentRow());
}

ChatListRow* ChatListView::row_widget(int row) const {
  const QString id = chat_id_at(row);
  return id.isEmpty() ? nullptr : _made.value(id);
}

std::vector<std::pair<int, ChatListRow*>> ChatListView::made_rows() const {
  // As last placed, which every change of rows is followed by; checked all the same.
  std::vector<std::pair<int, ChatListRow*>> out;
  out.reserve(_placed.size());
  for (const auto& [row, widget] : _placed) {
    if (chat_id_at(row) == widget->chat_id()) out.emplace_back(row, widget);
  }
  return out;
}

// Touches the made widgets only; a row that scrolls in later gets its look from _bind.
void ChatListView::set_highlighted_chat(const QString& chat_id) {
  _highlighted = chat_id;
  for (ChatListRow* widget : _made) widget->set_selected(widget->chat_id() == _highlighted);
}

// The row is turned into a chat id at once, so the ring stays with its chat when rows move. It is
// drawn only if the view has the focus.
void ChatListView::set_ring_row(int row) {
  _ring_chat = chat_id_at(row);
  const QString ring =
      QStringLiteral("QFrame#ChatPill{border:2px solid %1;}").arg(application_palette()["accent"]);
  for (ChatListRow* widget : _made) {
    const QString wanted = widget->chat_id() == _ring_chat && hasFocus() ? ring : QString();
    // Setting a style sheet restyles the widget, so rows that already have the wanted one are left
    // alone.
    if (widget->styleSheet() != wanted) widget->setStyleSheet(wanted);
  }
}

void ChatListView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  place_rows();
}

void ChatListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  place_rows();
}

void ChatListView::updateGeometries() {
  QListView::updateGeometries();
  place_rows();
}

// With row bottoms at 47, 95 and 143, y = 60 first halves to rows 0 and 1, then settles on row 1.
// A y past the end gives the last row. An empty list gives 0, which is no valid row, so the caller
// checks the count first.
int ChatListView::_row_at_y(int y) const {
  int low = 0;
  int high = count() - 1;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (visualRect(_model->index(middle)).bottom() < y) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void ChatListView::place_rows() {
  // The layout work below can come back here through updateGeometries or scrollContentsBy. A
  // nested run would change _made and _placed under the loops, so it is dropped.
  if (_placing) return;
  _placing = true;
  if (const bool uniform = !_model->has_snippets(); uniformItemSizes() != uniform) {
    setUniformItemSizes(uniform);
  }
  // The search by y and the geometry set below both read visualRect, so a pending layout has to be
  // carried out first.
  executeDelayedItemsLayout();
  const int rows = count();
  int first = 0;
  // With no rows the range stays 0 to -1: the loops over it do nothing, and each made widget goes
  // to the spare list.
  int last = -1;
  if (rows > 0) {
    // If rows 20 to 30 of 100 are in view, widgets are made for rows 12 to 38.
    first = std::max(0, _row_at_y(0) - ROWS_BEYOND_VIEW);
    last = std::min(rows - 1, _row_at_y(viewport()->height()) + ROWS_BEYOND_VIEW);
  }
  // Rows that left the range, or whose kind changed, are put aside first.
  QHash<QString, ChatListRow*> kept;
  // Rows lacking a widget wait here until the widgets that left the range are spare, so a scroll
  // step reuses those before it creates new ones.
  std::vector<int> unmade;
  for (int row = first; row <= last; ++row) {
    const ChatListModel::Row& shown = _model->row(row);
    ChatListRow* widget = _made.take(shown.chat_id);
    // take() empties _made of the rows still in range, leaving just those that left it. A widget
    // with a snippet line never becomes a plain one again, so a mismatch of kind means another
    // widget.
    if (widget && (widget->snippet_label() != nullptr) != !shown.snippet.isEmpty()) {
      _spare.append(widget);
      widget = nullptr;
    }
    if (widget) {
      kept.insert(shown.chat_id, widget);
    } else {
      unmade.push_back(row);
    }
  }
  for (ChatListRow* widget : std::as_const(_made)) {
    widget->hide();
    _spare.append(widget);
  }
  _made = std::move(kept);
  for (const int row : unmade) {
    ChatListRow* widget = _take_row(!_model->row(row).snippet.isEmpty());
    _made.insert(_model->row(row).chat_id, widget);
  }
  _placed.clear();
  for (int row = first; row <= last; ++row) {
    ChatListRow* widget = _made.value(_model->row(row).chat_id);
    _placed.emplace_back(row, widget);
    // Bound before it is placed: a new snippet row gets its taller fixed height in set_snippet,
    // and setGeometry cannot exceed the fixed height in force.
    _bind(widget, row);
    widget->setGeometry(visualRect(_model->index(row)));
    if (!widget->isVisible()) widget->show();
  }
  _placing = false;
}

ChatListRow* ChatListView::_take_row(bool with_snippet) {
  for (qsizetype i = 0; i < _spare.size(); ++i) {
    if ((_spare[i]->snippet_label() != nullptr) == with_snippet) return _spare.takeAt(i);
  }
  // Starts plain and empty even when a snippet is wanted; _bind adds the second line. As a child
  // of the viewport it shares the coordinates of visualRect.
  auto* widget = new ChatListRow(QString(), QString(), false, viewport());
  // Read when pressed: a reused row may show another chat since it was made.
  connect(widget, &ChatListRow::clicked, this, &ChatListView::row_clicked);
  connect(widget, &ChatListRow::menu_requested, this, &ChatListView::row_menu_requested);
  return widget;
}

// Runs for each placed row at every placement, scroll steps included, so the snippet and the style
// sheet are compared before they are set.
void ChatListView::_bind(ChatListRow* widget, int row) {
  const ChatListModel::Row& shown = _model->row(row);
  widget->set_chat(shown.chat_id, shown.title, shown.order.pinned);
  if (!shown.snippet.isEmpty() &&
      (widget->snippet_label() == nullptr || widget->snippet() != shown.snippet ||
       widget->snippet_marks() != shown.marks)) {
    widget->set_snippet(shown.snippet, shown.marks);
  }
  widget->set_selected(shown.chat_id == _highlighted);
  const QString ring =
      shown.chat_id == _ring_chat && hasFocus()
          ? QStringLiteral("QFrame#ChatPill{border:2px solid %1;}")
                .arg(application_palette()["accent"])
          : QString();
  if (widget->styleSheet() != ring) widget->setStyleSheet(ring);
}

}  // namespace pellora::client
