// Makes every move of the engine's lifecycle that its transition table refuses a failure of
// the test that is running: include it in a test program that runs engines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/transitions.h"

namespace hushway::testing {

class RefusedMovesFail final : public ::testing::Environment {
 public:
  void SetUp() override {
    engine::SetRefusedMoveHook(
        [](std::string_view text) { ADD_FAILURE() << "the engine made a " << text; });
  }
  void TearDown() override { engine::SetRefusedMoveHook(nullptr); }
};

inline ::testing::Environment* const kRefusedMovesFail =
    ::testing::AddGlobalTestEnvironment(new RefusedMovesFail);

}  // namespace hushway::testing
