/*
 * Runs one streamed Responses call on the loop, retries included, and reports its events and its
 * end through the caller's handlers. start() turns the body into text and begins the first
 * attempt, which goes through a curl handle or over the loop's HTTP/2 connections. Both ways fill
 * the same Transfer, and a finished exchange ends in on_done(), where judge() tells success, a
 * final failure and a failure worth another attempt apart. The callbacks given to the loop hold
 * weak pointers, so the owner must keep the returned StreamCall until the call is over.
 */
#include "backend/upstream/openai_stream_call.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "backend/metrics/upstream_metrics.h"
#include "backend/upstream/h2_client.h"
#include "backend/upstream/openai_transfer.h"

namespace pellora::backend {
namespace {

using namespace openai_detail;

// While an attempt is under way, _running is true and either _handle or _exchange carries it;
// during the pause before a retry, _retry_token is set instead. finish() closes the call for good.
class LoopStreamCall final : public StreamCall,
                             public std::enable_shared_from_this<LoopStreamCall> {
 public:
  // The options are copied because each Transfer keeps a reference to them and lives longer than
  // the caller's argument may.
  LoopStreamCall(TransferLoop& loop, const OpenAIClientOptions& options, std::string payload,
                 Handlers handlers)
      : _loop(loop),
        _options(options),
        _url(responses_url(options)),
        _payload(std::make_shared<const std::string>(std::move(payload))),
        _handlers(std::move(handlers)) {}

  // Takes a running transfer off the loop before the buffers it writes to are destroyed. A retry
  // still scheduled finds its weak pointer expired and does nothing.
  ~LoopStreamCall() override { end_attempt(); }

  void begin_attempt() {
    if (!_payload) {
      // Only a call whose answer began lets its payload go, and such a call is never repeated.
      return finish(std::make_exception_ptr(
          OpenAIError("APIConnectionError", "The request cannot be sent again.")));
    }
    // A fresh Transfer drops the status, body and counters of the attempt before, which judge()
    // would otherwise read as part of this one.
    _transfer.emplace(_options);
    _event_hook = [this](const nlohmann::ordered_json& event) {
      release_payload();
      return _handlers.on_event(event);
    };
    // The Transfer keeps plain pointers to these two members, so a later change of _holding is
    // seen at the next piece without telling it.
    _transfer->on_event = &_event_hook;
    _transfer->hold = &_holding;
    H2Client* http2 = _loop.http2();
    if (http2 && !_use_curl && http2->takes(_url, _options.ca_file)) return begin_http2(*http2);
    _handle.emplace();
    try {
      // curl reads the request straight from _payload without copying it. No progress callback is
      // asked for, since watch_silence() keeps the time-out.
      configure(*_handle, *_transfer, _url, *_payload, true, false);
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    _running = true;
    _loop.add(_handle->curl, [weak](CURLcode code) {
      if (auto self = weak.lock()) self->on_done(code);
    });
    watch_silence(_options.timeout);
  }

  // The same exchange on the loop's own HTTP/2 connections.
  void begin_http2(H2Client& client) {
    // An empty _handle is how on_done(), release_payload() and resume() know that this attempt
    // does not run through curl.
    _handle.reset();
    H2Request request;
    request.url = _url;
    for (auto [name, value] : request_headers(_options, true)) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    request.headers.emplace_back("user-agent", USER_AGENT);
    // The request shares ownership of the text, so release_payload() can drop _payload without
    // looking at how much was sent.
    request.body = _payload;
    request.ca_file = _options.ca_file;
    request.connect_timeout = _options.timeout;
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    H2Handlers handlers;
    // There is no curl handle to ask for the status here; write() needs it to tell a stream of
    // events from an error body.
    handlers.on_status = [weak](int status) {
      if (auto self = weak.lock()) self->_transfer->status = status;
    };
    handlers.on_header = [weak](std::string_view name, std::string_view value) {
      if (auto self = weak.lock()) self->_transfer->header(name, value);
    };
    // Translates curl's pause code into H2_HOLD and passes other counts through; a call that is
    // gone takes 0 bytes.
    handlers.on_data = [weak](const char* data, std::size_t size) -> std::size_t {
      auto self = weak.lock();
      if (!self) return 0;
      const std::size_t taken = self->_transfer->write(data, size);
      return taken == CURL_WRITEFUNC_PAUSE ? H2_HOLD : taken;
    };
    handlers.on_close = [weak](const H2Outcome& outcome) {
      if (auto self = weak.lock()) self->on_http2_close(outcome);
    };
    _running = true;
    _exchange = client.open(std::move(request), std::move(handlers));
    watch_silence(_options.timeout);
  }

  // Drops the closed exchange first, so end_attempt() does not cancel it again, then expresses the
  // outcome as a curl code that judge() understands.
  void on_http2_close(const H2Outcome& outcome) {
    _exchange.reset();
    switch (outcome.kind) {
      case H2Outcome::Kind::no_http2:
        // Not an attempt of its own: the same exchange goes through curl instead.
        end_attempt();
        // Stays set for the rest of the call, so later retries go straight to curl. _attempts is
        // left as it was.
        _use_curl = true;
        return begin_attempt();
      case H2Outcome::Kind::complete:
        return on_done(CURLE_OK);
      case H2Outcome::Kind::timed_out:
        return on_done(CURLE_OPERATION_TIMEDOUT, outcome.detail);
      case H2Outcome::Kind::failed:
        return on_done(CURLE_RECV_ERROR, outcome.detail);
    }
  }

  void hold() override { _holding = true; }

  // The flags are cleared before the transfer is woken, because curl_easy_pause() may deliver the
  // kept piece before it returns, and write() would refuse it again. If no piece came during the
  // hold, nothing was paused and there is nothing to wake.
  void resume() override {
    if (!_holding) return;
    _holding = false;
    if (_running && _transfer && _transfer->held) {
      _transfer->held = false;
      // A held reader did not let the upstream speak: its silence starts again now.
      _transfer->last_activity = Clock::now();
      if (_exchange) {
        _exchange->resume();
      } else if (_handle) {
        curl_easy_pause(_handle->curl, CURLPAUSE_CONT);
      }
    }
  }

  // _cancelled makes finish() return without calling on_end, and a scheduled retry is withdrawn
  // together with the running attempt.
  void cancel() override {
    _cancelled = true;
    _timer.cancel();
    if (_retry_token) _loop.cancel_call(*_retry_token);
    _retry_token.reset();
    end_attempt();
  }

  std::string upstream_request_id() const override {
    return _transfer ? _transfer->request_id : std::string();
  }

 private:
  // Can be called repeatedly: each token and pointer is cleared after use, and a handle is removed
  // only while _running says the loop still has it.
  void end_attempt() {
    if (_silence_token) _loop.cancel_call(*_silence_token);
    _silence_token.reset();
    if (_running && _handle) _loop.remove(_handle->curl);
    if (_exchange) _exchange->cancel();
    _exchange.reset();
    _running = false;
  }

  // The answer began, so the call will not be repeated: the payload (several MB with files)
  // goes, once curl has sent all of it.
  void release_payload() {
    // Runs on each event. If the answer starts early, say with 2 of 3 MB sent, the payload stays
    // because curl still reads from it, and the next event checks again.
    if (!_payload) return;
    if (_handle) {
      curl_off_t sent = 0;
      if (curl_easy_getinfo(_handle->curl, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK ||
          sent < static_cast<curl_off_t>(_payload->size())) {
        return;
      }
    }
    _payload.reset();
  }

  // Ends the transfer after `timeout` without a byte from the upstream (held time excluded).
  void watch_silence(std::chrono::milliseconds wait) {
    // The timer is not moved at each byte; it works out the rest when it fires. With a 60 s
    // time-out and the last byte at 45 s, it fires at 60 s, finds 15 s of quiet and sets itself
    // for another 45 s. A held transfer gets the full time again. The 1 ms minimum covers a rest
    // that rounds down to zero.
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    _silence_token = _loop.call_after(wait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->_silence_token.reset();
      if (!self->_running) return;
      const auto quiet = Clock::now() - self->_transfer->last_activity;
      if (self->_transfer->held || quiet < self->_options.timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            self->_options.timeout - (self->_transfer->held ? Clock::duration{} : quiet));
        self->watch_silence(std::max(left, std::chrono::milliseconds(1)));
        return;
      }
      self->_transfer->idle_timeout = true;
      // The retry must not land on a connection that died under this stream.
      if (self->_exchange) self->_exchange->cancel_silent();
      // Must follow cancel_silent(), since it drops _exchange. It also takes a curl handle off the
      // loop before on_done() judges the attempt.
      self->end_attempt();
      self->on_done(CURLE_OPERATION_TIMEDOUT);
    });
  }

  void on_done(CURLcode code, const std::string& detail = {}) {
    if (_silence_token) _loop.cancel_call(*_silence_token);
    _silence_token.reset();
    _running = false;
    std::optional<AttemptFailure> failure;
    try {
      nlohmann::json unused;
      failure = _handle ? judge(*_handle, *_transfer, code, true, &unused)
                        : judge(*_transfer, code, detail, true, &unused);
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    if (!failure) return finish(nullptr);
    // _attempts counts repeats, not the first try: with max_retries 2, the call is sent at most
    // three times.
    if (!failure->retryable || _attempts >= _options.max_retries) {
      return finish(std::make_exception_ptr(failure->error));
    }
    ++_attempts;
    count_upstream_retry(UpstreamCall::stream);
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    // The pause is a timer on the loop, so no thread waits. The token lets cancel() withdraw it.
    _retry_token = _loop.call_after(retry_pause(_options, *failure), [weak] {
      if (auto self = weak.lock()) {
        self->_retry_token.reset();
        if (!self->_cancelled) self->begin_attempt();
      }
    });
  }

  // The one way to on_end. _finished is set before the handler runs, so a second end is ignored.
  void finish(std::exception_ptr failure) {
    if (_cancelled || _finished) return;
    _finished = true;
    _timer.finish();
    // The handler may drop the last reference to this call.
    auto keep = shared_from_this();
    if (_handlers.on_end) _handlers.on_end(failure);
  }

  // Held by reference: the loop must outlive the call, whose destructor still uses it.
  TransferLoop& _loop;
  OpenAIClientOptions _options;
  std::string _url;
  std::shared_ptr<const std::string> _payload;  // until the answer begins
  Handlers _handlers;
  OpenAIEventHandler _event_hook;  // the caller's on_event, after release_payload()
  std::optional<CurlHandle> _handle;      // an attempt through curl
  std::shared_ptr<H2Exchange> _exchange;  // an attempt on the loop's HTTP/2 connections
  std::optional<Transfer> _transfer;
  std::optional<std::uint64_t> _silence_token;
  std::optional<std::uint64_t> _retry_token;
  int _attempts = 0;
  UpstreamExchangeTimer _timer{UpstreamCall::stream};
  // What the reader asked for; Transfer::held says whether a piece was really refused because of
  // it.
  bool _holding = false;
  bool _use_curl = false;  // the server turned out not to speak HTTP/2
  bool _running = false;
  bool _cancelled = false;
  bool _finished = false;
};

}  // namespace

// on_end can run before this returns, for example when configure() throws for want of a curl
// handle.
std::shared_ptr<StreamCall> StreamCall::start(TransferLoop& loop,
                                              const OpenAIClientOptions& options,
                                              nlohmann::ordered_json body,
                                              Handlers handlers) {
  global_curl_init();
  body["stream"] = true;
  std::string payload = dump_body(body);
  body = nullptr;  // files in it would otherwise stay twice while the call starts
  auto call = std::make_shared<LoopStreamCall>(loop, options, std::move(payload), std::move(handlers));
  // Cannot move into the constructor: weak_from_this() yields an empty pointer until the
  // shared_ptr owns the object.
  call->begin_attempt();
  return call;
}

}  // namespace pellora::backend
