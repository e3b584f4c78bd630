#pragma once
// A text document for model and backend text: it reads no file and no network address.
// Qt loads any local path an image names, whole and on the GUI thread (a FIFO blocks for good,
// /dev/zero grows without end); an answer, or a web page it quotes, must never reach that.
#include <QString>
#include <QTextDocument>

namespace pellora::client {

// Every resource it is asked for is answered from memory: an image is a blank placeholder
// (an empty answer would make Qt open the named file itself), anything else is empty.
class OfflineTextDocument : public QTextDocument {
  Q_OBJECT

 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

// Parses `markdown` into `document` and replaces every image with its alternative text; an
// image with an http(s) address becomes a link to it (inside a link it keeps that link).
void set_offline_markdown(QTextDocument* document, const QString& markdown,
                          QTextDocument::MarkdownFeatures features);

// How many images `document` still holds (tests and checks).
int image_count(const QTextDocument* document);

}  // namespace pellora::client
