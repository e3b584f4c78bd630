#pragma once
// What the route handlers share: the settings (read-only) and the one OpenAI client, created on
// first use under _client_lock (never held across I/O, never together with _rate_lock).
#include <atomic>
#include <memory>
#include <mutex>

#include "backend/base/settings.h"
#include "backend/limits/open_streams.h"

namespace pellora::backend {

class OpenAIClient;

struct BackendContext {
  BackendContext() = default;
  explicit BackendContext(Settings s) : settings(std::move(s)) {}
  BackendContext(const BackendContext&) = delete;
  BackendContext& operator=(const BackendContext&) = delete;

  Settings settings;
  mutable std::mutex _client_lock;
  mutable std::shared_ptr<OpenAIClient> _client;
  // Set when the server stops, so streams waiting on a silent upstream end at once instead of
  // holding their worker (and the server's shutdown) until the upstream time-out.
  mutable std::atomic<bool> stopping{false};
  // Draining: /health answers 503 "draining" and no new AI work is taken while the open
  // streams (counted here) finish.
  mutable std::atomic<bool> draining{false};
  mutable OpenStreams open_streams;
};

// The one shared client, created at first use under ctx._client_lock with the settings' key and
// base URL, a time-out of 180 seconds and at most one retry. Throws HttpError 503
// "OPENAI_API_KEY is not configured on the backend." when no key is configured (tested before
// the lock is taken).
std::shared_ptr<OpenAIClient> openai_client(const BackendContext& ctx);

}  // namespace pellora::backend
