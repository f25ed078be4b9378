/*
 * Checks the event log store by appending entries and reading them back, directly and through the
 * event source calls, and by spoiling the store from outside. The fixture gives a test its own
 * state root, and the store is one file, eventlog.db, below it. An append fills in the caller's
 * entry, so a test can compare the record number and time it got with what a later read returns.
 * Some tests fork, since several processes may write to one store. Others delete the file, fill
 * its disk or damage its rows, and expect an error number and an empty result. A local datagram
 * socket stands in for the syslog daemon where the copy's text matters.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestMount.h"

namespace fs = std::filesystem;

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  // The root must exist before the registry is reset, and TearDown goes the other way round, so
  // both resets run while this test's root is in place. A failed assertion here skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    state_.emplace();
    root_ = state_->path();
    ASSERT_FALSE(root_.empty());
    plat::resetRegistryForTests();
  }
  void TearDown() override {
    plat::resetRegistryForTests();
    state_.reset();
  }

  std::string dbPath() const { return root_ + "/eventlog.db"; }

  // Leaves the category, event id, time and record number at their defaults. The append writes the
  // record number and the time into the entry it is given, so callers need a variable they can
  // change, not a temporary.
  static plat::EventLogEntry entry(const std::string& source, std::vector<std::string> strings,
                                   uint16_t type = EVENTLOG_INFORMATION_TYPE) {
    plat::EventLogEntry e;
    e.type = type;
    e.source = source;
    e.strings = std::move(strings);
    return e;
  }

  // Runs a statement on the store with the sqlite3 program; false when it is missing.
  bool sqlite(const std::string& sql) {
    // The statement goes to the shell inside double quotes, so it must hold no double quote,
    // dollar sign or backtick; SQL's single quotes pass unchanged. A statement that fails is a
    // test failure but still returns true: false means only that the program was not found.
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return false;
    std::string cmd = "sqlite3 '" + dbPath() + "' \"" + sql + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return true;
  }

  // Optional so that TearDown can end the state root at a chosen point, after the registry reset,
  // rather than when the fixture is destroyed.
  std::optional<plat::testing::TempStateRoot> state_;
  std::string root_;
};

// Uses only non-fatal checks, so one run reports all the fields that differ; the caller's trace
// says which entry they belong to.
void expectSame(const plat::EventLogEntry& want, const plat::EventLogEntry& got) {
  EXPECT_EQ(got.recordNumber, want.recordNumber);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.category, want.category);
  EXPECT_EQ(got.eventId, want.eventId);
  EXPECT_EQ(got.timeGenerated, want.timeGenerated);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.strings, want.strings);
  EXPECT_EQ(got.data, want.data);
}

TEST_F(EventLogTest, EntriesReadBackInOrderWithEveryField) {
  // Holds each byte value once, from 255 down to 0, so data that is cut at a zero byte or changed
  // as text would show.
  std::vector<uint8_t> allBytes(256);
  for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<uint8_t>(255 - i);
  // 7 is odd, so the pattern passes through all 256 values before it repeats: byte 1 is 7, and
  // byte 37 is 259 - 256 = 3. The size tests data far longer than the other rows have.
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);

  struct Row {
    uint16_t type;
    uint16_t category;
    uint32_t eventId;
    int64_t time;
    std::string source;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
  };
  // The rows sit on the edges of the field types: the largest category and event id, a negative
  // and the largest time, an empty source. An empty list of strings and a list holding one empty
  // string must stay different. The text with a NUL is built with its length, 10 (3 + 1 + 6),
  // because the plain constructor would stop after "nul".
  const std::vector<Row> rows = {
      {EVENTLOG_INFORMATION_TYPE, 0, 0, 1700000000, "CorvaneService", {"Service started."}, {}},
      {EVENTLOG_ERROR_TYPE, 65535, 0xC0000101u, 1, "Corvane", {"failed", "", "x"}, allBytes},
      {EVENTLOG_WARNING_TYPE, 7, 0xFFFFFFFFu, -5, "Quellé €", {}, {0}},
      {EVENTLOG_SUCCESS, 1, 42, INT64_MAX, "", {""}, big},
      {0x0010, 2, 43, 1700000001, "Audit", {std::string("nul\0inside", 10), "ünïcödé 𝄞"}, {1, 2}},
      {EVENTLOG_INFORMATION_TYPE, 3, 44, 1700000002, "Long", {std::string(40000, 'L')}, {}},
  };

  std::vector<plat::EventLogEntry> written;
  for (const auto& r : rows) {
    plat::EventLogEntry e;
    e.type = r.type;
    e.category = r.category;
    e.eventId = r.eventId;
    e.timeGenerated = r.time;
    e.source = r.source;
    e.strings = r.strings;
    e.data = r.data;
    ASSERT_EQ(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
    EXPECT_EQ(e.recordNumber, written.size() + 1);
    // Copied only after the append, so that the expected entry already carries the record number
    // the store gave it.
    written.push_back(e);
  }

  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    expectSame(written[i], got[i]);
  }
}

TEST_F(EventLogTest, MissingTimeIsTheTimeOfWriting) {
  auto e = entry("s", {"m"});
  // The clock is read in whole seconds, so an append within one second gives three equal values;
  // the bounds therefore include both ends. The last check shows that the time chosen by the store
  // also went back into the caller's entry.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
  const int64_t after = std::time(nullptr);
  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].timeGenerated, before);
  EXPECT_LE(got[0].timeGenerated, after);
  EXPECT_EQ(got[0].timeGenerated, e.timeGenerated);
}

TEST_F(EventLogTest, LogsAreSeparateAndTheirNamesIgnoreCase) {
  for (int i = 0; i < 3; ++i) {
    auto a = entry("a", {"app " + std::to_string(i)});
    ASSERT_EQ(plat::eventLogAppend("Application", a), ERROR_SUCCESS);
    EXPECT_EQ(a.recordNumber, static_cast<uint32_t>(i + 1));
  }
  // Numbering belongs to the log: this entry gets 1 although "Application" already holds three,
  // and the next entry there gets 4 although its name is spelled in capitals.
  auto c = entry("c", {"corvane"});
  ASSERT_EQ(plat::eventLogAppend("Corvane", c), ERROR_SUCCESS);
  EXPECT_EQ(c.recordNumber, 1u);
  auto a = entry("a", {"app 3"});
  ASSERT_EQ(plat::eventLogAppend("APPLICATION", a), ERROR_SUCCESS);
  EXPECT_EQ(a.recordNumber, 4u);

  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("application", got), ERROR_SUCCESS);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].strings, std::vector<std::string>{"app 3"});

  ASSERT_EQ(plat::eventLogClear("corvane"), ERROR_SUCCESS);
  // The vector still holds the four entries of the earlier read, so finding it empty also proves
  // that a read replaces its contents rather than adding to them.
  ASSERT_EQ(plat::eventLogRead("Corvane", got), ERROR_SUCCESS);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  EXPECT_EQ(got.size(), 4u);

  // Reading a log that nobody wrote succeeds with no entries, while appending to a log with an
  // empty name is refused.
  ASSERT_EQ(plat::eventLogRead("NeverWritten", got), ERROR_SUCCESS);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(plat::eventLogAppend("", a), ERROR_INVALID_PARAMETER);
}

TEST_F(EventLogTest, ConcurrentAppendsFromTwoProcessesAllLand) {
  constexpr int kProcs = 2;
  constexpr int kPerProc = 200;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // Empties the stdio buffers before the fork, so that the child does not inherit a copy of
    // output still waiting to be written.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // The read ends when no process holds the write end any more. The child has to close its own
      // copy first, or it would wait for itself forever.
      char ch;
      (void)!::read(go[0], &ch, 1);  // both start when the parent closes the pipe
      uint32_t lastRecord = 0;
      for (int i = 0; i < kPerProc; ++i) {
        plat::EventLogEntry e;
        e.source = "proc" + std::to_string(p);
        e.eventId = static_cast<uint32_t>(i);
        e.strings = {"entry " + std::to_string(i)};
        e.data = {static_cast<uint8_t>(p), static_cast<uint8_t>(i)};
        // A gtest failure in the child would not reach the parent's result, so the exit status
        // carries it: 1 for a failed append, 2 for a record number that did not rise. Numbers may
        // jump, since the other process writes in between, but they must never fall or repeat.
        if (plat::eventLogAppend("Application", e) != ERROR_SUCCESS) ::_exit(1);
        if (e.recordNumber <= lastRecord) ::_exit(2);
        lastRecord = e.recordNumber;
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  ASSERT_EQ(got.size(), static_cast<size_t>(kProcs * kPerProc));
  // Maps a source to the event id its next entry must have. A new key starts at 0, which is the
  // first id a child writes. The two sources may interleave in any way: if proc0 wrote twice and
  // proc1 once, the next entry must be id 2 from proc0 or id 1 from proc1. The record numbers must
  // still run from 1 to 400 without a gap.
  std::map<std::string, uint32_t> nextId;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].recordNumber, i + 1);
    // Each process's entries come back in the order that process wrote them.
    uint32_t& expected = nextId[got[i].source];
    EXPECT_EQ(got[i].eventId, expected) << got[i].source;
    EXPECT_EQ(got[i].strings, std::vector<std::string>{"entry " + std::to_string(expected)});
    ++expected;
  }
  EXPECT_EQ(nextId.size(), static_cast<size_t>(kProcs));
  for (const auto& [source, n] : nextId) EXPECT_EQ(n, static_cast<uint32_t>(kPerProc)) << source;
}

// The process keeps its connection and the statements it parsed on it between entries.
// A store removed meanwhile is made anew (numbering from 1, nothing of the old
// connection used), and a child forked after the parent wrote writes on a connection of
// its own while the parent's goes on: the three processes' entries land in order.
TEST_F(EventLogTest, AStoreMadeAnewOrAForkedChildWritesOnAConnectionOfItsOwn) {
  auto first = entry("s", {"before"});
  ASSERT_EQ(plat::eventLogAppend("Application", first), ERROR_SUCCESS);
  // The two side files belong to the database and must go with it, or the new store would meet the
  // old one's leftovers. Removing a file that does not exist is no error here, so it does not
  // matter which of them are present.
  fs::remove(dbPath());
  fs::remove(dbPath() + "-wal");
  fs::remove(dbPath() + "-shm");
  auto anew = entry("s", {"anew"});
  ASSERT_EQ(plat::eventLogAppend("Application", anew), ERROR_SUCCESS);
  EXPECT_EQ(anew.recordNumber, 1u);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto child = entry("child", {"from the child"});
    ::_exit(plat::eventLogAppend("Application", child) == ERROR_SUCCESS && child.recordNumber == 2 ? 0 : 1);
  }
  int status = 0;
  // The child must have finished before the parent writes again; this fixes the order and makes
  // the parent's next record number 3.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto after = entry("s", {"after"});
  ASSERT_EQ(plat::eventLogAppend("Application", after), ERROR_SUCCESS);
  EXPECT_EQ(after.recordNumber, 3u);

  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  std::vector<std::string> texts;
  for (const auto& e : got) texts.push_back(e.strings.at(0));
  EXPECT_EQ(texts, (std::vector<std::string>{"anew", "from the child", "after"}));
}

TEST_F(EventLogTest, ReportEventWritesToTheLogItsSourceIsRegisteredUnder) {
  const std::string base = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  // Two sources under two different logs, and one log without any source, which has to stay empty
  // in all the cases below.
  for (const char* key : {"Corvane\\CorvaneService", "Application\\Legacy", "Security"}) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, base + key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &h, nullptr),
              ERROR_SUCCESS)
        << key;
    RegCloseKey(h);
  }

  struct Case {
    std::string source;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"CorvaneService", "Corvane"},
      {"CORVANESERVICE", "Corvane"},  // source names ignore case
      {"Legacy", "Application"},
      {"Unregistered", "Application"},
      {"Corvane", "Application"},  // a log's name is not a source of it
      {"Corvane\\CorvaneService", "Application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Clears all three logs before each case, so that the counts below concern this case's one
    // event.
    for (const char* log : {"Application", "Corvane", "Security"}) ASSERT_EQ(plat::eventLogClear(log), ERROR_SUCCESS);
    HANDLE_EVENTSOURCE h = RegisterEventSource(nullptr, c.source);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(ReportEvent(h, EVENTLOG_WARNING_TYPE, 3, 1001, nullptr, {"disk low", "C"}, {0xDE, 0xAD}));
    EXPECT_TRUE(DeregisterEventSource(h));

    std::vector<plat::EventLogEntry> got;
    ASSERT_EQ(plat::eventLogRead(c.log, got), ERROR_SUCCESS);
    ASSERT_EQ(got.size(), 1u);
    // The entry keeps the spelling the caller registered with, as in "CORVANESERVICE", even where
    // the registry key is spelled differently.
    EXPECT_EQ(got[0].source, c.source);
    EXPECT_EQ(got[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(got[0].category, 3);
    EXPECT_EQ(got[0].eventId, 1001u);
    EXPECT_EQ(got[0].strings, (std::vector<std::string>{"disk low", "C"}));
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{0xDE, 0xAD}));
    // Counts the entries of all three logs, the expected one included. A total of 1 therefore
    // means that the event was written once and nowhere else.
    size_t elsewhere = 0;
    for (const char* log : {"Application", "Corvane", "Security"}) {
      ASSERT_EQ(plat::eventLogRead(log, got), ERROR_SUCCESS);
      elsewhere += got.size();
    }
    EXPECT_EQ(elsewhere, 1u);
  }
}

TEST_F(EventLogTest, EventSourceHandlesRefuseWhatTheyCannotServe) {
  EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
  // Another machine's name must be refused, not quietly served by the local log. The .invalid
  // domain is reserved, so the name cannot belong to a real host.
  EXPECT_EQ(RegisterEventSource("\\\\some-other-host.invalid", "S"), nullptr);
  EXPECT_FALSE(ReportEvent(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, {"x"}, {}));
  EXPECT_FALSE(DeregisterEventSource(nullptr));
  for (const char* local : {"", ".", "localhost", "\\\\localhost"}) {
    HANDLE_EVENTSOURCE h = RegisterEventSource(local, "S");
    EXPECT_NE(h, nullptr) << local;
    DeregisterEventSource(h);
  }
}

// The syslog copy must never fail an append or hold it up, with or without a
// syslog daemon on the machine; what the daemon receives is not checked here.
TEST_F(EventLogTest, SyslogCopyDoesNotFailOrBlock) {
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t type : {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE, EVENTLOG_SUCCESS}) {
    for (int i = 0; i < 5; ++i) {
      // The text holds %s and %n on purpose: used as a printf format, it would make the call look
      // for arguments that were never passed.
      auto e = entry("CorvaneTest", {"syslog copy %s %n " + std::to_string(i)}, type);
      ASSERT_EQ(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
    }
    // An entry without strings leaves the syslog copy no text of its own, and must be appended all
    // the same. With it each type makes 6 appends, 24 over the four types.
    auto noText = entry("CorvaneTest", {}, type);
    ASSERT_EQ(plat::eventLogAppend("Application", noText), ERROR_SUCCESS);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  EXPECT_EQ(got.size(), 24u);
}

// Receives the event log's syslog copies while it lives: a datagram socket in a
// temporary folder of its own, which the event log sends them to instead of /dev/log.
class SyslogListener {
 public:
  SyslogListener() {
    const std::string path = folder_ / "syslog.sock";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than the address field, so that the zero set by the initialiser
    // remains as its end. On an early return the object is still usable but bound_ stays false,
    // which is why a test has to check listening() first.
    if (fd_ < 0 || folder_.path().empty() || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    bound_ = true;
    plat::setSyslogSocketForTests(path);
  }
  ~SyslogListener() {
    // Only a listener that redirected the copies changes the setting again, and it does so before
    // its socket closes.
    if (bound_) plat::setSyslogSocketForTests("");
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor and undo the redirection a second time.
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;
  bool listening() const { return bound_; }
  // The next line that holds `text`, waiting at most `ms` for each datagram; empty when
  // none came.
  std::string lineWith(const std::string& text, int ms = 5000) {
    char buffer[8192];
    for (;;) {
      // A datagram arrives whole, so one receive gives one message, cut at the buffer's size.
      // Messages that do not match are thrown away, so look for lines in the order they were sent.
      // The wait starts afresh after each of them; a timeout and a failed poll both give the empty
      // result.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return {};
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      std::string line(buffer, static_cast<size_t>(n));
      if (line.find(text) != std::string::npos) return line;
    }
  }

 private:
  plat::testing::TempDir folder_;
  int fd_ = -1;
  bool bound_ = false;
};

// On a full disk the store cannot keep an entry: the append says ERROR_DISK_FULL, and the
// syslog copy is still made and says that it is the only one, naming the store. The
// state root lies on a 256 KiB tmpfs filled to the last block.
TEST_F(EventLogTest, OnAFullDiskTheSyslogCopySaysTheEntryIsNotKept) {
  // Mounted over the state root before the first append, so that the store is created on the small
  // disk and not hidden beneath it.
  plat::testing::TestMount disk = plat::testing::TestMount::tmpfs(root_, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const bool machineHasDevLog = plat::testing::pathExists("/dev/log");
  SyslogListener syslog;
  ASSERT_TRUE(syslog.listening());
  EXPECT_EQ(plat::testing::pathExists("/dev/log"), machineHasDevLog) << "a socket outside the test's folders";
  // Written while there is still room, so the store already exists and works when the disk fills
  // up.
  auto first = entry("CorvaneTest", {"kept entry"});
  ASSERT_EQ(plat::eventLogAppend("Application", first), ERROR_SUCCESS);
  EXPECT_NE(syslog.lineWith("CorvaneTest: kept entry"), "");
  {
    std::FILE* filler = std::fopen((root_ + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    // Flushing after each block makes the full disk show inside the loop, instead of leaving the
    // last bytes in the stdio buffer until the file is closed.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  auto lost = entry("CorvaneTest", {"entry on a full disk"}, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(plat::eventLogAppend("Application", lost), static_cast<LONG>(ERROR_DISK_FULL));
  const std::string line = syslog.lineWith("CorvaneTest: entry on a full disk");
  EXPECT_NE(line.find("[not kept in the event log " + root_ + "/eventlog.db: "), std::string::npos) << line;
  // With the space free again, the log must hold the first entry alone: the failed append left no
  // part of itself behind.
  fs::remove(root_ + "/filler");
  std::vector<plat::EventLogEntry> got;
  ASSERT_EQ(plat::eventLogRead("Application", got), ERROR_SUCCESS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].strings, std::vector<std::string>{"kept entry"});
}

TEST_F(EventLogTest, DamagedStoreGivesAnErrorNumber) {
  struct Case {
    const char* what;
    std::string content;
  };
  std::string random(16384, '\0');
  // A fixed formula instead of a random source, so a failure can be repeated. Byte 0 is 0; byte 1
  // is 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The length 16 takes in the literal's closing NUL, which is part of SQLite's file header. With
  // the filler the file is 4096 bytes long and looks like a database only at its start.
  std::string fakeHeader = std::string("SQLite format 3", 16) + std::string(4080, '\xFF');
  const std::vector<Case> cases = {
      {"text", "this is not a database\n"},
      {"random bytes", random},
      {"database header over garbage", fakeHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dbPath());
    ASSERT_EQ(
        plat::writeFileAtomic(dbPath(), c.content, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
    auto e = entry("s", {"m"});
    EXPECT_NE(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
    std::vector<plat::EventLogEntry> got;
    EXPECT_NE(plat::eventLogRead("Application", got), ERROR_SUCCESS);
    EXPECT_TRUE(got.empty());
    EXPECT_NE(plat::eventLogClear("Application"), ERROR_SUCCESS);
  }

  // Last, a folder stands where the file should be, so the store can be neither opened nor
  // created.
  fs::remove(dbPath());
  fs::create_directory(dbPath());
  auto e = entry("s", {"m"});
  EXPECT_NE(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
}

// Rows changed behind the store's back (lengths and numbers out of range) are refused
// when read, instead of being trusted.
TEST_F(EventLogTest, DamagedRowsAreRefused) {
  // The statements have no WHERE, but the log holds a single row when they run. The first value
  // announces more text than the one byte that follows; the second is too short to hold a length
  // at all. Type 70000 does not fit in 16 bits and would turn into 4464 if it were simply cut
  // down.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"string length past the end", "UPDATE events SET strings = x'0500000041'"},
      {"string length cut short", "UPDATE events SET strings = x'010000'"},
      {"type out of range", "UPDATE events SET type = 70000"},
      {"record number zero", "UPDATE events SET record = 0"},
      {"event id negative", "UPDATE events SET event_id = -1"},
      {"data is text", "UPDATE events SET data = 'abc'"},
  };
  for (const auto& [what, sql] : cases) {
    SCOPED_TRACE(what);
    // From the second round on, this clears a log whose row the last read refused, so clearing
    // must not depend on the rows being readable.
    ASSERT_EQ(plat::eventLogClear("Application"), ERROR_SUCCESS);
    auto e = entry("s", {"message"});
    ASSERT_EQ(plat::eventLogAppend("Application", e), ERROR_SUCCESS);
    if (!sqlite(sql)) GTEST_SKIP() << "the sqlite3 program is not installed";
    std::vector<plat::EventLogEntry> got;
    EXPECT_EQ(plat::eventLogRead("Application", got), ERROR_INVALID_DATA);
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
