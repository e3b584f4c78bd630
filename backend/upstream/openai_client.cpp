/*
 * Sends requests to the Responses API over libcurl, repeats failed ones that may be retried, and
 * reads values out of a finished response. The create_response and stream_response overloads
 * serialize their body and go through call, which blocks the calling thread through its attempts
 * and the pauses between them. Attempts on one thread share a curl handle, but each gets its own
 * Transfer, passed to configure before the exchange and to judge after it. The usage and tree-walk
 * helpers need no client; one template behind each serves both JSON types.
 */
#include "backend/upstream/openai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "backend/base/text.h"
#include "backend/metrics/upstream_metrics.h"
#include "backend/upstream/openai_transfer.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using namespace openai_detail;

// One easy handle per thread, kept between calls: its connection to the service stays open, so
// a worker's next call (the next clarifying question) skips the TCP and TLS handshakes. Curl
// does not let threads share one connection cache safely; a handle per thread needs no lock.
CURL* thread_handle() {
  struct Kept {
    CURL* curl = curl_easy_init();
    ~Kept() {
      if (curl) curl_easy_cleanup(curl);
    }
  };
  // Built on a thread's first call and destroyed when that thread exits, which closes the
  // connections the handle kept open.
  thread_local Kept kept;
  return kept.curl;
}

void call(const OpenAIClientOptions& options, const std::string& payload, bool stream,
          const OpenAIClient::EventHandler* on_event, const std::function<bool()>* keep_going,
          json* result) {
  const std::string url = responses_url(options);
  const UpstreamExchangeTimer timer(UpstreamCall::request);
  // Counts from 0, so max_retries = 2 allows three attempts: the failures numbered 0 and 1 may be
  // retried, the one numbered 2 is thrown.
  for (int attempt_number = 0;; ++attempt_number) {
    CurlHandle handle(thread_handle());
    // Made anew for each attempt, so nothing received by a failed one carries over into the next.
    Transfer transfer(options);
    transfer.on_event = stream ? on_event : nullptr;
    transfer.keep_going = keep_going;
    configure(handle, transfer, url, payload, stream, true);
    const CURLcode code = curl_easy_perform(handle.curl);
    auto failure = judge(handle, transfer, code, stream, result);
    if (!failure) return;
    if (!failure->retryable || attempt_number >= options.max_retries) throw failure->error;
    count_upstream_retry(UpstreamCall::request);
    const auto pause = retry_pause(options, *failure);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

template <class Json>
long long token_count(const Json& usage, const char* name, long long when_missing) {
  const auto it = usage.find(name);
  // Only an absent member takes the fallback; one that is present but null falls through to 0.
  if (it == usage.end()) return when_missing;
  if (it->is_number_integer()) return it->template get<long long>();
  if (it->is_number_unsigned())
    return static_cast<long long>(it->template get<unsigned long long>());
  if (it->is_number_float()) {
    const double value = it->template get<double>();
    // The bound stays below the long long maximum of about 9.22e18, because casting a double
    // outside the range is undefined. A fraction is cut off: 12.7 counts as 12.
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
      // With input 12 and output 5, a missing total becomes 17, while a total sent as null stays
      // 0.
      total = token_count(*usage, "total_tokens", input + output);
    }
  }
  nlohmann::ordered_json record;
  record["input_tokens"] = input;
  record["output_tokens"] = output;
  record["total_tokens"] = total;
  return record;
}

template <class Json>
void walk_tree(const Json& value, const std::function<void(const Json& value)>& visit) {
  // model_dump is the identity on parsed JSON; walking the value itself avoids a deep copy,
  // whose recursion a deeply nested response could overflow.
  std::vector<const Json*> pending{&value};
  // The stack holds pointers into the caller's tree, so that tree must not change until the walk
  // ends. For {"a":[1,2],"b":3} the visits are the object, the array, 1, 2, then 3: the array's
  // elements go on top of the waiting 3.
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
  // Overwrites any "stream" value the caller set, and works on a copy because the body is const.
  copy["stream"] = true;
  // Passing the addresses of the callbacks is enough, since call returns only when the exchange is
  // over. An omitted keep_going arrives as a pointer to an empty function, not as a null pointer.
  call(_options, dump_body(copy), true, &on_event, &keep_going, nullptr);
}

void OpenAIClient::stream_response(const nlohmann::ordered_json& body, const EventHandler& on_event,
                                   const std::function<bool()>& keep_going) const {
  nlohmann::ordered_json copy = body;
  copy["stream"] = true;
  call(_options, dump_body(copy), true, &on_event, &keep_going, nullptr);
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
    // The json() default keeps the lookup from throwing: a missing type compares as null and a
    // type that is no string as itself, and both are simply unequal to "message".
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
