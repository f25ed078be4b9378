// Processes killed inside the maintenance operations and inside the recovery: after
// every kill the next open (or a second recovery) leaves every version that was
// committed before the kill readable with its content, and no leftover of the killed
// operation behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ArchiveStoreFixture.h"
#include "StorageErrors.h"

namespace storetest {
namespace {

using archtest::readWhole;
using archtest::writeWhole;

class KillRecoveryTest : public ArchiveStoreFixture {
 protected:
  // Versions 1..3 with contents worth compressing.
  std::map<int32_t, std::string> threeVersions() {
    std::map<int32_t, std::string> contents;
    for (int32_t v = 1; v <= 3; ++v) {
      contents[v] = std::string(4000, static_cast<char>('a' + v)) + std::to_string(v);
      storeVersion(v, contents[v], 45000.0 + v);
    }
    return contents;
  }

  // Adds a version in its own operation (the index is checked with xmllint only where
  // a test says so: a process per version would make the kill tables slow).
  void storeVersion(int32_t v, const std::string& content, DATE date) {
    auto s = open(v == 1, "Report.txt");
    s->PrepareNewVersion(v, date, 0);
    s->WriteVersionData(content.data(), static_cast<uint32_t>(content.size()));
    s->StoreVersion();
    s->EndOperation();
  }

  // Runs one operation in its own store and ends it.
  void operation(const std::function<void(ArchiveStore&)>& body) {
    auto s = open();
    body(*s);
    s->EndOperation();
  }

  // Runs the body in a child that ends itself at the nth time the step is reached;
  // true when it ended there (false: the body finished without reaching it).
  static bool killedAt(const std::string& step, int nth, const std::function<void()>& body) {
    return exitCodeInChild([&] {
             int seen = 0;
             ArchiveStore::mvSetTestHook([&](const char* at) {
               if (step == at && ++seen == nth) ::_exit(9);
             });
             body();
           }) == 9;
  }

  // Another store of the folder compresses and is killed in the index rewrite, after
  // the old index was kept (the kept index, a mark, is left behind); true when it was.
  bool anotherStoreKilledInItsIndexRewrite() {
    return killedAt("index:after-keep", 1, [&] {
      auto other = open();
      other->Compress();
      other->EndOperation();
    });
  }

  // Every version's content as read through a fresh store.
  void expectVersions(const std::map<int32_t, std::string>& contents) {
    for (const auto& [v, data] : contents) {
      std::string got;
      try {
        got = readVersion(v);
      } catch (...) {
        got = "<unreadable>";
      }
      EXPECT_TRUE(got == data) << "version " << v << ": " << got.size() << " bytes read, " << data.size()
                               << " committed" << (got.empty() ? "" : ", begins " + got.substr(0, 12));
    }
  }

  // Waits until the folder's times are old enough to be kept as a settled stamp, as
  // they are between requests: whole-second times need two seconds, finer ones a few
  // milliseconds.
  void settleFolder() {
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    std::this_thread::sleep_for(st.st_mtim.tv_nsec == 0 ? std::chrono::milliseconds(2100)
                                                        : std::chrono::milliseconds(60));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

// A store killed inside the index rewrite, after the old index was kept and before the
// new one was in place; a compression that follows and commits must stay committed.
TEST_F(KillRecoveryTest, CompressAfterAKilledIndexRewriteStaysCommitted) {
  auto contents = threeVersions();
  ASSERT_TRUE(killedAt("index:after-keep", 1, [&] {
    auto s = open();
    s->PrepareNewVersion(4, 45004.0, 0);
    s->WriteVersionData("four", 4);
    s->StoreVersion();
    s->EndOperation();
  }));
  EXPECT_EQ(open()->GetHeadVersion(), 3);
  operation([](ArchiveStore& s) { s.Compress(); });
  ASSERT_TRUE(exists("00000001.txt.gz"));
  expectVersions(contents);
  expectVersions(contents);
}

// A compression killed before its commit; the recovery that follows is killed after it
// put the kept index back; the next open finishes the recovery.
TEST_F(KillRecoveryTest, RecoveryKilledAfterItPutTheIndexBackIsFinishedByTheNextOpen) {
  auto contents = threeVersions();
  ASSERT_TRUE(killedAt("end:before-commit", 1, [&] {
    auto s = open();
    s->Compress();
    s->EndOperation();
  }));
  ASSERT_TRUE(killedAt("recover:after-index", 1, [&] { open(); }));
  expectVersions(contents);
}

// A store opened before another process was killed inside its index rewrite: its
// operation first finishes the recovery, so its commit is never taken for the killed one.
TEST_F(KillRecoveryTest, OperationOfAStoreOpenedBeforeTheKillFirstRecovers) {
  auto contents = threeVersions();
  auto s = open();
  ASSERT_TRUE(anotherStoreKilledInItsIndexRewrite());
  ASSERT_TRUE(exists("index.xml.0.tmp"));
  s->Compress();
  s->EndOperation();
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  EXPECT_TRUE(exists("00000001.txt.gz"));
  expectVersions(contents);
  EXPECT_TRUE(exists("00000001.txt.gz"));
}

// The same with the store's first operation a version read: its set-up looked at the
// marks (once, for the set-up and a read), so a plain read goes on with what the killed
// rewrite left, as a read that began before the kill would; a read that records an
// identifier writes the index, so it looks again and recovers first. Either way every
// committed version reads back and the kept index is gone once a writer came.
TEST_F(KillRecoveryTest, VersionReadOfAStoreOpenedBeforeTheKillRecoversBeforeItWrites) {
  const struct {
    const char* name;
    bool records;  // the read records an identifier (an index write)
  } cases[] = {{"plain read", false}, {"read recording an identifier", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    auto contents = threeVersions();
    auto s = open();
    ASSERT_TRUE(anotherStoreKilledInItsIndexRewrite());
    ASSERT_TRUE(exists("index.xml.0.tmp"));
    s->OpenVersion(2, c.records ? 0x22 : 0, 0, c.records);
    std::string got(contents[2].size() + 1, '\0');
    got.resize(s->ReadVersionData(got.data(), static_cast<uint32_t>(got.size())));
    EXPECT_EQ(got, contents[2]);
    s->EndOperation();
    s.reset();
    EXPECT_EQ(exists("index.xml.0.tmp"), !c.records);
    operation([](ArchiveStore& w) { w.Compress(); });
    EXPECT_FALSE(exists("index.xml.0.tmp"));
    if (c.records) {
      // The identifier recorded stays: the version reads under it.
      EXPECT_EQ(readVersion(2, 0x22), contents[2]);
      contents.erase(2);
    }
    expectVersions(contents);
  }
}

// Reads of a settled folder take its stamp for the marks' lookups that found it clean;
// a kill that leaves a mark in it gives it a new stamp, so the next open looks, finds
// the mark and recovers.
TEST_F(KillRecoveryTest, AMarkLeftInAFolderFoundCleanIsSeenByTheNextOpen) {
  auto contents = threeVersions();
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // Past the settling margin of the folder's times (whole seconds need two).
  std::this_thread::sleep_for(std::chrono::milliseconds(st.st_mtim.tv_nsec == 0 ? 2100 : 60));
  EXPECT_EQ(readVersion(1), contents[1]);  // looked up: clean, the stamp kept
  EXPECT_EQ(readVersion(2), contents[2]);  // by the stamp
  ASSERT_TRUE(anotherStoreKilledInItsIndexRewrite());
  ASSERT_TRUE(exists("index.xml.0.tmp"));
  open();
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  expectVersions(contents);
}

// The kept index that the earlier form of the rewrite left: a second link of index.xml.
// Renaming one link over the other does nothing, so the recovery removes it instead.
TEST_F(KillRecoveryTest, KeptIndexThatIsASecondLinkOfTheIndexIsResolved) {
  auto contents = threeVersions();
  ASSERT_EQ(::link(indexPath().c_str(), file("index.xml.0.tmp").c_str()), 0);
  EXPECT_TRUE(ArchiveStore::mbRecoverIndex(folder()));
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  operation([](ArchiveStore& s) { s.Compress(); });
  EXPECT_TRUE(exists("00000001.txt.gz"));
  expectVersions(contents);
  EXPECT_TRUE(exists("00000001.txt.gz"));
}

TEST_F(KillRecoveryTest, RecoveryRemovesLeftoversAndKeepsCommittedBackups) {
  auto contents = threeVersions();
  for (const char* n : {"verAbC123", "index.xml.tmp.x1Y2z3", "00000002.txt.0.deleted", "index.xml.1.deleted",
                        "Thumb.40E5F82000000000.img.__r", "bak_0_00000001.txt"})
    ASSERT_TRUE(leaveLeftover(n, "leftover"));
  open();
  std::vector<std::string> left = names();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"00000001.txt", "00000002.txt", "00000003.txt", "bak_0_00000001.txt",
                                            "index.xml"}));
  expectVersions(contents);
}

// Operations on a folder that no killed operation left marked never list it: their
// cost does not grow with the number of versions. Each leaves no mark behind; an
// abandoned one clears up after its roll-back (a listing on that path alone), so the
// folder is as it was.
TEST_F(KillRecoveryTest, OperationsOnACleanFolderDoNotListIt) {
  auto contents = threeVersions();
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"read", [&] { EXPECT_EQ(readVersion(2), contents[2]); }},
      {"put", [&] { storeVersion(4, "four", 45004.0); }},
      {"put without a date", [&] { storeVersion(5, "five", 0); }},
      {"read recording an identifier", [&] { operation([](ArchiveStore& s) { s.OpenVersion(4, 0x44, 0, true); }); }},
      {"identifier", [&] { operation([](ArchiveStore& s) { s.SetVersionUID(5, 0x55); }); }},
      {"abandoned put",
       [&] {
         auto s = open();
         s->PrepareNewVersion(6, 45006.0, 0);
         s->WriteVersionData("six", 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool abandoned = std::string(c.name) == "abandoned put";
    const uint64_t before = ArchiveStore::mullFolderListings();
    c.run();
    if (abandoned) {
      EXPECT_GT(ArchiveStore::mullFolderListings(), before);
    } else {
      EXPECT_EQ(ArchiveStore::mullFolderListings(), before);
    }
    EXPECT_FALSE(exists(ArchiveStoreActionsNS::kOpenOperationMark));
    const uint64_t afterRun = ArchiveStore::mullFolderListings();
    open();
    EXPECT_EQ(ArchiveStore::mullFolderListings(), afterRun);
  }
  expectVersions(contents);
}

// The head version counts a version file that no index entry names (a put without a
// date or identifier). A folder that did not change since it was listed is not listed
// again, whatever its history; every kind of change to its entries is seen by the next
// call. The folder's times are left to settle first, as they are between requests.
TEST_F(KillRecoveryTest, HeadVersionListsTheFolderOnlyAfterItChanged) {
  threeVersions();
  storeVersion(4, "four", 0);
  auto head = [&] {
    int32_t h = -1;
    operation([&](ArchiveStore& s) { h = s.GetHeadVersion(); });
    return h;
  };
  const struct {
    const char* name;
    std::function<void()> change;
    int32_t head;
  } cases[] = {
      {"nothing changed", [] {}, 4},
      {"a higher version file", [&] { ASSERT_TRUE(archtest::writeWhole(file("00000009.txt"), "nine")); }, 9},
      {"a file of another extension", [&] { ASSERT_TRUE(archtest::writeWhole(file("0000000c.doc"), "other")); }, 9},
      {"a folder named as a version", [&] { ASSERT_EQ(::mkdir(file("0000000d.txt").c_str(), 0700), 0); }, 9},
      {"the highest removed", [&] { ASSERT_EQ(::unlink(file("00000009.txt").c_str()), 0); }, 4},
      {"renamed higher", [&] { ASSERT_EQ(::rename(file("00000004.txt").c_str(), file("0000000a.txt").c_str()), 0); },
       10},
      {"renamed back", [&] { ASSERT_EQ(::rename(file("0000000a.txt").c_str(), file("00000004.txt").c_str()), 0); }, 4},
      {"a put with a date", [&] { storeVersion(5, "five", 45005.0); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(head(), c.head);  // right at once, listed or not
    settleFolder();
    EXPECT_EQ(head(), c.head);
    const uint64_t before = ArchiveStore::mullFolderListings();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(head(), c.head);
    EXPECT_EQ(ArchiveStore::mullFolderListings(), before);
  }
}

// A read of an index that did not change since it was parsed (or appended to by this
// process) parses nothing; a rewrite (a new file in its place) or a change of the file
// is read again.
TEST_F(KillRecoveryTest, AnUnchangedIndexIsParsedOnce) {
  auto contents = threeVersions();
  EXPECT_EQ(readVersion(1), contents[1]);
  uint64_t before = VersionIndex::mullParsedFiles();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readVersion(2), contents[2]);
  EXPECT_EQ(VersionIndex::mullParsedFiles(), before);
  storeVersion(4, "four", 45004.0);  // appends to the index and keeps what it appended
  before = VersionIndex::mullParsedFiles();
  EXPECT_EQ(readVersion(4), "four");
  EXPECT_EQ(VersionIndex::mullParsedFiles(), before);
  // Written in place, as no store does: the file's size and times tell the change.
  VersionIndex changed = loadIndex();
  changed.mvSetValue(2, 0x77);
  const std::string text = changed.mzToXml(9, 0);
  ASSERT_EQ(::chmod(indexPath().c_str(), 0644), 0);
  ASSERT_TRUE(writeWhole(indexPath(), text));
  EXPECT_EQ(codeOf([&] { readVersion(2); }), E_ZLC_FILE_NOT_FOUND);  // the identifier it records now
  EXPECT_EQ(readVersion(2, 0x77), contents[2]);
}

// The set-up of a get in a folder whose settled stamp an earlier look saw with its index
// and no mark looks no name up: the stat of the folder tells. Every change of the
// folder's entries, by this process or another, gives the folder a new stamp and is
// looked at again; a change of the index's bytes in place (another process writing it)
// leaves the folder's stamp and is seen when the index is read. Each change is checked
// at once and again after the folder's times settled.
TEST_F(KillRecoveryTest, ASettledFolderTellsTheSetUpItsIndexAndEveryChangeIsSeen) {
  auto contents = threeVersions();
  const std::string original = readWhole(indexPath());
  // The index as another writer makes it: version 2 with an identifier recorded.
  VersionIndex withUid = loadIndex();
  withUid.mvSetValue(2, 0x77);
  const std::string recorded = withUid.mzToXml(9, 0);
  auto writeInPlace = [&](const std::string& text) {
    ASSERT_EQ(::chmod(indexPath().c_str(), 0644), 0);
    ASSERT_TRUE(writeWhole(indexPath(), text));
  };
  auto absent = [&] { EXPECT_EQ(codeOf([&] { open(); }), E_ZLC_FILE_NOT_FOUND); };
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void()> check;
    bool exists;
  } cases[] = {
      {"nothing changed", [] {}, [&] { EXPECT_EQ(readVersion(2), contents[2]); }, true},
      {"the index removed", [&] { ASSERT_EQ(::unlink(indexPath().c_str()), 0); }, absent, false},
      {"the index made again", [&] { ASSERT_TRUE(writeWhole(indexPath(), original)); },
       [&] { EXPECT_EQ(readVersion(2), contents[2]); }, true},
      {"another file renamed over the index",
       [&] {
         ASSERT_TRUE(writeWhole(file("other.xml"), recorded));
         ASSERT_EQ(::rename(file("other.xml").c_str(), indexPath().c_str()), 0);
       },
       [&] {
         EXPECT_EQ(codeOf([&] { readVersion(2); }), E_ZLC_FILE_NOT_FOUND);  // the identifier it records now
         EXPECT_EQ(readVersion(2, 0x77), contents[2]);
       },
       true},
      {"the index written in place by another process", [&] { inChild([&] { writeInPlace(original); }); },
       [&] { EXPECT_EQ(readVersion(2), contents[2]); }, true},
      {"the index written in place by another process again", [&] { inChild([&] { writeInPlace(recorded); }); },
       [&] { EXPECT_EQ(readVersion(2, 0x77), contents[2]); }, true},
      {"a version put by another process", [&] { inChild([&] { storeVersion(4, "four", 45004.0); }); },
       [&] { EXPECT_EQ(readVersion(4), "four"); }, true},
      {"a mark left by a process killed in its index rewrite",
       [&] { ASSERT_TRUE(anotherStoreKilledInItsIndexRewrite()); },
       [&] {
         EXPECT_EQ(readVersion(4), "four");
         EXPECT_FALSE(exists(ArchiveStoreActionsNS::kKeptIndexMark));
       },
       true},
      {"the folder made again without an index",
       [&] {
         std::filesystem::remove_all(folder());
         ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
       },
       absent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    if (HasFatalFailure()) return;
    c.check();  // right at once
    settleFolder();
    c.check();  // the first look at the settled folder
    const uint64_t before = ArchiveStore::mullEntryLookups();
    for (int i = 0; i < 3; ++i) c.check();
    if (c.exists) {
      EXPECT_EQ(ArchiveStore::mullEntryLookups(), before);  // by the folder's stamp
    } else {
      EXPECT_GE(ArchiveStore::mullEntryLookups(), before + 3);  // no index is never taken from the stamp
    }
  }
}

// A process that was killed inside a put while this one's put ran made the mark longer:
// this put's end leaves the mark, and the next open removes what the killed one left.
TEST_F(KillRecoveryTest, AMarkAKilledOperationJoinedOutlivesTheOperationThatMadeIt) {
  auto contents = threeVersions();
  auto a = open();
  a->PrepareNewVersion(4, 45004.0, 0);
  a->WriteVersionData("four", 4);
  ASSERT_TRUE(exists(ArchiveStoreActionsNS::kOpenOperationMark));
  ASSERT_TRUE(killedAt("store:before-execute", 1, [&] {
    auto b = open();
    b->PrepareNewVersion(5, 0, 0);
    b->WriteVersionData("five", 4);
    b->StoreVersion();
  }));
  auto isNewVersionFile = [](const std::string& n) { return n.size() == 9 && n.compare(0, 3, "ver") == 0; };
  auto left = names();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), isNewVersionFile), 2);  // this put's and the killed one's
  a->StoreVersion();
  a->EndOperation();
  a.reset();
  EXPECT_TRUE(exists(ArchiveStoreActionsNS::kOpenOperationMark));
  open();
  left = names();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), isNewVersionFile), 0);
  EXPECT_FALSE(exists(ArchiveStoreActionsNS::kOpenOperationMark));
  contents[4] = "four";
  expectVersions(contents);
}

// Another process runs a compression and has not ended it: neither its open nor the
// recovery on its own touches the folder; the compression then commits.
TEST_F(KillRecoveryTest, RecoveryLeavesTheOperationOfALiveProcessAlone) {
  auto contents = threeVersions();
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    try {
      auto s = open();
      s->Compress();
      (void)!::write(ready[1], "r", 1);
      (void)!::read(go[0], &c, 1);
      s->EndOperation();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::vector<std::string> during = names();
  EXPECT_FALSE(ArchiveStore::mbRecoverIndex(folder()));
  { auto other = open(); }
  EXPECT_EQ(names(), during);
  EXPECT_TRUE(exists("index.xml.0.tmp"));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  EXPECT_TRUE(exists("00000001.txt.gz"));
  EXPECT_FALSE(exists("00000001.txt"));
  expectVersions(contents);
}

// --- Kill points of every maintenance operation -----------------------------------

// What reading every version gives: its content, "<cold>" for a version in cold
// storage, "<absent>" for one that cannot be read (or a folder without an archive).
using State = std::map<int32_t, std::string>;

class KillPointTest;

// One maintenance operation: `prepare` makes the committed state before it and gives
// the states before and after; `op` runs it in a store (in the child).
struct OperationCase {
  const char* name;
  std::function<void(KillPointTest&, State& before, State& after)> prepare;
  std::function<void(KillPointTest&, ArchiveStore&)> op;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// A named point of an operation or of the recovery, and the state a kill there must
// leave ("before", "after"; nullptr: either).
struct KillStep {
  const char* step;
  const char* must;
};

void PrintTo(const KillStep& k, std::ostream* os) { *os << k.step; }

class KillPointTest : public KillRecoveryTest,
                      public ::testing::WithParamInterface<std::tuple<OperationCase, KillStep>> {
 public:
  std::map<int32_t, std::string> versions() { return threeVersions(); }
  using KillRecoveryTest::file;
  using KillRecoveryTest::operation;
  using KillRecoveryTest::storeVersion;
  std::string outside(const std::string& name) const { return root() + "/" + name; }

  // Every version of the states, read through fresh stores (each open recovers first).
  State readState(const State& like) {
    State got;
    for (const auto& [v, unused] : like) {
      std::string data;
      HRESULT hr = codeOf([&] { data = readVersion(v); });
      got[v] = hr == S_OK ? data : hr == E_KESH_FILE_IN_COLDSTORAGE ? "<cold>" : "<absent>";
    }
    return got;
  }

  // Names that only an unfinished or killed operation leaves in the folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& n : names()) {
      if (n.find(".deleted") != std::string::npos || n.find(".tmp") != std::string::npos ||
          n.find("__r") != std::string::npos || (n.size() == 9 && n.compare(0, 3, "ver") == 0))
        out.push_back(n);
    }
    return out;
  }

  // A fresh folder with the committed state before the operation.
  void prepare(State& before, State& after) {
    ArchiveStore::mvSetTestHook(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    before.clear();
    after.clear();
    std::get<0>(GetParam()).prepare(*this, before, after);
    ASSERT_EQ(readState(before), before) << "the state before the operation";
  }

  bool runKilled(const std::string& step, int nth) {
    return killedAt(step, nth, [&] {
      auto s = open();
      std::get<0>(GetParam()).op(*this, *s);
      s->EndOperation();
    });
  }

  // After a kill: the state before or after the operation (the one the step requires
  // when it requires one), nothing left over, and the folder takes a new operation.
  void expectRecovered(const State& before, const State& after, const std::string& where, const char* must) {
    SCOPED_TRACE(where);
    const State got = readState(before.size() >= after.size() ? before : after);
    const bool isBefore = got == before, isAfter = got == after;
    EXPECT_TRUE(isBefore || isAfter) << "neither the state before nor the one after the operation";
    if (must && std::strcmp(must, "before") == 0) {
      EXPECT_TRUE(isBefore);
    }
    if (must && std::strcmp(must, "after") == 0) {
      EXPECT_TRUE(isAfter);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (exists("index.xml")) {
      EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
      int32_t head = -1;
      EXPECT_EQ(codeOf([&] { head = open()->GetHeadVersion(); }), S_OK);
      EXPECT_EQ(codeOf([&] { storeVersion(head + 1, "next", 45100.0); }), S_OK);
      EXPECT_EQ(readVersion(head + 1), "next");
    }
  }
};

// The commit point is the removal of the kept index.
const KillStep kOperationSteps[] = {
    {"tx:after-execute", nullptr},      // after each step of the operation
    {"index:after-keep", "before"},     // the old index kept, the new one not yet written
    {"index:after-save", "before"},     // a new index written, the operation not ended
    {"end:before-commit", "before"},    // every step done, nothing committed
    {"index:after-commit", "after"},    // the kept index removed: committed
    {"tx:after-commit-step", nullptr},  // after each step of the commit
    {"end:after-commit", "after"},
};

// Killed at every time the step is reached (one child per time, each on a fresh folder).
TEST_P(KillPointTest, KilledOperationLeavesTheStateBeforeOrAfterIt) {
  const KillStep& k = std::get<1>(GetParam());
  State before, after;
  int kills = 0;
  for (int nth = 1;; ++nth) {
    prepare(before, after);
    if (HasFatalFailure()) return;
    if (!runKilled(k.step, nth)) break;
    ++kills;
    expectRecovered(before, after, std::string(k.step) + " #" + std::to_string(nth), k.must);
    if (HasFailure()) return;
  }
  EXPECT_GE(kills, 1);
  // The same operation not killed gives the state after it.
  prepare(before, after);
  operation([&](ArchiveStore& s) { std::get<0>(GetParam()).op(*this, s); });
  EXPECT_EQ(readState(before.size() >= after.size() ? before : after), after);
}

// The steps of the recovery (each moved-aside file put back, every move undone, the
// kept index put back, the leftovers removed). The operation is killed with every step
// done and nothing committed; its recovery is killed at every time the step is reached,
// and the recovery that follows is killed there too; the next open finishes it.
const KillStep kRecoverySteps[] = {{"recover:after-restore", "before"},
                                   {"recover:after-undo", "before"},
                                   {"recover:after-index", "before"},
                                   {"recover:after-clean", "before"}};

using KilledRecoveryTest = KillPointTest;

TEST_P(KilledRecoveryTest, IsFinishedByTheNextOpen) {
  const KillStep& k = std::get<1>(GetParam());
  State before, after;
  for (int nth = 1;; ++nth) {
    prepare(before, after);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(runKilled("end:before-commit", 1));
    const bool killed = killedAt(k.step, nth, [&] { open(); });
    if (killed) killedAt(k.step, nth, [&] { open(); });
    expectRecovered(before, after, std::string(k.step) + " #" + std::to_string(nth), k.must);
    if (HasFailure() || !killed) break;
  }
}

void writeFile(const std::string& path, const std::string& data) { ASSERT_TRUE(writeWhole(path, data)); }

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

const OperationCase kOperations[] = {
    {"compress", [](KillPointTest& t, State& b, State& a) { b = a = t.versions(); },
     [](KillPointTest&, ArchiveStore& s) { s.Compress(); }},
    {"decompress",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       t.operation([](ArchiveStore& s) { s.Compress(); });
     },
     [](KillPointTest&, ArchiveStore& s) { s.DecompressVersion(1); }},
    {"delete",
     [](KillPointTest& t, State& b, State& a) {
       b = t.versions();
       for (const auto& [v, unused] : b) a[v] = "<absent>";
       writeFile(t.file("Thumb.40E5F82000000000.img"), "img");
     },
     [](KillPointTest&, ArchiveStore& s) { s.DeleteArchive(); }},
    {"roll_back",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       t.operation([](ArchiveStore& s) { s.Compress(); });
       a[2] = a[3] = "<absent>";
     },
     [](KillPointTest&, ArchiveStore& s) { s.RollbackToVersion(1); }},
    {"replace_keeping_the_backup",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       a[2] = "replaced content";
       writeFile(t.file("replace.bin"), a[2]);
     },
     [](KillPointTest&, ArchiveStore& s) { s.ReplaceVersion(2, 0, false); }},
    {"replace_of_a_compressed_version",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       t.operation([](ArchiveStore& s) { s.Compress(); });
       a[1] = "replaced content";
       writeFile(t.file("replace.bin"), a[1]);
     },
     [](KillPointTest&, ArchiveStore& s) { s.ReplaceVersion(1, 0, true); }},
    {"replace_data",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       a[2] = "replaced data";
       writeFile(t.outside("data.bin"), a[2]);
     },
     [](KillPointTest& t, ArchiveStore& s) {
       int fd = openRead(t.outside("data.bin"));
       s.ReplaceVersionData(2, fd, 13);
     }},
    {"cold_storage_out",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       t.operation([](ArchiveStore& s) { s.CreateRef(4, 0, 2, 0, 45004.0); });
       b[4] = a[4] = b[2];
       a[2] = "<cold>";
     },
     [](KillPointTest&, ArchiveStore& s) { s.MoveToColdStorage(2); }},
    {"cold_storage_back",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       writeFile(t.outside("cold.bin"), a[3]);
       t.operation([](ArchiveStore& s) { s.MoveToColdStorage(3); });
       b[3] = "<cold>";
     },
     [](KillPointTest& t, ArchiveStore& s) {
       int fd = openRead(t.outside("cold.bin"));
       s.RestoreFromColdStorage(3, fd, nullptr);
     }},
    {"rename",
     [](KillPointTest& t, State& b, State& a) {
       b = a = t.versions();
       t.operation([](ArchiveStore& s) { s.Compress(); });
     },
     [](KillPointTest&, ArchiveStore& s) { s.RenameArchive("Other.pdf"); }},
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<OperationCase, KillStep>>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_at_";
  for (const char* p = std::get<1>(info.param).step; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The compression of a version of several blocks, killed after each block its threads
// wrote and before the file takes its name: the version reads as before.
const OperationCase kBlockCompressions[] = {
    {"compress_in_blocks",
     [](KillPointTest& t, State& b, State& a) {
       for (int32_t v = 1; v <= 3; ++v) {
         std::string data;
         for (int i = 0; data.size() < 5 * 128 * 1024 + 77; ++i)
           data += "line " + std::to_string(i * v) + " of a part\n";
         t.storeVersion(v, data, 45000.0 + v);
         b[v] = a[v] = data;
       }
     },
     [](KillPointTest&, ArchiveStore& s) { s.Compress(); }},
    // Many small versions and a large one, compressed side by side in one step.
    {"compress_side_by_side",
     [](KillPointTest& t, State& b, State& a) {
       for (int32_t v = 1; v <= 9; ++v) {
         std::string data;
         const size_t size = v == 4 ? 3 * 128 * 1024 + 5 : 1000 + 3000 * static_cast<size_t>(v);
         for (int i = 0; data.size() < size; ++i) data += "row " + std::to_string(i + v) + " of a drawing\n";
         t.storeVersion(v, data, 45000.0 + v);
         b[v] = a[v] = data;
       }
     },
     [](KillPointTest&, ArchiveStore& s) { s.Compress(); }},
};
// The steps of a compression: after each block a file wrote; every file written and
// flushed, before each takes its name; every file in place, before the folder sync.
const KillStep kGzipSteps[] = {
    {"gzip:after-block", "before"},
    {"gzip:before-place", "before"},
    {"gzip:before-folder-sync", "before"},
};

INSTANTIATE_TEST_SUITE_P(Compression, KillPointTest,
                         ::testing::Combine(::testing::ValuesIn(kBlockCompressions), ::testing::ValuesIn(kGzipSteps)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Operations, KillPointTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kOperationSteps)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Operations, KilledRecoveryTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kRecoverySteps)),
                         caseName);

}  // namespace
}  // namespace storetest
