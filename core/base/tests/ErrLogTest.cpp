// The server's log file: record bytes against Python's struct, the backup at the size
// limit on a sparse file, the cut of a damaged tail, writers of many threads, and the
// faults of a locked file and a short append. Logs are read back by a reader in Python.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RegistryKeys.h"
#include "base/ErrLog.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Bytes;
using plat::testing::hex;
using plat::testing::pythonBytes;

// Reads a log with seeks (so a sparse 1.5 GiB file costs nothing); one line per record,
// "code kind process|source|message" with line feeds shown as \n, then "WHOLE" or
// "DAMAGED <offset>". Bit 31 of every text length must be set.
const char* const kReader = R"(
import struct, sys
f = open(sys.argv[1], 'rb'); size = f.seek(0, 2); off = 0; out = []
while off + 40 <= size:
    f.seek(off); h = f.read(40)
    n, y, mo, dw, d, hh, mi, s, ms, code, kind, lp, ls, lm = struct.unpack('<I8HIIIII', h)
    if not (lp & ls & lm & 0x80000000): break
    lp &= 0x7fffffff; ls &= 0x7fffffff; lm &= 0x7fffffff
    if n != 40 + lp + ls + lm or off + n > size: break
    t = [f.read(k).decode('utf-16-le') if k < (1 << 20) else '<%d bytes>' % k for k in (lp, ls, lm)]
    out.append('%08x %x %s' % (code, kind, '|'.join(x.replace('\n', '\\n') for x in t)))
    off += n
out.append('WHOLE' if off == size else 'DAMAGED %d' % off)
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)";

// Writes the Python reader to a temporary script named after the process id, runs it on the log
// and returns its output split at line feeds. Damage in the log is not a failure here: the script
// still exits with 0 and reports it in the last line, which callers compare.
std::vector<std::string> readLog(const std::string& path) {
  std::string script = fs::temp_directory_path() / ("errlog-reader-" + std::to_string(::getpid()) + ".py");
  EXPECT_EQ(plat::writeFileAtomic(script, kReader, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  // The quotes are needed because the fixture's log name contains a space.
  std::string command = "python3 '" + script + "' '" + path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  EXPECT_EQ(::pclose(p), 0);
  ::unlink(script.c_str());
  return lines;
}

std::string fileBytes(const std::string& path) {
  std::string bytes;
  EXPECT_EQ(plat::readFile(path, bytes), 0) << path;
  return bytes;
}

// Asks the file system instead of reading the file, which matters for the sparse logs near the
// size limit. A missing file also gives 0.
uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Stamps a record with a constant time, so that its bytes can be predicted. SYSTEMTIME puts the
// weekday before the day: 3, 2, 5 is March, Tuesday, the 5th. The text lengths are left for
// mvWrite to fill in.
ErrLogRecordHeader fixedHeader(HRESULT code, DWORD kind) {
  ErrLogRecordHeader h;
  h.stTime = SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 123};
  h.hrCode = code;
  h.ulKind = kind;
  return h;
}

// A clock that stands still at one moment.
class FixedClock : public plat::Clock {
 public:
  explicit FixedClock(int64_t unixSeconds) : ns_(unixSeconds * 1000000000LL) {}
  uint64_t monotonicMs() override { return 1; }
  int64_t realtimeNs() override { return ns_; }

 private:
  int64_t ns_;
};

// Gives each test a temporary folder, a log path in it and a clock that stands still. Backup names
// contain the minute, so with a running clock a test could compute one name and find another. The
// clock is a member of the fixture, hence TearDown uninstalls it before the fixture is destroyed.
// root_ must stay declared before path_, which is built from it.
class ErrLogFile : public ::testing::Test {
 protected:
  void SetUp() override { plat::setClock(&clock_); }
  void TearDown() override { plat::setClock(nullptr); }

  // Builds a separate log object on the same path, which is how the tests imitate another process.
  // The process name is given explicitly, as records would otherwise carry the name of the test
  // program, and retries follow each other without a pause.
  std::unique_ptr<ErrLog> makeLog(const std::string& process = "CorvaneService") {
    auto log = std::make_unique<ErrLog>(path_);
    log->mvPrepare(&process);
    log->hooks().retryWaitMs = 0;
    return log;
  }
  // The default code 5 and the kind kErrLogFailure are what the reader shows as "00000005 2000" at
  // the start of the expected lines.
  bool write(ErrLog& log, const std::string& source, const std::string& message, HRESULT code = 5) {
    ErrLogRecordHeader h = fixedHeader(code, kErrLogFailure);
    return log.mvWrite(h, source, message);
  }
  // A log of one record of `size` bytes whose message is all zero bytes, made sparse.
  void makeLargeLog(uint64_t size) {
    // The header declares empty process and source texts and a message of size - 40 bytes, so that
    // the lengths add up and the reader accepts the record as whole. Bit 31 is set on all three
    // lengths, as the reader demands.
    Bytes header = pythonBytes("struct.pack('<I8HIIIII', " + std::to_string(size) +
                               ", 2024, 1, 1, 1, 0, 0, 0, 0, 0, 0x2000, 0x80000000, 0x80000000, 0x80000000 | (" +
                               std::to_string(size) + " - 40))");
    ASSERT_EQ(header.size(), 40u);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat::writeAll(fd, header.data(), header.size()), 0);
    // Extends the file from the 40 header bytes to the full size; the gap reads as zeros and needs
    // no disk blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  plat::testing::TempStateRoot root_;
  FixedClock clock_{1709647620};  // 2024-03-05 14:07 UTC
  std::string path_ = root_.path() + "/QUILLMONT Tarq.vrl";
};

// Compares complete records byte for byte with ones that Python packs from the layout, so an error
// in the writer cannot hide behind the same error in a C++ reader.
TEST_F(ErrLogFile, RecordBytesMatchTheLayout) {
  struct Case {
    const char* what;
    std::string process, source, message;
    HRESULT code;
    DWORD kind;
    const char* python;  // the record, built by struct and str.encode
  };
  // Lengths count UTF-16 bytes, not characters: "CorvaneService" has 14 characters and gives 28,
  // the damage note has 55 and gives 110. The second case includes a character outside the basic
  // plane, which takes a surrogate pair and so four bytes.
  const Case cases[] = {
      {"empty source and message", "CorvaneService", "", "", 0, 0,
       "struct.pack('<I8HIIIII', 40 + 28, 2024, 3, 2, 5, 14, 7, 9, 123, 0, 0, 0x80000000 | 28, 0x80000000, "
       "0x80000000) + 'CorvaneService'.encode('utf-16-le')"},
      {"failure record with non-ASCII texts", "CorvaneService", "LoginConnection::mvGetWinGroupUsers",
       "Could not retrieve members of the group 'Kon\u00dftruktion\\\U0001D11E'.", 0x534, kErrLogFailure,
       "(lambda p, s, m: struct.pack('<I8HIIIII', 40 + len(p) + len(s) + len(m), 2024, 3, 2, 5, 14, 7, 9, 123, "
       "0x534, 0x2000, 0x80000000 | len(p), 0x80000000 | len(s), 0x80000000 | len(m)) + p + s + m)("
       "'CorvaneService'.encode('utf-16-le'), 'LoginConnection::mvGetWinGroupUsers'.encode('utf-16-le'), "
       "'Could not retrieve members of the group \\'Kon\\u00dftruktion\\\\\\U0001D11E\\'.'.encode('utf-16-le'))"},
      {"negative code, empty process", "", "", kErrLogDamageNote, static_cast<HRESULT>(0x8000FFFFu), kErrLogFailure,
       "struct.pack('<I8HIIIII', 40 + 110, 2024, 3, 2, 5, 14, 7, 9, 123, 0x8000FFFF, 0x2000, 0x80000000, "
       "0x80000000, 0x80000000 | 110) + 'The log has been truncated! Damaged entry was detected!'.encode('utf-16-le')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path_.c_str());
    // Built without makeLog because the process name changes with the case, including an empty
    // one.
    ErrLog log(path_);
    log.mvPrepare(&c.process);
    ErrLogRecordHeader h = fixedHeader(c.code, c.kind);
    ASSERT_TRUE(log.mvWrite(h, c.source, c.message));
    Bytes expected = pythonBytes(c.python);
    std::string got = fileBytes(path_);
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(got.data()), got.size()), hex(expected));
    // The caller's header holds the lengths without bit 31.
    EXPECT_EQ(h.ulLength, expected.size());
    EXPECT_EQ(h.ulProcessLength, c.process.empty() ? 0u : 28u);
    EXPECT_EQ(h.ulProcessLength & kErrLogLengthFlag, 0u);
    EXPECT_EQ(h.ulLength, 40 + h.ulProcessLength + h.ulSourceLength + h.ulMessageLength);
  }
}

// Shows that the size is tested before the append, not after it: a log just under the limit still
// takes a record that carries it over, and the move to a backup happens at the following write.
TEST_F(ErrLogFile, BackupAtTheSizeLimitOnASparseLog) {
  // The name is computed before anything is written; it matches the writer's because the fixture's
  // clock does not advance.
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string backup = ErrLog::mzBackupName(path_, now);

  // Below the limit the record is appended, however large the log grows by it.
  makeLargeLog(kErrLogSizeLimit - 2);
  // The record adds 40 + 28 + 6 + 10 = 84 bytes (header, process, "src", "first"), so the log ends
  // 82 bytes above the limit. The reader shows the old message as limit - 42 bytes: the file size
  // less its 40-byte header.
  auto log = makeLog();
  ASSERT_TRUE(write(*log, "src", "first"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(readLog(path_),
            (std::vector<std::string>{"00000000 2000 ||<" + std::to_string(kErrLogSizeLimit - 42) + " bytes>",
                                      "00000005 2000 CorvaneService|src|first", "WHOLE"}));
  const uint64_t grown = fileSize(path_);
  // The next step depends on this: only a log that has reached the limit makes the second write
  // start a backup.
  ASSERT_GE(grown, kErrLogSizeLimit);

  // At or above it, the log moves to the backup and a new log begins with the note.
  ASSERT_TRUE(write(*log, "src", "second"));
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(fileSize(backup), grown);
  EXPECT_EQ(readLog(path_),
            (std::vector<std::string>{"00000000 0 CorvaneService||" + std::string(kErrLogBackupNote) + "\\n" + backup,
                                      "00000005 2000 CorvaneService|src|second", "WHOLE"}));

  // A log of exactly the limit is backed up at once; a backup of the same minute is kept.
  makeLargeLog(kErrLogSizeLimit);
  // The large log has just replaced the current one on disk, so a new object meets it as a
  // starting process would.
  auto other = makeLog();
  ASSERT_TRUE(write(*other, "src", "third"));
  // Drops the four characters of ".vrl" and puts "(2)" before the extension. The earlier backup
  // must keep its size, which shows that it was not overwritten.
  const std::string numbered = backup.substr(0, backup.size() - 4) + "(2).vrl";
  EXPECT_EQ(fileSize(backup), grown);
  EXPECT_EQ(fileSize(numbered), kErrLogSizeLimit);
  EXPECT_EQ(readLog(path_),
            (std::vector<std::string>{"00000000 0 CorvaneService||" + std::string(kErrLogBackupNote) + "\\n" + numbered,
                                      "00000005 2000 CorvaneService|src|third", "WHOLE"}));
}

// Each case writes three whole records, damages the end of the file and lets a new log object
// write once more. The result must be the whole records, a damage note, the new record and nothing
// else.
TEST_F(ErrLogFile, DamagedTailIsCutAtTheLastWholeRecord) {
  struct Case {
    const char* what;
    long cutFromEnd;       // bytes taken off the last record
    const char* appended;  // raw bytes added after that (Python)
  };
  // The last record is 40 + 28 + 2 + 54 = 124 bytes long. Taking off 5 leaves a complete header
  // whose texts run past the end; taking off 104 leaves 20 bytes, less than a header. The third
  // case cuts nothing but appends a header that claims 99 bytes although its text lengths give 40
  // + 4 = 44.
  const Case cases[] = {
      {"cut inside the texts", 5, nullptr},
      {"cut inside the header", 104, nullptr},  // 20 of its 124 bytes remain
      {"a header whose length does not add up", 0,
       "struct.pack('<I8HIIIII', 99, 2024, 1, 1, 1, 0, 0, 0, 0, 0, 0x2000, 0x80000000, 0x80000000, 0x80000004) + "
       "b'ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path_.c_str());
    {
      auto first = makeLog();
      for (const char* m : {"one", "two", "three-with-a-longer-message"}) ASSERT_TRUE(write(*first, "s", m));
    }
    uint64_t size = fileSize(path_);
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size - c.cutFromEnd)), 0);
    if (c.appended) {
      Bytes extra = pythonBytes(c.appended);
      int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(plat::writeAll(fd, extra.data(), extra.size()), 0);
      ::close(fd);
    }
    auto next = makeLog();  // a new process opening the log
    ASSERT_TRUE(write(*next, "s", "after"));
    std::vector<std::string> expected{"00000005 2000 CorvaneService|s|one", "00000005 2000 CorvaneService|s|two"};
    // With nothing cut, the third record is still whole and must survive; just the appended bytes
    // go.
    if (!c.cutFromEnd) expected.push_back("00000005 2000 CorvaneService|s|three-with-a-longer-message");
    // The note is recognised by its code 8000ffff and has neither process nor source text, unlike
    // the records written through makeLog.
    expected.push_back("8000ffff 2000 ||" + std::string(kErrLogDamageNote));
    expected.push_back("00000005 2000 CorvaneService|s|after");
    expected.push_back("WHOLE");
    EXPECT_EQ(readLog(path_), expected);
  }
}

// The counterpart of the damaged cases: opening a sound log must add no note and change no
// existing byte. The old content is therefore compared as a prefix of the new file, in addition to
// the records.
TEST_F(ErrLogFile, WholeLogIsLeftUntouched) {
  {
    auto first = makeLog();
    ASSERT_TRUE(write(*first, "s", "one"));
  }
  const std::string before = fileBytes(path_);
  auto next = makeLog();
  ASSERT_TRUE(write(*next, "s", "two"));
  const std::string after = fileBytes(path_);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(readLog(path_), (std::vector<std::string>{"00000005 2000 CorvaneService|s|one",
                                                      "00000005 2000 CorvaneService|s|two", "WHOLE"}));
}

// Mixes two kinds of contention: even-numbered threads share one log object, while threads 1, 3, 5
// and 7 use own[0] to own[3] and meet the others only at the file.
TEST_F(ErrLogFile, ConcurrentWritersLeaveWholeRecordsOnly) {
  // Threads of one log object, and threads with log objects of their own (as separate
  // processes have), all at once.
  constexpr int kThreads = 8, kRecords = 60;
  auto shared = makeLog();
  std::vector<std::unique_ptr<ErrLog>> own;
  for (int t = 0; t < kThreads / 2; ++t) {
    own.push_back(makeLog());
    own.back()->hooks().openAttempts = 1 << 30;
  }
  // Retries come without a pause here, so a small number of attempts could run out under plain
  // contention. With this many, a failed write points to a real fault.
  shared->hooks().openAttempts = 1 << 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ErrLog& log = t % 2 ? *own[static_cast<size_t>(t / 2)] : *shared;
      // Each thread has its own letter and length, from one "a" for thread 0 to 260 times "h" for
      // thread 7, so records that overlap or mix would show in the comparison below.
      std::string padding(static_cast<size_t>(t * 37 + 1), static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i)
        if (!write(log, "t" + std::to_string(t), std::to_string(i) + " " + padding)) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::string> lines = readLog(path_);
  // One line per record plus the closing verdict: 8 * 60 + 1 = 481.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords + 1));
  EXPECT_EQ(lines.back(), "WHOLE");
  std::vector<int> next(kThreads, 0);
  // Threads may interleave in any order, but the records of one thread must appear in the order it
  // wrote them. next[t] holds the number expected from thread t; the loop stops before the last
  // line, which is the verdict.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t bar = l.find('|');
    size_t bar2 = l.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << l;
    // A line looks like "00000005 2000 CorvaneService|t3|12 ddd...": bar + 2 skips the "|t",
    // leaving the thread number up to the second bar.
    int t = std::stoi(l.substr(bar + 2, bar2 - bar - 2));
    std::string message = l.substr(bar2 + 1);
    std::string padding(static_cast<size_t>(t * 37 + 1), static_cast<char>('a' + t));
    EXPECT_EQ(message, std::to_string(next[static_cast<size_t>(t)]++) + " " + padding);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kRecords);
}

// Two ways for a write to fail. After each the file must be byte for byte what it was, and a later
// write through the same object must succeed without a damage note.
TEST_F(ErrLogFile, LockedLogAndShortAppendFailWithoutDamage) {
  auto log = makeLog();
  ASSERT_TRUE(write(*log, "s", "one"));
  const std::string before = fileBytes(path_);

  // Another writer holds the log for longer than the retries last.
  int holder = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // Zeroed start and length cover the whole file, however far it grows; open file description
  // locks also require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // This kind of lock belongs to the open file description, so it can conflict with another
  // descriptor of the same process. A plain F_SETLK lock belongs to the process and would not stop
  // a writer in this test. Closing the holder releases it.
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
  // Bounds the wait: three attempts without a pause fail at once, whereas the lock would outlast
  // any number of them.
  log->hooks().openAttempts = 3;
  EXPECT_FALSE(write(*log, "s", "blocked"));
  ::close(holder);
  EXPECT_EQ(fileBytes(path_), before);

  // An append that stops half-way is taken back.
  log->hooks().failNextAppend = true;
  EXPECT_FALSE(write(*log, "s", "short"));
  EXPECT_EQ(fileBytes(path_), before);

  ASSERT_TRUE(write(*log, "s", "two"));
  EXPECT_EQ(readLog(path_), (std::vector<std::string>{"00000005 2000 CorvaneService|s|one",
                                                      "00000005 2000 CorvaneService|s|two", "WHOLE"}));
}

// cvvrl lists a log that the real writer filled in another process, one line per
// record, and agrees with the reader above (python3, from the layout alone) on every
// record; on a damaged log it lists the whole records before the damage and names the
// offset where the damage begins, which the reader finds too.
TEST_F(ErrLogFile, ReaderToolListsWhatAnotherProcessWrote) {
  // Chosen for the tool's escaping: an empty source, a tab and a line feed inside a message,
  // non-ASCII text and a backslash. No text contains "|" or a backslash followed by "n", because
  // expectedLine could not tell these from the reader's own separators and line-feed marks.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"Connection::mvConnect", "Could not connect."},
      {"", "two\tfields\nand two lines"},
      {"Grüße", "𝄞 non-ASCII \\ and a backslash"},
  };
  // The child reports through its exit status alone and leaves with _exit. A normal return would
  // run the rest of the test twice and let the child's fixture clean up the folder that the parent
  // still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string process = "CorvaneService";
    ErrLog log(path_);
    log.mvPrepare(&process);
    bool ok = true;
    for (const auto& r : records) {
      ErrLogRecordHeader h = fixedHeader(static_cast<HRESULT>(0x80040423u), kErrLogFailure);
      // The write stands before && so that the remaining records are still written after one has
      // failed.
      ok = log.mvWrite(h, r.first, r.second) && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string sound = fileBytes(path_);

  // The tool's lines, its standard error and its exit status.
  struct Run {
    std::vector<std::string> lines;
    std::string errors;
    int status = -1;
  };
  // Runs the tool through the shell. popen delivers just the standard output, so the errors go to
  // a file that is read after the tool has ended. The status stays -1 when the tool could not be
  // run or was ended by a signal.
  auto cvvrl = [&](const std::string& file, const std::string& options = "") {
    Run run;
    const std::string errors = root_.path() + "/cvvrl.err";
    FILE* p = ::popen(
        ("'" + std::string(CV_BIN_DIR) + "/cvvrl' " + options + " '" + file + "' 2>'" + errors + "'").c_str(), "r");
    if (!p) return run;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c == '\n') {
        run.lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    const int raw = ::pclose(p);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.errors = fileBytes(errors);
    return run;
  };
  // The tool's line of a record as the reader gives it ("code kind process|source|message").
  auto expectedLine = [](const std::string& readerLine) {
    // Finds the texts behind the code and the kind. In "80040423 2000 CorvaneService|..." the
    // spaces are at 8 and 13, so the texts begin at 14. The kind is skipped, as the tool's line
    // does not show it.
    const size_t space = readerLine.find(' ');
    const size_t fields = readerLine.find(' ', space + 1) + 1;
    std::string texts = readerLine.substr(fields), out;
    // Turns the reader's notation into the tool's: bars become tabs, a tab inside a text becomes
    // "\t", the reader's "\n" for a line feed stays as it is, and any other backslash is doubled.
    for (size_t i = 0; i < texts.size(); ++i) {
      const char c = texts[i];
      if (c == '|')
        out += '\t';
      else if (c == '\t')
        out += "\\t";
      else if (c == '\\' && i + 1 < texts.size() && texts[i + 1] == 'n')
        out += "\\n", ++i;
      else if (c == '\\')
        out += "\\\\";
      else
        out += c;
    }
    // A constant will do for the time, since each record of this test is stamped by fixedHeader.
    return "2024-03-05 14:07:09.123\t0x" +
           [&] {
             std::string code = readerLine.substr(0, space);
             for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return code;
           }() +
           "\t" + out;
  };

  auto u32At = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, sound.data() + at, 4);
    return static_cast<size_t>(v);
  };
  ASSERT_GT(sound.size(), 80u);
  // A record starts with its own length, so the first length is where the second record begins,
  // and adding the second length gives the start of the third. Here that is 146 + 116 = 262.
  const size_t lastStart = u32At(0) + u32At(u32At(0));
  ASSERT_LT(lastStart + 20, sound.size());
  const Bytes garbage = pythonBytes(
      "struct.pack('<I8HIIIII', 99, 2024, 1, 1, 1, 0, 0, 0, 0, 0, 0x2000, 0x80000000, 0x80000000, 0x80000004) + b'ab'");
  // Each case gives the file's bytes and how many records precede the damage. An empty file counts
  // as sound with no records, whereas 10 stray bytes are damage at offset 0.
  const struct {
    const char* what;
    std::string bytes;
    size_t wholeRecords;
  } cases[] = {
      {"sound", sound, 3},
      {"cut inside the last record's texts", sound.substr(0, sound.size() - 5), 2},
      {"cut inside the last record's header", sound.substr(0, lastStart + 20), 2},
      {"a header whose length does not add up", sound + std::string(garbage.begin(), garbage.end()), 3},
      {"fewer bytes than one header", sound.substr(0, 10), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = root_.path() + "/case.vrl";
    ASSERT_EQ(plat::writeFileAtomic(file, c.bytes, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
    const std::vector<std::string> reference = readLog(file);
    // The reader adds one line for its verdict, WHOLE or DAMAGED, after the records.
    ASSERT_EQ(reference.size(), c.wholeRecords + 1);
    const Run run = cvvrl(file);
    ASSERT_EQ(run.lines.size(), c.wholeRecords) << run.errors;
    for (size_t i = 0; i < c.wholeRecords; ++i) EXPECT_EQ(run.lines[i], expectedLine(reference[i]));
    if (reference.back() == "WHOLE") {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
    } else {
      // The tool's exit status tells the outcomes apart: 0 for a sound log, 3 for a damaged tail
      // and, further down, 1 for a file that cannot be opened.
      EXPECT_EQ(run.status, 3);
      EXPECT_NE(run.errors.find("damaged tail"), std::string::npos) << run.errors;
      // substr(8) removes "DAMAGED " and leaves the offset. The comma in the search text marks its
      // end, so that 262 is not taken as found in a longer number such as 2620.
      EXPECT_NE(run.errors.find("from offset " + reference.back().substr(8) + ","), std::string::npos) << run.errors;
    }
    // Reading changed nothing.
    EXPECT_EQ(fileBytes(file), c.bytes);
  }
  // --last keeps the latest whole records.
  ASSERT_EQ(plat::writeFileAtomic(path_, sound, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  const std::vector<std::string> reference = readLog(path_);
  const Run latest = cvvrl(path_, "--last 2");
  EXPECT_EQ(latest.status, 0);
  // Of the three records the last two are expected, still in file order.
  EXPECT_EQ(latest.lines, (std::vector<std::string>{expectedLine(reference[1]), expectedLine(reference[2])}));
  const Run missing = cvvrl(root_.path() + "/missing.vrl");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.lines.empty());
  EXPECT_NE(missing.errors.find("No such file or directory"), std::string::npos) << missing.errors;
}

// Needs no files: both functions work on names alone. The second path has a dot in its folder but
// no extension, so a search for the last dot must not reach into the folder part.
TEST(ErrLogNames, BackupNamesAndServerProcesses) {
  SYSTEMTIME t{2024, 3, 2, 5, 14, 7, 9, 0};
  EXPECT_EQ(ErrLog::mzBackupName("/var/log/corvane/QUILLMONT Tarq.vrl", t),
            "/var/log/corvane/QUILLMONT Tarq(Backup 2024-03-05 14.07).vrl");
  EXPECT_EQ(ErrLog::mzBackupName("/var/log.d/x", t), "/var/log.d/x(Backup 2024-03-05 14.07).vrl");

  // Case and an ".exe" ending make no difference, but the rest must match as a whole:
  // "CorvaneService2" is refused although it begins with a server's name.
  const std::pair<const char*, bool> names[] = {
      {"CorvaneService", true},   {"corvaneservice.EXE", true},    {"W3WP.exe", true},
      {"VelloranDbServer", true}, {"velloranwebserver.exe", true}, {"CorvaneGUI", false},
      {"core_tests", false},      {"CorvaneService2", false},      {"", false},
  };
  for (const auto& [name, server] : names) EXPECT_EQ(ErrLog::mbIsServerProcessName(name), server) << name;
}

TEST(ErrLogNames, FolderAndFileNameFromSettings) {
  plat::testing::TempStateRoot root;
  const std::string configured = root.path() + "/configured";
  const std::string fromEnv = root.path() + "/systemd";
  struct Case {
    const char* what;
    const char* logFolder;      // null: no value
    std::string logsDirectory;  // empty: not set
    std::string expected;
  };
  // The order of precedence: an absolute LogFolder setting, then the first entry of
  // LOGS_DIRECTORY, then "log" under the state root.
  const Case cases[] = {
      {"the setting", configured.c_str(), fromEnv, configured + "/"},
      {"a relative setting is ignored", "relative/logs", fromEnv, fromEnv + "/"},
      {"the first folder of LOGS_DIRECTORY", nullptr, fromEnv + ":/elsewhere", fromEnv + "/"},
      {"the state root", nullptr, "", root.path() + "/log/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one registry and environment, so each sets both sources anew; otherwise a
    // value from the case before would decide the result.
    if (c.logFolder)
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "LogFolder", c.logFolder), ERROR_SUCCESS);
    else
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "LogFolder", ""), ERROR_SUCCESS);
    if (!c.logsDirectory.empty())
      ::setenv("LOGS_DIRECTORY", c.logsDirectory.c_str(), 1);
    else
      ::unsetenv("LOGS_DIRECTORY");
    EXPECT_EQ(gsGetLogFolder(), c.expected);
    // The test makes none of these folders itself; gsGetLogFolder has to leave an existing folder
    // behind, not just return its name.
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  ::unsetenv("LOGS_DIRECTORY");

  // The display name becomes part of the log's file name, so a value with a slash, or "..", must
  // give way to the default name instead of leading out of the log folder.
  const std::pair<const char*, const char*> displayNames[] = {
      {"Tarq Test", "Tarq Test"}, {"../escape", "QUILLMONT Tarq"}, {"a/b", "QUILLMONT Tarq"},
      {"..", "QUILLMONT Tarq"},   {"", "QUILLMONT Tarq"},
  };
  for (const auto& [value, expected] : displayNames) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "", value), ERROR_SUCCESS);
    EXPECT_EQ(gsGetProductDisplayName(), expected) << value;
  }
  // Depends on what the two loops left behind: no configured folder, no LOGS_DIRECTORY and the
  // default display name. Move it before them and the expected path changes.
  ErrLog log;
  EXPECT_EQ(log.mzPath(), root.path() + "/log/QUILLMONT Tarq.vrl");
  EXPECT_FALSE(log.mbIsServerProcess());
  EXPECT_EQ(log.mzProcessText(), program_invocation_short_name) << "the name of this test program";
}

}  // namespace
