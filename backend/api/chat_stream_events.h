#pragma once
// What each event of the upstream answer stream means for the relayed answer: the text to relay
// (output text and refusal text), the finished or incomplete response, and the failure the
// service reported. Kept apart from the relay so the reading can be tested and fuzzed alone.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::backend {

// The most of a failure event's text that the log keeps.
inline constexpr std::size_t MAX_FAILURE_EVENT_CHARS = 1500;

// A failure reported by the model inside the stream ("error" or "response.failed").
struct StreamEventFailure {
  std::string text;    // the whole event as JSON text, cut for the log
  std::string reason;  // the service's own words, scrubbed, for the user
};

class StreamEventReader {
 public:
  // `api_key` is scrubbed from every reason.
  explicit StreamEventReader(std::string api_key) : _api_key(std::move(api_key)) {}

  struct Step {
    std::string_view text;  // to relay as a delta now (points into the event); may be empty
    bool stop = false;      // the stream failed: read no further
  };
  Step take(const nlohmann::ordered_json& event);

  // One of response.completed or response.incomplete arrived.
  bool ended() const { return _ended; }
  const std::optional<nlohmann::ordered_json>& finished() const { return _finished; }
  // The reason of a response.incomplete ("max_output_tokens", "content_filter", ...).
  const std::optional<std::string>& incomplete() const { return _incomplete; }
  const std::optional<StreamEventFailure>& failure() const { return _failure; }

 private:
  std::string _api_key;
  std::optional<nlohmann::ordered_json> _finished;
  std::optional<std::string> _incomplete;
  std::optional<StreamEventFailure> _failure;
  bool _ended = false;
  bool _refusal_relayed = false;
};

}  // namespace pellora::backend
