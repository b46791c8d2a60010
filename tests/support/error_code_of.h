#pragma once
// The code of the automation error that a call raises (0 when it raises
// none); every error the control raises carries no help context.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include <korvex/framework/automation/automation_error.h>

namespace korvex::testing {

inline std::uint32_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const framework::AutomationError& error) {
    EXPECT_EQ(error.help_context(), 0u);
    return error.code();
  }
  return 0;
}

}  // namespace korvex::testing
