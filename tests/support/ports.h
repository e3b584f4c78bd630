#pragma once
// Ports for tests that must hand a program a port number before it listens (the launcher binds
// its own port). Servers that tests start themselves bind port 0 instead.

namespace pellora::test_support {

// A loopback port that was free a moment ago and has nothing listening on it now; 0 when the
// system gives none.
int free_port();

}  // namespace pellora::test_support
