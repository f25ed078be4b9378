/*
 * Keeps a list of byte-string records in memory and rewrites one file from it after each change.
 * Construction decodes that file; a failure other than a missing file goes to mvKeepAside, which
 * either frees the path or marks the store blocked, and mvSave tests that mark before it touches
 * the path. A change is made in memory before it is saved, so after a throw memory is ahead of the
 * file until a later save succeeds. The test hooks are shared by the process under a lock of their
 * own.
 */
#include "peersync/CommandStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"

namespace repl {
namespace {

std::mutex& hooksLock() {
  static std::mutex lock;
  return lock;
}
// Hands out the shared object itself, so a caller must hold hooksLock() while using it.
CommandStore::Hooks& hooks() {
  static CommandStore::Hooks h;
  return h;
}
// The copy lets a hook run with the lock released, and a load or save keeps one set of hooks even
// when another set is installed meanwhile.
CommandStore::Hooks currentHooks() {
  std::lock_guard hold(hooksLock());
  return hooks();
}

// The caller must make sure that four bytes follow `at`, since the index is not checked. The step
// through uint8_t stops a byte such as 0xff from being sign-extended over the higher ones. Bytes
// 01 02 00 00 give 513.
uint32_t readU32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}
// Low byte first: 300 (0x12c) becomes 2c 01 00 00.
void appendU32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::string utcStamp(int64_t ns) {
  const time_t seconds = static_cast<time_t>(ns / 1000000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Ids start at 1, so the 0 of a default Record matches no stored record. The counter is atomic
// because stores used by different threads share it.
uint64_t nextId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::string errnoText(int err) { return std::generic_category().message(err); }

void logError(HRESULT code, const std::string& text) {
  gpoGetUserInterface()->mvLogError(code, text, "CommandStore", kCatReplication);
}

}  // namespace

// The records "ab" and "c" take 8 + 8 + 3 = 19 bytes: version, 2, then the lengths 2 and 1, then
// "abc".
std::string gzEncodeCommandStore(const std::vector<std::string>& records) {
  std::string out;
  size_t total = 8 + 4 * records.size();
  for (const auto& r : records) total += r.size();
  out.reserve(total);
  appendU32(out, kCommandStoreVersion);
  appendU32(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) appendU32(out, static_cast<uint32_t>(r.size()));
  for (const auto& r : records) out += r;
  return out;
}

HRESULT ghDecodeCommandStore(std::string_view bytes, std::vector<std::string>& records) {
  constexpr HRESULT kCutOff = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  records.clear();
  if (bytes.size() < 8) return kCutOff;
  // Held in 64 bits so that 4 * count below cannot wrap.
  const uint64_t count = readU32(bytes, 4);
  // Every record needs its 4-byte length: a count the bytes cannot hold is a cut-off
  // file, found before anything is reserved for it.
  if (count > (bytes.size() - 8) / 4) return kCutOff;
  // The first byte after the lengths (16 for two records). The check above keeps it within the
  // bytes, so the subtraction in the loop cannot go below zero.
  size_t at = 8 + 4 * count;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t length = readU32(bytes, 8 + 4 * i);
    // Compared with what is left, so `at` never passes the end. A length of 0 is valid and gives
    // an empty record.
    if (length > bytes.size() - at) return kCutOff;
    records.emplace_back(bytes.substr(at, length));
    at += length;
  }
  return S_OK;
}

void CommandStore::gvSetHooksForTests(Hooks h) {
  std::lock_guard hold(hooksLock());
  hooks() = std::move(h);
}

CommandStore::CommandStore(std::string path) : path_(std::move(path)) { mvLoad(); }

void CommandStore::mvLoad() {
  const Hooks h = currentHooks();
  int fault = h.openFault ? h.openFault(path_) : 0;
  int fd = -1;
  if (fault == 0) {
    // O_NONBLOCK keeps a FIFO at this path from hanging the start, and O_NOFOLLOW turns a symbolic
    // link into an error, which sends it to mvKeepAside.
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) fault = errno;
  }
  if (fault == ENOENT) return;  // nothing was left: an empty store
  if (fault != 0) {
    mvKeepAside(plat::hresultFromErrno(fault), "cannot be opened (" + errnoText(fault) + ")");
    return;
  }
  struct stat info {};
  std::string bytes;
  // Asked of the open descriptor, not the path, so the file that is checked is the one that is
  // read. Anything but a regular file is reported as EISDIR, whatever its kind.
  int failed = ::fstat(fd, &info) != 0 ? errno : !S_ISREG(info.st_mode) ? EISDIR : 0;
  if (failed == 0) failed = plat::readAll(fd, bytes, kMaxCommandStoreBytes);
  ::close(fd);
  if (failed != 0) {
    mvKeepAside(plat::hresultFromErrno(failed), "cannot be read (" + errnoText(failed) + ")");
    return;
  }
  // Decoded into a local list because the decoder leaves the records before a cut in its output; a
  // damaged file must add none of them to the store.
  std::vector<std::string> loaded;
  const HRESULT parsed = ghDecodeCommandStore(bytes, loaded);
  if (parsed != S_OK) {
    mvKeepAside(parsed, "is cut off (" + std::to_string(bytes.size()) + " bytes, fewer than its lengths say)");
    return;
  }
  const int64_t changed = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  const int64_t now = plat::clock().realtimeNs();
  // A file time ahead of the clock (the clock was set back) would make the records' age negative,
  // so it counts as now.
  const int64_t since = changed < now ? changed : now;
  for (auto& r : loaded) records_.push_back({std::move(r), since, nextId()});
  report_.outcome = LoadReport::Outcome::Loaded;
}

void CommandStore::mvKeepAside(HRESULT code, const std::string& why) {
  report_.code = code;
  // A name no earlier kept file has (a store damaged twice in one second keeps both).
  const std::string base = path_ + ".kept-" + utcStamp(plat::clock().realtimeNs());
  std::string kept = base;
  struct stat info {};
  // With the base name and "-2" taken, the name becomes "-3". lstat also sees a dangling link as a
  // taken name.
  for (int n = 2; ::lstat(kept.c_str(), &info) == 0 && n < 1000; ++n) kept = base + "-" + std::to_string(n);
  const Hooks h = currentHooks();
  const int fault = h.keepAsideFault ? h.keepAsideFault(path_) : 0;
  // Puts a simulated failure where a failed rename would leave its own, so the else branch reads
  // both the same way.
  if (fault != 0) errno = fault;
  if (fault == 0 && ::rename(path_.c_str(), kept.c_str()) == 0) {
    plat::syncParent(path_);
    report_.outcome = LoadReport::Outcome::KeptAside;
    report_.keptAs = kept;
    report_.text = "The command store " + path_ + " " + why + "; it was moved to " + kept +
                   " and the store starts empty. Its commands were not delivered.";
  } else {
    const int err = errno;
    report_.outcome = LoadReport::Outcome::Blocked;
    report_.text = "The command store " + path_ + " " + why + " and cannot be moved aside (" + errnoText(err) +
                   "); it is left as it is, and new commands are kept in memory only.";
  }
  logError(code, report_.text);
}

void CommandStore::mvPushBack(std::string bytes, int64_t sinceNs) {
  // The id is new even when the time is handed over, so an id from one store finds nothing in
  // another.
  records_.push_back({std::move(bytes), sinceNs < 0 ? plat::clock().realtimeNs() : sinceNs, nextId()});
  mvSave();
}

// Positions shift when a record is erased but ids do not, so look the position up again just
// before mvErase.
size_t CommandStore::muFind(uint64_t id) const {
  for (size_t i = 0; i < records_.size(); ++i)
    if (records_[i].id == id) return i;
  return records_.size();
}

// The store must not be empty: erasing begin() of an empty vector is undefined.
void CommandStore::mvPopFront() {
  records_.erase(records_.begin());
  mvSave();
}

void CommandStore::mvErase(size_t index) {
  // The index must be below size(), so muFind's "not here" result must be tested before it is
  // passed on.
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  mvSave();
}

void CommandStore::mvSave() {
  // Comes before the empty case too: the unlink there would otherwise delete the file that could
  // not be read or moved.
  if (mbBlocked())
    plat::throwComError(E_ACCESSDENIED,
                        "Could not save the command store " + path_ + ": its earlier file could not be moved aside.");
  const auto fail = [&](int err, const char* step) {
    plat::throwComError(plat::hresultFromErrno(err),
                        "Could not save the command store " + path_ + " (" + step + ": " + errnoText(err) + ").");
  };
  if (records_.empty()) {
    // ENOENT is no failure: a store emptied before it was ever saved has no file to remove.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(errno, "remove");
    plat::syncParent(path_);
    return;
  }
  std::vector<std::string> bytes;
  bytes.reserve(records_.size());
  for (const auto& r : records_) bytes.push_back(r.bytes);
  const std::string file = gzEncodeCommandStore(bytes);
  const Hooks h = currentHooks();
  plat::PendingFile pending;
  if (int err = pending.open(path_, plat::kPrivateFileMode)) fail(err, "create");
  if (int err = h.write ? h.write(pending.fd(), file) : plat::writeAll(pending.fd(), file)) fail(err, "write");
  if (h.afterWrite) h.afterWrite();
  // Each failure before this point leaves the old file under its name, as only the commit replaces
  // it.
  if (int err = pending.commit()) fail(err, "rename");
}

}  // namespace repl
