#pragma once
// One writer at a time among this program's connections to its store. The store's own
// transactions and the background index builder take it around each write transaction, so a
// write from the GUI thread waits at most for one builder batch instead of polling SQLite's
// busy handler, which can keep missing the short gaps between batches.
#include <mutex>

namespace pellora::client {

std::mutex& store_write_gate();

}  // namespace pellora::client
