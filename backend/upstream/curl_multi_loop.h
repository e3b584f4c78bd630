#pragma once
// A TransferLoop on an Asio io_context: one libcurl multi handle driven by
// curl_multi_socket_action, with curl's sockets watched by the io_context's reactor and curl's
// one timer on an Asio timer. Used only from the io_context's thread.
#include <memory>

#include "backend/upstream/transfer_loop.h"

namespace boost::asio {
class io_context;
}

namespace pellora::backend {

class CurlMultiLoop : public TransferLoop {
 public:
  explicit CurlMultiLoop(boost::asio::io_context& io);
  ~CurlMultiLoop() override;
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  void add(CURL* easy, std::function<void(CURLcode)> done) override;
  void remove(CURL* easy) override;
  std::uint64_t call_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel_call(std::uint64_t token) override;
  H2Client* http2() override { return _http2; }
  // Streamed answers over HTTPS go through `client` where it takes them (it outlives this loop's
  // transfers).
  void use_http2(H2Client* client) { _http2 = client; }

  // Ends every transfer and timer without calling back (the server is stopping).
  void abandon_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  H2Client* _http2 = nullptr;
};

}  // namespace pellora::backend
