// The cold-storage transaction log of one vault, "ColdStorageTransaction.log": the
// operation a cold-storage run carries out and the outcome of each of its versions, on
// disk before the next version starts, so that a run that is interrupted (a crash, a
// stop, SIGKILL) is finished by the next run from the pending versions alone.
//
// Layout (integers little-endian, no padding; the file other installations read and
// write, so it stays exactly this):
//   0   int32  schema id
//   4   int32  state: 0 created, no operation recorded; 2 operation in progress
//   8   int32  B, the operation blob's length
//   12  int32  N, the number of item records
//   16  B      blob: int32 StoreAction, counted text media tag, counted text media path
//              (int32 byte count, then UTF-16LE, no terminator)
//   16+B  N x 20  items: int32 document id, int32 version, int64 UID, int32 status
// A new log is the 16-byte header alone. Status: 0 pending, 1 failed, 2 done,
// 3 already in cold storage.
//
// The file has no checksum, so what is read is checked against its bounds before it is
// used: a header whose state, B or N do not fit the file, a blob that ends before its
// three fields, or a status outside 0-3 is a damaged log. A damaged log is never
// trusted: mvOpen moves it aside (beside it, "<name>.damaged-<UTC time>"), so that the
// next run starts afresh, and throws E_ZLC_IO_ERROR with a text that names both paths.
// Bytes after the items are ignored only in state 0, where they are what an
// interrupted recording left (the header, written last, still says "no operation").
//
// Writes go to absolute offsets and are flushed (fdatasync) before they return; a new
// file's folder entry is synced too. The file is opened without following a symbolic
// link and locked (flock, exclusive, not waiting) while the object holds it, so a
// second run of the same vault fails to open or create it instead of sharing it.
// Failures are plat::ComError: E_ZLC_IO_ERROR for file failures, E_ZLC_UNKNOWN_ERROR
// for a status of a version the log does not hold. One object serves one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "querrow/ColdStorageRecords.h"

namespace ColdStorage {

// An operation as the plug-in passes it: its media description and its versions.
struct ColdStorageOperation {
  MediaDescription description;
  std::vector<Item> items;
};

enum ItemStatus : int32_t { kPending = 0, kFailed = 1, kDone = 2, kAlreadyCold = 3 };
enum LogState : int32_t { kCreated = 0, kInProgress = 2 };

struct LogItem {
  Item item;
  int32_t status = kPending;
};

// The contents of a log file, checked against the bounds above.
struct ParsedLog {
  int32_t schemaId = 0;
  int32_t state = kCreated;
  int32_t blobLength = 0;
  MediaDescription description;
  std::vector<LogItem> items;
};

// Parses the whole file's bytes. Throws plat::ComError E_ZLC_IO_ERROR with the reason
// (without a path) when they are not a sound log. Never reads outside `bytes`.
ParsedLog gParseTransactionLog(std::string_view bytes);
// The bytes of a log: header, blob (omitted when the log has no operation: B = 0) and
// items.
std::string gEncodeTransactionLog(const ParsedLog& log, bool withOperation);

class TransactionLog {
 public:
  static constexpr const char* kFileName = "ColdStorageTransaction.log";
  // A log bigger than this is damaged (the operations the database hands out are far
  // smaller); it bounds what mvOpen reads.
  static constexpr size_t kMaxFileSize = 256u << 20;

  explicit TransactionLog(std::string path);
  ~TransactionLog();
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  const std::string& mzGetPath() const { return path_; }
  // True when something exists at the path (not opened).
  bool mbExists() const;
  // Creates a new, empty log (state 0, B 0, N 0); the file must not exist.
  void mvCreate(int32_t schemaId);
  // Opens the existing log and reads it whole; a damaged one is moved aside (above).
  void mvOpen();
  // Records the operation, every item pending. The state is not changed.
  void mvWriteOperation(const ColdStorageOperation& operation);
  void mvSetState(int32_t state);
  int32_t miGetState() const { return log_.state; }
  int32_t miGetSchemaId() const { return log_.schemaId; }
  // Sets the status of the first item (in file order) of that document and version and
  // writes its record.
  void mvSetItemStatus(int32_t documentId, int32_t version, int32_t status);
  // The recorded operation with its pending items only.
  ColdStorageOperation mvReadOperation() const;
  void mvGetFailedItems(std::vector<Item>& out) const;
  void mvGetColdStoredItems(std::vector<Item>& out) const;
  // Closes and deletes the file (a failed deletion is not reported); the contents in
  // memory stay.
  void mvDelete();
  // Every pending item becomes failed; all item records are rewritten.
  void mvFailPendingItems();
  // The path a damaged log was moved to by the last mvOpen; empty when none was.
  const std::string& mzGetDamagedPath() const { return damagedPath_; }

 private:
  void close();
  void lockOrThrow(const char* text);
  void writeAt(uint64_t offset, std::string_view bytes);
  void writeItem(size_t index);
  [[noreturn]] void fail(const char* text, int err) const;

  std::string path_;
  int fd_ = -1;
  ParsedLog log_;
  std::string damagedPath_;
};

}  // namespace ColdStorage
