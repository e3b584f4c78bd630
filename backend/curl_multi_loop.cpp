/*
 * Runs curl's multi interface on an Asio loop without blocking it. Curl names the sockets and the
 * timeout it wants watched through two callbacks, Asio waits for them, and each wake-up goes back
 * into curl through act, which then reports the transfers that have finished. A second table holds
 * delayed calls that can be cancelled by their id. No lock guards the tables, so calls have to
 * come from the thread that runs the loop.
 */
#include "backend/curl_multi_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>

namespace pellora::backend {
namespace asio = boost::asio;

namespace {
// The flag makes the process-wide set-up run a single time, however many loops are built and even
// if two are built at once.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

struct CurlMultiLoop::Impl {
  // One socket that curl uses; the descriptor is curl's, we only watch it.
  struct Watched {
    explicit Watched(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT, or 0
    bool reading = false;
    bool writing = false;
    // Set when the descriptor is given up. A wait handler that is still queued keeps this object
    // alive through its shared_ptr and learns from the flag that it must do nothing.
    bool closed = false;
  };

  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  // Whoever takes an entry out decides its callback's fate, so a transfer removed in the meantime
  // is not reported.
  std::unordered_map<CURL*, std::function<void(CURLcode)>> transfers;
  std::unordered_map<std::uint64_t, std::unique_ptr<asio::steady_timer>> calls;
  std::uint64_t next_call = 1;
  int running = 0;

  explicit Impl(asio::io_context& context) : io(context), timer(context) {
    global_curl_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    abandon_all();
    // Curl may still call on_socket during the cleanup, so this has to happen while the maps
    // exist.
    curl_multi_cleanup(multi);
    // The descriptors are curl's: without the release, destroying each Watched would close a
    // number that may belong to something else by then.
    for (auto& [fd, watched] : sockets) watched->descriptor.release();
  }

  void abandon_all() {
    timer.cancel();
    for (auto& [id, t] : calls) t->cancel();
    calls.clear();
    // The callbacks are destroyed without being called. They live in a local map until the end, so
    // a remove made meanwhile finds no entry.
    auto running_transfers = std::move(transfers);
    transfers.clear();
    for (auto& [easy, done] : running_transfers) curl_multi_remove_handle(multi, easy);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Curl may close the descriptor right after this: stop watching it now.
      if (it != self->sockets.end()) {
        it->second->closed = true;
        it->second->descriptor.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    // Once curl waits only for reading (connected, request sent), watch the socket afresh: Asio
    // re-arms a wait with the events it has ever watched, and a kept interest in writing would
    // wake the loop once more for every piece the upstream sends.
    if (it != self->sockets.end() && (it->second->wanted & CURL_POLL_OUT) && what == CURL_POLL_IN) {
      it->second->closed = true;
      it->second->descriptor.release();
      self->sockets.erase(it);
      it = self->sockets.end();
    }
    std::shared_ptr<Watched> watched;
    if (it == self->sockets.end()) {
      watched = std::make_shared<Watched>(self->io, fd);
      self->sockets.emplace(fd, watched);
    } else {
      watched = it->second;
    }
    // Curl reports its whole interest each time, so the value replaces the old one and is not
    // merged with it.
    watched->wanted = what;
    self->arm(watched);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Curl has one timeout at a time: a new value replaces the last, and a negative one means that
    // no timer is wanted.
    self->timer.cancel();
    if (timeout_ms < 0) return 0;
    // Never act from inside curl's own call: the timer runs it from the loop.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self](const boost::system::error_code& error) {
      if (error) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // An Asio wait fires once, so each handler arms again after act for as long as curl wants that
  // direction. With CURL_POLL_INOUT both waits start; if the write fires first, the next arm
  // renews only the write, because reading is still true.
  void arm(const std::shared_ptr<Watched>& watched) {
    if ((watched->wanted & CURL_POLL_IN) && !watched->reading) {
      watched->reading = true;
      watched->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [this, watched](const boost::system::error_code& error) {
            watched->reading = false;
            if (watched->closed || error == asio::error::operation_aborted) return;
            // Curl's interest may have changed during the wait. The flag is already false, so a
            // later on_socket can start a new wait.
            if (!(watched->wanted & CURL_POLL_IN)) return;
            act(watched->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
            // act can make curl drop this very socket, and a released descriptor must not be
            // waited on.
            if (!watched->closed) arm(watched);
          });
    }
    if ((watched->wanted & CURL_POLL_OUT) && !watched->writing) {
      watched->writing = true;
      watched->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [this, watched](const boost::system::error_code& error) {
            watched->writing = false;
            if (watched->closed || error == asio::error::operation_aborted) return;
            if (!(watched->wanted & CURL_POLL_OUT)) return;
            act(watched->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
            if (!watched->closed) arm(watched);
          });
    }
  }

  void act(curl_socket_t fd, int events) {
    curl_multi_socket_action(multi, fd, events, &running);
    // One action can finish several transfers, so the message queue is emptied after each.
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // Copied now, because the message is no longer valid once the handle is removed.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      // The entry goes before the call: done may add the same handle again, and that new entry
      // must survive.
      auto done = std::move(it->second);
      transfers.erase(it);
      done(code);
    }
  }
};

CurlMultiLoop::CurlMultiLoop(asio::io_context& io) : _impl(std::make_unique<Impl>(io)) {}

CurlMultiLoop::~CurlMultiLoop() = default;

void CurlMultiLoop::add(CURL* easy, std::function<void(CURLcode)> done) {
  _impl->transfers[easy] = std::move(done);
  const CURLMcode code = curl_multi_add_handle(_impl->multi, easy);
  if (code != CURLM_OK) {
    auto callback = std::move(_impl->transfers[easy]);
    _impl->transfers.erase(easy);
    // Report it from the loop, never from inside the caller's own call.
    asio::post(_impl->io, [callback = std::move(callback)] { callback(CURLE_FAILED_INIT); });
  }
}

// Takes an unfinished transfer out without calling its callback. For one already reported the
// erase finds nothing, and curl is not touched.
void CurlMultiLoop::remove(CURL* easy) {
  if (_impl->transfers.erase(easy) > 0) curl_multi_remove_handle(_impl->multi, easy);
}

std::uint64_t CurlMultiLoop::call_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const std::uint64_t id = _impl->next_call++;
  auto timer = std::make_unique<asio::steady_timer>(_impl->io);
  timer->expires_after(delay);
  Impl* impl = _impl.get();
  timer->async_wait([impl, id, fn = std::move(fn)](const boost::system::error_code& error) {
    if (error) return;
    // A timer that has just expired may have its handler queued, without an error, when
    // cancel_call arrives. The missing entry then keeps fn from running.
    if (impl->calls.erase(id) == 0) return;
    fn();
  });
  _impl->calls.emplace(id, std::move(timer));
  return id;
}

void CurlMultiLoop::cancel_call(std::uint64_t token) {
  auto it = _impl->calls.find(token);
  if (it == _impl->calls.end()) return;
  it->second->cancel();
  _impl->calls.erase(it);
}

void CurlMultiLoop::abandon_all() {
  _impl->abandon_all();
}

}  // namespace pellora::backend
