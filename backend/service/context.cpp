/*
 * Builds the OpenAI client lazily from the context's settings and hands each caller shared
 * ownership of it.
 */
#include "backend/service/context.h"

#include "backend/base/http_error.h"
#include "backend/upstream/openai_client.h"

namespace pellora::backend {

std::shared_ptr<OpenAIClient> openai_client(const BackendContext& ctx) {
  if (ctx.settings.openai_api_key.empty()) {
    throw HttpError(503, "OPENAI_API_KEY is not configured on the backend.");
  }
  std::lock_guard lock(ctx._client_lock);
  // If construction throws, _client stays null and the next call tries again.
  if (!ctx._client) {
    OpenAIClientOptions options;
    options.api_key = ctx.settings.openai_api_key;
    options.base_url = ctx.settings.openai_base_url;
    options.ca_file = ctx.settings.upstream_ca_file;
    ctx._client = std::make_shared<OpenAIClient>(std::move(options));
  }
  return ctx._client;
}

}  // namespace pellora::backend
