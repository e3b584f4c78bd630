/*
 * Prepares an exchange with the Responses API, collects its answer and decides what its end means.
 * configure() ties a curl handle to a Transfer, and the small C callbacks pass headers, body
 * pieces and progress on to it; an exchange without curl can call the same methods directly. The
 * Transfer gathers the state that judge() reads once the exchange is over: status, counters, retry
 * headers, and whether the caller stopped it or a callback threw. An exception is stored there
 * instead of crossing curl's C code, and judge() throws it again.
 */
#include "backend/upstream/openai_transfer.h"

#include <cctype>
#include <mutex>

#include "backend/base/text.h"
#include "backend/upstream/curl_socket_count.h"
#include "backend/upstream/openai_failure.h"

namespace pellora::backend::openai_detail {
namespace {

using nlohmann::json;

// An error body or a structured response larger than this is not one the service sends.
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;

// Replaces the key and anything like a key or token, so no upstream text carries one on.
std::string scrub(std::string text, const std::string& key) {
  return scrub_secrets(std::move(text), key);
}

// A member of the error body's "error" object as text; empty when missing or not text.
std::string error_member(const json& parsed, const char* name) {
  // Text that failed to parse arrives as a discarded value, which is not an object and so gives an
  // empty result. A "code" of 42 gives one too, since only strings count.
  if (!parsed.is_object()) return {};
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return {};
  const auto member = error->find(name);
  return member != error->end() && member->is_string() ? member->get<std::string>() : "";
}

// Prefers the error object's message and falls back to the raw body, such as a proxy's HTML page.
// Invalid UTF-8 is repaired before the cut, so the 500 counts whole characters. Scrubbing is left
// to judge().
std::string status_message(long status, const std::string& body, std::string* detail_out) {
  std::string detail = error_member(json::parse(body, nullptr, false), "message");
  if (detail.empty()) detail = body;
  detail = cut_code_points(sanitize_utf8(detail), 500);
  if (detail_out) *detail_out = detail;
  return "Error code: " + std::to_string(status) + " - " + detail;
}

// Rounds up, so that nobody is told to come back too early: 20001 ms becomes "21 s", while 25000
// ms stays "25 s".
std::string seconds_text(std::chrono::milliseconds wait) {
  return std::to_string((wait.count() + 999) / 1000) + " s";
}

// curl calls this for each header line, without a terminating zero, and takes a returned count
// other than the full size as an error.
extern "C" std::size_t on_curl_header(char* data, std::size_t size, std::size_t count,
                                      void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // One exchange can bring several answers, such as an interim 100 before the real one; a new
  // status line clears the retry headers and request id of the last.
  if (line.starts_with("HTTP/")) {
    transfer.status_line();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The line still has its CR and LF, which would otherwise become part of the stored value. The
    // empty line that ends the headers has no colon and is skipped.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    transfer.header(line.substr(0, colon), value);
  }
  return size * count;
}

extern "C" std::size_t on_curl_write(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->write(data, size * count);
}

// Passes on just the upload count, since write() notes arriving bytes itself. A result other than
// 0 makes curl abort.
extern "C" int on_curl_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return static_cast<Transfer*>(user)->progress(ulnow);
}

}  // namespace

// Several threads may come here at once; call_once lets one of them initialise curl while the
// others wait for it.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// By default dump() throws on invalid UTF-8; the replace handler puts U+FFFD in its place, so one
// bad byte in a text does not fail the request.
std::string dump_body(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_body(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Strips the slashes at the end, so a base ending in "/v1" and one ending in "/v1//" both give
// "/v1/responses".
std::string responses_url(const OpenAIClientOptions& options) {
  std::string url = options.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/responses";
}

// Names are compared in lower case because HTTP header names ignore case. A header that comes
// twice keeps its last value. The request id loses blanks inside it as well, so "req 12" is stored
// as "req12", and is cut to 200 characters.
void Transfer::header(std::string_view name, std::string_view value) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "retry-after-ms") retry_after_ms = value;
  if (lower == "retry-after") retry_after = value;
  if (lower == "x-should-retry") should_retry = value;
  if (lower == "x-request-id") {
    // Logged as is: only its visible characters, without the blanks around it.
    std::string id;
    for (const char c : value) {
      if (c > ' ' && c < 0x7f) id += c;
    }
    request_id = id.substr(0, 200);
  }
}

// The service's wait takes precedence even when it is shorter than the configured pause. judge()
// has already dropped one above MAX_RETRY_WAIT.
std::chrono::milliseconds retry_pause(const OpenAIClientOptions& options,
                                      const AttemptFailure& failure) {
  return failure.wait ? *failure.wait : options.retry_pause;
}

// The end mark is not JSON, so it must be recognised before parsing; it is neither counted nor
// handed on. Throwing is allowed here because write() catches it.
bool Transfer::handle_event(const SseEvent& event) {
  if (event.data == "[DONE]") return true;
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(event.data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw OpenAIError("APIResponseValidationError",
                      "The response stream carried an event that is not a JSON object.");
  }
  // An event that names its kind only in the SSE "event" field gets it as "type", so the handler
  // can rely on one place.
  if (!parsed.contains("type") && !event.event.empty()) parsed["type"] = event.event;
  ++events;
  if (!(*on_event)(parsed)) {
    stopped_by_caller = true;
    return false;
  }
  return true;
}

// A refused piece comes again after the resume, so the hold is checked before anything is counted
// or parsed; otherwise its bytes would count twice.
std::size_t Transfer::write(const char* data, std::size_t size) {
  if (hold && *hold) {
    held = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  last_activity = Clock::now();
  // The header callback does not store the status, so the first body piece asks curl for it.
  // Without a curl handle, it must have been set beforehand.
  if (status == 0 && curl) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  received += size;
  if (streaming_answer()) {
    try {
      // A false from the handler becomes 0 bytes taken, which makes curl end the transfer with a
      // write error. stopped_by_caller tells judge() that this was intended.
      const bool more = sse.feed(std::string_view(data, size),
                                 [this](const SseEvent& event) { return handle_event(event); });
      return more ? size : 0;
    } catch (...) {
      failure = std::current_exception();
      return 0;
    }
  }
  // Applies to error bodies and structured answers, which are kept whole; streamed events do not
  // pass here. A body of exactly 64 MiB is still taken.
  if (body.size() + size > MAX_BODY_BYTES) {
    failure = std::make_exception_ptr(
        OpenAIError("APIResponseValidationError", "The response body is too large."));
    return 0;
  }
  body.append(data, size);
  return size;
}

// curl calls this even when nothing moves, which is what lets a silent exchange end. Upload
// progress counts as activity: with a 60 s time-out and the last upload step at 50 s, the exchange
// ends just after 110 s unless an answer arrives.
int Transfer::progress(curl_off_t ulnow) {
  const auto now = Clock::now();
  if (ulnow != uploaded) {
    uploaded = ulnow;
    last_activity = now;
  }
  // Asked before the time-out is checked, so a caller's stop is reported as a stop even if the
  // time has run out as well.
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
  if (now - last_activity > options.timeout) {
    idle_timeout = true;
    return 1;
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> request_headers(const OpenAIClientOptions& options,
                                                                 bool stream) {
  return {{"Authorization", "Bearer " + options.api_key},
          {"Content-Type", "application/json"},
          {"Accept", stream ? "text/event-stream" : "application/json"}};
}

// Throws when curl gave no handle. curl copies the strings set here but not the payload, the
// header list, the error buffer or the Transfer, so those must stay in place until the transfer
// ends.
void configure(CurlHandle& handle, Transfer& transfer, const std::string& url,
               const std::string& payload, bool stream, bool watch_progress) {
  if (!handle.curl) throw OpenAIError("APIConnectionError", "Connection error: no HTTP handle.");
  transfer.curl = handle.curl;
  for (const auto& [name, value] : request_headers(transfer.options, stream)) {
    // curl_slist_append() copies the text, so the temporary string may go. The list belongs to the
    // CurlHandle, which frees it.
    handle.headers = curl_slist_append(handle.headers, (name + ": " + value).c_str());
  }
  // Large bodies (attachments) would otherwise wait for a "100 Continue" first.
  handle.headers = curl_slist_append(handle.headers, "Expect:");

  CURL* c = handle.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  // The explicit length keeps curl from measuring the payload with strlen().
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  // Keeps curl from using signals for its time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  count_curl_connections(c);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(transfer.options.timeout.count()));
  // With no file named, curl keeps its default certificate store.
  if (!transfer.options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, transfer.options.ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle.error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_curl_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_curl_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_PRIVATE, &transfer);
  if (watch_progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_curl_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // curl does not call the progress function unless NOPROGRESS is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  }
}

std::optional<AttemptFailure> judge(CurlHandle& handle, Transfer& transfer, CURLcode code,
                                    bool stream, json* result) {
  // An answer without a body, such as an empty 503, never reaches write(), so its status is still
  // 0 and is fetched here.
  if (!transfer.failure && !transfer.stopped_by_caller && transfer.status == 0) {
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  }
  std::string detail;
  if (code != CURLE_OK)
    detail = handle.error_text[0] ? handle.error_text : curl_easy_strerror(code);
  return judge(transfer, code, detail, stream, result);
}

// The order of the checks matters: a callback that threw or stopped also leaves a curl error
// behind, so both are looked at before `code`. A transport failure comes next, then the HTTP
// status, and last the body.
std::optional<AttemptFailure> judge(Transfer& transfer, CURLcode code, const std::string& detail,
                                    bool stream, json* result) {
  const OpenAIClientOptions& options = transfer.options;
  if (transfer.failure) {
    try {
      std::rethrow_exception(transfer.failure);
    } catch (OpenAIError& e) {
      // The error is caught by reference and thrown on with a bare throw, so the id lands in the
      // same object the caller receives. Exceptions of other types pass through unchanged.
      if (e.upstream_request_id.empty()) e.upstream_request_id = transfer.request_id;
      throw;
    }
  }
  if (transfer.stopped_by_caller) return std::nullopt;
  // Also decides about an answer that broke off: a 503 cut after 120 bytes can be repeated because
  // no event went out, while a 200 cut after 120 bytes cannot.
  const bool error_status = transfer.status == 429 || transfer.status >= 500;

  if (code != CURLE_OK) {
    // When progress() ends a silent exchange, curl reports an aborted callback, not a time-out;
    // idle_timeout keeps the real cause.
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || transfer.idle_timeout;
    std::string message = timed_out ? "Request timed out." : "Connection error: " + detail;
    std::string reason;
    if (timed_out) {
      reason = "No answer from the service in time.";
    } else if (code == CURLE_PEER_FAILED_VERIFICATION ||
               detail.find("certificate") != std::string::npos) {
      reason = "Certificate check failed: " + detail;
    } else {
      reason = "Connection failed: " + detail;
    }
    // Nothing of an answer reached the caller: the call can be made again from the start.
    const bool retryable = transfer.received == 0 || (error_status && transfer.events == 0);
    OpenAIError error(timed_out ? "APITimeoutError" : "APIConnectionError",
                      scrub(std::move(message), options.api_key), 0,
                      scrub(cut_code_points(sanitize_utf8(reason), 600), options.api_key));
    error.upstream_request_id = transfer.request_id;
    return AttemptFailure{std::move(error), retryable};
  }
  // Redirects land here too, as configure() does not tell curl to follow them.
  if (transfer.status < 200 || transfer.status >= 300) {
    const json parsed = json::parse(transfer.body, nullptr, false);
    std::string detail_text;
    const std::string message = status_message(transfer.status, transfer.body, &detail_text);
    std::string reason = status_reason(transfer.status, error_member(parsed, "code"),
                                       error_member(parsed, "type"), detail_text);
    bool retryable = error_status;
    // The service's own word overrides the status in both directions: a 409 with "true" is
    // retried, a 500 with "false" is not.
    if (const auto told = should_retry(transfer.should_retry)) retryable = *told;
    std::optional<std::chrono::milliseconds> wait;
    if (retryable) wait = retry_wait(transfer.retry_after_ms, transfer.retry_after);
    // A wait of exactly 20000 ms is still kept; one of 45000 ms ends the call with " Try again in
    // 45 s." added to the reason.
    if (wait && *wait > MAX_RETRY_WAIT) {
      // Waiting that long would hold the user longer than a new try by hand.
      reason += " Try again in " + seconds_text(*wait) + ".";
      retryable = false;
      wait.reset();
    }
    OpenAIError error("APIStatusError", scrub(message, options.api_key),
                      static_cast<int>(transfer.status), scrub(std::move(reason), options.api_key));
    error.upstream_request_id = transfer.request_id;
    return AttemptFailure{std::move(error), retryable, wait};
  }
  // A stream has already handed over its events, so only a blocking call has a body to parse. A
  // body that is not an object is thrown, not returned, and so is not offered for a retry.
  if (!stream) {
    json parsed = json::parse(transfer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      OpenAIError error("APIResponseValidationError", "The response body is not a JSON object.");
      error.upstream_request_id = transfer.request_id;
      throw error;
    }
    *result = std::move(parsed);
  }
  return std::nullopt;
}

}  // namespace pellora::backend::openai_detail
