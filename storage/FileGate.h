// The gate of the single stored files: one user of a base path at a time in the
// process; a second user waits a bounded time. Base paths are compared exactly.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "platform/Types.h"

class FileGate {
 public:
  // The process's gate: 5000 ms, E_ZLC_ARCHIVE_IS_LOCKED.
  static FileGate& Instance();

  FileGate(DWORD timeoutMs, HRESULT failure);
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;

  // Takes the base path; waits (in slices of at most 500 ms) while another user has
  // it, and throws the failure code (no text) after the time-out.
  void Enter(const std::string& basePath);
  // Gives the base path back and wakes every waiter.
  void Leave(const std::string& basePath);

  bool InUse(const std::string& basePath) const;
  DWORD Timeout() const { return timeoutMs_; }
  HRESULT Failure() const { return failure_; }

 private:
  const DWORD timeoutMs_;
  const HRESULT failure_;
  mutable std::mutex cs_;
  std::condition_variable event_;
  std::set<std::string> paths_;
};

// Holds a base path of the gate for its life.
class FileGateEntry {
 public:
  FileGateEntry(FileGate& gate, const std::string& basePath) : gate_(gate), path_(basePath) { gate_.Enter(path_); }
  ~FileGateEntry() { gate_.Leave(path_); }
  FileGateEntry(const FileGateEntry&) = delete;
  FileGateEntry& operator=(const FileGateEntry&) = delete;

 private:
  FileGate& gate_;
  std::string path_;
};
