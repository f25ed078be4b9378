/*
 * Appends failure records to a binary log shared by threads and processes, and reads them back. A
 * write first settles path and process text, then takes the thread mutex and the file lock, in
 * that order. With both held it moves an oversized log aside, checks the tail once per log object,
 * and appends the record. Closing the descriptor gives up the file lock. The scanner walks records
 * by their stored lengths, and the tail repair relies on it to find where the whole records end.
 */
#include "base/ErrLog.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
constexpr const char* kDefaultDisplayName = "QUILLMONT Tarq";
constexpr const char* kNoModuleName = "(?\?\?-Error getting module name)";
constexpr size_t kScanChunk = 1 << 20;

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Goes byte by byte, lowest first, so the file layout doesn't depend on the host's byte order.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// At most `maxUnits` UTF-16 units of a text, never ending inside a surrogate pair.
std::string clipUtf16(std::string_view text, size_t maxUnits) {
  std::u16string units = plat::utf8ToUtf16(text);
  if (units.size() <= maxUnits) return std::string(text);
  units.resize(maxUnits);
  // A high surrogate left at the cut has lost its partner. With a limit of 2, "a" plus an emoji is
  // three units; the cut leaves "a" and half the emoji, and the half is dropped.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return plat::utf16ToUtf8(units);
}

// A text value of the local machine's key, else the current user's.
bool readMachineOrUser(const char* key, const char* name, std::string& value) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::string text;
    // An empty machine value counts as absent, so the user's value is still tried. The output is
    // left untouched when neither root has text.
    if (plat::regGetString(root, key, name, text) == ERROR_SUCCESS && !text.empty()) {
      value = text;
      return true;
    }
  }
  return false;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isUsableFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned so that UTF-8 bytes of 0x80 and above pass; as signed chars they would be
  // negative and fail the control character test.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Whether the open file is still the one at `path` (a writer of another process may
// have moved it to a backup while this one waited for the lock).
bool isStillAt(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  // A path that no longer exists also gives false; the caller then opens again and creates the
  // file.
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

ErrLogRecordHeader ErrLogRecordHeader::mhMake(HRESULT code, DWORD kind) {
  ErrLogRecordHeader h;
  GetLocalTime(&h.stTime);
  h.hrCode = code;
  h.ulKind = kind;
  return h;
}

// The order here is the file layout and must match the offsets in gsScanErrLog: 4 + 8 * 2 + 5 * 4
// = 40 bytes. The day of the week comes before the day of the month.
std::vector<uint8_t> gvEncodeErrLogHeader(const ErrLogRecordHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(kErrLogHeaderSize);
  putU32(out, h.ulLength);
  const SYSTEMTIME& t = h.stTime;
  for (WORD w : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
    putU16(out, w);
  putU32(out, static_cast<uint32_t>(h.hrCode));
  putU32(out, h.ulKind);
  putU32(out, h.ulProcessLength);
  putU32(out, h.ulSourceLength);
  putU32(out, h.ulMessageLength);
  return out;
}

std::string gsGetLogFolder() {
  std::vector<std::string> candidates;
  std::string configured;
  // Indexing the first character is valid because readMachineOrUser returns true only for text
  // that isn't empty.
  if (readMachineOrUser(kServerKey, settings::kLogFolder.value, configured) && configured[0] == '/')
    candidates.push_back(configured);
  if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && logs[0] == '/') {
    std::string first = logs;  // systemd lists several folders separated by ":"
    candidates.push_back(first.substr(0, first.find(':')));
  }
  candidates.push_back(plat::stateRoot() + "/" + plat::kStateLogFolder);
  for (const std::string& c : candidates) {
    std::string folder = withoutTrailingSlashes(c);
    // A folder that can't be made passes the turn to the next candidate. The root already ends in
    // a slash and gets no second one.
    if (plat::makeDirs(folder, 0750)) return folder == "/" ? folder : folder + "/";
  }
  return {};
}

std::string gsGetProductDisplayName() {
  std::string name;
  if (readMachineOrUser(kProductKey, "", name) && isUsableFileName(name)) return name;
  return kDefaultDisplayName;
}

ErrLog& ErrLog::instance() {
  static ErrLog log;
  return log;
}

ErrLog::ErrLog(std::string path) : path_(std::move(path)) {}
ErrLog::~ErrLog() = default;

bool ErrLog::mbIsServerProcessName(std::string_view fileName) {
  static const char* const kServers[] = {"w3wp.exe", "VelloranDbServer.exe", "VelloranWebServer.exe",
                                         "CorvaneService.exe"};
  for (const char* server : kServers) {
    // Cutting four characters removes ".exe", so every entry in the list must end that way. "W3WP"
    // matches the first entry through this shorter form.
    std::string_view s = server;
    if (plat::asciiIEquals(fileName, s) || plat::asciiIEquals(fileName, s.substr(0, s.size() - 4))) return true;
  }
  return false;
}

std::string ErrLog::mzBackupName(const std::string& logPath, const SYSTEMTIME& t) {
  std::string base = logPath;
  size_t slash = base.rfind('/');
  size_t dot = base.rfind('.');
  // Only a dot after the last slash starts an extension, so a dot in a folder name is left alone.
  // "/v/app.vrl" at 09:07 on 5 March 2024 becomes "/v/app(Backup 2024-03-05 09.07).vrl".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "(Backup %04d-%02d-%02d %02d.%02d)", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute);
  return base + stamp + ".vrl";
}

void ErrLog::mvPrepare(const std::string* process) {
  std::lock_guard<std::mutex> lock(prepareLock_);
  // Stands before the prepared_ test because a given process text must take effect on later calls
  // too, while the path is settled only once.
  if (process) processText_ = clipUtf16(*process, kErrLogMaxProcessChars);
  if (prepared_) return;
  if (path_.empty()) path_ = gsGetLogFolder() + gsGetProductDisplayName() + ".vrl";
  if (!process) {
    std::string exe = plat::executablePath();
    std::string name = exe.empty() ? kNoModuleName : plat::baseName(exe);
    processText_ = clipUtf16(name, kErrLogMaxProcessChars);
    noMessageBox_ = mbIsServerProcessName(processText_);
  }
  // From here on path_ doesn't change, which is why mvWrite and its helpers read it without
  // prepareLock_.
  prepared_ = true;
}

const std::string& ErrLog::mzPath() {
  mvPrepare();
  return path_;
}

// Returns a copy, since another thread's mvWrite may replace the text once the lock is released.
std::string ErrLog::mzProcessText() {
  mvPrepare();
  std::lock_guard<std::mutex> lock(prepareLock_);
  return processText_;
}

bool ErrLog::mbIsServerProcess() {
  mvPrepare();
  std::lock_guard<std::mutex> lock(prepareLock_);
  return noMessageBox_;
}

int ErrLog::mnOpenLocked() {
  for (int attempt = 1; attempt <= hooks_.openAttempts; ++attempt) {
    // Read access is for the tail scan. O_APPEND puts each write at the current end of the file,
    // wherever the scan or a cut has left it.
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      // The zeroed start and length cover the whole file however far it grows, and
      // open-file-description locks require the zeroed l_pid.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // Doesn't block: a lock held elsewhere fails at once and the loop waits before trying again.
      // With the default hooks that is 20 attempts with 19 waits of one second between them.
      if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        // Must come after the lock is taken. Checked earlier, the file could still be renamed
        // before the lock was granted, and the record would land in the backup.
        if (isStillAt(fd, path_)) return fd;
        ::close(fd);  // moved to a backup meanwhile: the next open finds the new log
        continue;
      }
      ::close(fd);
    }
    if (attempt < hooks_.openAttempts) plat::sleepMs(hooks_.retryWaitMs);
  }
  return -1;
}

bool ErrLog::mbAppend(int fd, ErrLogRecordHeader& header, std::string_view process, std::string_view source,
                      std::string_view message) {
  std::vector<uint8_t> texts[3] = {plat::toUtf16le(process), plat::toUtf16le(source), plat::toUtf16le(message)};
  uint64_t total = kErrLogHeaderSize + texts[0].size() + texts[1].size() + texts[2].size();
  // Keeping the total within 31 bits leaves bit 31 of every text length free for the flag, and
  // lets the casts below lose nothing.
  if (total > 0x7FFFFFFFu) return false;
  header.ulProcessLength = static_cast<DWORD>(texts[0].size());
  header.ulSourceLength = static_cast<DWORD>(texts[1].size());
  header.ulMessageLength = static_cast<DWORD>(texts[2].size());
  header.ulLength = static_cast<DWORD>(total);

  // The flags go on a copy, so the caller's header keeps the plain lengths. Texts of 4, 0 and 6
  // bytes give a total of 50 and are stored as 0x80000004, 0x80000000 and 0x80000006.
  ErrLogRecordHeader flagged = header;
  flagged.ulProcessLength |= kErrLogLengthFlag;
  flagged.ulSourceLength |= kErrLogLengthFlag;
  flagged.ulMessageLength |= kErrLogLengthFlag;
  std::vector<uint8_t> record = gvEncodeErrLogHeader(flagged);
  for (const auto& t : texts) record.insert(record.end(), t.begin(), t.end());

  // The size before the write is the point to cut back to. It stays valid because the file lock
  // keeps other writers of this log out.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size_t length = record.size();
  if (hooks_.failNextAppend) {
    hooks_.failNextAppend = false;
    length /= 2;
  }
  int rc = plat::writeAll(fd, record.data(), length);
  if (rc == 0 && length == record.size()) return true;
  // Never leave a partial record behind: the next reader would take it for damage.
  if (::ftruncate(fd, st.st_size) != 0) return false;
  return false;
}

void ErrLog::mvTruncateIfTooLarge(int& fd, const std::string& process) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kErrLogSizeLimit) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::string backup = mzBackupName(path_, now);
  // An earlier backup of the same minute is kept: the new one takes a numbered name.
  bool moved = false;
  for (int n = 1; n <= 100 && !moved; ++n) {
    std::string name = backup;
    // Goes in before the four characters of ".vrl", so a second backup in the same minute ends in
    // "(2).vrl".
    if (n > 1) name.insert(name.size() - 4, "(" + std::to_string(n) + ")");
    // RENAME_NOREPLACE makes the existence test and the rename one step, so no backup is
    // overwritten. Only EEXIST leads to another number; any other error leaves the log in place.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
      backup = name;
    } else if (errno != EEXIST) {
      return;
    }
  }
  if (!moved) return;
  plat::syncParent(path_);
  // The old descriptor stays open and locked until the new log is held, so the caller has a usable
  // file either way.
  int fresh = mnOpenLocked();
  if (fresh < 0) return;  // the record goes to the open (now backed-up) file
  ::close(fd);
  fd = fresh;
  ErrLogRecordHeader note = ErrLogRecordHeader::mhMake(0, 0);
  mbAppend(fd, note, process, "", std::string(kErrLogBackupNote) + "\n" + backup);
}

// Needs a descriptor open for reading and doesn't move its file position, as it reads with pread.
// Without a visitor only headers are checked and no text is decoded.
ErrLogScan gsScanErrLog(int fd, const std::function<bool(const ErrLogRecord&)>& visit) {
  ErrLogScan scan;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return scan;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  scan.size = size;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> whole;  // a record that does not lie inside the buffer
  uint64_t bufferStart = 0;
  uint64_t offset = 0;
  while (offset + kErrLogHeaderSize <= size) {
    // Refills when the next header isn't wholly in the buffer. The new chunk starts at that
    // header, so a long text is skipped rather than read through.
    if (offset < bufferStart || offset + kErrLogHeaderSize > bufferStart + buffer.size()) {
      buffer.resize(static_cast<size_t>(std::min<uint64_t>(kScanChunk, size - offset)));
      ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      // The loop condition promised at least 40 more bytes, so fewer means a failed read or a file
      // that has shrunk. The scan stays unreadable and the repair then cuts nothing.
      if (got < static_cast<ssize_t>(kErrLogHeaderSize)) return scan;  // unreadable
      buffer.resize(static_cast<size_t>(got));
      bufferStart = offset;
    }
    const uint8_t* h = buffer.data() + (offset - bufferStart);
    const uint64_t length = getU32(h);
    const uint32_t lengths[3] = {getU32(h + 28) & 0x7FFFFFFFu, getU32(h + 32) & 0x7FFFFFFFu,
                                 getU32(h + 36) & 0x7FFFFFFFu};
    // Summed in 64 bits so that large stored lengths can't wrap round to a match. A match is at
    // least 40, so the walk moves forward with every record.
    if (length != kErrLogHeaderSize + uint64_t{lengths[0]} + lengths[1] + lengths[2] || offset + length > size) break;
    if (visit) {
      const uint8_t* r = h;
      if (offset + length > bufferStart + buffer.size()) {
        whole.resize(static_cast<size_t>(length));
        if (::pread(fd, whole.data(), whole.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
          return scan;
        r = whole.data();
      }
      ErrLogRecord record;
      ErrLogRecordHeader& out = record.header;
      out.ulLength = static_cast<DWORD>(length);
      WORD* fields[8] = {&out.stTime.wYear, &out.stTime.wMonth,  &out.stTime.wDayOfWeek, &out.stTime.wDay,
                         &out.stTime.wHour, &out.stTime.wMinute, &out.stTime.wSecond,    &out.stTime.wMilliseconds};
      for (int i = 0; i < 8; ++i) *fields[i] = static_cast<WORD>(r[4 + 2 * i] | r[5 + 2 * i] << 8);
      out.hrCode = static_cast<HRESULT>(getU32(r + 20));
      out.ulKind = getU32(r + 24);
      out.ulProcessLength = lengths[0];
      out.ulSourceLength = lengths[1];
      out.ulMessageLength = lengths[2];
      const uint8_t* text = r + kErrLogHeaderSize;
      record.process = plat::fromUtf16le(text, lengths[0]);
      record.source = plat::fromUtf16le(text + lengths[0], lengths[1]);
      record.message = plat::fromUtf16le(text + lengths[0] + lengths[1], lengths[2]);
      // The record that stops the walk still counts as walked, so both the count and the end
      // include it.
      if (!visit(record)) {
        scan.wholeEnd = offset + length;
        ++scan.records;
        scan.readable = true;
        return scan;
      }
    }
    offset += length;
    ++scan.records;
  }
  scan.readable = true;
  scan.wholeEnd = offset;
  return scan;
}

// Call with the file lock held, or another writer's half-written record would pass for damage. In
// a 130-byte file with two whole records of 50, the walk ends at 100 and the last 30 bytes are
// cut.
void ErrLog::mvRepairTail(int fd) {
  const ErrLogScan scan = gsScanErrLog(fd);
  if (!scan.readable) return;  // unreadable: leave the file alone
  if (scan.wholeEnd == scan.size) return;
  if (::ftruncate(fd, static_cast<off_t>(scan.wholeEnd)) != 0) return;
  ErrLogRecordHeader note = ErrLogRecordHeader::mhMake(kUnexpected, kErrLogFailure);
  mbAppend(fd, note, "", "", kErrLogDamageNote);
}

// Returns false in every case so that mvWrite can return it directly as its own result.
bool ErrLog::mbReportFailure(const std::string& failure) {
  bool quiet;
  {
    std::lock_guard<std::mutex> lock(prepareLock_);
    quiet = noMessageBox_;
  }
  if (!quiet) std::fprintf(stderr, "%s: %s\n", gsGetProductDisplayName().c_str(), failure.c_str());
  return false;
}

bool ErrLog::mvWrite(ErrLogRecordHeader& header, std::string_view source, std::string_view message,
                     const std::string* process) {
  mvPrepare(process);
  std::string processText;
  {
    // Copied first so that prepareLock_ isn't held during file work, which may wait many seconds
    // for the lock.
    std::lock_guard<std::mutex> lock(prepareLock_);
    processText = processText_;
  }
  std::lock_guard<std::mutex> lock(writeLock_);
  int fd = mnOpenLocked();
  if (fd < 0) return mbReportFailure("Can't open log file " + path_);
  mvTruncateIfTooLarge(fd, processText);
  // The walk goes through the whole log, so it is done once. A failed open returns above and
  // leaves the check for the next write. writeLock_ guards the flag.
  if (!tailChecked_) {
    mvRepairTail(fd);
    tailChecked_ = true;
  }
  bool written = mbAppend(fd, header, processText, source, message);
  ::close(fd);
  if (!written) return mbReportFailure("Can't write to log file " + path_);
  return true;
}

bool gbLogFailure(HRESULT code, std::string_view source, std::string_view message) {
  ErrLogRecordHeader header = ErrLogRecordHeader::mhMake(code, kErrLogFailure);
  return ErrLog::instance().mvWrite(header, source, message);
}
