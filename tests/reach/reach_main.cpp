// The reach tests run in a private network of their own (private_network.h).

#include <gtest/gtest.h>

#include "reach/private_network.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvex::testing::EnterPrivateNetwork();
  return RUN_ALL_TESTS();
}
