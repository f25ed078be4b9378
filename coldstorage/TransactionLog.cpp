/*
 * Keeps one cold-storage operation and the progress of its items in a binary file, so that an
 * interrupted run can be continued. The file is a 16-byte header, the encoded media description,
 * and one 20-byte record per item; log_ mirrors it in memory. A log is made by mvCreate or read by
 * mvOpen, filled by mvWriteOperation, updated in place as items finish, and removed by mvDelete.
 * An exclusive lock is held from opening to closing, and each write is synced before it returns. A
 * file that does not parse is renamed aside instead of being used.
 */
#include "TransactionLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "Blob.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"

namespace ColdStorage {
namespace {

// Four 32-bit numbers: schema id at 0, state at 4, description length at 8, item count at 12.
constexpr size_t kHeaderSize = 16;
// Document id at 0, version at 4, the 64-bit version uid at 8, status at 16. The parser and
// itemRecord must agree on this.
constexpr size_t kItemSize = 20;

[[noreturn]] void damaged(const std::string& reason) { plat::throwComError(E_ZLC_IO_ERROR, reason); }

// Low byte first, whatever the machine's own order: 2C 01 00 00 reads as 300. The uint8_t cast
// stops a byte above 7F from spreading its sign into the higher bits. The caller must have checked
// that the bytes are there.
int32_t readInt32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return static_cast<int32_t>(v);
}

int64_t readInt64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return static_cast<int64_t>(v);
}

// The counterpart of readInt32: 300 is written as 2C 01 00 00.
void putInt32(std::string& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void putInt64(std::string& out, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::string header(const ParsedLog& log, int32_t blobLength, int32_t count) {
  std::string out;
  putInt32(out, log.schemaId);
  putInt32(out, log.state);
  putInt32(out, blobLength);
  putInt32(out, count);
  return out;
}

std::string itemRecord(const LogItem& item) {
  std::string out;
  putInt32(out, item.item.documentId);
  putInt32(out, item.item.version);
  putInt64(out, item.item.versionUid);
  putInt32(out, item.status);
  return out;
}

std::string blobBytes(const MediaDescription& description) {
  Blob blob;
  // The order of the three fields is the file format; gParseTransactionLog extracts them in the
  // same order.
  blob << description.storeAction << description.mediaTag << description.mediaPath;
  return std::string(reinterpret_cast<const char*>(blob.mpGetData()), blob.miGetLength());
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
  return text;
}

}  // namespace

// Checks sizes before it touches what they describe, and throws on the first contradiction, so a
// returned log is complete.
ParsedLog gParseTransactionLog(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) damaged("the file is shorter than its 16-byte header");
  if (bytes.size() > TransactionLog::kMaxFileSize) damaged("the file is larger than any operation's log");
  ParsedLog log;
  log.schemaId = readInt32(bytes, 0);
  log.state = readInt32(bytes, 4);
  log.blobLength = readInt32(bytes, 8);
  const int32_t count = readInt32(bytes, 12);
  if (log.state != kCreated && log.state != kInProgress) damaged("the state is neither 0 nor 2");
  if (log.blobLength < 0 || count < 0) damaged("the operation's length or item count is negative");
  // Computed in 64 bits, where the largest possible count times 20 cannot overflow. A 40-byte
  // description and 3 items give 16 + 40 + 60 = 116.
  const uint64_t end = kHeaderSize + static_cast<uint64_t>(log.blobLength) + kItemSize * static_cast<uint64_t>(count);
  if (end > bytes.size()) damaged("the file ends before the operation and items its header announces");
  // Extra bytes are accepted only in the created state: mvWriteOperation writes the body before
  // its header, so a kill in between leaves a header that announces nothing, followed by bytes
  // that are ignored.
  if (end < bytes.size() && log.state != kCreated) damaged("the file holds bytes after its last item");
  if (log.blobLength > 0) {
    Blob blob;
    const auto length = static_cast<uint32_t>(log.blobLength);
    std::copy_n(bytes.data() + kHeaderSize, length, reinterpret_cast<char*>(blob.mpReserve(length)));
    // Set after the copy, as the length tells the extraction below how many of the reserved bytes
    // are valid.
    blob.mvSetLength(length);
    try {
      blob >> log.description.storeAction >> log.description.mediaTag >> log.description.mediaPath;
    } catch (const std::runtime_error& e) {
      damaged(std::string("Could not read blob (message: \"") + e.what() + "\"). Corrupt log file?");
    }
  }
  // Comes after the size check, so a false count cannot ask for more memory than the file's own
  // size justifies.
  log.items.resize(static_cast<size_t>(count));
  size_t at = kHeaderSize + static_cast<size_t>(log.blobLength);
  for (LogItem& item : log.items) {
    item.item.documentId = readInt32(bytes, at);
    item.item.version = readInt32(bytes, at + 4);
    item.item.versionUid = readInt64(bytes, at + 8);
    item.status = readInt32(bytes, at + 16);
    if (item.status < kPending || item.status > kAlreadyCold) damaged("an item's status is outside 0 to 3");
    at += kItemSize;
  }
  return log;
}

std::string gEncodeTransactionLog(const ParsedLog& log, bool withOperation) {
  // Without the operation the announced length is 0 and the items follow the header directly.
  const std::string blob = withOperation ? blobBytes(log.description) : std::string();
  std::string out = header(log, static_cast<int32_t>(blob.size()), static_cast<int32_t>(log.items.size()));
  out += blob;
  for (const LogItem& item : log.items) out += itemRecord(item);
  return out;
}

TransactionLog::TransactionLog(std::string path) : path_(std::move(path)) {}

TransactionLog::~TransactionLog() { close(); }

void TransactionLog::close() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  fd_ = -1;
}

// The text passed in ends with an opening quote that the message closes: "Could not open log file
// '<path>'. Error code: 13."
void TransactionLog::fail(const char* text, int err) const {
  char message[64];
  std::snprintf(message, sizeof message, "'. Error code: %d.", err);
  plat::throwComError(E_ZLC_IO_ERROR, text + path_ + message);
}

void TransactionLog::lockOrThrow(const char* text) {
  // Does not wait: if another run holds the log, this one fails at once.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // Kept before close(), which may change errno.
  const int err = errno;
  close();
  fail(text, err);
}

bool TransactionLog::mbExists() const {
  struct stat st;
  // lstat also counts a dangling symbolic link as existing, which fits mvCreate, where O_EXCL
  // refuses such a name.
  return ::lstat(path_.c_str(), &st) == 0;
}

void TransactionLog::mvCreate(int32_t schemaId) {
  close();
  // O_EXCL makes an existing log an error, so the state of an unfinished run cannot be
  // overwritten.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("Could not create log file '", errno);
  lockOrThrow("Could not create log file '");
  log_ = ParsedLog{};
  log_.schemaId = schemaId;
  writeAt(0, header(log_, 0, 0));
  // Syncs the folder as well, or the new file's name could be lost in a crash although its content
  // was written.
  if (const int err = plat::syncParent(path_)) fail("Could not write data to log file '", err);
}

void TransactionLog::mvOpen() {
  close();
  damagedPath_.clear();
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) fail("Could not open log file '", errno);
  lockOrThrow("Could not open log file '");
  std::string bytes;
  if (::lseek(fd_, 0, SEEK_SET) < 0) fail("Could not read from log file '", errno);
  const int err = plat::readAll(fd_, bytes, kMaxFileSize + 1);
  // Too large is not treated as a read error: EFBIG goes on to the parser, whose size limit
  // belongs to the damage checks. Reading one byte past the limit is what makes the excess
  // visible.
  if (err != 0 && err != EFBIG) fail("Could not read from log file '", err);
  try {
    log_ = gParseTransactionLog(bytes);
  } catch (const plat::ComError& e) {
    // Moved aside while still locked, so no other run reads it meanwhile.
    std::string aside = path_ + ".damaged-" + utcStamp();
    // RENAME_NOREPLACE keeps an earlier damaged log from being overwritten. If the name is taken,
    // "-1", "-2" and so on are tried up to "-100"; any other error ends the attempt at once.
    for (int n = 1; ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0; ++n) {
      if (errno != EEXIST || n > 100) {
        close();
        plat::throwComError(E_ZLC_IO_ERROR,
                            "The cold-storage transaction log '" + path_ + "' is damaged (" + e.Description() +
                                ") and could not be moved aside. Error code: " + std::to_string(errno) + ".");
      }
      aside = path_ + ".damaged-" + utcStamp() + "-" + std::to_string(n);
    }
    plat::syncParent(path_);
    close();
    // Set only after the move succeeded, so a path here means the log now lies there.
    damagedPath_ = aside;
    log_ = ParsedLog{};
    plat::throwComError(E_ZLC_IO_ERROR, "The cold-storage transaction log '" + path_ + "' is damaged (" +
                                            e.Description() + "); it was moved to '" + aside + "' and is not used.");
  }
}

void TransactionLog::writeAt(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) fail("Could not write data to log file '", EBADF);
  size_t done = 0;
  // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped: 60 of 100
  // written means 40 more at offset + 60. An interrupted call is repeated, and a write of 0 bytes
  // is reported as a full disk instead of looping forever.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Could not write data to log file '", n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // When this returns, the data has been synced, so callers can rely on the order of their writes
  // after a crash.
  if (::fdatasync(fd_) != 0) fail("Could not write data to log file '", errno);
}

void TransactionLog::mvWriteOperation(const ColdStorageOperation& operation) {
  // Works on a copy, so log_ keeps its former content if one of the writes throws.
  ParsedLog next = log_;
  next.description = operation.description;
  next.items.clear();
  for (const Item& item : operation.items) next.items.push_back(LogItem{item, kPending});
  const std::string whole = gEncodeTransactionLog(next, true);
  // Operation and items first, the header that announces them last: a log cut anywhere
  // in between still reads as the header it had.
  writeAt(kHeaderSize, std::string_view(whole).substr(kHeaderSize));
  // Cuts off what a longer earlier content left behind; once the state is in progress, the parser
  // would reject such bytes.
  if (::ftruncate(fd_, static_cast<off_t>(whole.size())) != 0) fail("Could not write data to log file '", errno);
  writeAt(0, std::string_view(whole).substr(0, kHeaderSize));
  // Taken from the encoded header, because the offsets in writeItem and mvSetState depend on the
  // real encoded length.
  next.blobLength = readInt32(whole, 8);
  log_ = std::move(next);
}

void TransactionLog::mvSetState(int32_t state) {
  log_.state = state;
  // Rewrites the whole header with unchanged length and count; items and description are not
  // touched.
  writeAt(0, header(log_, log_.blobLength, static_cast<int32_t>(log_.items.size())));
}

void TransactionLog::writeItem(size_t index) {
  // With a 40-byte description, item 2 starts at 16 + 40 + 2 * 20 = 96. Records have a fixed size,
  // so one can be replaced without moving the rest.
  writeAt(kHeaderSize + static_cast<uint64_t>(log_.blobLength) + kItemSize * index, itemRecord(log_.items[index]));
}

// Changes the first item with this document and version and writes just that record. An item that
// is not in the log throws, as its progress could not be kept.
void TransactionLog::mvSetItemStatus(int32_t documentId, int32_t version, int32_t status) {
  for (size_t i = 0; i < log_.items.size(); ++i) {
    if (log_.items[i].item.documentId != documentId || log_.items[i].item.version != version) continue;
    log_.items[i].status = status;
    writeItem(i);
    return;
  }
  plat::throwComError(E_ZLC_UNKNOWN_ERROR,
                      "Could not find item in log file (document ID=" + std::to_string(documentId) +
                          ", version=" + std::to_string(version) + ").");
}

// Returns only what is still pending, so a continued run does not repeat items that already have a
// result.
ColdStorageOperation TransactionLog::mvReadOperation() const {
  ColdStorageOperation operation;
  operation.description = log_.description;
  for (const LogItem& item : log_.items)
    if (item.status == kPending) operation.items.push_back(item.item);
  return operation;
}

void TransactionLog::mvGetFailedItems(std::vector<Item>& out) const {
  for (const LogItem& item : log_.items)
    if (item.status == kFailed) out.push_back(item.item);
}

void TransactionLog::mvGetColdStoredItems(std::vector<Item>& out) const {
  for (const LogItem& item : log_.items)
    if (item.status == kAlreadyCold) out.push_back(item.item);
}

void TransactionLog::mvDelete() {
  close();
  // The folder is synced so that the deleted name does not come back after a crash and look like
  // an unfinished run.
  if (::unlink(path_.c_str()) == 0) plat::syncParent(path_);
}

// Turns pending items into failed ones and leaves other results alone. All records are written in
// one piece, which needs one sync instead of one per item.
void TransactionLog::mvFailPendingItems() {
  std::string records;
  for (LogItem& item : log_.items) {
    if (item.status == kPending) item.status = kFailed;
    records += itemRecord(item);
  }
  writeAt(kHeaderSize + static_cast<uint64_t>(log_.blobLength), records);
}

}  // namespace ColdStorage
