/*
 * Accepts a caller's request id if its length and characters pass a fixed check, and otherwise
 * makes a random one.
 */
#include "backend/base/request_id.h"

#include <random>

namespace pellora::backend {

bool is_well_formed_request_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_REQUEST_ID_CHARS) return false;
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && std::string_view("-_.:+/=@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string make_request_id() {
  // Ids need to be unique, not secret: a generator per thread, seeded once from the system.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::string id;
  id.reserve(32);
  for (int half = 0; half < 2; ++half) {
    // Each 64-bit draw gives 16 digits, taken four bits at a time from the low end, so two draws
    // fill the 32. A draw ending in 0xa3 starts its half with "3a".
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) id += "0123456789abcdef"[bits & 0xf];
  }
  return id;
}

std::string request_id_for(const std::optional<std::string>& from_caller) {
  if (from_caller && is_well_formed_request_id(*from_caller)) return *from_caller;
  return make_request_id();
}

}  // namespace pellora::backend
