#include "backend/base/identity.h"

#include <gtest/gtest.h>

#include <string>

TEST(Identity, NameAndVersionMatchTheClient) {
  EXPECT_EQ(std::string(pellora::backend::APP_NAME), "Pellora Backend");
  EXPECT_EQ(std::string(pellora::backend::APP_VERSION), "1.3.5-prototype");
}
