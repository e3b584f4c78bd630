// The default connection cap: what the open-file limit leaves for clients, by the way streams
// reach the upstream.
#include "backend/base/file_limit.h"

#include <gtest/gtest.h>

namespace pellora::backend {
namespace {

TEST(ConnectionCap, WhatTheOpenFileLimitLeaves) {
  struct Case {
    unsigned long files;
    bool per_stream;
    unsigned long cap;
  };
  const Case cases[] = {
      // Shared HTTP/2 connections: a 20,000-descriptor machine holds 10,000 streams and more.
      {20000, false, 18750},
      {65536, false, 61440},
      {1024, false, 768},
      {4096, false, 3840},
      // One upstream connection per stream: half of what the reserve leaves.
      {20000, true, 9968},
      {1024, true, 480},
      // Tiny limits still take a few.
      {100, false, 16},
      {100, true, 16},
      {0, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + (c.per_stream ? " per stream" : " shared"));
    EXPECT_EQ(default_connection_cap(c.files, c.per_stream), c.cap);
  }
  EXPECT_GE(default_connection_cap(20000, false), 10000u);
  // Clients plus the reserve never pass the limit.
  for (unsigned long files = 300; files < 70000; files += 997) {
    EXPECT_LE(default_connection_cap(files, false) + 256, files);
    EXPECT_LE(2 * default_connection_cap(files, true) + 64, files);
  }
}

}  // namespace
}  // namespace pellora::backend
