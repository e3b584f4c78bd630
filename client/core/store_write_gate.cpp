/*
 * Each accessor returns one process-wide object, built on first use with thread-safe static
 * initialisation.
 */
#include "client/core/store_write_gate.h"

namespace pellora::client {

std::timed_mutex& store_write_gate() {
  static std::timed_mutex gate;
  return gate;
}

std::atomic<int>& store_writers_waiting() {
  static std::atomic<int> waiting{0};
  return waiting;
}

}  // namespace pellora::client
