#pragma once
// The backend request workers: each runs exactly one HTTP exchange on its own thread and reports
// through signals, which reach receivers on the GUI thread as queued calls in emission order.
// A worker runs once (a retry makes a new one); it never touches widgets or the store.
// Every run ends with exactly one terminal signal, then the thread's own finished().
//
// Destroying a running worker (its parent window closing) cancels the exchange and waits for
// the thread, so it never outlives its owner.
#include <QJsonObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "client/core/backend_request.h"

class QNetworkReply;

namespace pellora::client {

// Time-outs of the streamed exchange: for connecting, and for each wait for data.
inline constexpr std::chrono::milliseconds STREAM_CONNECT_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds STREAM_READ_TIMEOUT{300'000};
// The default time-out of a JSON exchange, in seconds.
inline constexpr int JSON_DEFAULT_TIMEOUT_SECONDS = 120;

// {"stopped": true, "sources": [], "credits_used": 0.0}: how a stopped stream completes.
QJsonObject stop_result();

// One request with a JSON answer: GET /health, GET /models, POST /clarify.
class JsonRequestThread : public QThread {
  Q_OBJECT
 public:
  // timeout_seconds applies to connecting and, separately, to each wait for data.
  JsonRequestThread(QString method, QString url, HeaderMap headers,
                    std::optional<QJsonObject> payload = std::nullopt,
                    int timeout_seconds = JSON_DEFAULT_TIMEOUT_SECONDS, QObject* parent = nullptr);
  ~JsonRequestThread() override;

  // Finer time-out than whole seconds (tests); call before start().
  void set_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }
  // A body already written as JSON text, for peers promised an order of members; call before
  // start().
  void set_body(QByteArray body) { _body = std::move(body); }

  const QString& method() const { return _method; }
  const QString& url() const { return _url; }
  const HeaderMap& headers() const { return _headers; }
  // The body as sent, when there is one.
  const std::optional<QByteArray>& body() const { return _body; }
  std::chrono::milliseconds timeout() const { return _timeout; }

 signals:
  // A success status with a JSON object body.
  void succeeded(const QJsonObject& body);
  // Anything else, with the failure's text.
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  void _cancel();

  QString _method;
  QString _url;
  HeaderMap _headers;
  std::optional<QByteArray> _body;
  std::chrono::milliseconds _timeout;

  std::atomic<bool> _cancelled{false};
  std::mutex _reply_mutex;  // guards _reply, shared with the destructor's cancel
  QNetworkReply* _reply = nullptr;
};

// One POST /chat/stream read as NDJSON events as they arrive.
class StreamRequestThread : public QThread {
  Q_OBJECT
 public:
  StreamRequestThread(QString url, HeaderMap headers, QJsonObject payload,
                      QObject* parent = nullptr);
  ~StreamRequestThread() override;

  // Tests shorten the time-outs; call before start().
  void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
    _connect_timeout = connect;
    _read_timeout = read;
  }

  // Callable from any thread, any number of times, before, during or after the run. The run
  // then ends with completed(stop_result()), never with failed(); a waiting read breaks at once.
  void stop();
  bool stop_requested() const { return _stop.load(); }

  const QString& url() const { return _url; }
  const HeaderMap& headers() const { return _headers; }
  const QJsonObject& payload() const { return _payload; }

 signals:
  // A "start" event: its "model".
  void started_stream(const QString& model);
  // A "delta" event: its piece of the answer.
  void delta(const QString& text);
  // The whole "done" event, or the stop result after a stop.
  void completed(const QJsonObject& result);
  // The exchange failed and no stop was requested.
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  friend class StreamRun;

  QString _url;
  HeaderMap _headers;
  QJsonObject _payload;
  std::chrono::milliseconds _connect_timeout = STREAM_CONNECT_TIMEOUT;
  std::chrono::milliseconds _read_timeout = STREAM_READ_TIMEOUT;

  std::atomic<bool> _stop{false};
  std::mutex _reply_mutex;  // guards _reply: set and cleared by run(), closed by stop()
  QNetworkReply* _reply = nullptr;
};

}  // namespace pellora::client
