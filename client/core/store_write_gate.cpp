#include "client/core/store_write_gate.h"

namespace pellora::client {

std::mutex& store_write_gate() {
  static std::mutex gate;
  return gate;
}

}  // namespace pellora::client
