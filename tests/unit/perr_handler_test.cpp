// perr_handler: silent for 0, fatal with the error's text otherwise.
#include "perr_handler.h"

#include <gtest/gtest.h>

#include <cerrno>

// The calls run in death-test child processes because perr_handler can exit: status 7 proves that
// a zero argument let control reach std::exit.
TEST(PerrHandler, ZeroReturns) {
  perr_handler(0);
  EXPECT_EXIT(
      {
        perr_handler(0);
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

TEST(PerrHandler, AnErrorIsReportedAndEndsTheProcess) {
  EXPECT_EXIT(perr_handler(EDEADLK), testing::ExitedWithCode(1),
              "^--------------------------------------perr_handler: Resource deadlock avoided\n$");
}
