#pragma once
// An incremental reader of server-sent events (text/event-stream). Feed it the body as it
// arrives, in chunks cut anywhere (mid-line, mid-CRLF, mid-UTF-8 character); it hands over each
// complete event once its blank line has arrived. Lines end in CRLF, LF or CR; each byte is
// looked at once. Not thread-safe: one reader per stream.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pellora::backend {

struct SseEvent {
  std::string event;  // the "event:" field; empty when the event named none
  std::string data;   // the "data:" lines joined by "\n"
  std::string id;     // the last "id:" field seen so far (kept across events)
};

class SseReader {
 public:
  // Called once per complete event; returning false stops the reader (feed returns false and
  // ignores the rest of the chunk).
  using Handler = std::function<bool(const SseEvent& event)>;

  // Reads one chunk; false when the handler asked to stop.
  bool feed(std::string_view chunk, const Handler& on_event);
  // Whether bytes of an unfinished event are pending (a stream that ends here was cut).
  bool has_partial_event() const;
  // Events dispatched so far.
  std::size_t events_read() const { return _events; }

 private:
  bool _line(std::string_view line, const Handler& on_event);

  std::string _partial;   // the current line's bytes before its end arrived
  bool _skip_lf = false;  // the last chunk ended in CR: a leading LF belongs to it
  bool _started = false;  // the byte-order mark is looked for only at the very start
  bool _has_data = false;
  bool _has_fields = false;
  SseEvent _pending;
  std::string _last_id;
  std::size_t _events = 0;
};

}  // namespace pellora::backend
