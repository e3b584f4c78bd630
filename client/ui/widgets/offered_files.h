#pragma once
// What a drop or a paste offers to attach: files from disk, or an image held in memory (a
// screenshot on the clipboard).
#include <QDateTime>
#include <QImage>
#include <QStringList>

class QMimeData;

namespace pellora::client {

struct OfferedFiles {
  QStringList paths;  // local files, in the order offered
  QImage image;       // null unless the offer is an image and no files

  bool empty() const { return paths.isEmpty() && image.isNull(); }
};

// Local file URLs win over an image (a file manager's copy may carry both); anything else (a
// web address, plain text) offers nothing, so it stays text for the composer.
OfferedFiles offered_files(const QMimeData* data);

// The name a pasted image is attached under: "Pasted image 2026-12-21 17.30.05.png" (local
// time); `taken` holds the names already pending, and a repeated name gets " (2)", " (3)"…
QString pasted_image_name(const QDateTime& when, const QStringList& taken);

}  // namespace pellora::client
