/*
 * Makes a label's accessible name follow its text. name_value_label() marks the label with a
 * property, the factory gives marked labels a ValueLabelInterface, and that interface builds the
 * name from the property and the current text at each query. show_value() then only has to change
 * the text and send the event.
 */
#include "client/ui/access/value_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>

namespace pellora::client {

namespace {

constexpr char VALUE_LABEL_PROPERTY[] = "pelloraValueLabelWhat";

class ValueLabelInterface : public QAccessibleWidget {
 public:
  explicit ValueLabelInterface(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

  QString text(QAccessible::Text kind) const override {
    const auto* label = static_cast<const QLabel*>(widget());
    switch (kind) {
      case QAccessible::Name: {
        const QString what = label->property(VALUE_LABEL_PROPERTY).toString();
        // With "Credit balance" and the text "12", the name reads "Credit balance: 12".
        return what.isEmpty() ? label->text() : what + QStringLiteral(": ") + label->text();
      }
      case QAccessible::Value:
        return label->text();
      default:
        return QAccessibleWidget::text(kind);
    }
  }
};

QAccessibleInterface* value_label_factory(const QString& class_name, QObject* object) {
  Q_UNUSED(class_name);
  auto* label = qobject_cast<QLabel*>(object);
  // The property's presence is the mark, not its content: an empty `what` still gets this
  // interface. For other objects the null result leaves the choice to Qt's other factories.
  if (label && label->property(VALUE_LABEL_PROPERTY).isValid()) {
    return new ValueLabelInterface(label);
  }
  return nullptr;
}

}  // namespace

void name_value_label(QLabel* label, const QString& what, const QString& description) {
  if (!label) return;
  // The static's initialiser runs once, so the factory is installed a single time however many
  // labels are named.
  static const bool installed = [] {
    QAccessible::installFactory(value_label_factory);
    return true;
  }();
  (void)installed;
  label->setAccessibleName(QString());
  label->setProperty(VALUE_LABEL_PROPERTY, QVariant(what));
  if (!description.isEmpty()) label->setAccessibleDescription(description);
  // An interface made before the label was marked is a plain label's: the next query makes ours.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(label);
  if (iface && !dynamic_cast<ValueLabelInterface*>(iface)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
  }
  QAccessibleEvent changed(label, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&changed);
}

void show_value(QLabel* label, const QString& text) {
  // An unchanged text sends no event, so a refresh with the same value is not announced again.
  if (!label || label->text() == text) return;
  // The text goes in first, because a reader may ask for the name as soon as the event arrives.
  label->setText(text);
  QAccessibleEvent changed(label, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&changed);
}

}  // namespace pellora::client
