#pragma once
// Walks what a screen reader gets of a window: the accessibility interfaces Qt's bridge reads
// (name, value, description, label relations, children, actions), never the widgets'
// properties. A control reads as named when its interface's name says something; a combo box
// (named by its current value on Linux) only through a label relation. A shown control that
// the walk through the children never reaches is not in the tree at all, and is listed too.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <functional>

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
    case QAccessible::ScrollBar:
      return true;
    default:
      return false;
  }
}

// The names of the labels that label this node (QLabel::setBuddy), as the bridge relays them.
inline QStringList label_names(QAccessibleInterface* iface) {
  QStringList names;
  if (!iface) return names;
  for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
    if (label) names << label->text(QAccessible::Name);
  }
  return names;
}

// What a screen reader says the node is called: its name, or, for a combo box, its label.
inline QString heard_name(QAccessibleInterface* iface) {
  if (!iface) return QString();
  const QStringList labels = label_names(iface);
  if (iface->role() == QAccessible::ComboBox) return labels.join(u' ');
  const QString name = iface->text(QAccessible::Name);
  return says_something(name) ? name : labels.join(u' ');
}

inline QString describe(QAccessibleInterface* iface) {
  QString what = QStringLiteral("role %1").arg(int(iface->role()));
  if (QObject* object = iface->object()) {
    what += QStringLiteral(" %1 '%2'")
                .arg(QString::fromLatin1(object->metaObject()->className()), object->objectName());
    if (auto* button = qobject_cast<QAbstractButton*>(object)) what += " text " + button->text();
    // A scroll bar is told apart by what it scrolls.
    if (iface->role() == QAccessible::ScrollBar) {
      for (QObject* up = object->parent(); up; up = up->parent()) {
        if (!up->inherits("QAbstractScrollArea")) continue;
        what += QStringLiteral(" of %1 '%2'")
                    .arg(QString::fromLatin1(up->metaObject()->className()), up->objectName());
        break;
      }
    }
  }
  return what;
}

inline bool is_control(QWidget* widget) {
  if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
      qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ||
      qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractItemView*>(widget)) {
    return true;
  }
  // A label with links is a control too: its links take the keyboard.
  auto* label = qobject_cast<QLabel*>(widget);
  return label && (label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
}

// Every node under `iface` reached through child(i), depth first; hidden ones only if asked.
inline void each_node(QAccessibleInterface* iface,
                      const std::function<void(QAccessibleInterface*)>& visit,
                      bool with_hidden = false, int depth = 0) {
  if (!iface || depth > 80) return;
  if (!with_hidden && iface->state().invisible) return;
  visit(iface);
  for (int i = 0; i < iface->childCount(); ++i) {
    each_node(iface->child(i), visit, with_hidden, depth + 1);
  }
}

// The node of `object` found by walking down from `root`, or null when the tree lacks it.
inline QAccessibleInterface* node_in_tree(QWidget* root, QObject* object, bool with_hidden = true) {
  QAccessibleInterface* found = nullptr;
  each_node(
      QAccessible::queryAccessibleInterface(root),
      [&](QAccessibleInterface* node) {
        if (!found && node->object() == object) found = node;
      },
      with_hidden);
  return found;
}

// Every interactive element under root without a name, or not in the tree, with the number
// checked.
struct UnnamedReport {
  QStringList unnamed;
  int checked = 0;
  QStringList listed;  // every element checked, with what a listener hears
};

inline UnnamedReport unnamed_elements(QWidget* root) {
  UnnamedReport report;
  QSet<QObject*> seen;
  each_node(QAccessible::queryAccessibleInterface(root), [&](QAccessibleInterface* node) {
    if (node->object()) seen.insert(node->object());
    QWidget* widget = qobject_cast<QWidget*>(node->object());
    if (!is_interactive_role(node->role()) && !(widget && is_control(widget))) return;
    ++report.checked;
    report.listed << describe(node) + " = " + heard_name(node);
    if (!says_something(heard_name(node))) report.unnamed << describe(node);
  });
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!is_control(widget) || !widget->isVisibleTo(root) || seen.contains(widget)) continue;
    // The combo box's own line edit and popup list belong to it.
    if (qobject_cast<QComboBox*>(widget->parentWidget())) continue;
    if (widget->inherits("QComboBoxPrivateContainer") ||
        (widget->parentWidget() && widget->parentWidget()->inherits("QComboBoxPrivateContainer")))
      continue;
    ++report.checked;
    report.unnamed << "not in the tree: " +
                          QString::fromLatin1(widget->metaObject()->className()) + " '" +
                          widget->objectName() + "' " + widget->accessibleName();
  }
  return report;
}

}  // namespace pellora::client::testing
