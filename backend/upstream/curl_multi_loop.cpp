#include "backend/upstream/curl_multi_loop.h"

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace pellora::backend {
namespace asio = boost::asio;

namespace {
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

struct CurlMultiLoop::Impl {
  // Curl's sockets are watched in an epoll set of their own, level-triggered, changed only when
  // curl changes what it waits for; the loop watches that one descriptor. Watching each socket
  // through the loop's reactor instead costs a re-arming system call for every piece an
  // upstream sends, and a wake-up takes every ready socket at once.
  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  asio::posix::stream_descriptor ready;  // the epoll set; readable when a socket is ready
  bool watching = false;
  std::unordered_map<curl_socket_t, std::uint32_t> sockets;  // what each is watched for
  std::unordered_map<CURL*, std::function<void(CURLcode)>> transfers;
  std::unordered_map<std::uint64_t, std::unique_ptr<asio::steady_timer>> calls;
  std::uint64_t next_call = 1;
  int running = 0;

  explicit Impl(asio::io_context& context) : io(context), timer(context), ready(context) {
    global_curl_init();
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) throw std::runtime_error("Could not create an epoll set for upstream sockets.");
    ready.assign(set);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    abandon_all();
    curl_multi_cleanup(multi);
  }

  void abandon_all() {
    timer.cancel();
    for (auto& [id, t] : calls) t->cancel();
    calls.clear();
    auto running_transfers = std::move(transfers);
    transfers.clear();
    for (auto& [easy, done] : running_transfers) curl_multi_remove_handle(multi, easy);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    const int set = self->ready.native_handle();
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Curl may close the descriptor right after this: stop watching it now.
      if (it != self->sockets.end()) {
        ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
        self->sockets.erase(it);
      }
      return 0;
    }
    epoll_event event{};
    event.events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    event.data.fd = fd;
    if (it != self->sockets.end() && it->second == event.events) return 0;
    if (event.events == 0) {
      // Nothing wanted (a paused transfer): out of the set, or a hang-up would wake the loop
      // over and over.
      if (it != self->sockets.end()) ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
      self->sockets[fd] = 0;
      return 0;
    }
    // A descriptor curl closed without saying so has left the set by itself: add it afresh.
    int op = it != self->sockets.end() ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(set, op, fd, &event) != 0) {
      op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
      if (op < 0 || ::epoll_ctl(set, op, fd, &event) != 0) return -1;
    }
    self->sockets[fd] = event.events;
    self->watch();
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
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

  void watch() {
    if (watching || sockets.empty()) return;
    watching = true;
    ready.async_wait(asio::posix::descriptor_base::wait_read,
                     [this](const boost::system::error_code& error) {
                       // Cancelled: the loop is going (and this with it).
                       if (error == asio::error::operation_aborted) return;
                       watching = false;
                       if (!error) on_ready();
                       watch();
                     });
  }

  void on_ready() {
    constexpr int MAX_EVENTS = 256;
    epoll_event events[MAX_EVENTS];
    const int n = ::epoll_wait(ready.native_handle(), events, MAX_EVENTS, 0);
    for (int i = 0; i < n; ++i) {
      const curl_socket_t fd = events[i].data.fd;
      // An earlier socket's action may have ended this one: curl ignores a socket it has let go.
      if (sockets.find(fd) == sockets.end()) continue;
      int mask = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, mask, &running);
    }
    collect_finished();
  }

  void act(curl_socket_t fd, int events) {
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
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
