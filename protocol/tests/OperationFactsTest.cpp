// The table of operation facts: one row per code, a row for every named operation
// outside the control connection, and rows that agree with themselves (what moves
// data has a data step to run in; what runs as a single step moves no file).
#include <gtest/gtest.h>

#include <set>

#include "CHeader.h"
#include "OperationFacts.h"
#include "Operations.h"

namespace {

// The control connection and its commands: the control-command table's codes.
bool isControlCode(int32_t op) { return op >= Op_SCOpen && op <= Op_SCADSyncStarted; }

TEST(OperationFacts, NoCodeHasTwoRows) {
  std::set<int32_t> seen;
  for (const OperationFacts& row : kOperationFacts) EXPECT_TRUE(seen.insert(row.op).second) << row.op;
}

TEST(OperationFacts, EveryNamedOperationOutsideTheControlConnectionHasARow) {
  // The codes a header may carry (CHeader::mbIsValid): 0-19 and 100-260.
  for (int32_t op = -1; op <= 300; ++op) {
    const bool named = gzGetOperationName(op) != nullptr;
    const bool rowless = op == Op_Data || op == Op_ReplaceVersion || isControlCode(op);
    EXPECT_EQ(gpoFindOperationFacts(op) != nullptr, named && !rowless) << op;
  }
}

TEST(OperationFacts, RowsAgreeWithThemselves) {
  for (const OperationFacts& row : kOperationFacts) {
    SCOPED_TRACE(gzGetOperationName(row.op));
    // File operations are the codes below 100; only they move data or use a mode.
    EXPECT_EQ(row.kind == OperationKind::File, row.op >= 0 && row.op < 100);
    EXPECT_TRUE(row.transferMode >= 0 && row.transferMode <= 2);
    if (row.kind != OperationKind::File) {
      EXPECT_EQ(row.transferMode, 0);
      EXPECT_EQ(row.data, DataFlow::None);
      EXPECT_FALSE(row.payloadFields);
    }
    // A single step (mode 2) has no data socket; a data socket is only kept where one
    // is used.
    if (row.transferMode == 2) {
      EXPECT_EQ(row.data, DataFlow::None);
    }
    if (row.data == DataFlow::None) {
      EXPECT_EQ(row.keptData, KeptDataSocket::No);
    }
    EXPECT_GE(row.keepAliveSeconds, 0);
  }
}

// Each property against the codes as the conversation's description lists them.
TEST(OperationFacts, PropertiesByCode) {
  auto codes = [](auto&& holds) {
    std::set<int32_t> out;
    for (const OperationFacts& row : kOperationFacts)
      if (holds(row)) out.insert(row.op);
    return out;
  };
  using S = std::set<int32_t>;
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.data == DataFlow::ToServer; }), (S{0, 1, 7, 14, 15, 18}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.data == DataFlow::ToClient; }), (S{12, 19}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.keepAliveSeconds == 1; }), (S{0, 7, 12, 13, 115}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.keepAliveSeconds == 10; }), (S{14, 15}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.kind == OperationKind::File && r.transferMode == 1; }),
            (S{1, 14, 15}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.kind == OperationKind::File && r.transferMode == 0; }),
            (S{0, 7, 12, 18, 19}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.payloadFields; }), (S{14, 15, 17}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.cancellable; }), (S{256, 258}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.kind == OperationKind::Notification; }),
            (S{109, 110, 111, 112, 113, 114, 115}));
  EXPECT_EQ(codes([](const OperationFacts& r) { return r.kind == OperationKind::Identify; }), (S{260}));
}

TEST(OperationFacts, KeptDataSocketByArchiveType) {
  struct Case {
    int32_t op;
    int32_t archiveType;
    bool kept;
  };
  const Case cases[] = {
      {Op_GetFile, kArchiveTypeDocument, true},        {Op_GetFile, kArchiveTypeThumbnails, true},
      {Op_GetFile, kArchiveTypeConnectionTest, false}, {Op_GetFile, kArchiveTypeUsersFile, false},
      {Op_GetFileBackup, kArchiveTypeDocument, false}, {Op_PutFile, kArchiveTypeDocument, false},
      {Op_AddFile, kArchiveTypeCardImage, true},       {Op_PutFileBackup, kArchiveTypeDocument, true},
      {Op_Delete, kArchiveTypeDocument, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gbKeepsDataSocket(*gpoFindOperationFacts(c.op), c.archiveType), c.kept) << c.op << " " << c.archiveType;
}

}  // namespace
