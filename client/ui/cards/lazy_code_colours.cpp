/*
 * Colours queued code blocks in slices driven by a zero-interval timer. start and add fill the
 * queue, and _step takes up to LINES_PER_STEP lines from its first block per timeout, dropping the
 * block when it is done. The timer runs while the queue holds work, which is what busy reports.
 */
#include "client/ui/cards/lazy_code_colours.h"

#include <QTextDocument>
#include <QTimer>

namespace pellora::client {

namespace {
// About 10 ms of work per turn: the window stays responsive while a long block takes colour.
constexpr int LINES_PER_STEP = 150;
}  // namespace

LazyCodeColours::LazyCodeColours(QObject* parent) : QObject(parent), _timer(new QTimer(this)) {
  _timer->setInterval(0);
  connect(_timer, &QTimer::timeout, this, &LazyCodeColours::_step);
}

LazyCodeColours::~LazyCodeColours() = default;

void LazyCodeColours::start(QTextDocument* document, const QList<ShownCode>& blocks,
                            const CodeColours& colours) {
  _pending.clear();
  _document = document;
  // Keeps the address, not a copy: the colours must outlive the colouring.
  _colours = &colours;
  for (const ShownCode& code : blocks) {
    if (!code.coloured_later) continue;
    // Pending owns a unique_ptr and cannot be copied, so the list holds shared pointers to it.
    auto pending = std::make_shared<Pending>();
    pending->code = code;
    pending->session = std::make_unique<CodeHighlightSession>(code.language);
    // A block whose session is not valid has nothing to colour and is not queued.
    if (pending->session->valid()) _pending.append(pending);
  }
  if (_pending.isEmpty()) {
    _timer->stop();
  } else {
    _timer->start();
  }
}

void LazyCodeColours::add(QTextDocument* document, const QList<ShownCode>& blocks,
                          const CodeColours& colours) {
  // Another document or another set of colours makes the queue useless, so it starts over with
  // these blocks.
  if (_document != document || _colours != &colours) {
    start(document, blocks, colours);
    return;
  }
  for (const ShownCode& code : blocks) {
    if (!code.coloured_later) continue;
    auto pending = std::make_shared<Pending>();
    pending->code = code;
    pending->session = std::make_unique<CodeHighlightSession>(code.language);
    if (pending->session->valid()) _pending.append(pending);
  }
  if (!_pending.isEmpty() && !_timer->isActive()) _timer->start();
}

bool LazyCodeColours::busy() const {
  return _timer->isActive();
}

void LazyCodeColours::_step() {
  // _document becomes null by itself when the document is destroyed; the queue is then dropped.
  if (!_document || _pending.isEmpty()) {
    _pending.clear();
    _timer->stop();
    return;
  }
  Pending& pending = *_pending.first();
  pending.next_line = colour_code_lines(_document, pending.code, *pending.session,
                                        pending.next_line, LINES_PER_STEP, *_colours);
  // Newlines plus one is the number of lines: a block of 400 lines stops at 150, 300 and 400, and
  // leaves the queue on the third turn.
  if (pending.next_line >= int(pending.code.displayed.count(QChar('\n'))) + 1 ||
      !pending.session->valid()) {
    _pending.removeFirst();
  }
  if (_pending.isEmpty()) _timer->stop();
}

}  // namespace pellora::client
