// Strict Base64 as the attachment check applies it: only canonical standard Base64 passes.
#include <gtest/gtest.h>

#include <string>

#include "backend/base/base64.h"

namespace pellora::backend {
namespace {

struct LengthCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> length;
};

class Base64LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Base64LengthTest, MeasuresOnlyStrictBase64) {
  const auto& c = GetParam();
  EXPECT_EQ(base64_decoded_length(c.text), c.length) << c.name;
  // The decoder and the measure agree on what is valid and on the size.
  const auto decoded = base64_decode(c.text);
  ASSERT_EQ(decoded.has_value(), c.length.has_value()) << c.name;
  if (decoded) {
    EXPECT_EQ(decoded->size(), *c.length) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64LengthTest,
    ::testing::Values(LengthCase{"empty", "", 0}, LengthCase{"no_padding", "QUJD", 3},
                      LengthCase{"one_pad", "QUI=", 2}, LengthCase{"two_pad", "QQ==", 1},
                      LengthCase{"plus_slash", "+/+/", 3},
                      LengthCase{"missing_padding", "QQ", std::nullopt},
                      LengthCase{"short_group", "QUJDR", std::nullopt},
                      LengthCase{"three_pad", "Q===", std::nullopt},
                      LengthCase{"all_pad", "====", std::nullopt},
                      LengthCase{"pad_in_middle", "QQ==QUJD", std::nullopt},
                      LengthCase{"pad_then_letter", "QQ=A", std::nullopt},
                      LengthCase{"line_feed", "QUJD\nQUJD", std::nullopt},
                      LengthCase{"crlf_at_end", "QUJDQU\r\n", std::nullopt},
                      LengthCase{"blank", "QU JD", std::nullopt},
                      LengthCase{"trailing_blank", "QUJD    ", std::nullopt},
                      LengthCase{"url_safe_alphabet", "-_-_", std::nullopt},
                      LengthCase{"nul_byte", std::string("QU\0D", 4), std::nullopt},
                      LengthCase{"high_byte", "QU\xC3\xA9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64RoundTrip, EncodesAndDecodesEveryRemainder) {
  const std::string bytes = std::string("\x00\xFF\x10 binary\x80\x7F", 13) + "tail";
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string piece = bytes.substr(0, n);
    const std::string encoded = base64_encode(piece);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decoded_length(encoded), piece.size());
    EXPECT_EQ(base64_decode(encoded), piece);
  }
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  EXPECT_EQ(base64_encode("M"), "TQ==");
}

}  // namespace
}  // namespace pellora::backend
