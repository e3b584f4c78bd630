#include "client/ui/widgets/attachment.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

namespace pellora::client {
namespace {

QString too_large_text(const QString& name) {
  return QStringLiteral("%1 is larger than 15 MiB.").arg(name);
}

// Appends the file when it fits; false when it would take the total over the limit, which
// ends the pick.
bool accept_bytes(AttachmentPick& pick, qint64& total, const QString& path, const QString& name,
                  const QByteArray& bytes) {
  const qint64 size = bytes.size();
  if (size > MAX_ATTACHMENT_BYTES) {
    pick.warnings << too_large_text(name);
    return true;
  }
  if (total + size > MAX_TOTAL_ATTACHMENT_BYTES) {
    pick.warnings << QStringLiteral("The combined attachment limit is 25 MiB per message.");
    return false;
  }
  pick.accepted.append(Attachment{path, name, attachment_mime_type(name),
                                  QString::fromLatin1(bytes.toBase64()), size});
  total += size;
  return true;
}

}  // namespace

QJsonObject Attachment::api_dict() const {
  return QJsonObject{
      {"filename", filename},
      {"mime_type", mime_type},
      {"data_base64", data_base64},
  };
}

QString attachment_mime_type(const QString& filename) {
  // A name without an extension ("Makefile") is not guessed from the rest of the name.
  if (QFileInfo(filename).suffix().isEmpty()) return QStringLiteral("application/octet-stream");
  static const QMimeDatabase database;
  // Lower-cased so that "PHOTO.JPG" maps like "photo.jpg"; only the name is looked at, never
  // the bytes, so a file's content cannot change what the backend is told it is.
  const QMimeType type =
      database.mimeTypeForFile(filename.toLower(), QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return QStringLiteral("application/octet-stream");
  return type.name();
}

AttachmentPick pick_attachments(const QStringList& paths, qint64 pending_total) {
  AttachmentPick pick;
  qint64 total = pending_total;
  for (const QString& path : paths) {
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      pick.warnings << QStringLiteral("Could not read %1: %2").arg(name, file.errorString());
      continue;
    }
    // Judged by the size on disk first, so a huge file is refused without being loaded.
    if (file.size() > MAX_ATTACHMENT_BYTES) {
      pick.warnings << too_large_text(name);
      continue;
    }
    // Read one byte past the limit so a file that grew since it was measured is still caught.
    const QByteArray bytes = file.read(MAX_ATTACHMENT_BYTES + 1);
    if (file.error() != QFileDevice::NoError) {
      pick.warnings << QStringLiteral("Could not read %1: %2").arg(name, file.errorString());
      continue;
    }
    if (!accept_bytes(pick, total, path, name, bytes)) break;
  }
  return pick;
}

AttachmentPick pick_pasted_image(const QImage& image, const QString& filename,
                                 qint64 pending_total) {
  AttachmentPick pick;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (image.isNull() || !image.save(&buffer, "PNG")) {
    pick.warnings
        << QStringLiteral("Could not read %1: the image could not be saved as PNG.").arg(filename);
    return pick;
  }
  qint64 total = pending_total;
  accept_bytes(pick, total, QString(), filename, bytes);
  return pick;
}

}  // namespace pellora::client
