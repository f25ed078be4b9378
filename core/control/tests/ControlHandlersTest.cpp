// The server's handlers against the control command table (protocol/ControlCommandTable.h):
// each row has its handler and each handler its row, so that a command added to one and
// not the other is seen here rather than by a peer refused at run time.
#include <gtest/gtest.h>

#include "ControlCommandTable.h"
#include "control/SCConnection.h"

namespace {

TEST(ControlHandlers, EveryRowHasAHandlerAndEveryHandlerARow) {
  for (const ControlCommand& row : ControlCommandTable::rows())
    EXPECT_NE(SCConnection::gpHandlerOf(row.code), nullptr) << "command " << row.code << " has no handler";
  for (int32_t code = -1; code <= 300; ++code) {
    if (!ControlCommandTable::find(code)) {
      EXPECT_EQ(SCConnection::gpHandlerOf(code), nullptr) << "code " << code << " has a handler but no row";
    }
  }
}

// The test hook withholds one handler and gives it back.
TEST(ControlHandlers, AWithheldHandlerIsNotFound) {
  SCConnection::gvWithholdHandlerForTests(134, true);
  EXPECT_EQ(SCConnection::gpHandlerOf(134), nullptr);
  EXPECT_NE(SCConnection::gpHandlerOf(123), nullptr);
  SCConnection::gvWithholdHandlerForTests(134, false);
  EXPECT_NE(SCConnection::gpHandlerOf(134), nullptr);
}

}  // namespace
