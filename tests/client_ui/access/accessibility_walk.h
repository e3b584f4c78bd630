#pragma once
// Walks what a screen reader sees of a window: its accessibility interfaces, and every control
// inside it, and lists each interactive element that has no name.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>

namespace pellora::client::testing {

// A name of symbols alone ("⋯", "⚙", "‹") says nothing to a listener.
inline bool says_something(const QString& name) {
  return std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isLetterOrNumber(); });
}

inline bool is_interactive_role(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Link:
    case QAccessible::ListItem:
    case QAccessible::SpinBox:
    case QAccessible::List:
      return true;
    default:
      return false;
  }
}

inline QString describe(QAccessibleInterface* iface) {
  QString what = QStringLiteral("role %1").arg(int(iface->role()));
  if (QObject* object = iface->object()) {
    what += QStringLiteral(" %1 '%2'")
                .arg(QString::fromLatin1(object->metaObject()->className()), object->objectName());
    if (auto* button = qobject_cast<QAbstractButton*>(object)) what += " text " + button->text();
  }
  return what;
}

inline bool is_control(QWidget* widget) {
  if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
      qobject_cast<QTextEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
      qobject_cast<QAbstractItemView*>(widget)) {
    return true;
  }
  // A label with links is a control too: its links take the keyboard.
  auto* label = qobject_cast<QLabel*>(widget);
  return label && (label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
}

inline void walk_tree(QAccessibleInterface* iface, QStringList& unnamed, QSet<QObject*>& seen,
                      int& interactive, QStringList& listed, int depth = 0) {
  if (!iface || depth > 60) return;
  if (iface->state().invisible) return;
  if (iface->object()) seen.insert(iface->object());
  QWidget* widget = qobject_cast<QWidget*>(iface->object());
  if (is_interactive_role(iface->role()) || (widget && is_control(widget))) {
    ++interactive;
    listed << describe(iface) + " = " + iface->text(QAccessible::Name);
    if (!says_something(iface->text(QAccessible::Name))) unnamed << describe(iface);
  }
  for (int i = 0; i < iface->childCount(); ++i) {
    walk_tree(iface->child(i), unnamed, seen, interactive, listed, depth + 1);
  }
}

// Every interactive element under root without an accessible name, with the number checked.
struct UnnamedReport {
  QStringList unnamed;
  int checked = 0;
  QStringList listed;  // every element checked, with its name
};

inline void listed_name(UnnamedReport& report, QAccessibleInterface* iface) {
  report.listed << describe(iface) + " = " + iface->text(QAccessible::Name);
}

inline UnnamedReport unnamed_elements(QWidget* root) {
  UnnamedReport report;
  QSet<QObject*> seen;
  walk_tree(QAccessible::queryAccessibleInterface(root), report.unnamed, seen, report.checked,
            report.listed);
  // Controls the tree does not list (a list's row widgets) are checked one by one.
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!is_control(widget) || !widget->isVisibleTo(root) || seen.contains(widget)) continue;
    // The combo box's own line edit and popup list belong to it.
    if (qobject_cast<QComboBox*>(widget->parentWidget())) continue;
    if (widget->inherits("QComboBoxPrivateContainer") ||
        (widget->parentWidget() && widget->parentWidget()->inherits("QComboBoxPrivateContainer")))
      continue;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    ++report.checked;
    if (iface) listed_name(report, iface);
    if (!iface || !says_something(iface->text(QAccessible::Name))) {
      report.unnamed << (iface ? describe(iface)
                               : QString::fromLatin1(widget->metaObject()->className()));
    }
  }
  return report;
}

}  // namespace pellora::client::testing
