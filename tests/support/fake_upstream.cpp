/*
 * Answers HTTP POSTs on a loopback port with replies a test has scripted. The constructor binds,
 * then starts an accept thread, and handle() runs on pool threads: it records the body, checks the
 * key and the JSON, takes a reply and either sends it whole or passes its script to
 * serve_stream(). There build_frames() turns the script into framed events before a chunked
 * provider writes them with pauses, holds and the chosen ending. Test threads and pool threads
 * meet in Impl, whose mutex guards the queue, the records and the stop state. A reply has to be
 * pushed before its request is handled, because handle() does not wait for one.
 */
#include "tests/support/fake_upstream.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>

namespace pellora::test_support {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A worker pool that grows with demand: every open stream holds one thread, so a fixed pool would
// make the next request wait behind the streams.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_threads) : _max_threads(max_threads) {}

  // Compares the queue length with the idle count because a notified worker still counts as idle
  // until it wakes. With one idle worker, the first job gives 1 > 1, false, so that worker is
  // notified; a second job arriving before it wakes gives 2 > 1 and starts a thread. At the cap a
  // job stays queued until a worker comes back for it.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(fn));
    if (_jobs.size() > _idle && _threads.size() < _max_threads) {
      // Needs no notify: the new thread checks the queue before it would sleep, and it cannot take
      // the mutex until this call lets go of it.
      _threads.emplace_back([this] { _work(); });
    } else {
      _ready.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(_mutex);
      // Set under the mutex so that a worker between testing its condition and going to sleep
      // cannot miss the wake-up.
      _shutdown = true;
    }
    _ready.notify_all();
    // Joins without holding the mutex, since workers need it to leave _work(). Reading _threads
    // here relies on no enqueue() running at the same time.
    for (auto& thread : _threads) thread.join();
  }

 private:
  void _work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(_mutex);
        ++_idle;
        _ready.wait(lock, [this] { return _shutdown || !_jobs.empty(); });
        --_idle;
        // An empty queue after the wait can only mean shutdown, so jobs already queued are still
        // run before the workers leave.
        if (_jobs.empty()) return;
        job = std::move(_jobs.front());
        _jobs.pop_front();
      }
      // Runs outside the lock; a stream may take long, and other workers and enqueue() must go on
      // meanwhile.
      job();
    }
  }

  std::size_t _max_threads;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  // Workers inside the wait in _work(), guarded by _mutex.
  std::size_t _idle = 0;
  bool _shutdown = false;
};

// httplib's Debian build listens with a backlog of 5; many clients connecting at once would stall
// on SYN retries, so the listening socket's backlog is raised after bind.
class Listener : public httplib::Server {
 public:
  // Needs the socket that bind has created. The socket is a protected member of httplib::Server,
  // hence the subclass; a second listen() on a listening socket just changes its backlog.
  void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

ordered_json usage_json(const Usage& usage) {
  return {{"input_tokens", usage.input_tokens},
          {"input_tokens_details", {{"cached_tokens", 0}}},
          {"output_tokens", usage.output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", usage.input_tokens + usage.output_tokens}};
}

// Ids depend only on prefix and number, so separate events and the final response agree without
// passing ids around: ("ws", 1) gives "ws_fake1001" and ("msg", 0) gives "msg_fake1000".
std::string item_id(const char* prefix, std::size_t n) {
  return std::string(prefix) + "_fake" + std::to_string(1000 + n);
}

// `index` counts from 1, unlike output_index in the events. The query appears only once the status
// is "completed".
ordered_json web_search_item(std::size_t index, const std::string& query,
                             const std::string& status) {
  ordered_json item = {
      {"id", item_id("ws", index)}, {"type", "web_search_call"}, {"status", status}};
  if (status == "completed") {
    item["action"] = {{"type", "search"}, {"query", query}};
  }
  return item;
}

// Each citation covers the whole text: for "Hello" start_index is 0 and end_index is 5, the byte
// length of the string.
ordered_json annotations_json(const std::string& text, const std::vector<Citation>& citations) {
  ordered_json list = ordered_json::array();
  for (const auto& c : citations) {
    list.push_back({{"type", "url_citation"},
                    {"start_index", 0},
                    {"end_index", text.size()},
                    {"url", c.url},
                    {"title", c.title}});
  }
  return list;
}

ordered_json text_part(const std::string& text, const std::vector<Citation>& citations) {
  return {{"type", "output_text"},
          {"text", text},
          {"annotations", annotations_json(text, citations)},
          {"logprobs", ordered_json::array()}};
}

// Any status but "completed" gives an empty content list, as the text has yet to arrive in deltas.
ordered_json message_item(const std::string& text, const std::vector<Citation>& citations,
                          const std::string& status) {
  ordered_json content = ordered_json::array();
  if (status == "completed") content.push_back(text_part(text, citations));
  return {{"id", item_id("msg", 0)},
          {"type", "message"},
          {"status", status},
          {"role", "assistant"},
          {"content", content}};
}

// The id and created_at are constants, so repeated runs give equal objects. Output and usage stay
// empty here; ordered_response() fills them in for a finished response.
ordered_json response_shell(const std::string& model, const std::string& status) {
  return {{"id", "resp_fake0001"},
          {"object", "response"},
          {"created_at", 1767225600},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"model", model},
          {"output", ordered_json::array()},
          {"parallel_tool_calls", true},
          {"tools", ordered_json::array()},
          {"usage", nullptr}};
}

// `code` is a JSON value rather than a string so that callers can pass nullptr and get a JSON
// null.
ordered_json error_body(const std::string& message, const std::string& type,
                        const ordered_json& code) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
}

ordered_json ordered_response(const std::string& text, const Usage& usage,
                              const std::vector<Citation>& citations,
                              const std::vector<std::string>& web_searches,
                              const std::string& model, const std::string& status) {
  ordered_json response = response_shell(model, status);
  std::size_t index = 0;
  for (const auto& query : web_searches) {
    // Counting up before use numbers the searches from 1, which matches the index + 1 in
    // build_frames(); the ids in the stream and in the final response are therefore the same.
    response["output"].push_back(web_search_item(++index, query, "completed"));
  }
  response["output"].push_back(message_item(text, citations, "completed"));
  response["usage"] = usage_json(usage);
  return response;
}

// The events of one scripted stream, each already framed; `pause_before` marks delta events.
struct Frame {
  std::string bytes;
  // serve_stream() pauses before frames with this mark and counts them towards hold_after_deltas.
  bool delta = false;
};

// Collects frames in sending order. It keeps a reference to the script, which must outlive the
// writer.
class SseWriter {
 public:
  explicit SseWriter(const StreamScript& script) : _script(script) {}

  // `data` must hold a string "type", which also becomes the event name. Numbers start at 0, so
  // response.created gets 0. The compact dump escapes line breaks, which keeps the JSON on one
  // data: line, and invalid UTF-8 is replaced instead of throwing.
  void event(ordered_json data, bool delta = false) {
    const std::string type = data["type"];
    data["sequence_number"] = _sequence++;
    std::string nl = _script.crlf ? "\r\n" : "\n";
    std::string bytes = "event: " + type + nl + "data: " +
                        data.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + nl + nl;
    _frames.push_back({std::move(bytes), delta});
  }

  // Takes bytes as they are and uses up no sequence number, so noise and broken events leave no
  // gap in the numbering of the others.
  void raw(std::string bytes) { _frames.push_back({std::move(bytes), false}); }
  std::string nl() const { return _script.crlf ? "\r\n" : "\n"; }
  std::vector<Frame>& frames() { return _frames; }

 private:
  const StreamScript& _script;
  std::vector<Frame> _frames;
  long long _sequence = 0;
};

// Builds the whole stream up front; timing is left to serve_stream(). The full text is the deltas
// joined, so "Hel" and "lo" give "Hello" in the closing events.
std::vector<Frame> build_frames(const StreamScript& s, const std::string& model) {
  SseWriter w(s);
  const std::string nl = w.nl();
  std::string text;
  for (const auto& d : s.deltas) text += d;

  ordered_json shell = response_shell(model, "in_progress");
  w.event({{"type", "response.created"}, {"response", shell}});
  if (s.noise) {
    w.raw(": keep-alive comment" + nl + nl);
    w.raw("id: 17" + nl + "retry: 3000" + nl + "unknown-field: x" + nl + "event: ping" + nl +
          "data: {\"type\": \"fake.ping\"}" + nl + nl);
  }
  w.event({{"type", "response.in_progress"}, {"response", shell}});
  // Carries a real event name, so a receiver that picks events by name goes on to parse the broken
  // data.
  if (s.bad_json) w.raw("event: response.output_text.delta" + nl + "data: {not json" + nl + nl);

  ordered_json output = ordered_json::array();
  std::size_t index = 0;
  for (const auto& query : s.web_searches) {
    // The first query has output_index 0 but id "ws_fake1001", because ids count from 1.
    w.event({{"type", "response.output_item.added"},
             {"output_index", index},
             {"item", web_search_item(index + 1, query, "in_progress")}});
    for (const char* phase : {"in_progress", "searching", "completed"}) {
      w.event({{"type", std::string("response.web_search_call.") + phase},
               {"output_index", index},
               {"item_id", item_id("ws", index + 1)}});
    }
    ordered_json done = web_search_item(index + 1, query, "completed");
    w.event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
    output.push_back(done);
    ++index;
  }

  const std::string msg_id = item_id("msg", 0);
  // `index` now equals the number of searches, so after two of them (0 and 1) the message has
  // output_index 2.
  w.event({{"type", "response.output_item.added"},
           {"output_index", index},
           {"item", message_item(text, s.citations, "in_progress")}});
  w.event({{"type", "response.content_part.added"},
           {"item_id", msg_id},
           {"output_index", index},
           {"content_index", 0},
           {"part", text_part("", {})}});
  for (const auto& d : s.deltas) {
    w.event({{"type", "response.output_text.delta"},
             {"item_id", msg_id},
             {"output_index", index},
             {"content_index", 0},
             {"delta", d},
             {"logprobs", ordered_json::array()}},
            true);
    // A comment line with no blank line after it: it does not end an event but becomes the first
    // line of the next event's block.
    if (s.noise) w.raw(":" + nl);
  }

  // Endings that break off return from here; the other two go on to the closing events below.
  switch (s.end) {
    case StreamEnd::error_event:
      w.event({{"type", "error"},
               {"code", s.error_code},
               {"message", s.error_message},
               {"param", nullptr}});
      return std::move(w.frames());
    case StreamEnd::response_failed: {
      ordered_json failed = response_shell(model, "failed");
      failed["error"] = {{"code", s.error_code}, {"message", s.error_message}};
      w.event({{"type", "response.failed"}, {"response", failed}});
      return std::move(w.frames());
    }
    case StreamEnd::close_mid_event: {
      ordered_json done = {{"type", "response.output_text.done"},
                           {"item_id", msg_id},
                           {"output_index", index},
                           {"content_index", 0},
                           {"text", text},
                           {"sequence_number", 999}};
      // Put together by hand because event() would add the blank line that ends an event. Cut to
      // half its length, it reaches the receiver as an event that never completes.
      std::string half = "event: response.output_text.done" + nl + "data: " + done.dump();
      half.resize(half.size() / 2);
      w.raw(half);
      return std::move(w.frames());
    }
    case StreamEnd::stall:
      return std::move(w.frames());
    case StreamEnd::completed:
    case StreamEnd::end_without_completed:
      break;
  }

  for (std::size_t i = 0; i < s.citations.size(); ++i) {
    w.event({{"type", "response.output_text.annotation.added"},
             {"item_id", msg_id},
             {"output_index", index},
             {"content_index", 0},
             {"annotation_index", i},
             {"annotation", annotations_json(text, s.citations)[i]}});
  }
  w.event({{"type", "response.output_text.done"},
           {"item_id", msg_id},
           {"output_index", index},
           {"content_index", 0},
           {"text", text},
           {"logprobs", ordered_json::array()}});
  w.event({{"type", "response.content_part.done"},
           {"item_id", msg_id},
           {"output_index", index},
           {"content_index", 0},
           {"part", text_part(text, s.citations)}});
  ordered_json message = message_item(text, s.citations, "completed");
  w.event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", message}});
  // The last event is the sole difference between completed and end_without_completed.
  if (s.end == StreamEnd::completed) {
    w.event({{"type", "response.completed"},
             {"response",
              ordered_response(text, s.usage, s.citations, s.web_searches, model, "completed")}});
  }
  return std::move(w.frames());
}

}  // namespace

json make_response(const std::string& text, const Usage& usage,
                   const std::vector<Citation>& citations,
                   const std::vector<std::string>& web_searches, const std::string& model,
                   const std::string& status) {
  // Converting to plain json sorts the members by name, whereas streamed events keep the order in
  // which they were written.
  return json(ordered_response(text, usage, citations, web_searches, model, status));
}

Reply Reply::output_text(std::string text, Usage usage, std::vector<Citation> citations,
                         std::vector<std::string> web_searches) {
  Reply reply;
  reply.kind = Kind::json;
  // Has to come before the moves below, which empty these arguments. Body and script are both
  // filled because handle() chooses between them by the request's "stream" value.
  reply.body = make_response(text, usage, citations, web_searches);
  reply.script.deltas = {std::move(text)};
  reply.script.usage = usage;
  reply.script.citations = std::move(citations);
  reply.script.web_searches = std::move(web_searches);
  return reply;
}

Reply Reply::json(nlohmann::json body, int status) {
  Reply reply;
  // Kind::raw rather than Kind::json: the body goes out unchanged, with no model filled in, even
  // when the request asks for a stream.
  reply.kind = Kind::raw;
  reply.status = status;
  reply.raw_body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

Reply Reply::error(int status, std::string message, std::string type) {
  return json(error_body(message, type, nullptr), status);
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.kind = Kind::raw;
  reply.status = status;
  reply.raw_body = std::move(body);
  reply.raw_content_type = std::move(content_type);
  return reply;
}

// Streams whether or not the request asked for it, and with status 200, as serve_stream() does not
// look at Reply::status.
Reply Reply::stream(StreamScript script) {
  Reply reply;
  reply.kind = Kind::stream;
  reply.script = std::move(script);
  return reply;
}

struct FakeUpstream::Impl {
  explicit Impl(std::size_t max_threads) : max_threads(max_threads) {}

  std::size_t max_threads;
  Listener server;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // requests and stream logs, for the wait_* calls
  std::condition_variable stop_or_release;  // pauses and stalls: only stop and release wake
  std::deque<Reply> queue;
  std::optional<Reply> fallback;
  std::vector<json> bodies;
  std::vector<std::string> raw_bodies;
  // Shared with the content provider, which updates its log while tests read it; the fields are
  // accessed under the mutex.
  std::vector<std::shared_ptr<StreamLog>> streams;
  bool stopping = false;
  // A counter instead of a flag, so that a release affects just the streams already started. A
  // stream that began at 2 goes on once this is 3, while one that began at 3 waits for 4.
  std::uint64_t stall_generation = 0;

  // Waits until `until`, or until the fake stops; false when it stopped.
  bool pause_until(Clock::time_point until) {
    std::unique_lock lock(mutex);
    // The condition looks at `stopping` alone, so a release_stalls() wake-up does not shorten a
    // pause.
    return !stop_or_release.wait_until(lock, until, [this] { return stopping; });
  }

  // Runs `change` under the mutex, so the caller must not hold it already.
  void note_stream(const std::shared_ptr<StreamLog>& log, auto&& change) {
    {
      std::lock_guard lock(mutex);
      change(*log);
    }
    changed.notify_all();
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& key);
  void serve_stream(httplib::Response& res, StreamScript script, const std::string& model);
};

void FakeUpstream::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                const std::string& key) {
  // With exceptions turned off, bad JSON gives a discarded value, which is tested next.
  json body = json::parse(req.body, nullptr, false);
  const bool parsed = !body.is_discarded();
  {
    std::lock_guard lock(mutex);
    // Recorded before any check, so refused requests count in request_count() and
    // wait_for_requests() too.
    bodies.push_back(parsed ? body : json(req.body));
    raw_bodies.push_back(req.body);
  }
  changed.notify_all();

  const std::string auth = req.get_header_value("Authorization");
  // Comes before the body check: a wrong key with a broken body gets 401, not 400. A missing
  // header reads as an empty string and is refused as well.
  if (auth != "Bearer " + key) {
    // The real service names the key it refused; echoing it whole lets tests prove that the
    // client never passes an upstream message on with its key inside.
    const std::string given = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
    res.status = 401;
    res.set_content(error_body("Incorrect API key provided: " + given + ".",
                               "invalid_request_error", "invalid_api_key")
                        .dump(),
                    "application/json");
    return;
  }
  // Valid JSON such as [] is turned down too, because body.value() further down throws on anything
  // but an object.
  if (!parsed || !body.is_object()) {
    res.status = 400;
    res.set_content(error_body("We could not parse the JSON body of your request.",
                               "invalid_request_error", nullptr)
                        .dump(),
                    "application/json");
    return;
  }

  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex);
    if (!queue.empty()) {
      // Reached only after the checks, so a refused request does not use up a scripted reply.
      reply = std::move(queue.front());
      queue.pop_front();
    } else if (fallback) {
      // A copy, so the default remains for later requests and the model set below does not change
      // it.
      reply = *fallback;
    }
  }
  if (!reply) {
    res.status = 500;
    res.set_content(error_body("fake upstream: no scripted reply", "server_error", nullptr).dump(),
                    "application/json");
    return;
  }
  // Waits without the mutex, so other requests are served meanwhile.
  if (reply->delay.count() > 0 && !pause_until(Clock::now() + reply->delay)) return;

  const std::string model = body.value("model", std::string("gpt-5.4-mini"));
  const bool wants_stream = body.value("stream", false);
  for (const auto& [name, value] : reply->headers) res.set_header(name, value);
  switch (reply->kind) {
    case Reply::Kind::raw:
      res.status = reply->status;
      res.set_content(reply->raw_body, reply->raw_content_type);
      return;
    case Reply::Kind::json:
      if (wants_stream) {
        serve_stream(res, reply->script, model);
        return;
      }
      reply->body["model"] = model;
      res.status = reply->status;
      res.set_content(reply->body.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
      return;
    case Reply::Kind::stream:
      serve_stream(res, reply->script, model);
      return;
  }
}

// Returns before the body is sent: httplib calls the provider after the handler is done. The
// lambda therefore holds copies and shared pointers, not references to this call's locals.
void FakeUpstream::Impl::serve_stream(httplib::Response& res, StreamScript script,
                                      const std::string& model) {
  auto log = std::make_shared<StreamLog>();
  std::uint64_t generation = 0;
  {
    // One locked step for both: once a test sees the stream in stream_logs(), its generation is
    // already fixed, and a later release_stalls() is sure to reach it.
    std::lock_guard lock(mutex);
    streams.push_back(log);
    generation = stall_generation;
  }
  auto frames = std::make_shared<std::vector<Frame>>(build_frames(script, model));
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // One call writes the whole stream. Returning false makes httplib drop the connection without
  // the final chunk; sink.done() sends that chunk.
  res.set_chunked_content_provider("text/event-stream", [this, log, frames, script, generation](
                                                            std::size_t, httplib::DataSink& sink) {
    auto write = [&](const std::string& bytes) {
      // Splits frame by frame: with chunk_bytes 5, a frame of 12 bytes goes out as 5, 5 and 2, and
      // no piece spans two frames. With 0 the frame is written in one go.
      const std::size_t piece = script.chunk_bytes ? script.chunk_bytes : bytes.size();
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        if (!sink.write(bytes.data() + at, n)) {
          note_stream(log, [](StreamLog& l) { l.client_gone = true; });
          return false;
        }
        note_stream(log, [n](StreamLog& l) { l.bytes_written += n; });
      }
      return true;
    };
    auto finish = [&](bool ok) {
      // Noted before sink.done(), so a test can see the stream as finished slightly before the
      // client gets its end. Failed and dropped streams are marked finished too.
      note_stream(log, [](StreamLog& l) { l.finished = true; });
      if (ok) sink.done();
      return ok;
    };
    // Waits for release_stalls() (or the fake's stop); false when the fake stops.
    auto wait_for_release = [&] {
      std::unique_lock lock(mutex);
      // Compares with the generation at the stream's start, so a release that came before this
      // point also counts and the wait ends at once. One release therefore lets a stream pass both
      // its hold and its final stall.
      stop_or_release.wait(lock, [&] { return stopping || stall_generation != generation; });
      return !stopping;
    };
    std::size_t deltas = 0;
    for (const auto& frame : *frames) {
      if (frame.delta && script.pause.count() > 0 && !pause_until(Clock::now() + script.pause)) {
        return finish(false);
      }
      if (!write(frame.bytes)) return finish(false);
      if (!frame.delta) continue;
      note_stream(log, [](StreamLog& l) { ++l.deltas_written; });
      // The count is 1 at the first delta, so a hold of 0 never matches. A hold of 2 stops after
      // the second delta, and one above the number of deltas has no effect.
      if (++deltas == script.hold_after_deltas && !wait_for_release()) return finish(false);
    }
    if (script.end == StreamEnd::close_mid_event) return finish(false);
    if (script.end == StreamEnd::stall) {
      if (script.stall_probe.count() == 0) {
        // The result does not matter, as release and stop both end a stalled stream the same way.
        wait_for_release();
        return finish(false);
      }
      for (;;) {
        {
          // The lock must be gone before write() below, which takes the same mutex in
          // note_stream() and would otherwise deadlock. A time-out gives false and leads to a
          // probe; release or stop leaves the loop.
          std::unique_lock lock(mutex);
          if (stop_or_release.wait_for(lock, script.stall_probe, [&] {
                return stopping || stall_generation != generation;
              })) {
            break;
          }
        }
        if (!write(":\n\n")) break;
      }
      return finish(false);
    }
    // Error, failed and end_without_completed streams also arrive here: their events are odd, but
    // the HTTP body ends properly.
    return finish(true);
  });
}

FakeUpstream::FakeUpstream(std::string api_key, std::size_t max_threads,
                           std::chrono::seconds request_wait)
    : _api_key(std::move(api_key)), _impl(std::make_unique<Impl>(max_threads)) {
  auto& server = _impl->server;
  // httplib takes ownership of the returned queue and deletes it.
  server.new_task_queue = [threads = max_threads] { return new GrowingTaskQueue(threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(request_wait.count());
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    _impl->handle(req, res, _api_key);
  };
  server.Post("/v1/responses", handler);
  server.Post("/responses", handler);
  _port = server.bind_to_any_port("127.0.0.1");
  // Thrown before the accept thread exists, so there is nothing to stop or join.
  if (_port <= 0) throw std::runtime_error("fake upstream: cannot bind a loopback port");
  server.raise_backlog();
  _impl->thread = std::thread([this] { _impl->server.listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so wait for it: a fake destroyed
  // at once must still stop.
  while (!_impl->server.is_running()) std::this_thread::yield();
}

FakeUpstream::~FakeUpstream() {
  {
    // Must come before the join below: the accept thread waits for the pool's workers when it
    // ends, and a worker asleep in a stall or long pause would keep it from finishing.
    std::lock_guard lock(_impl->mutex);
    _impl->stopping = true;
  }
  _impl->changed.notify_all();
  _impl->stop_or_release.notify_all();
  _impl->server.stop();
  if (_impl->thread.joinable()) _impl->thread.join();
}

std::string FakeUpstream::base_url() const {
  return "http://127.0.0.1:" + std::to_string(_port) + "/v1";
}

void FakeUpstream::push(Reply reply) {
  std::lock_guard lock(_impl->mutex);
  _impl->queue.push_back(std::move(reply));
}

void FakeUpstream::set_default(Reply reply) {
  std::lock_guard lock(_impl->mutex);
  _impl->fallback = std::move(reply);
}

std::size_t FakeUpstream::pending() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->queue.size();
}

std::vector<json> FakeUpstream::requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->bodies;
}

std::vector<std::string> FakeUpstream::raw_requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->raw_bodies;
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->bodies.size();
}

// Counts from the fake's start, not from this call: after three requests, pass 4 to wait for the
// next. Returns false when the time runs out first.
bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mutex);
  return _impl->changed.wait_for(lock, timeout, [&] { return _impl->bodies.size() >= count; });
}

std::vector<StreamLog> FakeUpstream::stream_logs() const {
  std::lock_guard lock(_impl->mutex);
  std::vector<StreamLog> logs;
  // Copies the values under the mutex, so the result is a snapshot that running streams no longer
  // change.
  for (const auto& log : _impl->streams) logs.push_back(*log);
  return logs;
}

bool FakeUpstream::wait_for_finished_streams(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mutex);
  return _impl->changed.wait_for(lock, timeout, [&] {
    std::size_t finished = 0;
    // Counts finished streams in any position, so a later stream can satisfy the wait while an
    // earlier one still runs.
    for (const auto& log : _impl->streams) finished += log->finished ? 1 : 0;
    return finished >= count;
  });
}

void FakeUpstream::release_stalls() {
  {
    std::lock_guard lock(_impl->mutex);
    // Changed under the mutex so that a stream about to sleep cannot miss it. Streams that have
    // started but not yet reached their hold or stall are released as well.
    ++_impl->stall_generation;
  }
  _impl->stop_or_release.notify_all();
}

}  // namespace pellora::test_support
