#include "backend/service/pricing.h"

#include <gtest/gtest.h>

namespace pellora::backend {
namespace {

using nlohmann::json;

TEST(Pricing, CatalogOrderAndEntries) {
  ASSERT_EQ(MODEL_CATALOG.size(), 4u);
  const char* ids[] = {"gpt-5.4-nano", "gpt-5.4-mini", "gpt-5.4", "gpt-5.5"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(MODEL_CATALOG[i].id, ids[i]);
  EXPECT_EQ(MODEL_CATALOG[1].label, "GPT-5.4 Mini");
  EXPECT_EQ(MODEL_CATALOG[1].description, "Best balance for most Pellora chats");
  EXPECT_EQ(find_model("GPT-5.4"), nullptr);
  EXPECT_NE(find_model("gpt-5.5"), nullptr);
}

TEST(Pricing, DefaultRatesTable) {
  const Settings s;
  struct Case {
    const char* model;
    json usage;
    long long searches;
    double credits;
  } cases[] = {
      {"gpt-5.4-mini", json::object(), 0, 0.01},
      {"gpt-5.4-mini", {{"input_tokens", 1000}, {"output_tokens", 500}}, 0, 7.5},
      {"gpt-5.4", {{"input_tokens", 1234}, {"output_tokens", 567}}, 2, 78.975},
      {"gpt-5.4-nano", json::object(), 1, 25.0},
      {"gpt-5.4-mini", json::object(), 1, 25.0},
      {"gpt-5.4", json::object(), 1, 25.0},
      {"gpt-5.5", json::object(), 1, 25.0},
      {"gpt-5.5", {{"input_tokens", 1000000}, {"output_tokens", 1000000}}, 0, 87500.0},
      {"gpt-5.4-nano", {{"input_tokens", 10}}, 0, 0.01},
      // total_tokens plays no part; null and text counts read as 0
      {"gpt-5.4-mini", {{"total_tokens", 999999}}, 0, 0.01},
      {"gpt-5.4-mini", {{"input_tokens", nullptr}, {"output_tokens", "500"}}, 0, 0.01},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(calculate_credits(s, c.model, c.usage, c.searches), c.credits)
        << c.model << " " << c.usage.dump() << " searches " << c.searches;
  }
}

TEST(Pricing, RoundsHalfToEvenOnTheExactValue) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.0625, 0.062},  // exact tie: even digit
      {0.1875, 0.188},  // exact tie: even digit upward
      {1.0005, 1.0},    // stored just below the tie: down, though the text looks halfway
      {2.0005, 2.001},  // stored just above: up
      {2.6745, 2.675},  // stored above
      {78.97500000000001, 78.975},
      {12.3456, 12.346},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_credits(c.in), c.out) << c.in;
}

TEST(Pricing, SettingsScaleThePrice) {
  Settings s;
  s.credits_per_usd = 100;
  s.cost_markup = 1;
  EXPECT_DOUBLE_EQ(calculate_credits(s, "gpt-5.4-mini", json::object(), 1), 1.0);
  s.cost_markup = 0;
  EXPECT_DOUBLE_EQ(calculate_credits(s, "gpt-5.4-mini", json::object(), 3), 0.01);  // the floor
}

}  // namespace
}  // namespace pellora::backend
