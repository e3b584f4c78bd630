/*
 * Runs one streamed Responses API call on a TransferLoop instead of blocking a thread for it.
 * start() builds the call and begins the first attempt; the end of the transfer, or the silence
 * timer, later leads to on_done(), which finishes the call or schedules another attempt. Events go
 * to on_event, and the end goes once to on_end unless cancel() came first. The flags have no lock,
 * so the methods must run on the same thread as the loop's callbacks.
 */
#include "backend/openai_stream_call.h"

#include <algorithm>
#include <optional>
#include <string>

#include "backend/openai_transfer.h"

namespace pellora::backend {
namespace {

using namespace openai_detail;

class LoopStreamCall final : public StreamCall,
                             public std::enable_shared_from_this<LoopStreamCall> {
 public:
  LoopStreamCall(TransferLoop& loop, const OpenAIClientOptions& options, std::string payload,
                 Handlers handlers)
      : _loop(loop),
        _options(options),
        _url(responses_url(options)),
        _payload(std::move(payload)),
        _handlers(std::move(handlers)) {}

  ~LoopStreamCall() override { end_attempt(); }

  void begin_attempt() {
    _handle.emplace();
    _transfer.emplace(_options);
    _transfer->on_event = &_handlers.on_event;
    _transfer->hold = &_holding;
    try {
      configure(*_handle, *_transfer, _url, _payload, true, false);
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    // The loop's callbacks hold weak references only: dropping the last outside reference destroys
    // the call, and its destructor takes the handle out of the loop.
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    _running = true;
    _loop.add(_handle->curl, [weak](CURLcode code) {
      if (auto self = weak.lock()) self->on_done(code);
    });
    watch_silence(_options.timeout);
  }

  void hold() override { _holding = true; }

  void resume() override {
    if (!_holding) return;
    _holding = false;
    if (_running && _transfer && _transfer->held) {
      // Both flags are cleared before curl_easy_pause, because that call may deliver waiting data
      // through the write callback before it returns.
      _transfer->held = false;
      // A held reader did not let the upstream speak: its silence starts again now.
      _transfer->last_activity = Clock::now();
      curl_easy_pause(_handle->curl, CURLPAUSE_CONT);
    }
  }

  void cancel() override {
    _cancelled = true;
    if (_retry_token) _loop.cancel_call(*_retry_token);
    _retry_token.reset();
    end_attempt();
  }

 private:
  void end_attempt() {
    if (_silence_token) _loop.cancel_call(*_silence_token);
    _silence_token.reset();
    if (_running && _handle) _loop.remove(_handle->curl);
    _running = false;
  }

  // Ends the transfer after `timeout` without a byte from the upstream (held time excluded).
  void watch_silence(std::chrono::milliseconds wait) {
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    _silence_token = _loop.call_after(wait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->_silence_token.reset();
      if (!self->_running) return;
      const auto quiet = Clock::now() - self->_transfer->last_activity;
      // The timer is not reset for each byte; it works out the rest when it fires. With a timeout
      // of 180 s and the last byte at 100 s, it fires at 180 s, finds 80 s of quiet and waits 100
      // s more. A held transfer gets the full timeout again.
      if (self->_transfer->held || quiet < self->_options.timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            self->_options.timeout - (self->_transfer->held ? Clock::duration{} : quiet));
        self->watch_silence(std::max(left, std::chrono::milliseconds(1)));
        return;
      }
      self->_transfer->idle_timeout = true;
      self->end_attempt();
      self->on_done(CURLE_OPERATION_TIMEDOUT);
    });
  }

  void on_done(CURLcode code) {
    if (_silence_token) _loop.cancel_call(*_silence_token);
    _silence_token.reset();
    _running = false;
    std::optional<AttemptFailure> failure;
    try {
      nlohmann::json unused;
      failure = judge(*_handle, *_transfer, code, true, &unused);
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    if (!failure) return finish(nullptr);
    // _attempts counts repeats, not attempts: with max_retries = 1 the first failure sees 0 and
    // goes on, the second sees 1 and ends the call.
    if (!failure->retryable || _attempts >= _options.max_retries) {
      return finish(std::make_exception_ptr(failure->error));
    }
    ++_attempts;
    std::weak_ptr<LoopStreamCall> weak = weak_from_this();
    _retry_token = _loop.call_after(_options.retry_pause, [weak] {
      if (auto self = weak.lock()) {
        self->_retry_token.reset();
        if (!self->_cancelled) self->begin_attempt();
      }
    });
  }

  void finish(std::exception_ptr failure) {
    if (_cancelled || _finished) return;
    _finished = true;
    // The handler may drop the last reference to this call.
    auto keep = shared_from_this();
    if (_handlers.on_end) _handlers.on_end(failure);
  }

  TransferLoop& _loop;
  OpenAIClientOptions _options;
  std::string _url;
  std::string _payload;
  Handlers _handlers;
  std::optional<CurlHandle> _handle;
  std::optional<Transfer> _transfer;
  std::optional<std::uint64_t> _silence_token;
  std::optional<std::uint64_t> _retry_token;
  int _attempts = 0;
  bool _holding = false;
  bool _running = false;
  bool _cancelled = false;
  bool _finished = false;
};

}  // namespace

std::shared_ptr<StreamCall> StreamCall::start(TransferLoop& loop,
                                              const OpenAIClientOptions& options,
                                              const nlohmann::ordered_json& body,
                                              Handlers handlers) {
  global_curl_init();
  nlohmann::ordered_json copy = body;
  copy["stream"] = true;
  auto call = std::make_shared<LoopStreamCall>(loop, options, dump_body(copy), std::move(handlers));
  // Not done in the constructor, where weak_from_this() would still be empty. If the setup throws,
  // on_end runs before start() has returned.
  call->begin_attempt();
  return call;
}

}  // namespace pellora::backend
