/*
 * Spreads streamed HTTPS requests over a small pool of HTTP/2 connections for each origin.
 * H2Client::open() finds or makes the Origin for a URL and queues a stream there; dispatch() hands
 * waiting streams to connections with room and opens more when too few are on their way. The
 * connections report back through the H2Owner callbacks, most of which dispatch again. The
 * caller's Exchange and the connection share one H2StreamState, whose cancelled and finished flags
 * decide whether anything more is told. Nothing here is locked, so every call must come from the
 * loop's thread.
 */
#include "backend/upstream/h2_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_map>

#include "backend/upstream/h2_connection.h"
#include "backend/upstream/tls_client_context.h"

namespace pellora::backend {
namespace {

// Streams a connection being opened is expected to take: a burst opens a few connections, not one
// per stream. Once the server's own limit is known, more open as needed.
constexpr std::size_t EXPECTED_STREAMS_PER_CONNECTION = 100;

// A proxy is curl's to reach: it reads these the same way.
bool proxy_configured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value && *value) return true;
  }
  return false;
}

struct ParsedUrl {
  std::string origin_key;  // host, port and trusted certificates
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

// A part that the URL lacks, such as a query, comes back as an empty string, the same as an error.
// The text is copied because curl's own string must be freed here.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string value = text;
  curl_free(text);
  return value;
}

// Gives nullopt for what this client leaves to curl: another scheme, a user name in the URL, or
// text that curl cannot parse.
std::optional<ParsedUrl> parse_https_url(const std::string& text, const std::string& ca_file) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<ParsedUrl> parsed;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      url_part(url, CURLUPART_SCHEME) == "https" && url_part(url, CURLUPART_USER).empty()) {
    ParsedUrl p;
    const std::string host = url_part(url, CURLUPART_HOST);
    // CURLU_DEFAULT_PORT fills in 443 when the URL names no port, so both spellings end up with
    // the same origin_key.
    p.port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // curl returns an IPv6 host in brackets. The authority keeps them, while DNS, the certificate
    // check and the address parser need the host without them.
    p.host = host.size() > 2 && host.front() == '[' && host.back() == ']'
                 ? host.substr(1, host.size() - 2)
                 : host;
    // Port 443 is left out, so host h gives "h", while port 8443 gives "h:8443".
    p.authority = p.port == "443" ? host : host + ":" + p.port;
    p.path = url_part(url, CURLUPART_PATH);
    if (p.path.empty()) p.path = "/";
    const std::string query = url_part(url, CURLUPART_QUERY);
    if (!query.empty()) p.path += "?" + query;
    // The certificate file is part of the key, so requests that trust different certificates never
    // share a connection.
    p.origin_key = p.host + "\n" + p.port + "\n" + ca_file;
    if (!p.host.empty() && !p.port.empty()) parsed = std::move(p);
  }
  curl_url_cleanup(url);
  return parsed;
}

// The connections to one origin on this loop and the streams waiting for room on them.
class Origin final : public H2Owner {
 public:
  Origin(boost::asio::io_context& io, std::shared_ptr<const H2Target> target,
         std::chrono::milliseconds budget_kept_for)
      : _io(io), _target(std::move(target)), _budget_kept_for(budget_kept_for) {}

  // Once set it stays set: dispatch() opens no further connection, but those already ready may
  // still take streams.
  bool no_http2 = false;

  void add(std::shared_ptr<H2StreamState> stream) {
    // The latest stream's time-out applies to the connections opened from now on, whichever stream
    // ends up on them.
    _connect_timeout = stream->request.connect_timeout;
    _waiting.push_back(std::move(stream));
    dispatch();
  }

  // Finds only streams still waiting; one already handed to a connection is ended through
  // H2Connection::reset() instead.
  void forget(H2StreamState& stream) {
    const auto it = std::find_if(_waiting.begin(), _waiting.end(),
                                 [&](const auto& waiting) { return waiting.get() == &stream; });
    if (it != _waiting.end()) _waiting.erase(it);
  }

  void abandon() {
    _waiting.clear();
    auto connections = std::move(_connections);
    _connections.clear();
    for (auto& connection : connections) connection->abandon();
  }

  int connections() const { return static_cast<int>(_connections.size()); }

  void connection_ready(H2Connection&) override { dispatch(); }
  void stream_slot_free(H2Connection&) override { dispatch(); }
  void connection_closed(H2Connection& connection) override {
    // Drop before dispatching: a closed connection is no longer ready(), so dispatch() would count
    // it as one being opened and might hold back its replacement.
    drop(connection);
    dispatch();
  }

  void requeue(std::shared_ptr<H2StreamState> stream) override {
    // A refused stream has waited its turn once already, so it goes ahead of the others.
    _waiting.push_front(std::move(stream));
    dispatch();
  }

  // The limit only falls or is renewed while it is valid. After a GOAWAY at 40 requests, one at 60
  // is ignored and another at 40 restarts the clock. Zero is skipped because a budget of 0 means
  // that no limit is known.
  void went_away_after(std::size_t streams) override {
    if (streams == 0) return;
    const std::size_t known = stream_budget();
    if (known == 0 || streams <= known) {
      _budget = streams;
      _budget_taught = std::chrono::steady_clock::now();
    }
  }
  // Expiry is worked out on reading and _budget keeps its old value, so read the limit through
  // here and not from the field.
  std::size_t stream_budget() const override {
    if (_budget > 0 && std::chrono::steady_clock::now() - _budget_taught >= _budget_kept_for) {
      return 0;
    }
    return _budget;
  }

  void connection_failed(H2Connection& connection, const H2Outcome& why) override {
    drop(connection);
    if (why.kind == H2Outcome::Kind::no_http2) {
      no_http2 = true;
      // Ready connections stay, so that their running streams can finish; those still being opened
      // are given up. The list is moved out first so that it can be refilled during the loop.
      auto others = std::move(_connections);
      _connections.clear();
      for (auto& other : others) {
        if (other->ready()) {
          _connections.push_back(std::move(other));
        } else {
          other->abandon();
        }
      }
      return fail_waiting(why);
    }
    // Waiting streams fail only when no connection is left that could still take them; a new
    // attempt waits for the next stream or a freed slot, so a refused port is not hammered.
    if (_connections.empty()) fail_waiting(why);
  }

 private:
  void dispatch() {
    // First fill the connections that have room, oldest stream first; what is left over decides
    // below how many to open.
    while (!_waiting.empty()) {
      const auto open = std::find_if(_connections.begin(), _connections.end(),
                                     [](const auto& connection) { return connection->can_take(); });
      if (open == _connections.end()) break;
      auto stream = std::move(_waiting.front());
      _waiting.pop_front();
      (*open)->submit(std::move(stream));
    }
    if (_waiting.empty() || no_http2) return;
    std::size_t opening = static_cast<std::size_t>(
        std::count_if(_connections.begin(), _connections.end(),
                      [](const auto& connection) { return !connection->ready(); }));
    const std::size_t budget = stream_budget();
    const std::size_t per_connection =
        budget > 0 ? std::min(budget, EXPECTED_STREAMS_PER_CONNECTION)
                   : EXPECTED_STREAMS_PER_CONNECTION;
    // Each connection being opened is counted on for per_connection streams. With 250 waiting,
    // none opening and no budget, this opens 3 (250 is above 0, 100 and 200 but not 300); with a
    // budget of 40 it opens 7.
    while (_waiting.size() > opening * per_connection) {
      auto connection = std::make_shared<H2Connection>(_io, *this, _target, _connect_timeout);
      _connections.push_back(connection);
      ++opening;
      connection->start();
    }
  }

  // This may release the origin's last reference, so a connection must hold one to itself while it
  // calls the owner.
  void drop(H2Connection& connection) {
    const auto it = std::find_if(_connections.begin(), _connections.end(),
                                 [&](const auto& c) { return c.get() == &connection; });
    if (it != _connections.end()) _connections.erase(it);
  }

  void fail_waiting(const H2Outcome& why) {
    // The queue is emptied before any callback runs, because on_close may open a new stream, which
    // must not be failed along with these.
    auto waiting = std::move(_waiting);
    _waiting.clear();
    for (auto& stream : waiting) {
      // An earlier on_close in this loop may have cancelled a later stream. forget() no longer
      // finds it in _waiting, so the flag is what keeps it from being told.
      if (stream->cancelled || stream->finished) continue;
      stream->finished = true;
      if (stream->handlers.on_close) stream->handlers.on_close(why);
    }
  }

  boost::asio::io_context& _io;
  std::shared_ptr<const H2Target> _target;
  std::chrono::milliseconds _connect_timeout{std::chrono::seconds(180)};
  std::vector<std::shared_ptr<H2Connection>> _connections;
  std::deque<std::shared_ptr<H2StreamState>> _waiting;
  std::chrono::milliseconds _budget_kept_for;
  std::size_t _budget = 0;  // requests per connection the server allows, once it showed it
  std::chrono::steady_clock::time_point _budget_taught;
};

// The caller's handle on a stream; destroying it cancels the exchange. The origin is held weakly,
// so a handle that outlives the client keeps no origin alive.
class Exchange final : public H2Exchange {
 public:
  Exchange(std::shared_ptr<H2StreamState> stream, std::weak_ptr<Origin> origin)
      : _stream(std::move(stream)), _origin(std::move(origin)) {}
  ~Exchange() override { cancel(); }

  void resume() override {
    if (_stream->connection && !_stream->cancelled) _stream->connection->resume(_stream);
  }

  void cancel() override {
    H2StreamState& s = *_stream;
    if (s.cancelled || s.finished) return;
    // A stream open on a connection has to be reset there; any other is just marked, and taken out
    // of the queue if it waits in one.
    if (s.connection && s.open) return s.connection->reset(s);
    s.cancelled = true;
    if (auto origin = _origin.lock()) origin->forget(s);
  }

  void cancel_silent() override {
    H2StreamState& s = *_stream;
    if (s.cancelled || s.finished) return;
    // Hold on to the connection: reset() may let it go.
    if (const auto connection = s.open ? s.connection : nullptr) connection->doubt();
    cancel();
  }

 private:
  std::shared_ptr<H2StreamState> _stream;
  std::weak_ptr<Origin> _origin;
};

}  // namespace

struct H2Client::Impl {
  Impl(boost::asio::io_context& context, std::chrono::milliseconds kept_for)
      : io(context), budget_kept_for(kept_for) {}

  // The origin of `url`, made on first use; null when this client does not take the URL.
  std::shared_ptr<Origin> origin_for(const std::string& url, const std::string& ca_file,
                                     std::string* path) {
    // Two lookups: the full URL gives its parsed form, and origin_key gives the Origin, so many
    // paths on one host share connections. A URL that was turned down is remembered as nullopt and
    // not parsed again.
    const std::string key = url + '\n' + ca_file;
    auto known = urls.find(key);
    if (known == urls.end()) {
      known = urls.emplace(key, parse_https_url(url, ca_file)).first;
    }
    if (!known->second) return nullptr;
    const ParsedUrl& parsed = *known->second;
    if (path) *path = parsed.path;
    auto it = origins.find(parsed.origin_key);
    if (it != origins.end()) return it->second;
    std::string error;
    auto tls = tls_client_context(ca_file, error);
    // Certificates that cannot be loaded: curl makes the exchange and reports it as it does.
    if (!tls) return nullptr;
    auto target = std::make_shared<H2Target>();
    target->host = parsed.host;
    target->port = parsed.port;
    target->authority = parsed.authority;
    target->tls = std::move(tls);
    auto origin = std::make_shared<Origin>(io, std::move(target), budget_kept_for);
    origins.emplace(parsed.origin_key, origin);
    return origin;
  }

  boost::asio::io_context& io;
  std::chrono::milliseconds budget_kept_for;
  std::unordered_map<std::string, std::optional<ParsedUrl>> urls;
  std::unordered_map<std::string, std::shared_ptr<Origin>> origins;
};

H2Client::H2Client(boost::asio::io_context& io, std::chrono::milliseconds budget_kept_for)
    : _impl(std::make_unique<Impl>(io, budget_kept_for)) {}

H2Client::~H2Client() {
  // Connections refer to their Origin by plain reference, and pending handlers can keep them alive
  // longer than it. Closing them first makes those handlers return before they touch the owner.
  abandon_all();
}

// Asking may already create the origin and load its certificates, but opens no connection.
bool H2Client::takes(const std::string& url, const std::string& ca_file) {
  if (proxy_configured()) return false;
  const auto origin = _impl->origin_for(url, ca_file, nullptr);
  return origin && !origin->no_http2;
}

std::shared_ptr<H2Exchange> H2Client::open(H2Request request, H2Handlers handlers) {
  auto stream = std::make_shared<H2StreamState>();
  // This has to come before the request is moved from, since it reads the URL and fills in the
  // stream's path.
  auto origin = _impl->origin_for(request.url, request.ca_file, &stream->path);
  stream->request = std::move(request);
  stream->handlers = std::move(handlers);
  auto exchange = std::make_shared<Exchange>(stream, origin);
  // The refusal is posted so that on_close never runs before the caller has its handle; dropping
  // that handle first cancels the callback.
  if (!origin || origin->no_http2) {
    // takes() said otherwise a moment ago only if the origin just turned out to lack HTTP/2.
    boost::asio::post(_impl->io, [stream] {
      if (stream->cancelled || stream->finished) return;
      stream->finished = true;
      if (stream->handlers.on_close) {
        stream->handlers.on_close({H2Outcome::Kind::no_http2, "The server does not speak HTTP/2."});
      }
    });
    return exchange;
  }
  origin->add(std::move(stream));
  return exchange;
}

void H2Client::abandon_all() {
  // The origins themselves stay listed, along with what they learnt about HTTP/2 support and
  // request limits.
  for (auto& [key, origin] : _impl->origins) origin->abandon();
}

int H2Client::connections() const {
  int count = 0;
  for (const auto& [key, origin] : _impl->origins) count += origin->connections();
  return count;
}

}  // namespace pellora::backend
