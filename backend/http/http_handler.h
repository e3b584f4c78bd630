#pragma once
// What the HTTP layer asks of the application it serves: a decision for each parsed request, the
// caller's name for the access log, and whatever the application keeps on each I/O loop (its
// upstream transfers). The layer above implements HttpHandler; the network code knows nothing of
// routes, models or upstreams.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/http/http_message.h"

namespace boost::asio {
class io_context;
}

namespace pellora::backend {

// The producer of a streamed (chunked) body, one line at a time. Runs on one I/O loop's thread:
// every call below and every call into the sink happen there.
class BodyStream {
 public:
  struct Sink {
    // Hands one line to the connection; false once the client has gone (nothing more is sent).
    std::function<bool(std::string line)> write_line;
    // The body is over: after its last line, or silently after a disconnect or stop.
    std::function<void()> end;
  };

  virtual ~BodyStream() = default;
  // Back-pressure from the connection: hold the source while the client's queue is full.
  virtual void hold() = 0;
  virtual void resume() = 0;
  // The client has gone: the source ends, nothing more is written.
  virtual void client_gone() = 0;
  // The server stops: the source ends silently.
  virtual void stop() = 0;
  // The drain time at shutdown ran out: the source ends with its error line.
  virtual void expire() = 0;
};

// What the application keeps on one I/O loop, made with the loop and used only on its thread.
class LoopResources {
 public:
  virtual ~LoopResources() = default;
  // On the loop's thread: ends everything it runs without calling back (the server is stopping).
  virtual void abandon_all() = 0;
};

// A whole answer, or (with `stream` set) the status line and headers of a chunked body whose
// lines the returned producer writes, given the resources of the connection's loop.
struct RouteAnswer {
  HttpResponse response;
  std::function<std::shared_ptr<BodyStream>(LoopResources& loop, BodyStream::Sink sink)> stream;
  // Kept by the connection until the stream's last byte is written (or the connection ends).
  std::shared_ptr<void> keep_until_sent{};
};

// Reply to a request later, from any thread.
using Reply = std::function<void(HttpResponse response)>;
// A route of a test or benchmark that answers when it likes.
using DeferredHandler = std::function<void(const HttpRequest& request, Reply reply)>;

// What the network layer does with one request: answer at once (cheap work, on the I/O thread),
// run blocking work on the worker pool and answer with its result, wait on the I/O thread
// without blocking it, or hand a reply to a deferred handler.
struct RouteDecision {
  std::optional<RouteAnswer> now;
  std::function<RouteAnswer()> on_pool;
  std::function<void(Reply reply)> deferred;
  // Work that waits on another server without blocking (the shared rate limit): run on the
  // connection's I/O thread with its loop's resources; it calls `answer` once, on that thread.
  std::function<void(LoopResources& loop, std::function<void(RouteAnswer)> answer)> on_loop;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Takes the request (its body is moved into the work). Called on I/O threads at once.
  virtual RouteDecision route(std::shared_ptr<HttpRequest> request) const = 0;
  // Who sent the request, as the access log names it.
  virtual std::string caller(const HttpRequest& request) const = 0;
  // The resources of one new I/O loop (before serving begins); null when it needs none.
  virtual std::unique_ptr<LoopResources> make_loop_resources(boost::asio::io_context& io) const = 0;
};

}  // namespace pellora::backend
