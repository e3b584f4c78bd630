#pragma once
// The event loop that runs upstream HTTP transfers (libcurl easy handles) without a thread of
// their own, and the timers they need. Every call, and every callback, happens on the loop's one
// thread; CurlMultiLoop is the implementation (each I/O loop of the server has one).
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace pellora::backend {

class H2Client;

class TransferLoop {
 public:
  virtual ~TransferLoop() = default;
  // Runs `easy`; `done` is called once with its result, unless remove() came first.
  virtual void add(CURL* easy, std::function<void(CURLcode)> done) = 0;
  // Ends a running transfer without calling its `done`. Never from inside its own callbacks.
  virtual void remove(CURL* easy) = 0;
  // Calls `fn` once after `delay`, unless cancelled with the returned token first.
  virtual std::uint64_t call_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel_call(std::uint64_t token) = 0;
  // The loop's own HTTP/2 connections for streamed answers, where it has them.
  virtual H2Client* http2() { return nullptr; }
};

}  // namespace pellora::backend
