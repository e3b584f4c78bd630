/*
 * Builds the fixed model list once, on the first call, and hands every caller a reference to that
 * same read-only list.
 */
#include "client/core/model_catalog.h"

namespace pellora::client {

const QList<ModelDescriptor>& DEFAULT_MODELS() {
  static const QList<ModelDescriptor> models = {
      {"gpt-5.4-nano", "GPT-5.4 Nano", "Fastest and lowest cost"},
      {"gpt-5.4-mini", "GPT-5.4 Mini", "Best balance"},
      {"gpt-5.4", "GPT-5.4", "Stronger reasoning"},
      {"gpt-5.5", "GPT-5.5", "Premium model"},
  };
  return models;
}

}  // namespace pellora::client
