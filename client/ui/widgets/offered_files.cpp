/*
 * Turns pasted or dropped data into local paths or an image, and finds a free name for such an
 * image.
 */
#include "client/ui/widgets/offered_files.h"

#include <QMimeData>
#include <QUrl>
#include <QVariant>

namespace pellora::client {

OfferedFiles offered_files(const QMimeData* data) {
  OfferedFiles offer;
  if (data == nullptr) return offer;
  if (data->hasUrls()) {
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) offer.paths << url.toLocalFile();
    }
  }
  if (offer.paths.isEmpty() && data->hasImage()) {
    offer.image = qvariant_cast<QImage>(data->imageData());
  }
  return offer;
}

QString pasted_image_name(const QDateTime& when, const QStringList& taken) {
  const QString stem =
      QStringLiteral("Pasted image ") + when.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
  QString name = stem + QStringLiteral(".png");
  // Numbering starts at 2: if the plain name and " (2)" are both taken, the second pass yields "
  // (3)" and the loop ends.
  for (int copy = 2; taken.contains(name); ++copy) {
    name = QStringLiteral("%1 (%2).png").arg(stem).arg(copy);
  }
  return name;
}

}  // namespace pellora::client
