// The cleaner's loop over one vault's archive: batches of at most 1000 document ids in
// ascending order, the database asked once per batch, the versions it names removed
// before the documents it names, each removal recorded back.
//
// A failure of a batch (the database call, the archive roots) retries the whole batch
// after 100 * (n + 1) ms, n counting from 0, until `retries` retries failed; then the
// error leaves mvRun. A single removal the archive refuses is skipped (counted) and the
// batch goes on; so is a failure to record a removal, which the next run records again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CVCleaner.h"
#include "querrow/Lst.h"
#include "querrow/SpRecords.h"

namespace CVCleaner {

// The vault database as the cleaner uses it.
class ICleanerDatabase {
 public:
  virtual ~ICleanerDatabase() = default;
  // As SpArchive::mhGetDocsToClean; a failure gives its HRESULT and a text.
  virtual HRESULT mhGetDocsToClean(const Lst<int32_t>& ids, Lst<StoredVersion>& versions, Lst<int32_t>& documents,
                                   std::string& why) = 0;
  // As SpArchive::mhSetCleaned.
  virtual HRESULT mhSetCleaned(int32_t documentId, int32_t version) = 0;
};

class ArchiveCleaner {
 public:
  static constexpr int kBatchSize = 1000;
  ArchiveCleaner(IDisk& disk, ICleanerDatabase& database, long retries, plat::Event* stop)
      : disk_(disk), db_(database), retries_(retries), stop_(stop) {}
  // Runs to the end of the archive (or the stop event).
  void mvRun();
  const CleanerCounts& counts() const { return counts_; }

  // Test hook: called in place of each retry wait with its length (null: the real wait).
  static void mvSetWaitHookForTests(std::function<void(uint32_t milliseconds)> hook);

 private:
  // One batch with its retries; false when it collected no ids.
  bool batch(std::vector<int32_t>& documents);
  bool stopped() const { return stop_ && stop_->isSet(); }

  IDisk& disk_;
  ICleanerDatabase& db_;
  long retries_;
  plat::Event* stop_;
  int32_t next_ = 0;
  CleanerCounts counts_;
};

}  // namespace CVCleaner
