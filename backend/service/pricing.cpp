/*
 * Turns a model name, token usage and web search count into a credit charge. calculate_credits
 * looks up the prices, sums the dollar cost, converts it and applies the minimum before
 * round_credits cuts it to three decimals.
 */
#include "backend/service/pricing.h"

#include <array>
#include <charconv>
#include <cmath>

namespace pellora::backend {

const std::vector<ModelInfo> MODEL_CATALOG = {
    {"gpt-5.4-nano", "GPT-5.4 Nano", "Fastest and lowest-cost option", 0.2, 1.25},
    {"gpt-5.4-mini", "GPT-5.4 Mini", "Best balance for most Pellora chats", 0.75, 4.5},
    {"gpt-5.4", "GPT-5.4", "Stronger reasoning for harder requests", 2.5, 15.0},
    {"gpt-5.5", "GPT-5.5", "Premium model for demanding work", 5.0, 30.0},
};

const ModelInfo* find_model(std::string_view model) {
  for (const auto& m : MODEL_CATALOG) {
    // Points into the constant catalog, so callers must not free it.
    if (m.id == model) return &m;
  }
  return nullptr;
}

namespace {
double token_count(const nlohmann::json& usage, const char* key) {
  if (!usage.is_object()) return 0.0;
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}
}  // namespace

// An exact tie such as 0.0625 becomes 0.062, where std::round on the scaled value would give
// 0.063.
double round_credits(double value) {
  if (!std::isfinite(value)) return value;
  // to_chars with a precision rounds the exact binary value, ties to even, like printf.
  std::array<char, 400> buf{};
  // The longest finite double takes a sign, 309 integer digits, a point and three decimals: 314
  // characters, within buf.
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) return std::round(value * 1000.0) / 1000.0;
  double out = 0;
  std::from_chars(buf.data(), res.ptr, out);
  return out;
}

double calculate_credits(const Settings& settings, const std::string& model,
                         const nlohmann::json& usage, long long web_search_calls) {
  const ModelInfo* info = find_model(model);
  const double input_price = info ? info->input_per_million : 0.0;
  const double output_price = info ? info->output_per_million : 0.0;
  const double api_cost = token_count(usage, "input_tokens") / 1000000.0 * input_price +
                          token_count(usage, "output_tokens") / 1000000.0 * output_price +
                          static_cast<double>(web_search_calls) * WEB_SEARCH_USD_PER_CALL;
  double credits = api_cost * settings.credits_per_usd * settings.cost_markup;
  // At one credit per dollar and markup 1, 1000 input and 500 output tokens on gpt-5.4-mini cost
  // 0.00075 + 0.00225 = 0.003, raised here to 0.01.
  if (credits < 0.01) credits = 0.01;
  return round_credits(credits);
}

}  // namespace pellora::backend
