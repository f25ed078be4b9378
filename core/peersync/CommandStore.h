// A persisted command store: records (byte strings) that this server still has to
// deliver to another party, kept in memory and mirrored into a file of their own after
// every change, so that the store made at the next start holds exactly what was left.
// The command reflector keeps its new commands in one (".ncmd", first in, first out)
// and the commands it is delivering in another (".qcmd", walked in order, single
// records removed).
//
// File layout (little-endian, the fields back to back, no checksum):
//   uint32 version (written as 1; not looked at when read), uint32 N,
//   N x uint32 record length, then the records' bytes one after the other.
// An empty store has no file: saving it removes the file.
//
// A save writes the whole file to a temporary file beside it, flushes it and renames it
// over the old one (then syncs the folder; the file's mode is the state root's
// private one, 0640), so a crash or a kill at any moment leaves
// either the old file or the new one. A write that cannot place every byte is an error,
// and the old file stays. A change whose save fails stays made in memory and the error
// is thrown; the next change (or mvSave) writes everything again.
//
// At construction the file is loaded. A file that is absent gives an empty store. A
// file that is there but cannot be read (no access, not a plain file, an I/O error) or
// does not parse (cut off inside the lengths or a record: an end-of-file error) is never
// overwritten with an empty store: it is renamed aside to "<file>.kept-<UTC time>" and
// the store starts empty; when even the rename fails, the store keeps its records in
// memory only and every save fails, so the file is left as it was. Both are logged as
// errors and reported by moGetLoadReport().
//
// Every record carries the time it came into this store (the platform clock's real
// time: when it was added, or, for a loaded record, the file's last change when that is
// earlier), so that an owner can retire records that waited too long.
//
// A store takes no lock: its owner serialises every access.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

namespace repl {

// The store's byte layout, for the store and its checks.
inline constexpr uint32_t kCommandStoreVersion = 1;
// A store file above this size is not read (a store holds a few commands waiting for
// delivery; a length an outsider wrote must not exhaust memory).
inline constexpr size_t kMaxCommandStoreBytes = size_t{64} << 20;

// The file's bytes of the records.
std::string gzEncodeCommandStore(const std::vector<std::string>& records);
// Parses a store file's bytes into `records` (emptied first). S_OK;
// HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) when the bytes end before the header, the lengths
// or a record do (`records` then holds the whole records before the cut); bytes after
// the last record are not looked at. Never reserves more than the bytes given.
HRESULT ghDecodeCommandStore(std::string_view bytes, std::vector<std::string>& records);

class CommandStore {
 public:
  struct Record {
    std::string bytes;
    int64_t sinceNs = 0;  // when it came into the store, platform clock, ns since 1970
    uint64_t id = 0;      // unique in the process, given when it comes into a store
  };

  // What the load at construction found.
  struct LoadReport {
    enum class Outcome { NoFile, Loaded, KeptAside, Blocked };
    Outcome outcome = Outcome::NoFile;
    HRESULT code = 0;    // why the file was not taken (KeptAside, Blocked)
    std::string keptAs;  // where the file was moved (KeptAside)
    std::string text;    // the logged line (KeptAside, Blocked)
  };

  // Loads the file at `path` (see above); never throws for the file's state.
  explicit CommandStore(std::string path);
  CommandStore(const CommandStore&) = delete;
  CommandStore& operator=(const CommandStore&) = delete;

  const std::string& mzGetPath() const { return path_; }
  const LoadReport& moGetLoadReport() const { return report_; }
  bool mbBlocked() const { return report_.outcome == LoadReport::Outcome::Blocked; }

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  const Record& at(size_t index) const { return records_.at(index); }
  const Record& front() const { return records_.front(); }

  // Each change saves; a failed save throws plat::ComError (the change stays in memory).
  // A record added keeps the given time it came in (-1: now).
  void mvPushBack(std::string bytes, int64_t sinceNs = -1);
  void mvPopFront();
  void mvErase(size_t index);
  // The position of the record with the id, or size() when it is not here.
  size_t muFind(uint64_t id) const;
  // Writes the file from memory (or removes it when the store is empty). Throws
  // plat::ComError: E_ACCESSDENIED for a store whose file could not be set aside, else
  // the system error of the failed step ("Could not save the command store ...").
  void mvSave();

  // Test hooks, process-wide (empty: the real step).
  //  openFault: asked before the file is opened for loading; an errno other than 0 is
  //             taken as the open's failure.
  //  write:     writes the bytes of a save to the open temporary file; 0 or an errno.
  //  afterWrite: runs after the bytes are written and before the file takes its name.
  //  keepAsideFault: asked before an unusable file is moved aside; an errno other than
  //             0 is taken as the move's failure.
  struct Hooks {
    std::function<int(const std::string& path)> openFault;
    std::function<int(int fd, std::string_view bytes)> write;
    std::function<void()> afterWrite;
    std::function<int(const std::string& path)> keepAsideFault;
  };
  static void gvSetHooksForTests(Hooks hooks);

 private:
  void mvLoad();
  void mvKeepAside(HRESULT code, const std::string& why);

  std::string path_;
  std::vector<Record> records_;
  LoadReport report_;
};

}  // namespace repl
