#pragma once
// A request body read into only as much of a JSON tree as its validation and its refusal can
// look at, in one linear pass without building the rest: a body of millions of members or
// entries costs its parse, not a tree of that size. What is kept, at each object: the members
// named in `wanted` and the few that sort first (a refusal echoes those); at each array: its
// first few entries, or more under a name given in `array_caps`; containers below a few levels
// stay empty. Every container that was cut keeps the number of entries sent, for the counts a
// refusal gives ("3 more", "[array of 9 items]").
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellora::backend {

struct PrunedJson {
  nlohmann::json value;
  // Entries sent, by the address of a cut container's storage (stable while `value` lives).
  std::unordered_map<const void*, std::size_t> sent_sizes;

  // Entries of `v` as sent: its own size unless it was cut.
  std::size_t size_of(const nlohmann::json& v) const;
};

struct PruneRules {
  std::set<std::string, std::less<>> wanted;  // member names the validation reads
  // Entries kept of an array that is the member of that name (others keep `entries`).
  std::map<std::string, std::size_t, std::less<>> array_caps;
  std::size_t entries = 5;  // members (beyond the wanted) and entries kept elsewhere
  int depth = 4;            // containers this deep (the body is 0) are kept empty
};

struct PrunedJsonError {
  bool out_of_range = false;  // a number beyond a double's range
  std::size_t byte = 0;       // where the text stopped being JSON (as nlohmann's parse_error)
};

// Parses `text` (whole, strict JSON); false with `error` set when it is not JSON.
bool parse_pruned_json(std::string_view text, const PruneRules& rules, PrunedJson& out,
                       PrunedJsonError& error);

}  // namespace pellora::backend
