/*
 * Makes blocking calls to the Responses API over libcurl and reads facts out of the answers. A
 * public method serializes its body and hands it to call(), which repeats attempt() while the
 * failure is retryable and repeats are left; attempt() performs one exchange on a fresh handle.
 * While curl runs, its callbacks feed a Transfer, which cuts a streamed answer into events or
 * collects a body, and notes why it broke off, since curl's own code cannot tell a caller's stop
 * from a fault. The readers at the end accept missing or oddly typed members.
 */
#include "backend/openai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/http_error.h"
#include "backend/sse.h"
#include "backend/text.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An error body or a structured response larger than this is not one the service sends.
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;

// curl_global_init must run before the first easy handle is made; call_once lets clients be
// constructed on several threads without running it twice.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces every occurrence of the key, so no upstream text can carry it into our messages.
std::string scrub(std::string text, const std::string& key) {
  // find() with an empty key matches at every position, so without this return the loop would
  // insert the marker forever.
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
  }
  return text;
}

// Invalid UTF-8 inside a string becomes U+FFFD; the default error handler would throw and lose the
// whole call over one bad byte.
std::string dump_body(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_body(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Prefers the string at error.message and falls back to the raw body when that is absent or empty.
// Status 400 with {"error":{"message":"bad input"}} gives "Error code: 400 - bad input". A body
// that is not JSON parses to a discarded value, which is_object() rejects.
std::string status_message(long status, const std::string& body) {
  std::string detail;
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) detail = message->get<std::string>();
    }
  }
  if (detail.empty()) detail = body;
  detail = cut_code_points(sanitize_utf8(detail), 500);
  return "Error code: " + std::to_string(status) + " - " + detail;
}

// State of one exchange, reached by both curl callbacks through their user pointer. It keeps only
// references to the options and handlers, so those must outlive it. Each attempt needs a new one:
// its counters decide whether a repeat could show the caller an event twice.
struct Transfer {
  explicit Transfer(const OpenAIClientOptions& opts) : options(opts) {}
  const OpenAIClientOptions& options;
  CURL* curl = nullptr;
  const OpenAIClient::EventHandler* on_event = nullptr;  // set for a stream
  const std::function<bool()>* keep_going = nullptr;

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

  // Only a 2xx answer to a streaming call goes through the SSE reader; the error body of a refused
  // stream is collected, so status_message() can read it.
  bool streaming_answer() const { return on_event && status >= 200 && status < 300; }

  bool handle_event(const SseEvent& event) {
    if (event.data == "[DONE]") return true;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(event.data, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      throw OpenAIError("APIResponseValidationError",
                        "The response stream carried an event that is not a JSON object.");
    }
    // A type given only on the SSE event line is copied into the object, so the caller can judge
    // by "type"; one already in the data wins.
    if (!parsed.contains("type") && !event.event.empty()) parsed["type"] = event.event;
    ++events;
    if (!(*on_event)(parsed)) {
      stopped_by_caller = true;
      return false;
    }
    return true;
  }

  // Returning anything but the given size makes curl abort with a write error. When the caller or
  // an exception ended it, stopped_by_caller or failure holds the cause, and attempt() looks at
  // those first.
  std::size_t write(const char* data, std::size_t size) {
    last_activity = Clock::now();
    if (status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    received += size;
    if (streaming_answer()) {
      // An exception must not unwind through curl's C frames, so it is stored here and thrown
      // again once curl_easy_perform has returned.
      try {
        const bool more = sse.feed(std::string_view(data, size),
                                   [this](const SseEvent& event) { return handle_event(event); });
        return more ? size : 0;
      } catch (...) {
        failure = std::current_exception();
        return 0;
      }
    }
    if (body.size() + size > MAX_BODY_BYTES) {
      failure = std::make_exception_ptr(
          OpenAIError("APIResponseValidationError", "The response body is too large."));
      return 0;
    }
    body.append(data, size);
    return size;
  }

  // curl calls this regularly even when no data moves, which makes the silence limit and
  // keep_going work on a stalled connection. A nonzero return aborts the transfer.
  int progress(curl_off_t ulnow) {
    const auto now = Clock::now();
    // Sending counts as activity too; otherwise an upload longer than the timeout would be taken
    // for silence.
    if (ulnow != uploaded) {
      uploaded = ulnow;
      last_activity = now;
    }
    if (keep_going && *keep_going) {
      bool more = true;
      try {
        more = (*keep_going)();
      } catch (...) {
        failure = std::current_exception();
        return 1;
      }
      if (!more) {
        stopped_by_caller = true;
        return 1;
      }
    }
    // The limit is on silence, not on the whole call: with 180 s, an answer that sends a byte
    // every 100 s may run for hours.
    if (now - last_activity > options.timeout) {
      idle_timeout = true;
      return 1;
    }
    return 0;
  }
};

extern "C" std::size_t on_curl_write(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->write(data, size * count);
}

extern "C" int on_curl_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return static_cast<Transfer*>(user)->progress(ulnow);
}

// Owns the easy handle and its header list for one attempt. curl does not copy the list, so it may
// be freed only after the transfer.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// What one attempt ended with, when it did not end the call.
struct AttemptFailure {
  OpenAIError error;
  bool retryable;
};

// Runs one HTTP exchange. Returns normally when the call is over (success or the caller's stop);
// returns an AttemptFailure for a failure that may be retried; throws for the rest.
std::optional<AttemptFailure> attempt(const OpenAIClientOptions& options, const std::string& url,
                                      const std::string& payload, bool stream,
                                      const OpenAIClient::EventHandler* on_event,
                                      const std::function<bool()>* keep_going, json* result) {
  CurlHandle handle;
  if (!handle.curl) throw OpenAIError("APIConnectionError", "Connection error: no HTTP handle.");
  Transfer transfer(options);
  transfer.curl = handle.curl;
  transfer.on_event = stream ? on_event : nullptr;
  transfer.keep_going = keep_going;

  const std::string authorization = "Authorization: Bearer " + options.api_key;
  handle.headers = curl_slist_append(handle.headers, authorization.c_str());
  handle.headers = curl_slist_append(handle.headers, "Content-Type: application/json");
  handle.headers = curl_slist_append(
      handle.headers, stream ? "Accept: text/event-stream" : "Accept: application/json");
  // Large bodies (attachments) would otherwise wait for a "100 Continue" first.
  handle.headers = curl_slist_append(handle.headers, "Expect:");

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = handle.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps only this pointer and does not copy the payload, which must stay unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Pellora-Backend");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_curl_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_curl_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // The progress callback is off by default; without this line neither the silence limit nor
  // keep_going would be looked at.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  // Our own reasons come before curl's code, which after an abort from a callback is only a
  // generic error. A stored exception wins, then a caller's stop, which counts as a normal end.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.stopped_by_caller) return std::nullopt;
  // An answer without a body never runs write(), so the status is still 0 here.
  if (transfer.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
  const bool error_status = transfer.status == 429 || transfer.status >= 500;

  if (code != CURLE_OK) {
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT ||
                           (code == CURLE_ABORTED_BY_CALLBACK && transfer.idle_timeout);
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    std::string message = timed_out ? "Request timed out." : "Connection error: " + detail;
    // Nothing of an answer reached the caller: the call can be made again from the start.
    const bool retryable = transfer.received == 0 || (error_status && transfer.events == 0);
    return AttemptFailure{OpenAIError(timed_out ? "APITimeoutError" : "APIConnectionError",
                                      scrub(std::move(message), options.api_key)),
                          retryable};
  }
  if (transfer.status < 200 || transfer.status >= 300) {
    OpenAIError error("APIStatusError",
                      scrub(status_message(transfer.status, transfer.body), options.api_key),
                      static_cast<int>(transfer.status));
    // Retryable without looking at received: a complete 503 has body bytes, but they are an error
    // text and no part of an answer.
    if (error_status) return AttemptFailure{std::move(error), true};
    throw error;
  }
  if (!stream) {
    json parsed = json::parse(transfer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      throw OpenAIError("APIResponseValidationError", "The response body is not a JSON object.");
    }
    *result = std::move(parsed);
  }
  return std::nullopt;
}

void call(const OpenAIClientOptions& options, const std::string& payload, bool stream,
          const OpenAIClient::EventHandler* on_event, const std::function<bool()>* keep_going,
          json* result) {
  std::string url = options.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/responses";
  // The first attempt has number 0, so max_retries = 1 allows two in all: after number 0 fails, 0
  // >= 1 is false and number 1 runs, whose failure is thrown. An exception out of attempt() ends
  // the loop at once.
  for (int attempt_number = 0;; ++attempt_number) {
    auto failure = attempt(options, url, payload, stream, on_event, keep_going, result);
    if (!failure) return;
    if (!failure->retryable || attempt_number >= options.max_retries) throw failure->error;
    if (options.retry_pause.count() > 0) std::this_thread::sleep_for(options.retry_pause);
  }
}

template <class Json>
long long token_count(const Json& usage, const char* name, long long when_missing) {
  const auto it = usage.find(name);
  if (it == usage.end()) return when_missing;
  if (it->is_number_integer()) return it->template get<long long>();
  if (it->is_number_unsigned())
    return static_cast<long long>(it->template get<unsigned long long>());
  if (it->is_number_float()) {
    const double value = it->template get<double>();
    // Casting a double outside the range of long long is undefined, so NaN, infinities and
    // magnitudes from 9e18 up (the type ends near 9.22e18) become 0.
    return std::isfinite(value) && std::fabs(value) < 9e18 ? static_cast<long long>(value) : 0;
  }
  return 0;  // null or a value that is no count
}

template <class Json>
nlohmann::ordered_json usage_record(const Json& response) {
  long long input = 0, output = 0, total = 0;
  if (response.is_object()) {
    const auto usage = response.find("usage");
    if (usage != response.end() && usage->is_object()) {
      input = token_count(*usage, "input_tokens", 0);
      output = token_count(*usage, "output_tokens", 0);
      // Input 10 and output 5 without a total give 15; a total that is present but null gives 0,
      // since the fallback is for an absent member only.
      total = token_count(*usage, "total_tokens", input + output);
    }
  }
  nlohmann::ordered_json record;
  record["input_tokens"] = input;
  record["output_tokens"] = output;
  record["total_tokens"] = total;
  return record;
}

// Depth-first with its own stack. For [1,[2,3]] the root is visited, then its children are pushed
// and reversed so that 1 is on top: the order is root, 1, [2,3], 2, 3. The stack holds pointers
// into value, so visit must not change the tree.
template <class Json>
void walk_tree(const Json& value, const std::function<void(const Json& value)>& visit) {
  // model_dump is the identity on parsed JSON; walking the value itself avoids a deep copy,
  // whose recursion a deeply nested response could overflow.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    visit(*current);
    if (current->is_structured()) {
      // Pushed in reverse so that the first member or element is visited next.
      const std::size_t first = pending.size();
      for (const auto& child : *current) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
}

}  // namespace

OpenAIClient::OpenAIClient(OpenAIClientOptions options) : _options(std::move(options)) {
  global_curl_init();
}

json OpenAIClient::create_response(const json& body) const {
  json result;
  call(_options, dump_body(body), false, nullptr, nullptr, &result);
  return result;
}

json OpenAIClient::create_response(const nlohmann::ordered_json& body) const {
  json result;
  call(_options, dump_body(body), false, nullptr, nullptr, &result);
  return result;
}

void OpenAIClient::stream_response(const json& body, const EventHandler& on_event,
                                   const std::function<bool()>& keep_going) const {
  json copy = body;
  copy["stream"] = true;
  call(_options, dump_body(copy), true, &on_event, &keep_going, nullptr);
}

void OpenAIClient::stream_response(const nlohmann::ordered_json& body, const EventHandler& on_event,
                                   const std::function<bool()>& keep_going) const {
  nlohmann::ordered_json copy = body;
  copy["stream"] = true;
  call(_options, dump_body(copy), true, &on_event, &keep_going, nullptr);
}

std::shared_ptr<OpenAIClient> openai_client(const BackendContext& ctx) {
  if (ctx.settings.openai_api_key.empty()) {
    throw HttpError(503, "OPENAI_API_KEY is not configured on the backend.");
  }
  // Held over both test and creation, so two threads at first use cannot make two clients. The
  // returned pointer shares ownership with the context.
  std::lock_guard lock(ctx._client_lock);
  if (!ctx._client) {
    OpenAIClientOptions options;
    options.api_key = ctx.settings.openai_api_key;
    options.base_url = ctx.settings.openai_base_url;
    ctx._client = std::make_shared<OpenAIClient>(std::move(options));
  }
  return ctx._client;
}

nlohmann::ordered_json usage_dict(const json& response) {
  return usage_record(response);
}

nlohmann::ordered_json usage_dict(const nlohmann::ordered_json& response) {
  return usage_record(response);
}

json model_dump(const json& value) {
  return value;
}

nlohmann::ordered_json model_dump(const nlohmann::ordered_json& value) {
  return value;
}

void walk_values(const json& value, const std::function<void(const json& value)>& visit) {
  walk_tree(value, visit);
}

void walk_values(const nlohmann::ordered_json& value,
                 const std::function<void(const nlohmann::ordered_json& value)>& visit) {
  walk_tree(value, visit);
}

std::string response_output_text(const json& response) {
  std::string text;
  if (!response.is_object()) return text;
  const auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return text;
  for (const auto& item : *output) {
    // With a json default, value() yields null when "type" is absent, and null or a number simply
    // compares unequal to the text; a string default would throw on a type that is not a string.
    if (!item.is_object() || item.value("type", json()) != "message") continue;
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", json()) != "output_text") continue;
      const auto piece = part.find("text");
      if (piece != part.end() && piece->is_string()) text += piece->get_ref<const std::string&>();
    }
  }
  return text;
}

}  // namespace pellora::backend
