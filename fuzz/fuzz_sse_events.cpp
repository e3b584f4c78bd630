// libFuzzer: any bytes as an answer stream, read by the SSE reader and the stream's event reading
// together, split at every position the input picks: the reader hands over whole events only,
// the text relayed is the same however the bytes are cut, and nothing crashes, hangs or throws
// but the one failure of an event that is not a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/chat_stream.h"
#include "backend/api/chat_stream_events.h"
#include "backend/base/json_text.h"
#include "backend/upstream/openai_client.h"
#include "backend/upstream/openai_transfer.h"

namespace {

using namespace pellora::backend;

struct Reading {
  std::string text;
  bool failed = false;
  bool ended = false;
  std::string incomplete;
};

// Feeds `body` through a real stream transfer in pieces whose sizes come from `cuts`.
Reading read(std::string_view body, std::string_view cuts) {
  OpenAIClientOptions options;
  options.api_key = "sk-fuzz-key-0000";
  StreamEventReader events(options.api_key);
  Reading out;
  OpenAIEventHandler handler = [&](const nlohmann::ordered_json& event) {
    const auto step = events.take(event);
    out.text += step.text;
    return !step.stop;
  };
  openai_detail::Transfer transfer(options);
  transfer.on_event = &handler;
  transfer.status = 200;
  std::size_t at = 0, cut = 0;
  while (at < body.size()) {
    std::size_t piece = cuts.empty() ? body.size() : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 64;
    piece = std::min(piece, body.size() - at);
    const std::size_t taken = transfer.write(body.data() + at, piece);
    if (taken != piece) break;
    at += piece;
  }
  out.failed = static_cast<bool>(transfer.failure) || events.failure().has_value();
  out.ended = events.ended();
  if (events.incomplete()) out.incomplete = *events.incomplete();
  if (events.failure()) (void)to_json_text(nlohmann::ordered_json(events.failure()->reason));
  // What the done line is made of, from whatever the finished response holds.
  if (events.finished()) {
    (void)usage_dict(*events.finished());
    (void)extract_sources(events.finished());
    (void)count_web_search_calls(events.finished());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first bytes up to a NUL choose the cuts; the rest is the stream.
  const std::size_t split = input.find('\0');
  const std::string_view cuts = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? input : input.substr(split + 1);
  const Reading whole = read(body, {});
  const Reading pieces = read(body, cuts);
  if (whole.failed != pieces.failed || whole.ended != pieces.ended ||
      whole.incomplete != pieces.incomplete || whole.text != pieces.text) {
    std::abort();  // the cut of the bytes changed what was read
  }
  return 0;
}
