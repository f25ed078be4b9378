// Item kinds, item keys and the replication log lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationItem.h"
#include "replication/ReplicationLog.h"

namespace {

// The rows 7 and -1 lie just past the two ends of the known kinds 0 to 6, so the lookup has to
// bound the kind on both sides.
TEST(ReplicationItem, KindNames) {
  const struct {
    int32_t kind;
    const char* name;
  } cases[] = {{0, "<Normal file>"},     {1, "<Card image>"},        {2, "<Add-in>"},
               {3, "<User settings>"},   {4, "<Preview thumbnail>"}, {5, "<Connection test>"},
               {6, "<ColdStored file>"}, {7, "<Unknown file type>"}, {-1, "<Unknown file type>"}};
  for (const auto& c : cases) EXPECT_EQ(gsItemKindName(c.kind), c.name) << c.kind;
}

TEST(ReplicationItem, KeyIsTheVersionUidOfDocumentVersionsAndTheFileIdOtherwise) {
  const struct {
    int32_t kind;
    bool backup;
    int64_t id;
  } cases[] = {
      {kItemNormalFile, false, 0x1234567890LL},  // the version UID
      {kItemColdStored, false, 0x1234567890LL},
      {kItemNormalFile, true, 77},  // a backup file: the file id
      {kItemColdStored, true, 77},
      {kItemCardImage, false, 77},
      {kItemAddIn, false, 77},
      {kItemUserSettings, false, 77},
      {kItemThumbnail, false, 77},
      {kItemConnectionTest, false, 77},
  };
  // One request serves the whole table. Its two ids differ, so the key's id shows which field it
  // came from, and the version UID needs more than 32 bits: cut to 32 it would be 0x34567890 and
  // the row would fail.
  ReplicatedItem request;
  request.fileId = 77;
  request.versionUid = 0x1234567890LL;
  for (const auto& c : cases) {
    request.kind = c.kind;
    request.backup = c.backup;
    const ItemKey key = moItemKey(request);
    EXPECT_EQ(key.id, c.id) << c.kind << " " << c.backup;
    // The kind stays in the key because file ids repeat across kinds: the card image and the
    // add-in rows both give id 77 and differ only here.
    EXPECT_EQ(key.kind, c.kind);
  }
  // A document's backup file and one of its versions are two items, even when the
  // version UID equals the file id.
  request.kind = kItemNormalFile;
  request.versionUid = 77;
  request.backup = true;
  const ItemKey backup = moItemKey(request);
  request.backup = false;
  request.versionUid = 5;
  EXPECT_NE(backup, moItemKey(request));
  // The first member decides and the second only breaks a tie: {1, 6} sorts before {2, 0} although
  // 6 is greater than 0.
  EXPECT_LT((ItemKey{1, 6}), (ItemKey{2, 0}));
  EXPECT_LT((ItemKey{2, 0}), (ItemKey{2, 1}));
}

// Version and file size start at -1, which keeps an unset value apart from a real 0.
TEST(ReplicationItem, NewRequestAsksForTheLatestVersionOfNothing) {
  const ReplicatedItem r;
  EXPECT_EQ(r.kind, kItemNormalFile);
  EXPECT_EQ(r.fileId, 0);
  EXPECT_EQ(r.version, -1);
  EXPECT_EQ(r.versionUid, 0);
  EXPECT_EQ(r.fileSize, -1);
  EXPECT_TRUE(r.holders.empty());
  EXPECT_EQ(r.date, 0);
  EXPECT_FALSE(r.backup);
  EXPECT_EQ(r.askingServer, 0);
  EXPECT_TRUE(r.waitingServers.empty());
}

// The description ends with its own newline and the log routines add one more, which is why the
// expected job texts end in a blank line.
struct TwoLines : DescribedObject {
  void mvDescribe(std::ostream& out) const override { out << "File ID\t0x7 (type 0)\nState\t1\n"; }
};

// A line of level 16 passes mask 16 and mask 24 (16 + 8) but not mask 8, which lacks its bit.
// Level 0 passes even an empty mask.
TEST(ReplicationLog, LinesTheirKindsAndTheLevelMask) {
  const TwoLines job;
  enum Routine { WarningDetail, InformationDetail, JobError, JobInformation, JobWarning, Object };
  const struct {
    Routine routine;
    uint32_t mask;
    uint32_t level;
    char kind;  // 0: nothing written
    // The information routines take no result code, so their entries are expected to carry 0.
    HRESULT code;
    const char* text;
  } cases[] = {
      {WarningDetail, 0, 16, 0, 0, ""},
      {WarningDetail, 16, 16, 'W', E_FAIL, "message\ndetail\n"},
      {InformationDetail, 0, 16, 0, 0, ""},
      {InformationDetail, 0, 0, 'I', 0, "message\ndetail\n"},
      {InformationDetail, 24, 16, 'I', 0, "message\n\n"},  // the level-16 lines have an empty detail
      {JobError, 0, 16, 'E', E_FAIL, "message\nFile ID\t0x7 (type 0)\nState\t1\n\n"},  // never masked
      {JobInformation, 8, 16, 0, 0, ""},
      {JobInformation, 16, 16, 'I', 0, "message\nFile ID\t0x7 (type 0)\nState\t1\n\n"},
      {JobWarning, 0, 8, 0, 0, ""},
      {JobWarning, 8, 8, 'W', E_FAIL, "message\nFile ID\t0x7 (type 0)\nState\t1\n\n"},
      {Object, 0, 8, 0, 0, ""},
      {Object, 8, 8, 'I', 0, "message\nFile ID\t0x7 (type 0)\nState\t1\n\n"},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps the entries of earlier rows out of the count below.
    auto* host = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host);
    gpoGetUserInterface()->mvSetLevelMask(c.mask);
    // Only one row has mask 24, so the mask picks out the empty-detail case. The detail's newline
    // is still written, giving "message\n\n".
    const std::string detail = c.routine == InformationDetail && c.mask == 24 ? "" : "detail";
    switch (c.routine) {
      case WarningDetail:
        gvLogWarningWithDetail(E_FAIL, "message", detail, "Test::x", kCatReplication, c.level);
        break;
      case InformationDetail:
        gvLogInformationWithDetail("message", detail, "Test::x", kCatReplication, c.level);
        break;
      case JobError:
        // This routine takes no level, so the 16 in its row goes unused and the line appears under
        // mask 0.
        gvLogJobError(E_FAIL, "message", job, "Test::x", kCatReplication);
        break;
      case JobInformation:
        gvLogJobInformation("message", job, "Test::x", kCatReplication, c.level);
        break;
      case JobWarning:
        gvLogJobWarning(E_FAIL, "message", job, "Test::x", kCatReplication, c.level);
        break;
      case Object:
        gvLogObject("message", job, "Test::x", kCatReplication, c.level);
        break;
    }
    // The entries are copied, so they stay valid after the host is released.
    const auto entries = host->entries();
    // The user interface is shared by the process, so host and mask are put back before the
    // checks: a failing ASSERT_EQ returns from the test at once and would otherwise leave them
    // set.
    gpoGetUserInterface()->mvSetHost(nullptr);
    gpoGetUserInterface()->mvSetLevelMask(0);
    host->Release();
    if (!c.kind) {
      EXPECT_TRUE(entries.empty()) << c.routine << " mask " << c.mask;
      continue;
    }
    // A text of several lines must arrive as one entry, and the indexing below needs that entry to
    // exist.
    ASSERT_EQ(entries.size(), 1u) << c.routine << " mask " << c.mask;
    EXPECT_EQ(entries[0].kind, c.kind);
    EXPECT_EQ(entries[0].code, c.code);
    EXPECT_EQ(entries[0].message, c.text) << c.routine;
    EXPECT_EQ(entries[0].source, "Test::x");
    EXPECT_EQ(entries[0].category, kCatReplication);
  }
}

}  // namespace
