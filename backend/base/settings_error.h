#pragma once
// The one failure of reading the configuration, on its own so that the parsers of single values
// (the Redis URL, the trusted proxies) can throw it without knowing the whole Settings.
#include <stdexcept>

namespace pellora::backend {

// An environment value that cannot be read as the number it must be (the empty text included).
// what() names the variable and shows the unreadable value.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace pellora::backend
