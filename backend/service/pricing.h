#pragma once
// The supported models with their token prices, and the credit price of one AI call.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/settings.h"

namespace pellora::backend {

struct ModelInfo {
  std::string id;
  std::string label;
  std::string description;
  double input_per_million;   // US dollars per million input tokens
  double output_per_million;  // US dollars per million output tokens
};

// In the order /models lists them.
extern const std::vector<ModelInfo> MODEL_CATALOG;

inline constexpr double WEB_SEARCH_USD_PER_CALL = 0.01;

// The catalog entry for `model` (exact match), or nullptr.
const ModelInfo* find_model(std::string_view model);

// Credits for one call: token cost plus web searches, times credits per dollar and markup,
// at least 0.01, rounded half-even to three decimals on the double's exact value.
// `usage` is a usage record; a missing or non-numeric count is 0. An unknown model prices its
// tokens at 0 (callers pass the model guard first).
double calculate_credits(const Settings& settings, const std::string& model,
                         const nlohmann::json& usage, long long web_search_calls = 0);

// Rounds to three decimals, half to even, on the exact binary value.
double round_credits(double value);

}  // namespace pellora::backend
