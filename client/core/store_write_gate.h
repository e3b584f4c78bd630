#pragma once
// One writer at a time among this program's connections to its store. The store's own
// transactions and the background index builder take it around each write transaction, so a
// write from the GUI thread never polls SQLite's busy handler, which can keep missing the short
// gaps between batches. A writer of the store's own says it is waiting, and the builder then
// gives its batch up (rolled back, done again later), so the write waits a moment, not a batch.
#include <atomic>
#include <chrono>
#include <mutex>

namespace pellora::client {

std::timed_mutex& store_write_gate();
// How long the store's own writers wait for the gate; past it they go on and SQLite's own busy
// wait decides (as it would without the gate), so a writer is never stuck for good.
inline constexpr std::chrono::seconds STORE_WRITE_GATE_WAIT{5};
// How many of the store's own writers are waiting for the gate.
std::atomic<int>& store_writers_waiting();

}  // namespace pellora::client
