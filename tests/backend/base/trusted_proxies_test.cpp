// PELLORA_TRUSTED_PROXIES: which peers may name the caller, and whom X-Forwarded-For then names.
#include "backend/base/trusted_proxies.h"

#include <gtest/gtest.h>

#include "backend/base/settings.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

TEST(TrustedProxies, RangesMatchAddressesOfTheirFamily) {
  const auto proxies =
      TrustedProxies::parse(" 10.0.0.0/8, 192.168.1.7 ,2001:db8::/32,::1, 172.16.5.9/20");
  struct Case {
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"2001:db8::1", true},
      {"2001:0db8:ffff::9", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::2", false},
      {"::ffff:10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.16.15.254", true},
      {"172.16.16.1", false},
      {"not an address", false},
      {"", false},
      {"10.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    // Addresses are compared by value and not by spelling, so the long form of ::1 matches, and an
    // IPv4 address mapped into IPv6 matches the IPv4 range. Text that is no bare address, such as
    // one with a port, matches nothing.
    EXPECT_EQ(proxies.contains(c.address), c.trusted) << c.address;
  }
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0").contains("203.0.113.9"));
  // A prefix of zero covers every address of its own family and none of the other.
  EXPECT_FALSE(TrustedProxies::parse("0.0.0.0/0").contains("2001:db8::1"));
  EXPECT_TRUE(TrustedProxies::parse("::/0").contains("2001:db8::1"));
  EXPECT_TRUE(TrustedProxies::parse(" , ,").empty());
}

TEST(TrustedProxies, MalformedEntryIsNamed) {
  const char* bad[] = {"10.0.0.0/33", "::/129",       "10.0.0/8",    "300.1.1.1", "10.0.0.1/",
                       "10.0.0.1/+8", "fe80::1%eth0", "[::1]",       "localhost", "10.0.0.1:8080",
                       "01.2.3.4",    "10.0.0.0/-1",  "1.2.3.4/8/8", "*"};
  for (const char* entry : bad) {
    try {
      // The bad entry stands between two good ones, so the error has to pick out the right one.
      TrustedProxies::parse(std::string("127.0.0.1, ") + entry + ", ::1");
      ADD_FAILURE() << "accepted " << entry;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + entry + "'"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("PELLORA_TRUSTED_PROXIES"), std::string::npos);
    }
  }
}

TEST(TrustedProxies, CallerIsRightMostUntrustedForwardedAddress) {
  const auto proxies = TrustedProxies::parse("127.0.0.2, 10.0.0.0/8, fd00::/8");
  struct Case {
    const char* peer;
    // An absent header and an empty one are separate cases, and both give the peer.
    std::optional<std::string> forwarded;
    const char* caller;
  };
  const Case cases[] = {
      // An untrusted peer is the caller, whatever it claims.
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},
      {"127.0.0.1", "198.51.100.1", "127.0.0.1"},
      // A trusted peer without the header is the caller.
      {"127.0.0.2", std::nullopt, "127.0.0.2"},
      {"127.0.0.2", "", "127.0.0.2"},
      {"127.0.0.2", "198.51.100.1", "198.51.100.1"},
      // Entries on the left were written by the client and cannot pick its bucket.
      {"127.0.0.2", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
      {"127.0.0.2", "6.6.6.6,198.51.100.1, 10.1.1.1", "198.51.100.1"},
      {"127.0.0.2", "6.6.6.6, 2001:DB8:0::7, fd00::3", "2001:db8::7"},
      // Every hop trusted: the furthest one.
      {"127.0.0.2", "10.2.2.2, 10.1.1.1", "10.2.2.2"},
      // Garbage ends the walk at the hop that wrote it.
      {"127.0.0.2", "198.51.100.1, bogus, 10.1.1.1", "10.1.1.1"},
      {"127.0.0.2", "1.2.3.4:5678", "127.0.0.2"},
      {"127.0.0.2", " , 198.51.100.1 ,, ", "198.51.100.1"},
      {"::ffff:127.0.0.2", "198.51.100.1", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxies.client_address(c.peer, c.forwarded), c.caller)
        << c.peer << " / " << c.forwarded.value_or("(none)");
  }
  // Without trusted proxies the header never counts.
  EXPECT_EQ(TrustedProxies{}.client_address("127.0.0.1", "198.51.100.1"), "127.0.0.1");
}

TEST(TrustedProxies, ReadFromTheEnvironment) {
  testing::ScopedEnv env;
  env.unset("PELLORA_TRUSTED_PROXIES");
  EXPECT_TRUE(Settings::from_environment().trusted_proxies.empty());
  env.set("PELLORA_TRUSTED_PROXIES", "10.0.0.0/8");
  EXPECT_TRUE(Settings::from_environment().trusted_proxies.contains("10.9.9.9"));
  // One bad entry rejects the whole setting, even though the range before it is valid; it is not
  // skipped quietly.
  env.set("PELLORA_TRUSTED_PROXIES", "10.0.0.0/8, 10.0.0.300");
  EXPECT_THROW(Settings::from_environment(), SettingsError);
}

}  // namespace
}  // namespace pellora::backend
