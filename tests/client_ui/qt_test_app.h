#pragma once
// A QApplication for the whole test program, made before the first test and ended after the
// last, for widget tests that need nothing else. Include it once per test program.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace pellora::client::testing {

class QtTestApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "pellora_widget_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app.reset(); }

 private:
  std::unique_ptr<QApplication> app;
};

inline const auto* const qt_test_app = ::testing::AddGlobalTestEnvironment(new QtTestApp);

}  // namespace pellora::client::testing
