#pragma once

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace pellora::client {

// Largest single file, and largest total of one message's pending files.
inline constexpr qint64 MAX_ATTACHMENT_BYTES = 15728640;
inline constexpr qint64 MAX_TOTAL_ATTACHMENT_BYTES = 26214400;
// Shown beside the chosen files: they are sent with the next message and not again.
inline constexpr char FILES_THIS_MESSAGE_ONLY[] = "These files go with this message only.";

// One file attached to the next message; it lives only in memory and is never stored.
struct Attachment {
  QString path;
  QString filename;
  QString mime_type;
  QString data_base64;
  qint64 size = 0;

  // The wire form the backend reads as an attachment: filename, mime_type, data_base64.
  QJsonObject api_dict() const;
};

// The media type for a file name's extension, whatever its case; "application/octet-stream"
// when the extension is unknown or missing.
QString attachment_mime_type(const QString& filename);

// The outcome of checking a pick of files against the limits, in the order they were chosen.
struct AttachmentPick {
  QList<Attachment> accepted;
  QStringList warnings;  // one user-facing sentence per refused file, in order
};

// Reads and checks the chosen files. `pending_total` is the size of the attachments already
// pending. An unreadable or too-large file is skipped; the first file that would take the total
// over the limit ends the pick.
AttachmentPick pick_attachments(const QStringList& paths, qint64 pending_total);

// A pasted image as a PNG file named `filename`, checked against the same limits; it has no
// path on disk.
AttachmentPick pick_pasted_image(const QImage& image, const QString& filename,
                                 qint64 pending_total);

}  // namespace pellora::client
