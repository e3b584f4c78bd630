#pragma once
// One HTTP exchange with the Responses API on one libcurl easy handle: its options, the reading of
// the answer (server-sent events or a whole body), and the judgement of how it ended. Shared by
// the blocking calls and the streamed calls that run on a TransferLoop.
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/upstream/openai_types.h"
#include "backend/upstream/sse.h"

namespace pellora::backend::openai_detail {

using Clock = std::chrono::steady_clock;

void global_curl_init();
std::string dump_body(const nlohmann::json& body);
std::string dump_body(const nlohmann::ordered_json& body);
std::string responses_url(const OpenAIClientOptions& options);

struct Transfer {
  explicit Transfer(const OpenAIClientOptions& opts) : options(opts) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const OpenAIClientOptions& options;
  CURL* curl = nullptr;                          // null for an exchange made without curl
  const OpenAIEventHandler* on_event = nullptr;  // set for a stream
  const std::function<bool()>* keep_going = nullptr;
  // Looked at before each piece of a streamed answer: true holds the transfer (curl keeps the
  // piece and hands it over again once the transfer is resumed).
  const bool* hold = nullptr;
  bool held = false;

  long status = 0;
  std::size_t received = 0;  // body bytes of any status
  std::size_t events = 0;    // events handed to the caller
  std::string body;          // a structured response or an error body
  SseReader sse;
  bool stopped_by_caller = false;
  bool idle_timeout = false;
  std::exception_ptr failure;  // thrown inside a callback; passed on after curl returns
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;

  // The answer's headers that say whether and when to try again.
  std::string retry_after_ms;
  std::string retry_after;
  std::string should_retry;
  std::string request_id;  // the answer's x-request-id, logged with its failure

  bool streaming_answer() const { return on_event && status >= 200 && status < 300; }
  // One header of the answer (any case); a new status line forgets those of an earlier answer.
  void header(std::string_view name, std::string_view value);
  void status_line() {
    retry_after_ms.clear(), retry_after.clear(), should_retry.clear(), request_id.clear();
  }
  bool handle_event(const SseEvent& event);
  std::size_t write(const char* data, std::size_t size);
  int progress(curl_off_t ulnow);
};

struct CurlHandle {
  CURL* curl;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  CurlHandle() : curl(curl_easy_init()), _owned(true) {}
  // Borrows an easy handle that outlives this one: its settings are cleared before and after,
  // its open connections, TLS sessions and DNS answers are kept for the next exchange.
  explicit CurlHandle(CURL* reused) : curl(reused), _owned(false) {
    if (curl) curl_easy_reset(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() {
    // The handle must not keep pointers to this exchange's headers, buffers and callbacks.
    if (curl && !_owned) curl_easy_reset(curl);
    if (headers) curl_slist_free_all(headers);
    if (curl && _owned) curl_easy_cleanup(curl);
  }

 private:
  bool _owned;
};

// The request's headers besides the body's length, as HTTP/1.1 spells them (HTTP/2 lower-cases
// the names): the key, the body's type, and the answer's type (events for a stream).
inline constexpr const char* USER_AGENT = "Pellora-Backend";
std::vector<std::pair<std::string, std::string>> request_headers(const OpenAIClientOptions& options,
                                                                 bool stream);

// Sets every option of one exchange. `payload` and `transfer` must outlive the transfer. With
// `watch_progress` false no progress callback is installed (the loop keeps the time-out itself).
void configure(CurlHandle& handle, Transfer& transfer, const std::string& url,
               const std::string& payload, bool stream, bool watch_progress);

// What one attempt ended with, when it did not end the call.
struct AttemptFailure {
  OpenAIError error;
  bool retryable;
  std::optional<std::chrono::milliseconds> wait = {};  // what the service asked to wait
};

// The pause before the repeat of `failure`.
std::chrono::milliseconds retry_pause(const OpenAIClientOptions& options,
                                      const AttemptFailure& failure);

// Judges a finished exchange: nothing when the call is over (success or the caller's stop), an
// AttemptFailure for a failure that may be retried; throws for the rest. Stores a structured
// answer in `result`.
std::optional<AttemptFailure> judge(CurlHandle& handle, Transfer& transfer, CURLcode code,
                                    bool stream, nlohmann::json* result);
// The same for an exchange made without curl: `code` says how it ended (CURLE_OK, a time-out or
// another failure) and `detail` what failed.
std::optional<AttemptFailure> judge(Transfer& transfer, CURLcode code, const std::string& detail,
                                    bool stream, nlohmann::json* result);

}  // namespace pellora::backend::openai_detail
