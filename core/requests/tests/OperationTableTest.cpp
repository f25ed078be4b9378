// The server's table of served operations against the protocol's table of operation
// facts: each code once, every code the dispatch accepts with its row of facts, every
// row served, and the steps each kind of entry needs.
#include <gtest/gtest.h>

#include <set>

#include "OperationFacts.h"
#include "Operations.h"
#include "requests/RequestConnection.h"

namespace {

using Served = RequestConnection::Served;

Served servedAs(OperationKind kind) {
  switch (kind) {
    case OperationKind::File:
      return Served::File;
    case OperationKind::User:
      return Served::User;
    case OperationKind::Notification:
      return Served::Notification;
    case OperationKind::Identify:
      break;
  }
  return Served::Identify;
}

TEST(OperationTable, NoCodeIsServedTwice) {
  std::set<int32_t> seen;
  for (const RequestConnection::Operation& entry : RequestConnection::operations())
    EXPECT_TRUE(seen.insert(entry.op).second) << entry.op;
}

TEST(OperationTable, EveryCodeTheDispatchAcceptsHasItsRowOfFacts) {
  // Every int32 a header may carry lies in 0-260 (CHeader::mbIsValid); a little beyond.
  for (int32_t op = -2; op <= 300; ++op) {
    const OperationFacts* facts = gpoFindOperationFacts(op);
    const RequestConnection::Operation* entry = RequestConnection::findOperation(op);
    ASSERT_EQ(entry != nullptr, facts != nullptr) << op;
    if (!entry) continue;
    EXPECT_EQ(entry->facts, facts) << op;
    EXPECT_EQ(entry->served, servedAs(facts->kind)) << op;
  }
}

TEST(OperationTable, EachKindHasTheStepsItNeeds) {
  for (const RequestConnection::Operation& entry : RequestConnection::operations()) {
    SCOPED_TRACE(gzGetOperationName(entry.op));
    ASSERT_NE(entry.facts, nullptr);
    if (entry.served == Served::File) {
      EXPECT_NE(entry.data, nullptr);
      EXPECT_NE(entry.finish, nullptr);
      EXPECT_EQ(entry.user, nullptr);
      // Without an init step the operation is served only as a single step (mode 2);
      // an operation that moves a file needs its init step to prepare the archive.
      if (!entry.init) {
        EXPECT_EQ(entry.facts->transferMode, 2);
      }
      if (entry.facts->data != DataFlow::None) {
        EXPECT_NE(entry.init, nullptr);
      }
    } else {
      EXPECT_EQ(entry.init, nullptr);
      EXPECT_EQ(entry.data, nullptr);
      EXPECT_EQ(entry.finish, nullptr);
      EXPECT_EQ(entry.user != nullptr, entry.served == Served::User);
    }
  }
}

TEST(OperationTable, AnInitStepReadsTheEncryptedHeaderExactlyWhenItsOperationMovesAFile) {
  // The client library switches to the encrypted header for the operations that send or
  // receive a file (FileClient::mvSwitchHeader on uploads and downloads): an init step
  // that reads one where the client sends none, or none where it sends one, leaves the
  // conversation out of step.
  for (const RequestConnection::Operation& entry : RequestConnection::operations()) {
    SCOPED_TRACE(gzGetOperationName(entry.op));
    ASSERT_NE(entry.facts, nullptr);
    EXPECT_EQ(entry.encryptedHeader, entry.served == Served::File && entry.facts->data != DataFlow::None);
  }
}

}  // namespace
