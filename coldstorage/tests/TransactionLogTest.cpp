// The cold-storage transaction log: its bytes against Python's struct, reading back,
// damaged and cut logs kept aside, and the resume after a process killed in mid-run.
#include "TransactionLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"

namespace {

using ColdStorage::ColdStorageOperation;
using ColdStorage::Item;
using ColdStorage::TransactionLog;
using plat::testing::Bytes;
using plat::testing::pythonBytes;
using plat::testing::readWhole;

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string py(const std::string& expression) { return asText(pythonBytes(expression)); }

void writeFile(const std::string& path, const std::string& bytes) {
  ASSERT_EQ(plat::writeFileAtomic(path, bytes, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
}

ColdStorageOperation sampleOperation() {
  ColdStorageOperation op;
  op.description = {"Tape \u00c5", "/media/cold", ColdStoreSchema::Copy};
  op.items = {{5, 2, 0x1122334455667788}, {5, 3, 9}, {0x7ffffff0, 1, -1}};
  return op;
}

// Python's encoding of sampleOperation's blob and of one item record.
const std::string kBlobPy = "struct.pack('<i', 0) + T('Tape \\u00c5') + T('/media/cold')";
std::string itemPy(const char* doc, const char* ver, const char* uid, int status) {
  return std::string("struct.pack('<iiqi', ") + doc + ", " + ver + ", " + uid + ", " + std::to_string(status) + ")";
}
std::string itemsPy(int s0, int s1, int s2) {
  return itemPy("5", "2", "0x1122334455667788", s0) + " + " + itemPy("5", "3", "9", s1) + " + " +
         itemPy("0x7ffffff0", "1", "-1", s2);
}
std::string headerPy(int schema, int state, const std::string& blobPy, int count) {
  return "struct.pack('<iiii', " + std::to_string(schema) + ", " + std::to_string(state) + ", len(" + blobPy + "), " +
         std::to_string(count) + ")";
}

struct GoldenStep {
  const char* name;
  std::function<void(TransactionLog&)> step;
  std::string expected;  // a Python expression of the whole file
};

TEST(TransactionLogGolden, EachStepLeavesTheDocumentedBytes) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  TransactionLog log(path);
  const GoldenStep steps[] = {
      {"create", [](TransactionLog& l) { l.mvCreate(42); }, "struct.pack('<iiii', 42, 0, 0, 0)"},
      {"operation", [](TransactionLog& l) { l.mvWriteOperation(sampleOperation()); },
       headerPy(42, 0, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 0, 0)},
      {"state 2", [](TransactionLog& l) { l.mvSetState(2); },
       headerPy(42, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 0, 0)},
      {"item done", [](TransactionLog& l) { l.mvSetItemStatus(5, 3, 2); },
       headerPy(42, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 2, 0)},
      {"item already cold", [](TransactionLog& l) { l.mvSetItemStatus(0x7ffffff0, 1, 3); },
       headerPy(42, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 2, 3)},
      {"fail pending", [](TransactionLog& l) { l.mvFailPendingItems(); },
       headerPy(42, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(1, 2, 3)},
  };
  for (const GoldenStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.step(log);
    const std::string file = readWhole(path);
    EXPECT_EQ(plat::testing::hex(reinterpret_cast<const uint8_t*>(file.data()), file.size()),
              plat::testing::hex(pythonBytes(s.expected)));
    if (std::string(s.name) == "create") {
      EXPECT_EQ(file.size(), 16u);
    }
  }
}

TEST(TransactionLogGolden, EmptyTextsAndNoItemsAreCountsAlone) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  TransactionLog log(path);
  log.mvCreate(1);
  ColdStorageOperation op;
  op.description.storeAction = ColdStoreSchema::Delete;
  log.mvWriteOperation(op);
  EXPECT_EQ(readWhole(path), py("struct.pack('<iiiiiii', 1, 0, 12, 0, 1, 0, 0)"));
}

TEST(TransactionLog, ReopenGivesTheOperationWithItsPendingItems) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  {
    TransactionLog log(path);
    log.mvCreate(9);
    log.mvWriteOperation(sampleOperation());
    log.mvSetState(2);
    log.mvSetItemStatus(5, 2, 1);
    log.mvSetItemStatus(5, 3, 3);
  }
  TransactionLog log(path);
  ASSERT_TRUE(log.mbExists());
  log.mvOpen();
  EXPECT_EQ(log.miGetSchemaId(), 9);
  EXPECT_EQ(log.miGetState(), 2);
  const ColdStorageOperation op = log.mvReadOperation();
  EXPECT_EQ(op.description.mediaTag, "Tape \u00c5");
  EXPECT_EQ(op.description.mediaPath, "/media/cold");
  EXPECT_EQ(op.items, (std::vector<Item>{{0x7ffffff0, 1, -1}}));
  std::vector<Item> failed, cold;
  log.mvGetFailedItems(failed);
  log.mvGetColdStoredItems(cold);
  EXPECT_EQ(failed, (std::vector<Item>{{5, 2, 0x1122334455667788}}));
  EXPECT_EQ(cold, (std::vector<Item>{{5, 3, 9}}));
  log.mvDelete();
  EXPECT_FALSE(log.mbExists());
  log.mvCreate(3);  // a new log is empty, whatever the deleted one held
  EXPECT_EQ(readWhole(path), py("struct.pack('<iiii', 3, 0, 0, 0)"));
  EXPECT_TRUE(log.mvReadOperation().items.empty());
}

TEST(TransactionLog, StatusGoesToTheFirstMatchingItemAndAMissingOneIsRefused) {
  plat::testing::TempDir dir;
  TransactionLog log(dir / TransactionLog::kFileName);
  log.mvCreate(1);
  ColdStorageOperation op;
  op.items = {{1, 1, 10}, {1, 1, 11}};
  log.mvWriteOperation(op);
  log.mvSetItemStatus(1, 1, 2);
  EXPECT_EQ(log.mvReadOperation().items, (std::vector<Item>{{1, 1, 11}}));
  try {
    log.mvSetItemStatus(2, 1, 2);
    ADD_FAILURE() << "a missing item was accepted";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ZLC_UNKNOWN_ERROR);
    EXPECT_EQ(e.Description(), "Could not find item in log file (document ID=2, version=1).");
  }
}

TEST(TransactionLog, CreateOverAnExistingFileFailsAndChangesNothing) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  writeFile(path, "keep");
  TransactionLog log(path);
  try {
    log.mvCreate(1);
    ADD_FAILURE() << "created over an existing file";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ZLC_IO_ERROR);
    EXPECT_EQ(e.Description(), "Could not create log file '" + path + "'. Error code: 17.");
  }
  EXPECT_EQ(readWhole(path), "keep");
}

TEST(TransactionLog, ASecondHolderAndASymbolicLinkAreRefused) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  TransactionLog first(path);
  first.mvCreate(1);
  TransactionLog second(path);
  EXPECT_THROW(second.mvOpen(), plat::ComError);
  first.mvDelete();

  writeFile(dir / "elsewhere", py("struct.pack('<iiii', 1, 0, 0, 0)"));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  TransactionLog linked(path);
  EXPECT_THROW(linked.mvOpen(), plat::ComError);
  EXPECT_THROW(linked.mvCreate(1), plat::ComError);
}

struct DamagedCase {
  const char* name;
  std::string bytes;  // a Python expression
};

TEST(TransactionLogDamaged, IsReportedKeptAsideAndNotTrusted) {
  const std::string sound = headerPy(4, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 0, 0);
  const DamagedCase cases[] = {
      {"shorter than the header", "struct.pack('<iii', 4, 2, 0)"},
      {"state 1", "struct.pack('<iiii', 4, 1, 0, 0)"},
      {"negative count", "struct.pack('<iiii', 4, 2, 0, -1)"},
      {"blob beyond the end", "struct.pack('<iiii', 4, 2, 1000, 0) + b'x' * 20"},
      {"count beyond the end", "struct.pack('<iiii', 4, 2, 0, 0x7fffffff)"},
      {"cut inside the items", "(" + sound + ")[:-7]"},
      {"blob ends before its fields", "struct.pack('<iiii', 4, 2, 8, 0) + struct.pack('<ii', 0, 100)"},
      {"status outside 0-3", headerPy(4, 2, kBlobPy, 3) + " + " + kBlobPy + " + " + itemsPy(0, 7, 0)},
      {"bytes after the items", sound + " + b'\\0'"},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempDir dir;
    const std::string path = dir / TransactionLog::kFileName;
    const std::string bytes = py(c.bytes);
    writeFile(path, bytes);
    TransactionLog log(path);
    try {
      log.mvOpen();
      ADD_FAILURE() << "a damaged log was opened";
    } catch (const plat::ComError& e) {
      EXPECT_EQ(e.Error(), E_ZLC_IO_ERROR);
      EXPECT_NE(e.Description().find("is damaged"), std::string::npos) << e.Description();
      EXPECT_NE(e.Description().find(log.mzGetDamagedPath()), std::string::npos);
    }
    EXPECT_FALSE(log.mbExists());
    ASSERT_FALSE(log.mzGetDamagedPath().empty());
    EXPECT_EQ(readWhole(log.mzGetDamagedPath()), bytes);  // kept as it was
    EXPECT_TRUE(log.mvReadOperation().items.empty());
    log.mvCreate(4);  // the next run starts afresh
    EXPECT_EQ(log.miGetState(), 0);
  }
}

TEST(TransactionLogDamaged, LeftoversOfAnInterruptedRecordingAndExtraBlobBytesAreSound) {
  const DamagedCase cases[] = {
      {"state 0 with bytes after the header", "struct.pack('<iiii', 4, 0, 0, 0) + " + kBlobPy},
      {"blob longer than its fields",
       "struct.pack('<iiii', 4, 2, 16, 1) + struct.pack('<iiii', 1, 0, 0, 99) + " + itemPy("1", "2", "3", 0)},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempDir dir;
    const std::string path = dir / TransactionLog::kFileName;
    writeFile(path, py(c.bytes));
    TransactionLog log(path);
    EXPECT_NO_THROW(log.mvOpen());
    EXPECT_TRUE(log.mzGetDamagedPath().empty());
  }
}

// A run killed after two of its four items: the reopened log hands out the other two.
TEST(TransactionLogCrash, AKilledRunLeavesOnlyItsPendingItems) {
  plat::testing::TempDir dir;
  const std::string path = dir / TransactionLog::kFileName;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TransactionLog log(path);
    log.mvCreate(6);
    ColdStorageOperation op;
    op.description = {"T", "/m", ColdStoreSchema::Copy};
    op.items = {{1, 1, 11}, {2, 1, 21}, {3, 1, 31}, {4, 1, 41}};
    log.mvWriteOperation(op);
    log.mvSetState(2);
    log.mvSetItemStatus(1, 1, 2);
    log.mvSetItemStatus(3, 1, 3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  TransactionLog log(path);
  log.mvOpen();
  EXPECT_EQ(log.miGetState(), 2);
  EXPECT_EQ(log.mvReadOperation().items, (std::vector<Item>{{2, 1, 21}, {4, 1, 41}}));
  std::vector<Item> cold;
  log.mvGetColdStoredItems(cold);
  EXPECT_EQ(cold, (std::vector<Item>{{3, 1, 31}}));
}

}  // namespace
