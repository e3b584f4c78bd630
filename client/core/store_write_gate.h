#pragma once
// One writer at a time among this program's connections to its store. The store's own
// transactions and the background index builder take it around each write transaction, so a
// write from the GUI thread never polls SQLite's busy handler, which can keep missing the short
// gaps between batches. A writer of the store's own says it is waiting, and the builder then
// gives its batch up (rolled back, done again later), so the write waits a moment, not a batch.
#include <atomic>
#include <mutex>

namespace pellora::client {

std::mutex& store_write_gate();
// How many of the store's own writers are waiting for the gate.
std::atomic<int>& store_writers_waiting();

}  // namespace pellora::client
