#include "backend/http/request_reader.h"

#include <strings.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace pellora::backend {
namespace http = boost::beast::http;

namespace {

// A string body that grows with the bytes received. Beast's own string body reserves the
// declared Content-Length up front: a head alone could then ask for any amount of memory.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : _body(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) {
      error = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer b = *it;
        _body.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      return taken;
    }
    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& _body;
  };
};

// The shortest last chunk: "0\r\n\r\n".
constexpr std::size_t MIN_CHUNKED_FEED = 5;

bool equals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<GrowingBody> beast;
};

std::string target_path(std::string_view target) {
  // Absolute form: a proxy's way of naming the target; the authority is the Host's business.
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && target.substr(0, 1) != "/") {
    const std::string_view scheme = target.substr(0, scheme_end);
    if (equals_ascii(scheme, "http") || equals_ascii(scheme, "https")) {
      target.remove_prefix(scheme_end + 3);
      const auto slash = target.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      target.remove_prefix(slash);
      if (target.front() == '?') return "/";
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

RequestReader::RequestReader(RequestLimits limits)
    : _limits(limits), _parser(std::make_unique<Parser>()) {
  _parser->beast.header_limit(_limits.max_header_bytes);
  _parser->beast.body_limit(_limits.max_body_bytes);
  // Not eager until the head is checked: put() stops at the end of the head.
  _parser->beast.eager(false);
}

RequestReader::~RequestReader() = default;

std::uint64_t RequestReader::body_bytes() const {
  return _parser->beast.get().body().size();
}

RequestReader::Step RequestReader::refuse(int status) {
  _refusal = status;
  _keep_alive = false;
  return Step::refused;
}

RequestReader::Step RequestReader::put(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (_refusal) return Step::refused;
  auto& parser = _parser->beast;
  // Beast asserts (in a debug build) that a last chunk it has begun ("0\r\n") comes back with
  // at least five bytes. A chunked body that asked for more is given at least that much again:
  // it always ends in "0\r\n\r\n", which stays unconsumed until the message is whole, so
  // nothing waits for ever.
  if (_head_done && _body_wants_more && parser.chunked() && bytes.size() < MIN_CHUNKED_FEED) {
    return Step::need_more;
  }
  _body_wants_more = false;
  while (used < bytes.size() && !parser.is_done()) {
    boost::system::error_code error;
    const std::size_t taken =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
    used += taken;
    if (error == http::error::need_more) {
      _body_wants_more = _head_done;
      return Step::need_more;
    }
    if (error == http::error::body_limit) return refuse(413);
    if (error == http::error::header_limit) return refuse(431);
    if (error) return refuse(400);
    if (!_head_done && parser.is_header_done()) {
      const Step step = check_head();
      if (step != Step::need_more) return step;
    }
    if (taken == 0 && !parser.is_done()) return Step::need_more;
  }
  if (!_head_done && parser.is_header_done()) {
    const Step step = check_head();
    if (step != Step::need_more) return step;
  }
  if (!parser.is_done()) return Step::need_more;
  // Trailer fields went into the parser's message after the head: only the head's are kept.
  _request.body = std::move(parser.get().body());
  _keep_alive = parser.keep_alive();
  return Step::done;
}

RequestReader::Step RequestReader::check_head() {
  _head_done = true;
  auto& parser = _parser->beast;
  const auto& message = parser.get();
  const std::string_view target(message.target().data(), message.target().size());
  if (target.size() > _limits.max_target_bytes) return refuse(414);
  int hosts = 0;
  int encodings = 0;
  for (const auto& field : message) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      // Only chunked is understood; anything else (identity, gzip, a list) would be framed one
      // way here and another way by a proxy in front.
      if (++encodings > 1 || !equals_ascii(trimmed(value), "chunked")) return refuse(400);
    }
    if (field.name() == http::field::expect) {
      if (!equals_ascii(trimmed(value), "100-continue")) return refuse(417);
      _wants_continue = true;
    }
    _request.headers.emplace_back(std::string(field.name_string()), std::string(value));
  }
  if (message.version() >= 11 && hosts != 1) return refuse(400);
  if (message.version() < 10 || message.version() > 11) return refuse(400);
  _request.method = std::string(message.method_string());
  _request.path = target_path(target);
  _request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  parser.eager(true);
  return Step::need_more;
}

HttpRequest RequestReader::take_request() {
  return std::move(_request);
}

std::optional<std::string> RequestReader::head_field(std::string_view name) const {
  // The fields are there as soon as the head has been parsed, also when it was refused then.
  const auto& message = _parser->beast.get();
  const auto found = message.find(boost::beast::string_view(name.data(), name.size()));
  if (found == message.end()) return std::nullopt;
  return std::string(found->value());
}

}  // namespace pellora::backend
