#include "client/core/request_workers.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace pellora::client {

QJsonObject stop_result() {
  return QJsonObject{
      {QStringLiteral("stopped"), true},
      {QStringLiteral("sources"), QJsonArray{}},
      {QStringLiteral("credits_used"), 0.0},
  };
}

namespace {

QString seconds_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return QString::number(timeout.count() / 1000);
  return QString::number(double(timeout.count()) / 1000.0, 'g', 6);
}

QString connect_timeout_text(std::chrono::milliseconds timeout) {
  return QStringLiteral("Could not reach the backend within %1 seconds.")
      .arg(seconds_text(timeout));
}

QString read_timeout_text(std::chrono::milliseconds timeout) {
  return QStringLiteral("The backend sent no data for %1 seconds.").arg(seconds_text(timeout));
}

// A JSON value as text: strings as they are, everything else as compact JSON.
QString value_text(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default: {
      // Scalars: render inside an array and drop the brackets, so numbers keep JSON's form.
      const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
      return QString::fromUtf8(text.mid(1, text.size() - 2));
    }
  }
}

// A member as text: "" when missing or null.
QString member_text(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return {};
  return value_text(value);
}

QString backend_error_text(int status, const QByteArray& body) {
  QString detail;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error == QJsonParseError::NoError && document.isObject() &&
      document.object().contains(QLatin1StringView("detail"))) {
    detail = value_text(document.object().value(QLatin1StringView("detail")));
  } else {
    detail = QString::fromUtf8(body);
  }
  return QStringLiteral("Backend error %1: %2").arg(status).arg(detail);
}

QString parse_error_text(const QJsonParseError& error) {
  return QStringLiteral("Invalid JSON from the backend: %1 (at offset %2).")
      .arg(error.errorString())
      .arg(error.offset);
}

// True when bytes hold one valid JSON value that is not an object or array (42, "x", null),
// which QJsonDocument refuses at the top level although it is well-formed JSON.
bool is_json_scalar(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument wrapped = QJsonDocument::fromJson("[" + bytes + "]", &error);
  return error.error == QJsonParseError::NoError && wrapped.array().size() == 1 &&
         !wrapped.array().at(0).isArray() && !wrapped.array().at(0).isObject();
}

// Parses text the way a UTF-8 text reader would see it: invalid byte sequences become U+FFFD
// instead of failing the whole document.
QJsonDocument parse_json(const QByteArray& bytes, QJsonParseError* error) {
  QJsonDocument document = QJsonDocument::fromJson(bytes, error);
  if (error->error == QJsonParseError::IllegalUTF8String) {
    document = QJsonDocument::fromJson(QString::fromUtf8(bytes).toUtf8(), error);
  }
  return document;
}

// The HTTP client writes header values as given, so a line break inside one (a token pasted
// with a newline) would end the header early and smuggle the rest in as headers of its own. Such
// a request is refused before anything is sent; the text names the header, never its value.
std::optional<QString> header_problem(const HeaderMap& headers) {
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    for (const QChar c : it.value()) {
      if (c == u'\r' || c == u'\n' || c == u'\0') {
        return QStringLiteral(
                   "The %1 header contains a line break or null character; "
                   "nothing was sent to the backend.")
            .arg(it.key());
      }
    }
  }
  return std::nullopt;
}

QNetworkRequest make_request(const QString& url, const HeaderMap& headers) {
  QNetworkRequest request{QUrl(url)};
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  }
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  return request;
}

// What is left to read; an aborted reply is closed and has nothing.
QByteArray read_rest(QNetworkReply* reply) {
  return reply->isOpen() ? reply->readAll() : QByteArray();
}

int status_of(const QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Arms the connect time-out first and the per-wait read time-out once the connection is in use;
// every sign of life (bytes sent, headers, body data) starts the read wait again.
class Watchdog {
 public:
  Watchdog(QNetworkReply* reply, std::chrono::milliseconds connect, std::chrono::milliseconds read)
      : _connect(connect), _read(read) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, reply, [this, reply] {
      _fired = true;
      reply->abort();
    });
    auto alive = [this] { touch(); };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, alive);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [this](qint64 sent, qint64) {
      if (sent > 0) touch();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, alive);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, alive);
    _timer.start(_connect);
  }

  void touch() {
    _connected = true;
    _timer.start(_read);
  }
  void disarm() { _timer.stop(); }
  bool fired() const { return _fired; }
  QString text() const {
    return _connected ? read_timeout_text(_read) : connect_timeout_text(_connect);
  }

 private:
  std::chrono::milliseconds _connect;
  std::chrono::milliseconds _read;
  QTimer _timer;
  bool _fired = false;
  bool _connected = false;
};

// Splits bytes into lines as they arrive: a line ends at "\n", "\r" or "\r\n" (the empty line
// between "\r" and "\n" is skipped by the caller like any blank line). Each byte is searched
// once and moved at most once, so a very long line costs linear time.
class LineSplitter {
 public:
  void append(const QByteArray& data) { _buffer.append(data); }

  bool next(QByteArray& line) {
    const char* data = _buffer.constData();
    const qsizetype size = _buffer.size();
    for (qsizetype i = _scan; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') {
        line = _buffer.mid(_start, i - _start);
        _start = i + 1;
        _scan = _start;
        return true;
      }
    }
    _scan = size;
    return false;
  }

  // Drops the lines already handed out.
  void compact() {
    if (_start == 0) return;
    _buffer.remove(0, _start);
    _scan -= _start;
    _start = 0;
  }

  // The unterminated rest, once the body has ended.
  QByteArray take_rest() {
    QByteArray rest = _buffer.mid(_start);
    _buffer.clear();
    _start = _scan = 0;
    return rest;
  }

 private:
  QByteArray _buffer;
  qsizetype _start = 0;  // where the current line begins
  qsizetype _scan = 0;   // bytes before this were searched already
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonRequestThread

JsonRequestThread::JsonRequestThread(QString method, QString url, HeaderMap headers,
                                     std::optional<QJsonObject> payload, int timeout_seconds,
                                     QObject* parent)
    : QThread(parent),
      _method(std::move(method)),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _timeout(std::chrono::seconds(timeout_seconds)) {
  if (payload) _body = QJsonDocument(*payload).toJson(QJsonDocument::Compact);
}

JsonRequestThread::~JsonRequestThread() {
  _cancel();
  wait();
}

void JsonRequestThread::_cancel() {
  std::lock_guard lock(_reply_mutex);
  _cancelled = true;
  if (_reply) {
    QNetworkReply* reply = _reply;
    QMetaObject::invokeMethod(
        reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
  }
}

void JsonRequestThread::run() {
  if (const std::optional<QString> problem = header_problem(_headers)) {
    emit failed(*problem);
    return;
  }
  QNetworkAccessManager manager;
  const QNetworkRequest request = make_request(_url, _headers);
  const QByteArray body = _body.value_or(QByteArray());
  const QByteArray verb = _method.trimmed().toUpper().toUtf8();

  QNetworkReply* reply = nullptr;
  if (verb == "GET" && !_body) {
    reply = manager.get(request);
  } else if (verb == "POST") {
    reply = manager.post(request, body);
  } else {
    reply = manager.sendCustomRequest(request, verb, body);
  }

  Watchdog watchdog(reply, _timeout, _timeout);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  {
    std::lock_guard lock(_reply_mutex);
    _reply = reply;
    if (_cancelled) reply->abort();
  }
  if (!reply->isFinished()) loop.exec();
  watchdog.disarm();
  {
    std::lock_guard lock(_reply_mutex);
    _reply = nullptr;
  }

  const int status = status_of(reply);
  const QByteArray data = read_rest(reply);
  const QNetworkReply::NetworkError error = reply->error();
  const QString error_text = reply->errorString();
  delete reply;

  if (_cancelled) {
    emit failed(QStringLiteral("The request was cancelled."));
  } else if (watchdog.fired()) {
    emit failed(watchdog.text());
  } else if (status >= 400) {
    emit failed(backend_error_text(status, data));
  } else if (error != QNetworkReply::NoError) {
    emit failed(error_text);
  } else {
    QJsonParseError parse_error{};
    const QJsonDocument document = parse_json(data, &parse_error);
    if (parse_error.error != QJsonParseError::NoError &&
        !is_json_scalar(QString::fromUtf8(data).toUtf8())) {
      emit failed(parse_error_text(parse_error));
    } else if (!document.isObject()) {
      emit failed(QStringLiteral("The backend returned an invalid response."));
    } else {
      emit succeeded(document.object());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// StreamRequestThread

// One run of a stream worker: reads the lines as they arrive and emits exactly one terminal
// signal, turning every failure after a stop request into the stop result.
class StreamRun {
 public:
  StreamRun(StreamRequestThread& worker, QNetworkReply* reply, QEventLoop& loop)
      : _worker(worker), _reply(reply), _loop(loop) {}

  bool done() const { return _done; }

  void on_ready_read() {
    if (_done) return;
    if (status_of(_reply) >= 400) {
      _error_body += _reply->readAll();
      return;
    }
    _lines.append(_reply->readAll());
    drain();
    if (_done) _loop.quit();
  }

  // After the reply has finished or the loop was left: settles a run without a terminal yet.
  void settle(const Watchdog& watchdog) {
    if (_done) return;
    if (_worker._stop) return complete(stop_result());
    if (watchdog.fired()) return fail(watchdog.text());
    const int status = status_of(_reply);
    if (status >= 400) return fail(backend_error_text(status, _error_body + read_rest(_reply)));
    _lines.append(read_rest(_reply));
    drain();
    if (_done) return;
    if (_reply->error() != QNetworkReply::NoError) return fail(_reply->errorString());
    const QByteArray rest = _lines.take_rest();
    if (!rest.isEmpty()) handle_line(rest);
    if (!_done) fail(QStringLiteral("The response stream ended unexpectedly."));
  }

  void complete(const QJsonObject& result) {
    if (_done) return;
    _done = true;
    emit _worker.completed(result);
  }

  void fail(const QString& message) {
    if (_done) return;
    if (_worker._stop) return complete(stop_result());
    _done = true;
    emit _worker.failed(message);
  }

 private:
  void drain() {
    QByteArray line;
    while (!_done && _lines.next(line)) handle_line(line);
    _lines.compact();
  }

  void handle_line(const QByteArray& line) {
    if (_worker._stop) return complete(stop_result());
    if (line.isEmpty()) return;
    QJsonParseError error{};
    const QJsonDocument document = parse_json(line, &error);
    if (error.error != QJsonParseError::NoError) return fail(parse_error_text(error));
    if (!document.isObject()) {
      return fail(QStringLiteral("Invalid JSON from the backend: a stream line is not an object."));
    }
    const QJsonObject event = document.object();
    const QJsonValue type = event.value(QLatin1StringView("type"));
    if (!type.isString()) return;
    const QString name = type.toString();
    if (name == u"delta") {
      emit _worker.delta(member_text(event, QLatin1StringView("delta")));
    } else if (name == u"start") {
      emit _worker.started_stream(member_text(event, QLatin1StringView("model")));
    } else if (name == u"done") {
      complete(event);
    } else if (name == u"error") {
      // A null message carries no text, so it counts as missing.
      const QJsonValue message = event.value(QLatin1StringView("message"));
      QString text = message.isUndefined() || message.isNull()
                         ? QStringLiteral("AI request failed.")
                         : value_text(message);
      // What the user can act on goes under the fixed text; other members are not ours to read.
      const QJsonValue reason = event.value(QLatin1StringView("reason"));
      if (reason.isString() && !reason.toString().trimmed().isEmpty()) {
        text += QLatin1Char('\n') + reason.toString().trimmed();
      }
      fail(text);
    }
  }

  StreamRequestThread& _worker;
  QNetworkReply* _reply;
  QEventLoop& _loop;
  LineSplitter _lines;
  QByteArray _error_body;
  bool _done = false;
};

StreamRequestThread::StreamRequestThread(QString url, HeaderMap headers, QJsonObject payload,
                                         QObject* parent)
    : QThread(parent),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _payload(std::move(payload)) {}

StreamRequestThread::~StreamRequestThread() {
  stop();
  wait();
}

void StreamRequestThread::stop() {
  std::lock_guard lock(_reply_mutex);
  _stop = true;
  if (_reply) {
    // The reply lives on the worker thread: closing it there breaks a waiting read at once.
    QNetworkReply* reply = _reply;
    QMetaObject::invokeMethod(
        reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
  }
}

void StreamRequestThread::run() {
  if (_stop) {
    emit completed(stop_result());
    return;
  }
  if (const std::optional<QString> problem = header_problem(_headers)) {
    if (_stop) {
      emit completed(stop_result());
    } else {
      emit failed(*problem);
    }
    return;
  }
  QNetworkAccessManager manager;
  const QByteArray body = QJsonDocument(_payload).toJson(QJsonDocument::Compact);
  QNetworkReply* reply = manager.post(make_request(_url, _headers), body);

  Watchdog watchdog(reply, _connect_timeout, _read_timeout);
  QEventLoop loop;
  StreamRun stream(*this, reply, loop);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&stream] { stream.on_ready_read(); });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  {
    std::lock_guard lock(_reply_mutex);
    _reply = reply;
    if (_stop) reply->abort();
  }
  if (!reply->isFinished() && !stream.done()) loop.exec();
  watchdog.disarm();
  stream.settle(watchdog);
  {
    std::lock_guard lock(_reply_mutex);
    _reply = nullptr;
  }
  delete reply;
}

}  // namespace pellora::client
