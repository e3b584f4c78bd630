#pragma once
// A TCP forwarder on 127.0.0.1 (a port of the system's choice) to 127.0.0.1:`target_port`, for
// the faults of a path that goes silent: freeze_all() makes every connection open at that moment
// stop passing bytes either way while both of its sockets stay open (a frozen proxy, a dropped
// route); connections made later pass bytes as usual. Runs on its own threads.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellora::test_support {

class TcpForwarder {
 public:
  explicit TcpForwarder(int target_port);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int port() const { return _port; }
  void freeze_all();
  int connections() const;  // accepted so far

 private:
  struct Link;
  void accept_loop();
  static void pump(Link& link, const std::atomic<bool>& stopping);

  int _target_port;
  int _listen_fd = -1;
  int _port = 0;
  std::atomic<bool> _stopping{false};
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<Link>> _links;
  std::vector<std::thread> _threads;
  std::thread _acceptor;
};

}  // namespace pellora::test_support
