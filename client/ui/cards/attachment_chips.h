#pragma once
// The files a sent message carried, as chips under it: name, size and type of each (the bytes
// were sent once and are not kept).
#include <QFrame>
#include <QJsonArray>
#include <QString>

#include "client/ui/style/theme.h"

namespace pellora::client {

// One chip per {name, size, type} record; the chips' texts are "name · 12.3 KiB · type".
QFrame* make_attachment_chips(const Palette& theme, const QJsonArray& files,
                              QWidget* parent = nullptr);
// "0 B", "512 B", "1.5 KiB", "2.0 MiB".
QString attachment_size_text(qint64 bytes);

}  // namespace pellora::client
