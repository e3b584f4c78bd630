/*
 * Turns the JSON records of a message's files into a row of small bordered labels, with each size
 * rounded to a readable unit.
 */
#include "client/ui/cards/attachment_chips.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>

namespace pellora::client {

QString attachment_size_text(qint64 bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  if (bytes < 1024 * 1024) return QStringLiteral("%1 KiB").arg(bytes / 1024.0, 0, 'f', 1);
  return QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

QFrame* make_attachment_chips(const Palette& theme, const QJsonArray& files, QWidget* parent) {
  auto* row = new QFrame(parent);
  row->setObjectName("AttachmentChips");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  for (const QJsonValue& entry : files) {
    const QJsonObject file = entry.toObject();
    // The three-argument arg() fills the places in one pass, so a "%2" inside a file name stays as
    // it is. A record without a size shows "0 B".
    auto* chip = new QLabel(QStringLiteral("%1 \u00B7 %2 \u00B7 %3")
                                .arg(file.value("name").toString(),
                                     attachment_size_text(
                                         static_cast<qint64>(file.value("size").toDouble())),
                                     file.value("type").toString()),
                            row);
    chip->setObjectName("AttachmentChip");
    // A name that holds markup is shown letter for letter.
    chip->setTextFormat(Qt::PlainText);
    chip->setStyleSheet(QStringLiteral("QLabel#AttachmentChip{border:1px solid %1;"
                                       "border-radius:8px;padding:2px 8px;color:%2;}")
                            .arg(theme["border"], theme["muted"]));
    layout->addWidget(chip);
  }
  layout->addStretch();
  return row;
}

}  // namespace pellora::client
