#pragma once
// A real BackendServer on an ephemeral loopback port whose OpenAI base URL is a FakeUpstream,
// and a real HTTP client that reads the NDJSON answer of POST /chat/stream line by line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/log.h"
#include "backend/base/settings.h"
#include "backend/upstream/openai_client.h"
#include "tests/support/fake_upstream.h"

namespace pellora::backend::chat_testing {

using nlohmann::json;
using nlohmann::ordered_json;

// Polls `done` until it holds or `timeout` passes (a readiness wait, not a fixed sleep).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct StreamAnswer {
  int status = 0;
  std::string content_type;
  std::string request_id;           // the answer's X-Request-Id
  std::string body;                 // the whole body as received
  std::vector<ordered_json> lines;  // each NDJSON line, parsed with its member order
  bool all_lines_parsed = true;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.value("type", std::string()));
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& line : lines) {
      if (line.value("type", std::string()) == "delta") out += line["delta"].get<std::string>();
    }
    return out;
  }
  const ordered_json& last() const { return lines.back(); }
  json detail() const { return json::parse(body, nullptr, false).value("detail", json()); }
};

// One user message asking `text`, with the given extra members.
inline json chat_body(const std::string& text = "Hello", json extra = json::object()) {
  json body = {{"messages", json::array({{{"role", "user"}, {"content", text}}})},
               {"model", "gpt-5.4-mini"},
               {"web_search", false}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

class ChatHarness {
 public:
  // `settings` gets the fake's key and base URL unless `with_key` is false.
  explicit ChatHarness(Settings settings = {}, bool with_key = true, ServerOptions options = {}) {
    if (with_key) settings.openai_api_key = fake.api_key();
    if (settings.openai_base_url == DEFAULT_OPENAI_BASE_URL) {
      settings.openai_base_url = fake.base_url();
    }
    server = std::make_unique<BackendServer>(settings, std::move(options));
    bound = server->bind("127.0.0.1", 0);
    if (bound) thread = std::thread([this] { server->serve(); });
  }
  ~ChatHarness() {
    fake.release_stalls();
    server->stop();
    if (thread.joinable()) thread.join();
  }

  httplib::Client client(std::chrono::seconds read_timeout = std::chrono::seconds(30)) const {
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_read_timeout(read_timeout);
    cli.set_connection_timeout(std::chrono::seconds(5));
    return cli;
  }

  StreamAnswer post_stream(const json& body, const httplib::Headers& headers = {}) const {
    return post_stream_text(body.dump(), headers);
  }

  StreamAnswer post_stream_text(const std::string& body_text,
                                const httplib::Headers& headers = {}) const {
    StreamAnswer answer;
    auto cli = client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/chat/stream";
    req.body = body_text;
    req.set_header("Content-Type", "application/json");
    for (const auto& [name, value] : headers) req.set_header(name, value);
    std::string pending;
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      answer.body.append(data, size);
      pending.append(data, size);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty()) continue;
        auto parsed = ordered_json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
          answer.all_lines_parsed = false;
        } else {
          answer.lines.push_back(std::move(parsed));
        }
      }
      return true;
    };
    auto result = cli.send(req);
    if (!result) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(result.error());
      return answer;
    }
    answer.status = result->status;
    answer.content_type = result->get_header_value("Content-Type");
    answer.request_id = result->get_header_value("X-Request-Id");
    if (answer.status == 200 && !pending.empty()) answer.all_lines_parsed = false;
    return answer;
  }

  // GET /health answers 200: the backend is still up.
  bool healthy(const httplib::Headers& headers = {}) const {
    auto result = client(std::chrono::seconds(5)).Get("/health", headers);
    return result && result->status == 200;
  }

  test_support::FakeUpstream fake;
  std::unique_ptr<BackendServer> server;
  std::thread thread;
  bool bound = false;
};

// The raw bytes of POST /chat/stream with `body`.
// The body holds the deltas "d0" .. "d<count-1>", each once more after the one before it.
inline ::testing::AssertionResult has_deltas_in_order(const std::string& body, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    at = body.find("\"delta\": \"d" + std::to_string(i) + "\"", at);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "no d" << i << " after d" << i - 1 << " in " << body;
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::string stream_request(const std::string& body) {
  return "POST /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection to 127.0.0.1:`port`, or -1; `receive_buffer` > 0 keeps its window that small.
inline int connect_loopback(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, so the window stays small and the path holds little.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw TCP client: sends one POST /chat/stream and reads bytes until told to close.
class RawStreamClient {
 public:
  RawStreamClient(int port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request =
        "POST /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (connected_) connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) > 0;
  }
  ~RawStreamClient() { close(); }
  bool connected() const { return connected_; }

  // Reads until the received bytes contain `needle`; false on end or error.
  bool read_until(const std::string& needle) {
    char buf[4096];
    while (received_.find(needle) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// `count` streams opened at once, none read yet.
inline std::vector<std::unique_ptr<RawStreamClient>> open_streams(int port, int count) {
  std::vector<std::unique_ptr<RawStreamClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawStreamClient>(port, chat_body().dump()));
  }
  return clients;
}

// How many captured log records contain `marker`.
inline int count_records(const ScopedLogCapture& logs, const std::string& marker) {
  int n = 0;
  for (const auto& record : logs.records()) n += record.find(marker) != std::string::npos;
  return n;
}

// The server's shared OpenAI client, replaced by one with these options (a short time-out, say).
inline void use_client_options(const BackendServer& server, const OpenAIClientOptions& options) {
  const auto& ctx = server.context();
  std::lock_guard lock(ctx._client_lock);
  ctx._client = std::make_shared<OpenAIClient>(options);
}

}  // namespace pellora::backend::chat_testing
