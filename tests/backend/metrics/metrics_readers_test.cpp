// Who may read GET /metrics: loopback and PELLORA_METRICS_FROM (addresses and CIDR ranges, IPv4
// and IPv6), the caller taken as the rate limit takes it; everyone else gets the 404 of a route
// that does not exist. Checked as a table, then with real requests from this machine's own
// non-loopback addresses (when it has any) and through a trusted proxy.
#include "backend/metrics/metrics_readers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/settings.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/loopback_http.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;

TEST(MetricsReaders, LoopbackAndTheListedRangesOnly) {
  const struct {
    const char* list;
    const char* caller;
    bool allowed;
  } cases[] = {
      {"", "127.0.0.1", true},
      {"", "127.8.9.10", true},  // all of 127.0.0.0/8
      {"", "::1", true},
      {"", "::ffff:127.0.0.1", true},  // loopback seen through an IPv6 socket
      {"", "10.0.0.1", false},
      {"", "::2", false},
      {"", "", false},
      {"", "localhost", false},  // names are not addresses
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {" 192.0.2.0/24 , 198.51.100.7 ", "198.51.100.7", true},
      {" 192.0.2.0/24 , 198.51.100.7 ", "192.0.2.200", true},
      {" 192.0.2.0/24 , 198.51.100.7 ", "192.0.3.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of a range are dropped
      {"10.0.0.5", "::ffff:10.0.0.5", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::9", false},  // an IPv4 range holds no IPv6 address
      {"::/0", "2001:db8::9", true},
  };
  for (const auto& c : cases) {
    const auto ranges = parse_address_ranges(c.list, "PELLORA_METRICS_FROM");
    EXPECT_EQ(may_read_metrics(ranges, c.caller), c.allowed) << c.list << " / " << c.caller;
  }
}

TEST(MetricsReaders, TheSettingIsReadAndAMalformedEntryStopsTheStart) {
  testing::ScopedEnv env;
  env.set("PELLORA_ENV_FILE", "/dev/null");
  env.unset("PELLORA_METRICS_FROM");
  EXPECT_TRUE(Settings::from_environment().metrics_from.empty());
  env.set("PELLORA_METRICS_FROM", "10.0.0.0/8, fd00::1");
  const Settings s = Settings::from_environment();
  ASSERT_EQ(s.metrics_from.size(), 2u);
  EXPECT_TRUE(ranges_contain(s.metrics_from, "10.1.1.1"));
  EXPECT_TRUE(ranges_contain(s.metrics_from, "fd00::1"));

  for (const char* bad : {"10.0.0.0/33", "prometheus.local", "10.0.0.1:9090", "[::1]", "::1/129",
                          "10.0.0.0/", "10.0.0.1, 300.1.1.1"}) {
    env.set("PELLORA_METRICS_FROM", bad);
    try {
      (void)Settings::from_environment();
      ADD_FAILURE() << bad << " was taken";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("PELLORA_METRICS_FROM must list IP addresses or CIDR ranges"),
                std::string::npos)
          << what;
    }
  }
}

// This machine's addresses that are neither loopback nor link-local (those need a zone).
std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// GET `path` from `address`:`port` over a connection to that same address (so the server sees
// it as the peer); the status, or 0 when nothing answered.
int status_of(const std::string& address, int port, const std::string& path, std::string* body) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
  const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  if (body) *body = got.substr(got.find("\r\n\r\n") + 4);
  return std::stoi(got.substr(9, 3));
}

// A real server listening on `host` only.
struct ServerOn {
  ServerOn(const std::string& host, Settings settings)
      : server(std::make_unique<BackendServer>(std::move(settings))) {
    bound = server->bind(host, 0);
    if (bound) thread = std::thread([this] { server->serve(); });
  }
  ~ServerOn() {
    server->stop();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<BackendServer> server;
  std::thread thread;
  bool bound = false;
};

TEST(MetricsReaders, ARealPeerOnANonLoopbackAddressGets404UnlessListed) {
  const auto addresses = own_addresses();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    const bool v4 = address.find(':') == std::string::npos;
    const struct {
      std::string metrics_from;
      int expected;
    } cases[] = {
        {"", 404},
        {v4 ? "203.0.113.0/24" : "2001:db8::/32", 404},
        {address, 200},
        {address + (v4 ? "/24" : "/64"), 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("PELLORA_METRICS_FROM=" + c.metrics_from);
      Settings settings;
      settings.metrics_from = parse_address_ranges(c.metrics_from, "PELLORA_METRICS_FROM");
      ServerOn on(address, std::move(settings));
      ASSERT_TRUE(on.bound);
      std::string body;
      // The server answers this peer; only /metrics is hidden from it.
      EXPECT_EQ(status_of(address, on.server->port(), "/health", nullptr), 200);
      EXPECT_EQ(status_of(address, on.server->port(), "/metrics", &body), c.expected);
      if (c.expected == 404) {
        EXPECT_EQ(body, R"({"detail": "Not Found"})");
      } else {
        EXPECT_NE(body.find("pellora_build_info{"), std::string::npos) << body;
      }
    }
  }
}

TEST(MetricsReaders, ThroughATrustedProxyTheNamedCallerCounts) {
  Settings settings;
  settings.trusted_proxies = TrustedProxies::parse("127.0.0.2");
  testing::RunningServer running(settings);
  const auto get = [&](const std::string& from,
                       std::vector<std::pair<std::string, std::string>> h) {
    return test_support::http_exchange(from, running.port(), "GET", "/metrics", "", h).status;
  };
  // A balancer on this machine passes on a caller from elsewhere: not a loopback reader.
  EXPECT_EQ(get("127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}), 404);
  EXPECT_EQ(get("127.0.0.2", {{"X-Forwarded-For", "127.0.0.1"}}), 200);
  // Anyone else's header is not believed: the loopback peer itself reads.
  EXPECT_EQ(get("127.0.0.3", {{"X-Forwarded-For", "203.0.113.7"}}), 200);
  // Other methods: 405 to a reader, the same 404 to anyone else.
  EXPECT_EQ(test_support::http_exchange("127.0.0.1", running.port(), "POST", "/metrics").status,
            405);
  EXPECT_EQ(test_support::http_exchange("127.0.0.2", running.port(), "POST", "/metrics", "",
                                        {{"X-Forwarded-For", "203.0.113.7"}})
                .status,
            404);
}

}  // namespace
}  // namespace pellora::backend
