// The server's handlers against the control command table (protocol/ControlCommandTable.h):
// each row has its handler and each handler its row, so that a command added to one and
// not the other is seen here rather than by a peer refused at run time.
#include <gtest/gtest.h>

#include "ControlCommandTable.h"
#include "control/ControlHandlers.h"

namespace {

TEST(ControlHandlers, EveryRowHasAHandlerAndEveryHandlerARow) {
  for (const ControlCommand& row : ControlCommandTable::rows())
    EXPECT_NE(ControlHandlers::gpHandlerOf(row.code), nullptr) << "command " << row.code << " has no handler";
  for (int32_t code = -1; code <= 300; ++code) {
    if (!ControlCommandTable::find(code)) {
      EXPECT_EQ(ControlHandlers::gpHandlerOf(code), nullptr) << "code " << code << " has a handler but no row";
    }
  }
}

// The test hook withholds one handler and gives it back.
TEST(ControlHandlers, AWithheldHandlerIsNotFound) {
  ControlHandlers::gvWithholdHandlerForTests(134, true);
  EXPECT_EQ(ControlHandlers::gpHandlerOf(134), nullptr);
  EXPECT_NE(ControlHandlers::gpHandlerOf(123), nullptr);
  ControlHandlers::gvWithholdHandlerForTests(134, false);
  EXPECT_NE(ControlHandlers::gpHandlerOf(134), nullptr);
}

}  // namespace
