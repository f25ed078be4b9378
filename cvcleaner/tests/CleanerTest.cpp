// The cleaner and compressor plug-ins: the cleaner's loop against a recording disk and database (batches, retry
// waits, removal order, stop), its view of the archive folders against a recording
// archive, and a whole run on the real archive classes and a SQLite vault database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Archive.h"
#include "ArchiveCleaner.h"
#include "ArchiveStore.h"
#include "CVCompressor.h"
#include "CVDiskInterface.h"
#include "RegistryKeys.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "querrow/SpArchive.h"

namespace fs = std::filesystem;
using namespace CVCleaner;

namespace {

// A disk of given ids that records every removal; `refuse` names removals it fails.
class RecordingDisk : public IDisk {
 public:
  explicit RecordingDisk(std::vector<int32_t> ids) : ids_(std::move(ids)) {}
  void mhDeleteDocument(int32_t id) override { record("doc " + std::to_string(id)); }
  void mhDeleteVersion(int32_t id, int32_t v) override {
    record("ver " + std::to_string(id) + "." + std::to_string(v));
  }
  void mhCompressDocument(int32_t id) override { record("gz " + std::to_string(id)); }
  void mvSeek(int32_t id) override {
    cursor_ = 0;
    while (cursor_ < ids_.size() && ids_[cursor_] < id) ++cursor_;
  }
  bool mbNextId(int32_t& id) override {
    if (cursor_ >= ids_.size()) return false;
    id = ids_[cursor_++];
    return true;
  }
  std::vector<std::string> calls;
  std::set<std::string> refuse;

 private:
  void record(const std::string& call) {
    if (refuse.count(call)) plat::throwComError(E_ZLC_IO_ERROR, "refused");
    calls.push_back(call);
  }
  std::vector<int32_t> ids_;
  size_t cursor_ = 0;
};

// A database that records each batch it is asked about and names what `marks` holds
// (version 0: the whole document); the first `failures` calls fail.
class RecordingDatabase : public ICleanerDatabase {
 public:
  HRESULT mhGetDocsToClean(const Lst<int32_t>& ids, Lst<StoredVersion>& versions, Lst<int32_t>& documents,
                           std::string& why) override {
    std::vector<int32_t> asked;
    for (LstPosition p = ids.GetHeadPosition(); p;) asked.push_back(ids.GetNext(p));
    batches.push_back(asked);
    versions.RemoveAll();
    documents.RemoveAll();
    if (failures > 0) {
      --failures;
      why = "connection lost";
      return E_KESH_DATABASE_ACCESS;
    }
    const std::set<int32_t> in(asked.begin(), asked.end());
    for (const StoredVersion& m : marks)
      if (in.count(m.miDocumentId)) {
        if (m.miVersion == 0)
          documents.AddTail(m.miDocumentId);
        else
          versions.AddTail(m);
      }
    return S_OK;
  }
  HRESULT mhSetCleaned(int32_t id, int32_t v) override {
    cleaned.push_back({id, v});
    return S_OK;
  }
  std::vector<StoredVersion> marks;
  int failures = 0;
  std::vector<std::vector<int32_t>> batches;
  std::vector<StoredVersion> cleaned;
};

std::vector<int32_t> range(int32_t from, int32_t count) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) ids.push_back(from + i);
  return ids;
}

class CleanerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveCleaner::mvSetWaitHookForTests([this](uint32_t ms) { waits.push_back(ms); });
  }
  void TearDown() override { ArchiveCleaner::mvSetWaitHookForTests(nullptr); }
  std::vector<uint32_t> waits;
};

}  // namespace

// Batches of exactly 1000 ids, the database asked once per batch (also for none), and
// the retry waits of 100 * (n + 1) ms up to the retry count.
TEST_F(CleanerLoop, BatchesAndRetries) {
  struct Case {
    const char* name;
    int32_t folders;
    long retries;
    int failures;
    std::vector<size_t> batchSizes;  // of the batches that got an answer or a failure
    std::vector<uint32_t> waits;
    HRESULT result;
  };
  const std::vector<Case> cases = {
      {"no folders", 0, 5, 0, {0}, {}, S_OK},
      {"exactly 1000", 1000, 5, 0, {1000, 0}, {}, S_OK},
      {"2500", 2500, 5, 0, {1000, 1000, 500, 0}, {}, S_OK},
      {"two failures", 10, 5, 2, {10, 10, 10, 0}, {100, 200}, S_OK},
      {"always failing", 10, 5, 99, {10, 10, 10, 10, 10, 10}, {100, 200, 300, 400, 500}, E_KESH_DATABASE_ACCESS},
      {"no retries", 10, 0, 1, {10}, {}, E_KESH_DATABASE_ACCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    RecordingDisk disk(range(5, c.folders));
    RecordingDatabase db;
    db.failures = c.failures;
    ArchiveCleaner cleaner(disk, db, c.retries, nullptr);
    HRESULT result = S_OK;
    try {
      cleaner.mvRun();
    } catch (const plat::ComError& e) {
      result = e.Error();
      EXPECT_EQ(e.Description(), "connection lost");
    }
    EXPECT_EQ(result, c.result);
    std::vector<size_t> sizes;
    for (const auto& b : db.batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batchSizes);
    EXPECT_EQ(waits, c.waits);
    // Each batch starts where the one before ended.
    for (size_t i = 1; i < db.batches.size(); ++i) {
      if (!db.batches[i].empty() && !db.batches[i - 1].empty() && c.failures == 0) {
        EXPECT_EQ(db.batches[i].front(), db.batches[i - 1].back() + 1);
      }
    }
  }
}

// What the database names is removed, versions before documents, and recorded back;
// a removal the archive refuses is skipped and not recorded; nothing else is touched.
TEST_F(CleanerLoop, RemovalOrderAndRefusals) {
  struct Case {
    const char* name;
    std::vector<StoredVersion> marks;
    std::set<std::string> refuse;
    std::vector<std::string> calls;
    std::vector<StoredVersion> cleaned;
  };
  const std::vector<Case> cases = {
      {"nothing marked", {}, {}, {}, {}},
      {"versions then documents",
       {{7, 0}, {3, 2}, {2200, 1}, {2100, 0}, {3, 1}},
       {},
       {"ver 3.2", "ver 3.1", "doc 7", "ver 2200.1", "doc 2100"},
       {{3, 2}, {3, 1}, {7, 0}, {2200, 1}, {2100, 0}}},
      {"refused version", {{3, 1}, {3, 2}, {7, 0}}, {"ver 3.1"}, {"ver 3.2", "doc 7"}, {{3, 2}, {7, 0}}},
      {"refused document", {{7, 0}, {8, 0}}, {"doc 7"}, {"doc 8"}, {{8, 0}}},
      {"marks of documents without folders", {{2, 0}, {4000, 1}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> ids = range(3, 10);  // 3..12, then 1100..2299: two batches
    for (int32_t id : range(1100, 1200)) ids.push_back(id);
    RecordingDisk disk(ids);
    disk.refuse = c.refuse;
    RecordingDatabase db;
    db.marks = c.marks;
    ArchiveCleaner cleaner(disk, db, 5, nullptr);
    cleaner.mvRun();
    EXPECT_EQ(disk.calls, c.calls);
    EXPECT_EQ(db.cleaned, c.cleaned);
    EXPECT_EQ(cleaner.counts().skipped, static_cast<int>(c.refuse.size()));
  }
}

// A set stop event ends the run before anything is removed; set during the retry
// waits, it ends them.
TEST_F(CleanerLoop, StopEventEndsTheRun) {
  RecordingDisk disk(range(1, 5));
  RecordingDatabase db;
  db.marks = {{1, 1}, {2, 0}};
  plat::Event stop(true, true);
  ArchiveCleaner(disk, db, 5, &stop).mvRun();
  EXPECT_TRUE(disk.calls.empty());
  EXPECT_TRUE(db.batches.empty());

  ArchiveCleaner::mvSetWaitHookForTests(nullptr);
  plat::Event stopLater(true, false);
  db.failures = 99;
  RecordingDisk disk2(range(1, 5));
  ArchiveCleaner::mvSetWaitHookForTests([&](uint32_t) { stopLater.set(); });
  EXPECT_THROW(ArchiveCleaner(disk2, db, 5, &stopLater).mvRun(), plat::ComError);
  EXPECT_EQ(db.batches.size(), 2u);  // the first try, one wait (which stopped), the second try
}

namespace {

// The real archive classes, recording the calls the cleaner makes.
class RecordingArchive : public Archive {
 public:
  HRESULT Delete(const std::string& path) override {
    calls.push_back("Delete " + path);
    return Archive::Delete(path);
  }
  HRESULT DoColdStorage(const std::string& path, int32_t v) override {
    calls.push_back("DoColdStorage " + path + " " + std::to_string(v));
    HRESULT hr = Archive::DoColdStorage(path, v);
    if (afterColdStorage) afterColdStorage();
    return hr;
  }
  HRESULT Compress(const std::string& path) override {
    calls.push_back("Compress " + path);
    HRESULT hr = Archive::Compress(path);
    if (afterCompress) afterCompress();
    return hr;
  }
  HRESULT AbandonOperation() override {
    calls.push_back("AbandonOperation");
    return Archive::AbandonOperation();
  }
  std::vector<std::string> calls;
  std::function<void()> afterColdStorage, afterCompress;
};

// A vault "Clean" with sixteen archive roots in a temporary folder and the registry
// of a temporary state root.
class ArchiveRootsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    state_ = std::make_unique<plat::testing::TempStateRoot>();
    for (int n = 0; n < 16; ++n) {
      char value[32];
      std::snprintf(value, sizeof value, "ArchiveTable%x", n);
      const std::string root = dir_.path() + "/root" + std::to_string(n);
      fs::create_directories(root);
      roots.push_back(root + "/");
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, tableKey(), value, root), ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    state_.reset();
    plat::resetRegistryForTests();
  }
  static std::string tableKey() { return std::string(kVaultsKey) + "\\Clean\\ArchiveTable"; }
  std::string folder(uint32_t id) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", id);
    return roots[id % 16] + name;
  }
  plat::testing::TempDir dir_;
  std::unique_ptr<plat::testing::TempStateRoot> state_;
  std::vector<std::string> roots;
};

class DiskView : public ArchiveRootsFixture {};

// Hands the compressor the one archive it was given (one thread only).
class SameArchive : public CVCompressor::ArchiveMaker {
 public:
  explicit SameArchive(plat::ComPtr<RecordingArchive> archive) : archive_(std::move(archive)) {}
  plat::ComPtr<IArchive> mpoMake() override { return plat::ComPtr<IArchive>(archive_.get()); }

 private:
  plat::ComPtr<RecordingArchive> archive_;
};

std::vector<int32_t> listed(IDisk& disk) {
  std::vector<int32_t> ids;
  disk.mvSeek(0);
  int32_t id = 0;
  while (disk.mbNextId(id)) ids.push_back(id);
  return ids;
}

}  // namespace

// Ids come only from folders named with exactly eight hexadecimal digits, in the root
// of their id; the path handed to the archive is "<root>%08X.rca".
TEST_F(DiskView, IdsFromEightHexDigitFoldersOnly) {
  struct Entry {
    int root;
    const char* name;
    bool folder;
  };
  const std::vector<Entry> entries = {
      {10, "0000002a", true},      // 42 in root 10: an id
      {11, "0000002B", true},      // 43, upper-case digits: an id
      {11, "0000002B.old", true},  // not eight characters
      {12, "0000002C", false},     // a file
      {2, "0000002G", true},       // not hexadecimal (read as 2 by its leading digits)
      {0, "2A", true},             // too short
      {0, "00000030", true},       // 48 in root 0: an id
      {1, "00000030", true},       // 48 in a foreign root: not this vault's layout
      {15, "FFFFFFFF", true},      // above the largest id
      {15, "7fffffff", true},      // the largest id
  };
  for (const Entry& e : entries) {
    const std::string path = roots[e.root] + e.name;
    if (e.folder)
      fs::create_directories(path);
    else
      std::ofstream(path) << "x";
  }
  auto archive = plat::ComPtr<RecordingArchive>::attach(new RecordingArchive());
  CVDiskInterface disk("Clean", archive.get());
  EXPECT_EQ(listed(disk), (std::vector<int32_t>{42, 43, 48, 0x7fffffff}));
  disk.mvSeek(43);
  int32_t id = 0;
  ASSERT_TRUE(disk.mbNextId(id));
  EXPECT_EQ(id, 43);
  EXPECT_EQ(disk.mzDocumentPath(42), roots[10] + "0000002A.rca");
}

TEST_F(DiskView, MissingRootValueFailsEveryBatchThenLeaves) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, tableKey(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, "ArchiveTable7"), ERROR_SUCCESS);
  RegCloseKey(key);
  std::vector<uint32_t> waits;
  ArchiveCleaner::mvSetWaitHookForTests([&](uint32_t ms) { waits.push_back(ms); });
  auto archive = plat::ComPtr<RecordingArchive>::attach(new RecordingArchive());
  CVDiskInterface disk("Clean", archive.get());
  RecordingDatabase db;
  HRESULT result = S_OK;
  try {
    ArchiveCleaner(disk, db, 5, nullptr).mvRun();
  } catch (const plat::ComError& e) {
    result = e.Error();
  }
  ArchiveCleaner::mvSetWaitHookForTests(nullptr);
  EXPECT_EQ(result, E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(waits, (std::vector<uint32_t>{100, 200, 300, 400, 500}));
  EXPECT_TRUE(db.batches.empty());
  EXPECT_TRUE(archive->calls.empty());
}

namespace {

using plat::testing::outputOf;
using plat::testing::shellQuoted;

// The archive roots with a SQLite vault database beside them, documents stored through
// the real archive classes, and marks written with the sqlite3 tool.
class CleanerOnTheArchive : public ArchiveRootsFixture {
 protected:
  void SetUp() override {
    ArchiveRootsFixture::SetUp();
    session = SpMgrPtr::make();
    session->mvSetLocalFolder(dir_.path());
    ASSERT_GE(session->mhCreate(1, "", "clean.sqlite", "", "", "Clean", "", -1), 0) << session->moGetLastError();
    ASSERT_EQ(session->mpoGetArchive()->mhGetCorvaneID("HERE", serverId), S_OK);
  }
  void TearDown() override {
    session = SpMgrPtr();
    ArchiveRootsFixture::TearDown();
  }
  std::string sql(const std::string& statement) {
    return outputOf("sqlite3 -batch " + shellQuoted(dir_.path() + "/clean.sqlite") + " " + shellQuoted(statement));
  }
  std::string path(uint32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.txt", id);
    return roots[id % 16] + name;
  }
  // Stores `versions` versions of the document and records them as this server's.
  void store(uint32_t id, int versions) {
    auto a = plat::ComPtr<Archive>::attach(new Archive());
    int64_t fd = 0;
    ASSERT_EQ(a->UpdateArchive(path(id), "doc.txt", &fd), S_OK);
    Lst<int64_t> held;
    for (int32_t v = 1; v <= versions; ++v) {
      ASSERT_EQ(a->UpdateVersion(v, 1000 * id + v, 45000 + v, &fd), S_OK);
      const std::string data = "version " + std::to_string(v) + " of " + std::to_string(id);
      ASSERT_EQ(::write(static_cast<int>(fd), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(a->StoreVersion(), S_OK);
      held.AddTail(v);
    }
    ASSERT_EQ(a->CloseOperation(), S_OK);
    ASSERT_EQ(session->mpoGetArchive()->mhSetFile(serverId, static_cast<int32_t>(id), 1, held), S_OK);
  }
  SpMgrPtr session;
  int32_t serverId = 0;
};

}  // namespace

// A whole run: the marked version and the marked document go from the disk and from
// the database; an unmarked document and a folder the database does not know stay; a
// document folder that changes during the run is left to the next run.
TEST_F(CleanerOnTheArchive, RemovesWhatIsMarkedAndForgetsIt) {
  store(0x10, 3);
  store(0x21, 2);
  store(0x32, 1);
  store(0x43, 2);
  fs::create_directories(folder(0x54));  // a folder the database does not know
  sql("INSERT INTO cv_destroyed (item_id, version) VALUES (16, 1), (33, 0), (67, 0)");

  auto archive = plat::ComPtr<RecordingArchive>::attach(new RecordingArchive());
  // While the cleaner removes version 1 of 0x10, someone adds a file to the folder of 0x43
  // and takes it away again: 0x43 changed after it was listed.
  archive->afterColdStorage = [&] {
    const std::string stray = folder(0x43) + "/in-use.tmp";
    std::ofstream(stray) << "x";
    fs::remove(stray);
  };
  CVCleaner::gvRun(session, serverId, archive.get(), "Clean", 5);

  EXPECT_EQ(archive->calls, (std::vector<std::string>{"DoColdStorage " + roots[0] + "00000010.rca 1",
                                                      "Delete " + roots[1] + "00000021.rca"}))
      << "0x43 is refused before the archive is asked";
  EXPECT_FALSE(fs::exists(folder(0x10) + "/00000001.txt"));
  EXPECT_TRUE(fs::exists(folder(0x10) + "/00000002.txt"));
  EXPECT_FALSE(fs::exists(folder(0x21)));
  EXPECT_TRUE(fs::exists(folder(0x32) + "/00000001.txt"));
  EXPECT_TRUE(fs::exists(folder(0x43) + "/00000002.txt"));
  EXPECT_TRUE(fs::exists(folder(0x54)));
  EXPECT_EQ(sql("SELECT item_id, version FROM cv_destroyed ORDER BY item_id"), "67|0\n");
  EXPECT_EQ(sql("SELECT item_id, version FROM cv_holdings ORDER BY item_id, version"),
            "16|2\n16|3\n50|1\n67|1\n67|2\n");
  // The version reads back as archived; the next run removes 0x43.
  auto again = plat::ComPtr<RecordingArchive>::attach(new RecordingArchive());
  CVCleaner::gvRun(session, serverId, again.get(), "Clean", 5);
  EXPECT_FALSE(fs::exists(folder(0x43)));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cv_destroyed"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cv_items WHERE item_id IN (33, 67)"), "0\n");
}

// The compressor plug-in visits every document folder in ascending order, skips one
// the archive cannot compress, and stops before the next document once the stop event
// is set.
TEST_F(DiskView, CompressorVisitsEveryDocumentUntilTheStopEvent) {
  for (uint32_t id : {0x31u, 0x12u, 0x20u}) fs::create_directories(folder(id));  // no index: Compress fails
  struct Case {
    const char* name;
    bool stopAtStart;
    int stopAfter;  // calls after which the event is set (0: never)
    std::vector<std::string> calls;
  };
  const std::string p12 = roots[2] + "00000012.rca", p20 = roots[0] + "00000020.rca", p31 = roots[1] + "00000031.rca";
  const std::vector<Case> cases = {
      {"no stop", false, 0, {"Compress " + p12, "Compress " + p20, "Compress " + p31}},
      {"stopped before", true, 0, {}},
      {"stopped during the second", false, 2, {"Compress " + p12, "Compress " + p20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = plat::ComPtr<RecordingArchive>::attach(new RecordingArchive());
    plat::Event stop(true, c.stopAtStart);
    archive->afterCompress = [&] {
      if (c.stopAfter && static_cast<int>(archive->calls.size()) >= c.stopAfter) stop.set();
    };
    SameArchive maker(archive);
    CVCompressor::gvRun(maker, "Clean", &stop, 1);
    std::vector<std::string> compresses;
    for (const std::string& call : archive->calls)
      if (call.rfind("Compress", 0) == 0) compresses.push_back(call);
    EXPECT_EQ(compresses, c.calls);
  }
}

namespace {

// The real archive classes, with what each Compress saw: the documents compressing at
// the same moment (the first two wait, up to a bound, until two are under way, so that
// a run one after another shows as one) and the priority of the thread it ran on.
struct CompressWatch {
  std::mutex m;
  std::condition_variable changed;
  int underWay = 0, mostUnderWay = 0, calls = 0;
  std::set<int> nices, ioClasses;
};

class WatchedArchive : public Archive {
 public:
  explicit WatchedArchive(CompressWatch& watch) : watch_(watch) {}
  HRESULT Compress(const std::string& path) override {
    {
      std::unique_lock<std::mutex> hold(watch_.m);
      watch_.nices.insert(plat::threadNice());
      watch_.ioClasses.insert(plat::threadIoClass());
      ++watch_.underWay;
      watch_.mostUnderWay = std::max(watch_.mostUnderWay, watch_.underWay);
      watch_.changed.notify_all();
      if (++watch_.calls <= 2)
        watch_.changed.wait_for(hold, std::chrono::seconds(10), [&] { return watch_.mostUnderWay >= 2; });
    }
    const HRESULT hr = Archive::Compress(path);
    std::lock_guard<std::mutex> hold(watch_.m);
    --watch_.underWay;
    return hr;
  }

 private:
  CompressWatch& watch_;
};

class WatchedArchives : public CVCompressor::ArchiveMaker {
 public:
  explicit WatchedArchives(CompressWatch& watch) : watch_(watch) {}
  plat::ComPtr<IArchive> mpoMake() override {
    auto made = plat::ComPtr<WatchedArchive>::attach(new WatchedArchive(watch_));
    return plat::ComPtr<IArchive>(made.get());
  }

 private:
  CompressWatch& watch_;
};

class CompressorOnTheArchive : public ArchiveRootsFixture {
 protected:
  std::string path(uint32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.txt", id);
    return roots[id % 16] + name;
  }
  // Text that deflates, different for every version; some versions span several of the
  // compressor's blocks.
  static std::string content(uint32_t id, int32_t v) {
    std::string data;
    const size_t lines = (id % 5 == 0) ? 9000 : 40;
    for (size_t n = 0; n < lines; ++n)
      data += "document " + std::to_string(id) + " version " + std::to_string(v) + " line " + std::to_string(n) + "\n";
    return data;
  }
  void store(uint32_t id, int versions) {
    auto a = plat::ComPtr<Archive>::attach(new Archive());
    int64_t fd = 0;
    ASSERT_EQ(a->UpdateArchive(path(id), "doc.txt", &fd), S_OK);
    for (int32_t v = 1; v <= versions; ++v) {
      ASSERT_EQ(a->UpdateVersion(v, 1000 * id + v, 45000 + v, &fd), S_OK);
      const std::string data = content(id, v);
      ASSERT_EQ(::write(static_cast<int>(fd), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(a->StoreVersion(), S_OK);
    }
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  std::string versionFile(uint32_t id, int32_t v) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.txt", static_cast<unsigned>(v));
    return folder(id) + name;
  }
};

}  // namespace

// Documents of two and of five versions compressed several side by side, as the
// compressor service runs it: every older version becomes a gzip file that gzip itself
// reads back equal, the newest stays plain, each version reads back through the
// archive; the documents overlapped, and every thread ran at the low priority of the
// thread that started the run.
TEST_F(CompressorOnTheArchive, DocumentsSideBySideAtTheCallersPriority) {
  std::map<uint32_t, int> documents;
  for (uint32_t id = 0x100; id < 0x10c; ++id) documents[id] = id % 2 ? 5 : 2;
  for (const auto& [id, versions] : documents) store(id, versions);

  CompressWatch watch;
  CVCompressor::CompressorCounts counts;
  std::string failure;
  int callerNice = 0, callerIo = 0;
  std::thread scheduler([&] {
    plat::lowerThreadPriority();  // as the compressor service does
    callerNice = plat::threadNice();
    callerIo = plat::threadIoClass();
    WatchedArchives maker(watch);
    try {
      counts = CVCompressor::gvRun(maker, "Clean", nullptr, 4);
    } catch (const plat::ComError& e) {
      failure = e.Description();
    }
  });
  scheduler.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(counts.documents, 12);
  EXPECT_EQ(counts.skipped, 0);
  EXPECT_GE(watch.mostUnderWay, 2) << "documents one after another";
  EXPECT_EQ(callerNice, 19);
  EXPECT_EQ(watch.nices, (std::set<int>{callerNice}));
  EXPECT_EQ(watch.ioClasses, (std::set<int>{callerIo}));

  for (const auto& [id, versions] : documents) {
    SCOPED_TRACE("document " + std::to_string(id));
    for (int32_t v = 1; v <= versions; ++v) {
      const std::string plain = versionFile(id, v);
      if (v < versions) {
        EXPECT_FALSE(fs::exists(plain)) << v;
        EXPECT_EQ(outputOf("zcat " + shellQuoted(plain + ".gz")), content(id, v)) << v;
      } else {
        EXPECT_TRUE(fs::exists(plain));
        EXPECT_FALSE(fs::exists(plain + ".gz"));
      }
      ArchiveStore store(roots[id % 16], id, false, "doc.txt");
      store.OpenVersion(v, 1000 * id + v, 0, false);
      std::string back;
      char buffer[65536];
      while (const uint32_t n = store.ReadVersionData(buffer, sizeof buffer)) back.append(buffer, n);
      store.EndOperation();
      EXPECT_EQ(back, content(id, v)) << v;
    }
  }
}
