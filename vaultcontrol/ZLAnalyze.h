// The vault check: connects to the vault's database, finds this server's id in it and
// walks the vault's sixteen archive folders, collecting the leftover files that
// FixErrors then deletes; progress and cancellation go through the caller's callback.
// Used by one thread at a time.
//
// Leftovers are files named "%08x.<suffix>" (the document id in eight lower-case
// hexadecimal digits) with the suffix "rcl" (lock leftovers), "rpl" (replication
// leftovers) or "rca" (mismatches, counted but never deleted). Each is an entry
// (id, kind) whose kind says where the file lies, and the file name is rebuilt from the
// entry alone, so the scan takes exactly the files that FixErrors will name:
// - kind 1: in the folder of archive digit id % 16 (only ids 0..0x7fffffff);
// - kind 2: in "Images" of archive digit 0;
// - kind 3: in "Plugins" of archive digit 0.
// Only regular files count (no folders, no symbolic links).
//
// Once the callback's Abort has answered "stop" (a result below 1) the object stays
// cancelled: every later Analyze and FixErrors gives E_KESH_CANCELLED_BY_USER at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "IZLControl.h"
#include "platform/Com.h"
#include "querrow/SpMgr.h"

class SpArchive;

class CZLAnalyze : public plat::ComObject<CZLAnalyze, IZLAnalyze> {
 public:
  HRESULT Analyze(const std::string& bsVaultName, IZLAnalyzeCallback* poCallback) override;
  HRESULT FixErrors() override;
  HRESULT get_Result(ZLAnalyzeResult* poVal) override;

  // Entry kinds: where a leftover file lies.
  static constexpr int32_t kKindDocument = 1;
  static constexpr int32_t kKindImages = 2;
  static constexpr int32_t kKindPlugins = 3;

 private:
  using Entry = std::pair<int32_t, int32_t>;  // document id, kind

  // True when the analysis must stop (the sticky flag, or Abort below 1).
  bool mbStop();
  void mvProgress(int32_t step, int32_t max);
  // The folder of an archive digit (0..15) with a trailing separator.
  HRESULT mhDigitFolder(int digit, std::string& folder);
  // The file name of an entry with a suffix.
  HRESULT mhFileName(const Entry& entry, const char* suffix, std::string& name);
  // Collects the leftovers of one folder whose files are entries of `kind`; with kind 1
  // only ids of that digit.
  void mvScan(const std::string& folder, int32_t kind, int digit);
  // Deletes the files of a set; counts what cannot be deleted.
  HRESULT mhDeleteAll(std::set<Entry>& entries, const char* suffix, int32_t total, int32_t& step);

  IZLAnalyzeCallback* callback_ = nullptr;
  bool stopped_ = false;
  SpMgrPtr session_;
  SpArchive* archive_ = nullptr;
  int32_t serverId_ = 0;
  std::string vault_;
  std::set<Entry> locks_;
  std::set<Entry> mismatches_;
  std::set<Entry> replications_;
  std::map<Entry, std::string> folders_;
  int32_t deleteFails_ = 0;
  int32_t versionFails_ = 0;
  bool completed_ = false;
};
