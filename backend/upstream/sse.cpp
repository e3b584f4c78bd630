/*
 * Cuts a byte stream into lines and lines into events. feed() strips a possible byte-order mark,
 * finds each line end and passes the line to _line(), which gathers fields in _pending and calls
 * the handler at a blank line. Whatever a chunk leaves unfinished stays in the members, so chunks
 * must be fed in stream order to the same reader.
 */
#include "backend/upstream/sse.h"

namespace pellora::backend {

bool SseReader::feed(std::string_view chunk, const Handler& on_event) {
  if (!_started && !chunk.empty()) {
    // A UTF-8 byte-order mark may open the stream; it is not part of the first field name.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const std::size_t seen = _partial.size();
    if (seen < bom.size()) {
      const std::size_t take = std::min(bom.size() - seen, chunk.size());
      // Compares only the part of the mark that this chunk can hold. With "\xEF" in one chunk and
      // "\xBB\xBF" in the next, the first byte waits in _partial and the second call completes the
      // mark and drops it.
      if (bom.substr(seen, take) == chunk.substr(0, take)) {
        _partial.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (_partial.size() < bom.size()) return true;  // still possibly a mark
        _partial.clear();
        _started = true;
      } else {
        _started = true;  // not a mark: what was held back is ordinary line text
      }
    } else {
      _started = true;
    }
  }
  if (_skip_lf && !chunk.empty()) {
    _skip_lf = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }
  while (!chunk.empty()) {
    const std::size_t end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      _partial.append(chunk);
      return true;
    }
    bool keep_going;
    if (_partial.empty()) {
      keep_going = _line(chunk.substr(0, end), on_event);
    } else {
      _partial.append(chunk.substr(0, end));
      std::string line;
      // The swap empties _partial before the handler runs, and `line` owns the bytes that _line()
      // views.
      line.swap(_partial);
      keep_going = _line(line, on_event);
    }
    const bool cr = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    if (cr) {
      if (chunk.empty()) {
        _skip_lf = true;
      } else if (chunk.front() == '\n') {
        chunk.remove_prefix(1);
      }
    }
    if (!keep_going) return false;
  }
  return true;
}

bool SseReader::has_partial_event() const {
  return !_partial.empty() || _has_fields;
}

bool SseReader::_line(std::string_view line, const Handler& on_event) {
  if (line.empty()) {
    const bool dispatch = _has_data;
    SseEvent event;
    if (dispatch) {
      event.event = std::move(_pending.event);
      event.data = std::move(_pending.data);
      event.id = _last_id;
    }
    _pending = SseEvent{};
    _has_data = false;
    _has_fields = false;
    // An event without a "data" line is dropped, but an id it carried stays in _last_id for later
    // events.
    if (!dispatch) return true;
    ++_events;
    return on_event(event);
  }
  if (line.front() == ':') return true;  // a comment
  _has_fields = true;
  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one blank goes: "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag and not the text, so an empty first data line still counts: "data:" and then
    // "data: b" give "\nb".
    if (_has_data) _pending.data.push_back('\n');
    _pending.data.append(value);
    _has_data = true;
  } else if (field == "event") {
    _pending.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) _last_id.assign(value);
  }
  // "retry" and unknown fields are ignored.
  return true;
}

}  // namespace pellora::backend
