// The streams of an H2Connection: nghttp2's session and callbacks, requests going out, answers
// coming in with their flow control, and how each stream ends.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "backend/upstream/h2_connection.h"

namespace pellora::backend {
namespace asio = boost::asio;

namespace {

// How far a stream may run ahead of its reader: the most a held stream keeps.
constexpr std::int32_t STREAM_WINDOW = 256 * 1024;
// Every stream of the connection together; each stream's own window bounds its share.
constexpr std::int32_t CONNECTION_WINDOW = 64 * 1024 * 1024;


nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// nghttp2's callbacks: each finds its connection in the session's user data and its stream in
// the stream's.
// nghttp2's callbacks: each finds its connection in the session's user data and its stream in
// the stream's.
struct H2Callbacks {
  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }
  static H2StreamState* stream(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (name_length != 7 || std::memcmp(name, ":status", 7) != 0) {
      H2StreamState* s = stream(session, frame->hd.stream_id);
      if (s && !s->cancelled && s->status == 0 && name_length > 0 && name[0] != ':' &&
          s->handlers.on_header) {
        s->handlers.on_header(
            std::string_view(reinterpret_cast<const char*>(name), name_length),
            std::string_view(reinterpret_cast<const char*>(value), value_length));
      }
      return 0;
    }
    H2StreamState* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    int status = 0;
    for (std::size_t i = 0; i < value_length && i < 3; ++i) {
      if (value[i] < '0' || value[i] > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      status = status * 10 + (value[i] - '0');
    }
    s->status_seen = status;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Connection& c = of(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c._ready) {
          c._ready = true;
          c._just_ready = true;
          c._timer.cancel();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c._draining = true;
        c._goaway_last = frame->goaway.last_stream_id;
        // Client streams have odd ids from 1: those up to the last one were taken. A server that
        // ends connections after so many requests gets no more than that on the next one.
        if (frame->goaway.error_code == NGHTTP2_NO_ERROR && frame->goaway.last_stream_id > 0 &&
            c._submitted > static_cast<std::size_t>(frame->goaway.last_stream_id + 1) / 2) {
          c._owner.went_away_after(static_cast<std::size_t>(frame->goaway.last_stream_id + 1) / 2);
        }
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          c._ping_sent.reset();
          if (c._doubted) {
            // Alive after all: the silent stream alone was at fault.
            c._doubted = false;
            c._owner.stream_slot_free(c);
          }
        }
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    H2StreamState* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && s->status == 0 && s->status_seen >= 200) {
      s->status = s->status_seen;
      // Answered: the request is never sent again, so its body (a model payload of several MB
      // with files) need not wait for the end of the answer.
      if (s->request.body && s->body_sent == s->request.body->size()) s->request.body.reset();
      if (!s->cancelled && s->handlers.on_status) s->handlers.on_status(s->status);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->ended = true;
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user) {
    H2Connection& c = of(user);
    // The connection's window is given back at once: one held stream must not stop the others.
    c._unconsumed += size;
    H2StreamState* s = stream(session, id);
    if (!s || s->cancelled || s->stopped) {
      nghttp2_session_consume_stream(session, id, size);
      return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    if (s->held) {
      s->pending.append(bytes, size);
      return 0;
    }
    const std::size_t taken = s->handlers.on_data(bytes, size);
    if (s->cancelled) return 0;
    if (taken == size) {
      nghttp2_session_consume_stream(session, id, size);
    } else if (taken == H2_HOLD) {
      s->held = true;
      s->pending.assign(bytes, size);
    } else {
      c.stop_stream(*s);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    H2Connection& c = of(user);
    const auto it = c._streams.find(id);
    if (it == c._streams.end()) return 0;
    auto closed = std::move(it->second);
    c._streams.erase(it);
    closed->open = false;
    // Judged once nghttp2 has returned: telling the caller may start other work.
    c._closed_streams.emplace_back(std::move(closed), code);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2StreamState*>(source->ptr);
    const std::string& body = *s.request.body;
    const std::size_t size = std::min(length, body.size() - s.body_sent);
    std::memcpy(buffer, body.data() + s.body_sent, size);
    s.body_sent += size;
    if (s.body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }
};

bool H2Connection::can_take() const {
  if (!_ready || _closed || _draining || _doubted || !_h2) return false;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(_h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  const std::size_t budget = _owner.stream_budget();
  if (budget > 0 && _submitted >= budget) return false;
  return _streams.size() < limit;
}

void H2Connection::submit(std::shared_ptr<H2StreamState> s) {
  static const std::string method = ":method", post = "POST", scheme = ":scheme", https = "https",
                           authority = ":authority", path = ":path", length = "content-length";
  const std::string body_length = std::to_string(s->request.body ? s->request.body->size() : 0);
  std::vector<nghttp2_nv> headers;
  headers.reserve(5 + s->request.headers.size());
  headers.push_back(header(method, post));
  headers.push_back(header(scheme, https));
  headers.push_back(header(authority, _target->authority));
  headers.push_back(header(path, s->path));
  for (const auto& [name, value] : s->request.headers) {
    headers.push_back(header(name, value));
    // The key never enters the compression table, where the size of a guess could test it.
    if (name == "authorization") headers.back().flags = NGHTTP2_NV_FLAG_NO_INDEX;
  }
  headers.push_back(header(length, body_length));

  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &H2Callbacks::read_body;
  s->body_sent = 0;
  s->status_seen = 0;
  s->ended = false;
  const std::int32_t id = nghttp2_submit_request(_h2, nullptr, headers.data(), headers.size(),
                                                 s->request.body ? &provider : nullptr, s.get());
  if (id < 0) {
    // No stream ids left (or no memory): this connection takes no more; the stream goes elsewhere.
    _draining = true;
    asio::post(_io, [self = shared_from_this(), s] {
      if (!self->_closed && !s->cancelled) self->_owner.requeue(s);
    });
    return;
  }
  ++_submitted;
  // Reused after a silence: make sure it is still there before the stream waits on it.
  if (std::chrono::steady_clock::now() - _heard >= H2_IDLE_PING_AFTER) ping();
  s->id = id;
  s->open = true;
  s->connection = shared_from_this();
  _streams.emplace(id, std::move(s));
  schedule_flush();
}

void H2Connection::resume(const std::shared_ptr<H2StreamState>& s) {
  if (!s->held || s->resume_posted) return;
  s->resume_posted = true;
  asio::post(_io, [self = shared_from_this(), weak = std::weak_ptr<H2StreamState>(s)] {
    if (auto stream = weak.lock()) self->deliver_held(*stream);
  });
}

void H2Connection::deliver_held(H2StreamState& s) {
  s.resume_posted = false;
  if (s.cancelled || !s.held) return;
  s.held = false;
  std::string piece;
  piece.swap(s.pending);
  const std::size_t taken = s.handlers.on_data(piece.data(), piece.size());
  if (s.cancelled) return;
  if (taken == H2_HOLD) {
    s.held = true;
    s.pending.swap(piece);
    return;
  }
  if (taken != piece.size()) {
    stop_stream(s);
  } else if (s.open && _h2 && !_closed) {
    nghttp2_session_consume_stream(_h2, s.id, piece.size());
    schedule_flush();
  }
  if (s.outcome_after_pending && !s.open) {
    H2Outcome outcome = std::move(*s.outcome_after_pending);
    s.outcome_after_pending.reset();
    if (s.stopped) outcome = {H2Outcome::Kind::failed, "The reader ended the stream."};
    tell(s, outcome);
  }
}

void H2Connection::stop_stream(H2StreamState& s) {
  s.stopped = true;
  if (!s.open || !_h2 || _closed) return;
  nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  schedule_flush();
}

void H2Connection::reset(H2StreamState& s) {
  s.cancelled = true;
  if (!s.open || !_h2 || _closed) return;
  nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  schedule_flush();
}

void H2Connection::judge_close(const std::shared_ptr<H2StreamState>& s, std::uint32_t code) {
  if (s->cancelled) return;
  if (s->stopped) return tell(*s, {H2Outcome::Kind::failed, "The reader ended the stream."});
  if (s->ended) return tell(*s, {H2Outcome::Kind::complete, {}});
  if (code == NGHTTP2_REFUSED_STREAM && s->status == 0 && s->refusals < MAX_REFUSALS) {
    // The server did not process it (a GOAWAY, or its stream limit): safe to send again.
    ++s->refusals;
    s->connection.reset();
    s->id = -1;
    if (!_closed) return _owner.requeue(s);
  }
  tell(*s, {H2Outcome::Kind::failed,
            "HTTP/2 stream " + std::to_string(s->id) + " was not closed cleanly: " +
                nghttp2_http2_strerror(code) + " (err " + std::to_string(code) + ")"});
}

void H2Connection::tell(H2StreamState& s, const H2Outcome& outcome) {
  if (s.cancelled || s.finished) return;
  // What the reader holds comes first; the end follows once it has taken it.
  if (s.held && !s.pending.empty()) {
    s.outcome_after_pending = outcome;
    return;
  }
  s.finished = true;
  if (s.handlers.on_close) s.handlers.on_close(outcome);
}

bool H2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows are given back as the reader takes the data: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_client_new2(&_h2, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    _h2 = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(STREAM_WINDOW)}};
  nghttp2_submit_settings(_h2, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(_h2, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
  return true;
}

}  // namespace pellora::backend
