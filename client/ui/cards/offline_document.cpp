/*
 * Turns Markdown into a document without images, so that showing it needs no outside resource. The
 * text is parsed first, then the image fragments are collected, and each is replaced by text in a
 * single edit. The resource override covers whatever is asked of the document while images are
 * still in it. Counting images uses the same scan as replacing them, so both agree on what an
 * image is.
 */
#include "client/ui/cards/offline_document.h"

#include <QImage>
#include <QList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QUrl>

namespace pellora::client {

QVariant OfflineTextDocument::loadResource(int type, const QUrl&) {
  if (type == QTextDocument::ImageResource) {
    QImage blank(1, 1, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so it has to be filled before it is handed out.
    blank.fill(Qt::transparent);
    return blank;
  }
  return QByteArray();
}

namespace {

struct ImageSpot {
  int position = 0;
  int length = 0;
  QTextCharFormat format;
};

// Collects copies of position, length and format before anything is edited, since an edit would
// upset the walk over blocks and fragments.
QList<ImageSpot> image_spots(const QTextDocument* document) {
  QList<ImageSpot> spots;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().isImageFormat()) {
        spots.append({fragment.position(), fragment.length(), fragment.charFormat()});
      }
    }
  }
  return spots;
}

bool is_web_address(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

}  // namespace

void set_offline_markdown(QTextDocument* document, const QString& markdown,
                          QTextDocument::MarkdownFeatures features) {
  document->setMarkdown(markdown, features);
  const QList<ImageSpot> spots = image_spots(document);
  if (spots.isEmpty()) return;
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  // From the end, so the positions of the images before stay valid.
  for (auto spot = spots.crbegin(); spot != spots.crend(); ++spot) {
    // The text shown is the first of these that is not empty: alternative text, title, web
    // address. If all are missing, the text stays empty and the image simply disappears.
    const QTextImageFormat image = spot->format.toImageFormat();
    const QUrl address(image.name());
    QString text = image.property(QTextFormat::ImageAltText).toString();
    if (text.isEmpty()) text = image.property(QTextFormat::ImageTitle).toString();
    if (text.isEmpty() && is_web_address(address)) text = address.toString();

    // The character look stays (bold, italics, an outer link); only the image goes.
    QTextCharFormat shown = spot->format;
    // Without clearing the object type the new text would still count as an image; the other
    // properties mean nothing on plain characters.
    for (const int property :
         {int(QTextFormat::ObjectType), int(QTextFormat::ImageName), int(QTextFormat::ImageAltText),
          int(QTextFormat::ImageTitle), int(QTextFormat::ImageWidth), int(QTextFormat::ImageHeight),
          int(QTextFormat::ImageQuality)}) {
      shown.clearProperty(property);
    }
    // An image already inside a link keeps that link's target, and its own address is not used.
    if (!shown.isAnchor() && is_web_address(address)) {
      shown.setAnchor(true);
      shown.setAnchorHref(address.toString());
      shown.setFontUnderline(true);
    }
    cursor.setPosition(spot->position);
    cursor.setPosition(spot->position + spot->length, QTextCursor::KeepAnchor);
    // Replaces the selected image. With images at 4 and 10, putting "cat" at 4 first would push
    // the second to 12.
    cursor.insertText(text, shown);
  }
  cursor.endEditBlock();
}

int image_count(const QTextDocument* document) {
  return int(image_spots(document).size());
}

}  // namespace pellora::client
