// The persisted command store: its bytes against Python's struct, cut-off and
// unreadable files set aside (never overwritten), saves that fail leaving the old file,
// the age of records, and stores killed with SIGKILL in a child process at every step
// of a save that load again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "peersync/CommandStore.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::hex;
using plat::testing::pythonBytes;
using repl::CommandStore;

std::string fileBytes(const std::string& path) {
  std::string bytes;
  EXPECT_EQ(plat::readFile(path, bytes), 0) << path;
  return bytes;
}
std::string str(const plat::testing::Bytes& b) { return std::string(b.begin(), b.end()); }
std::vector<std::string> contents(const CommandStore& store) {
  std::vector<std::string> out;
  for (size_t i = 0; i < store.size(); ++i) out.push_back(store.at(i).bytes);
  return out;
}
// The folder's entries other than the ones named.
std::vector<std::string> others(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

class CommandStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setClock(&clock_);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    path_ = dir_.path() + "/BcstCmd.qcmd";
  }
  void TearDown() override {
    CommandStore::gvSetHooksForTests({});
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
    plat::setClock(nullptr);
  }
  // 2026-03-04 05:06:07 UTC.
  plat::testing::FakeClock clock_{int64_t{1772600767} * 1000000000};
  const std::string stamp_ = "20260304T050607Z";
  RecordingHost* host_ = nullptr;
  plat::testing::TempDir dir_;
  std::string path_;
};

// The two records "" and "ab": version 1, count 2, lengths 0 and 2, then "ab", as
// Python's struct packs them; the file holds exactly those bytes and loads back.
TEST_F(CommandStoreTest, FileBytesMatchPythonStruct) {
  const std::string golden = str(pythonBytes("struct.pack('<IIII', 1, 2, 0, 2) + b'ab'"));
  ASSERT_EQ(hex(reinterpret_cast<const uint8_t*>(golden.data()), golden.size()),
            "010000000200000000000000020000006162");
  EXPECT_EQ(repl::gzEncodeCommandStore({"", "ab"}), golden);
  {
    CommandStore store(path_);
    EXPECT_EQ(store.moGetLoadReport().outcome, CommandStore::LoadReport::Outcome::NoFile);
    store.mvPushBack("");
    store.mvPushBack("ab");
  }
  EXPECT_EQ(fileBytes(path_), golden);
  CommandStore again(path_);
  EXPECT_EQ(again.moGetLoadReport().outcome, CommandStore::LoadReport::Outcome::Loaded);
  EXPECT_EQ(contents(again), (std::vector<std::string>{"", "ab"}));
  // No temporary file is left beside it.
  EXPECT_EQ(others(dir_.path(), {"BcstCmd.qcmd"}), std::vector<std::string>{});
}

// Files written by Python: what each loads as, or the end-of-file error of a cut-off.
TEST_F(CommandStoreTest, ParsesFilesWrittenByPython) {
  struct Case {
    const char* name;
    const char* python;
    HRESULT result;
    std::vector<std::string> records;
  };
  const HRESULT eof = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  const std::vector<Case> cases = {
      {"empty count", "struct.pack('<II', 1, 0)", S_OK, {}},
      {"version not 1", "struct.pack('<III', 7, 1, 3) + b'xyz'", S_OK, {"xyz"}},
      {"three records", "struct.pack('<IIIII', 1, 3, 1, 0, 4) + b'a' + b'bcde'", S_OK, {"a", "", "bcde"}},
      {"bytes after the last", "struct.pack('<III', 1, 1, 1) + b'qrest'", S_OK, {"q"}},
      {"nothing", "b''", eof, {}},
      {"cut in the header", "struct.pack('<I', 1) + b'\\x02'", eof, {}},
      {"cut in the lengths", "struct.pack('<III', 1, 2, 0)", eof, {}},
      {"cut in a record", "struct.pack('<IIII', 1, 2, 1, 5) + b'a' + b'bc'", eof, {"a"}},
      {"count beyond the bytes", "struct.pack('<II', 1, 0xffffffff)", eof, {}},
      {"length beyond the bytes", "struct.pack('<III', 1, 1, 0xfffffff0) + b'abc'", eof, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records{"stale"};
    EXPECT_EQ(repl::ghDecodeCommandStore(str(pythonBytes(c.python)), records), c.result);
    EXPECT_EQ(records, c.records);
  }
}

// A file of count 0 loads as an empty store and stays until the next change; the last
// record's removal deletes the file and the first one's addition makes it.
TEST_F(CommandStoreTest, EmptyStoreHasNoFile) {
  ASSERT_EQ(plat::writeFileAtomic(path_, str(pythonBytes("struct.pack('<II', 1, 0)")), 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  CommandStore store(path_);
  EXPECT_TRUE(store.empty());
  EXPECT_TRUE(std::filesystem::exists(path_));
  store.mvPushBack("one");
  store.mvPushBack("two");
  EXPECT_EQ(fileBytes(path_), str(pythonBytes("struct.pack('<IIII', 1, 2, 3, 3) + b'onetwo'")));
  store.mvErase(1);
  store.mvPopFront();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A store file that cannot be taken at start is moved aside with its bytes as they
// were, reported in the log, and the store starts empty; its file is not overwritten.
TEST_F(CommandStoreTest, UnusableFileAtStartIsKeptAside) {
  struct Case {
    const char* name;
    const char* python;  // the file's bytes; null: a folder in its place
    int openFault;       // injected errno of the open
    HRESULT code;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"cut off", "struct.pack('<III', 1, 2, 4) + b'ab'", 0, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "is cut off"},
      {"locked", "struct.pack('<III', 1, 1, 2) + b'ok'", EACCES, E_ACCESSDENIED, "cannot be opened"},
      {"busy", "struct.pack('<III', 1, 1, 2) + b'ok'", EBUSY, plat::hresultFromErrno(EBUSY), "cannot be opened"},
      {"not a file", nullptr, 0, plat::hresultFromErrno(EISDIR), "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before;
    if (c.python) {
      before = str(pythonBytes(c.python));
      ASSERT_EQ(plat::writeFileAtomic(path_, before, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
                0);
    } else {
      ASSERT_TRUE(plat::makeDirs(path_));
    }
    const int fault = c.openFault;
    CommandStore::Hooks hooks;
    hooks.openFault = [fault](const std::string&) { return fault; };
    CommandStore::gvSetHooksForTests(hooks);
    CommandStore store(path_);
    CommandStore::gvSetHooksForTests({});
    const auto& report = store.moGetLoadReport();
    EXPECT_EQ(report.outcome, CommandStore::LoadReport::Outcome::KeptAside);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.keptAs, path_ + ".kept-" + stamp_);
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(std::filesystem::exists(path_));
    if (c.python) {
      EXPECT_EQ(fileBytes(report.keptAs), before);
    }
    EXPECT_TRUE(host_->has("The command store " + path_ + " " + c.logged));
    EXPECT_TRUE(host_->has("moved to " + report.keptAs));
    // New commands go to a new file.
    store.mvPushBack("new");
    EXPECT_EQ(fileBytes(path_), str(pythonBytes("struct.pack('<III', 1, 1, 3) + b'new'")));
    std::filesystem::remove_all(report.keptAs);
    std::filesystem::remove(path_);
  }
}

// A second damaged file in the same second keeps the first one kept aside.
TEST_F(CommandStoreTest, KeptFilesNeverReplaceEachOther) {
  for (const char* bytes : {"first", "second"}) {
    ASSERT_EQ(plat::writeFileAtomic(path_, bytes, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
    CommandStore store(path_);
    EXPECT_EQ(store.moGetLoadReport().outcome, CommandStore::LoadReport::Outcome::KeptAside);
  }
  EXPECT_EQ(fileBytes(path_ + ".kept-" + stamp_), "first");
  EXPECT_EQ(fileBytes(path_ + ".kept-" + stamp_ + "-2"), "second");
}

// When the damaged file cannot even be moved aside, it is left exactly as it was: the
// store keeps its commands in memory and every save fails.
TEST_F(CommandStoreTest, FileThatCannotBeMovedAsideIsNeverOverwritten) {
  const std::string before = str(pythonBytes("struct.pack('<III', 1, 3, 9) + b'abc'"));
  ASSERT_EQ(plat::writeFileAtomic(path_, before, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  CommandStore::Hooks hooks;
  hooks.keepAsideFault = [](const std::string&) { return EROFS; };
  CommandStore::gvSetHooksForTests(hooks);
  CommandStore store(path_);
  EXPECT_EQ(store.moGetLoadReport().outcome, CommandStore::LoadReport::Outcome::Blocked);
  EXPECT_TRUE(host_->has("cannot be moved aside (" + std::generic_category().message(EROFS) + ")"));
  try {
    store.mvPushBack("new");
    ADD_FAILURE() << "the save went through";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ACCESSDENIED);
  }
  EXPECT_EQ(contents(store), (std::vector<std::string>{"new"}));
  EXPECT_EQ(fileBytes(path_), before);
}

// A save whose write cannot place every byte fails and leaves the old file and no
// temporary file; the change stays in memory and the next save writes it.
TEST_F(CommandStoreTest, FailedWriteKeepsTheOldFile) {
  CommandStore store(path_);
  store.mvPushBack("ab");
  const std::string before = fileBytes(path_);
  CommandStore::Hooks hooks;
  hooks.write = [](int fd, std::string_view bytes) {
    // Half the bytes reach the file, then the disk is full.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size() / 2);
    EXPECT_GT(n, 0);
    return ENOSPC;
  };
  CommandStore::gvSetHooksForTests(hooks);
  try {
    store.mvPushBack("cd");
    ADD_FAILURE() << "the save went through";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), plat::hresultFromErrno(ENOSPC));
    EXPECT_NE(e.Description().find("Could not save the command store"), std::string::npos);
  }
  EXPECT_EQ(fileBytes(path_), before);
  EXPECT_EQ(others(dir_.path(), {"BcstCmd.qcmd"}), std::vector<std::string>{});
  CommandStore::gvSetHooksForTests({});
  store.mvSave();
  EXPECT_EQ(contents(CommandStore(path_)), (std::vector<std::string>{"ab", "cd"}));
}

// Every record carries when it came in: added ones the clock's time (or the time they
// bring along), loaded ones the file's last change at the latest.
TEST_F(CommandStoreTest, RecordsKeepWhenTheyCameIn) {
  CommandStore store(path_);
  store.mvPushBack("first");
  const int64_t first = clock_.realtimeNs();
  clock_.advanceMs(1000);
  store.mvPushBack("second", first - 5);
  EXPECT_EQ(store.at(0).sinceNs, first);
  EXPECT_EQ(store.at(1).sinceNs, first - 5);
  EXPECT_NE(store.at(0).id, store.at(1).id);
  EXPECT_EQ(store.muFind(store.at(1).id), 1u);
  EXPECT_EQ(store.muFind(0), 2u);
  // The fake clock stands in 2026; the file was written just now, later.
  CommandStore again(path_);
  EXPECT_EQ(again.at(0).sinceNs, clock_.realtimeNs());
  clock_.advanceMs(uint64_t{10} * 365 * 24 * 3600 * 1000);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(CommandStore(path_).at(1).sinceNs,
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
}

// The checks below run a store in a child process that is killed.
class CommandStoreKillTest : public ::testing::Test {
 protected:
  plat::testing::TempDir dir_;
};

// A child adds and removes records in a loop and reports each finished save on a pipe;
// the parent kills it with SIGKILL at a chosen step of a save (after the bytes are
// written, before the rename), or at once after a reported save. The store loads, and
// holds the state of the last reported save or of the one that was under way.
TEST_F(CommandStoreKillTest, StoreKilledBetweenSavesLoads) {
  struct Case {
    const char* name;
    int saves;        // saves the parent lets finish
    bool insideSave;  // kill inside the next save (else just after the reported one)
  };
  const std::vector<Case> cases = {{"after the first save", 1, false},
                                   {"inside the second save", 1, true},
                                   {"after many saves", 37, false},
                                   {"inside a late save", 40, true},
                                   {"inside a removal", 2, true}};
  // The records after save k: save i (from 1) removes the first record when i is a
  // multiple of 3 and adds "r<i>" (with some padding) otherwise, so the file is never
  // empty after the first save and every save writes it.
  const auto stateAfter = [](int saves) {
    std::vector<std::string> records;
    for (int i = 1; i <= saves; ++i) {
      if (i % 3 != 0) {
        records.push_back("r" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 100, 'x'));
      } else {
        records.erase(records.begin());
      }
    }
    return records;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + std::to_string(&c - cases.data()) + ".qcmd";
    int reports[2], go[2];
    ASSERT_EQ(::pipe(reports), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      ::close(go[1]);
      const int saves = c.saves;
      // Inside the save after the allowed ones: say so, then wait to be killed.
      int done = 0;
      CommandStore::Hooks hooks;
      hooks.afterWrite = [&] {
        if (done == saves) {
          const char mark = 'w';
          (void)!::write(reports[1], &mark, 1);
          char ignored;
          (void)!::read(go[0], &ignored, 1);
        }
      };
      CommandStore::gvSetHooksForTests(hooks);
      CommandStore store(path);
      for (int i = 1;; ++i) {
        if (i % 3 != 0) {
          store.mvPushBack("r" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 100, 'x'));
        } else {
          store.mvPopFront();
        }
        done = i;
        const char mark = 's';
        (void)!::write(reports[1], &mark, 1);
        if (done == saves && !c.insideSave) {
          char ignored;
          (void)!::read(go[0], &ignored, 1);
        }
      }
    }
    ::close(reports[1]);
    ::close(go[0]);
    struct Reap {  // a failed check below still ends the child
      pid_t pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{child};
    // Wait for the reports: `saves` finished saves, and the mark of the save under way.
    int finished = 0;
    bool inside = false;
    while (finished < c.saves || (c.insideSave && !inside)) {
      char mark;
      ASSERT_EQ(::read(reports[0], &mark, 1), 1) << "the child ended early";
      if (mark == 's') ++finished;
      if (mark == 'w') inside = true;
      ASSERT_LE(finished, c.saves) << "the save to be killed was not seen";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    reap.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(reports[0]);
    ::close(go[1]);
    RecordingHost* host = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host);
    {
      CommandStore store(path);
      const auto outcome = store.moGetLoadReport().outcome;
      EXPECT_TRUE(outcome == CommandStore::LoadReport::Outcome::Loaded ||
                  outcome == CommandStore::LoadReport::Outcome::NoFile);
      EXPECT_EQ(contents(store), stateAfter(c.saves));
    }
    gpoGetUserInterface()->mvSetHost(nullptr);
    host->Release();
    // Only the store file remains; a killed save may leave its temporary file.
    for (const auto& name : others(dir_.path(), {})) {
      if (name.find(".part-") == std::string::npos) {
        EXPECT_NE(name.find(".qcmd"), std::string::npos) << name;
      }
    }
  }
}

// A write that the system cuts short (a file-size limit) fails the save in a child
// process, and the file stays as it was.
TEST_F(CommandStoreKillTest, ShortWriteFailsTheSave) {
  const std::string path = dir_.path() + "/BcstCmd.ncmd";
  {
    CommandStore store(path);
    store.mvPushBack("ab");
  }
  std::string before;
  ASSERT_EQ(plat::readFile(path, before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    CommandStore store(path);
    try {
      store.mvPushBack(std::string(200, 'z'));
    } catch (const plat::ComError& e) {
      ::_exit(e.Error() == plat::hresultFromErrno(EFBIG) ? 0 : 3);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save went through; 3: another error";
  std::string after;
  ASSERT_EQ(plat::readFile(path, after), 0);
  EXPECT_EQ(after, before);
}

}  // namespace
