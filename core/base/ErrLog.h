// The server's own log file: a ".vrl" file of binary records, one per failure met on a
// path that reports nothing to a caller.
//
// File layout (little-endian, no file header; records follow each other):
//   0  u32       record length: 40 plus the three text lengths
//   4  8 x u16   local time as SYSTEMTIME (year, month, day of week, day, h, m, s, ms)
//   20 u32       result code
//   24 u32       record kind (kErrLogFailure, or 0 for the backup note)
//   28 u32       process text length in bytes, bit 31 set
//   32 u32       source text length in bytes, bit 31 set
//   36 u32       message text length in bytes, bit 31 set
//   40           process, source and message text, UTF-16LE, no terminators
// Readers use the low 31 bits of the three text lengths.
//
// Writers of several threads and processes never interleave: each record is appended
// whole under an exclusive lock on the open file (an open-file-description lock, so
// threads of one process exclude each other as processes do). The size is checked
// before every append; at 0x60000000 bytes or more the log is renamed to a backup and a
// new log begins with a note naming the backup. The first open of the log in a process
// cuts a damaged tail (a partial last record, left by a writer that died) at the last
// whole record and appends a note saying so.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Time.h"
#include "platform/Types.h"

inline constexpr DWORD kErrLogFailure = 0x2000;
inline constexpr uint64_t kErrLogSizeLimit = 0x60000000;  // 1.5 GiB
inline constexpr size_t kErrLogHeaderSize = 40;
inline constexpr uint32_t kErrLogLengthFlag = 0x80000000u;
inline constexpr size_t kErrLogMaxProcessChars = 260;

inline constexpr const char* kErrLogBackupNote = "The log has been truncated! File backed up at: ";
inline constexpr const char* kErrLogDamageNote = "The log has been truncated! Damaged entry was detected!";

struct ErrLogRecordHeader {
  DWORD ulLength = 0;
  SYSTEMTIME stTime{};
  HRESULT hrCode = 0;
  DWORD ulKind = 0;
  DWORD ulProcessLength = 0;
  DWORD ulSourceLength = 0;
  DWORD ulMessageLength = 0;

  // A header stamped with the current local time.
  static ErrLogRecordHeader mhMake(HRESULT code, DWORD kind);
};

// The 40 header bytes of a record as they stand in the file.
std::vector<uint8_t> gvEncodeErrLogHeader(const ErrLogRecordHeader& header);

// One whole record of a log file as read back: its header (the text lengths without
// bit 31) and its three texts in UTF-8.
struct ErrLogRecord {
  ErrLogRecordHeader header;
  std::string process;
  std::string source;
  std::string message;
};

// What a walk over a log file found.
struct ErrLogScan {
  bool readable = false;  // false: the file's size or its first bytes could not be read
  uint64_t size = 0;      // the file's size when the walk began
  uint64_t wholeEnd = 0;  // where the whole records end (below `size` for a damaged tail)
  uint64_t records = 0;   // whole records walked
};

// The one reader of the format (the tail repair below and the tools use it): walks the
// records of an open log file from its start, in file order, reading it in chunks. A
// record is whole when its length is 40 plus its three text lengths and it lies inside
// the file; the walk ends at the first record that is not, and everything from there on
// is a damaged tail (a partial record left by a writer that died, or bytes that are no
// record). `visit`, when given, gets each whole record with its texts; returning false
// ends the walk there (`wholeEnd` is then that record's end). No length read from the
// file is trusted past the file's size.
ErrLogScan gsScanErrLog(int fd, const std::function<bool(const ErrLogRecord&)>& visit = {});

// The log folder, ending in "/", created when missing (0750): the `LogFolder` text of the
// server key (local machine, then current user) when it names an absolute folder, else
// $LOGS_DIRECTORY (its first entry), else "<state root>/log". The first of them that exists
// or can be made wins; empty when none can, and the log is then the bare file name in the
// current folder.
std::string gsGetLogFolder();

// The file name (without ".vrl") of the log: the product's display name, the default
// value of the product key (local machine, then current user), else "QUILLMONT Tarq".
// A name that could leave the log folder (a separator, "." or "..", control characters)
// counts as none.
std::string gsGetProductDisplayName();

class ErrLog {
 public:
  // Small hooks for tests: how often and how long the open of a locked log is retried,
  // and a failure injected into the append (the file is cut back to where it was).
  struct Hooks {
    int openAttempts = 20;
    DWORD retryWaitMs = 1000;
    bool failNextAppend = false;
  };

  // The process-wide log, at the folder and name above.
  static ErrLog& instance();

  // A log at a fixed path (tests, tools); an empty path takes the folder and name above
  // at first use.
  explicit ErrLog(std::string path = {});
  virtual ~ErrLog();
  ErrLog(const ErrLog&) = delete;
  ErrLog& operator=(const ErrLog&) = delete;

  // Appends one record. The header's time, code and kind are the caller's; the lengths
  // are filled here and hold the record's lengths (without bit 31) on return. Texts are
  // UTF-8 and may be empty. A process text given here replaces the process text for this
  // and all later records. True when the whole record was appended; on failure the
  // reason goes to the standard error stream unless this is a server process.
  bool mvWrite(ErrLogRecordHeader& header, std::string_view source, std::string_view message,
               const std::string* process = nullptr);

  // First-use preparation: path, process text, the server-process flag.
  void mvPrepare(const std::string* process = nullptr);

  const std::string& mzPath();
  std::string mzProcessText();
  bool mbIsServerProcess();

  Hooks& hooks() { return hooks_; }

  // Whether a program file name is one of the server processes, in any letter case
  // (with or without ".exe").
  static bool mbIsServerProcessName(std::string_view fileName);
  // "<path without .vrl>(Backup YYYY-MM-DD hh.mm).vrl"
  static std::string mzBackupName(const std::string& logPath, const SYSTEMTIME& localTime);

 private:
  // Opens the log for appending and takes its lock, with the retry rule of Hooks; -1
  // when that fails.
  int mnOpenLocked();
  // Renames the open log to a backup when it has reached the limit; `fd` then refers to
  // a fresh log that begins with the backup note. A failed rename leaves `fd` as it was.
  void mvTruncateIfTooLarge(int& fd, const std::string& process);
  void mvRepairTail(int fd);
  bool mbAppend(int fd, ErrLogRecordHeader& header, std::string_view process, std::string_view source,
                std::string_view message);
  bool mbReportFailure(const std::string& failure);

  std::mutex prepareLock_;
  std::mutex writeLock_;  // threads of this process wait here rather than on the file lock
  bool prepared_ = false;
  bool noMessageBox_ = false;
  bool tailChecked_ = false;
  std::string path_;
  std::string processText_;
  Hooks hooks_;
};

// Appends a failure record (kind kErrLogFailure, current local time) to the process-wide
// log; the result is whether it was written.
bool gbLogFailure(HRESULT code, std::string_view source, std::string_view message);
