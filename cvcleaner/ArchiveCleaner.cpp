/*
 * Walks the archive's ids in ascending batches and removes what the database names. mvRun calls
 * batch, which removes the versions itself and hands back the whole documents; mvRun removes those
 * before it asks for the next batch. next_ carries the position between batches and moves only
 * when a batch succeeds, so a retry starts again at the same id.
 */
#include "ArchiveCleaner.h"

#include <cstdint>
#include <mutex>

#include "platform/Errors.h"

namespace CVCleaner {

namespace {

std::mutex g_hookLock;
std::function<void(uint32_t)> g_waitHook;

}  // namespace

void ArchiveCleaner::mvSetWaitHookForTests(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_waitHook = std::move(hook);
}

bool ArchiveCleaner::batch(std::vector<int32_t>& documents) {
  for (long n = 0;; ++n) {
    try {
      std::vector<int32_t> ids;
      disk_.mvSeek(next_);
      int32_t id = 0;
      while (ids.size() < static_cast<size_t>(kBatchSize) && disk_.mbNextId(id)) ids.push_back(id);
      Lst<int32_t> asked, named;
      for (int32_t i : ids) asked.AddTail(i);
      Lst<StoredVersion> versions;
      std::string why;
      ++counts_.batches;
      HRESULT hr = db_.mhGetDocsToClean(asked, versions, named, why);
      if (FAILED(hr)) plat::throwComError(hr, why.empty() ? "Failed to get documents to clean from database." : why);
      for (LstPosition p = versions.GetHeadPosition(); p && !stopped();) {
        const StoredVersion& v = versions.GetNext(p);
        try {
          disk_.mhDeleteVersion(v.miDocumentId, v.miVersion);
        } catch (const plat::ComError&) {
          ++counts_.skipped;
          continue;
        }
        ++counts_.versionsRemoved;
        db_.mhSetCleaned(v.miDocumentId, v.miVersion);
      }
      documents.clear();
      for (LstPosition p = named.GetHeadPosition(); p;) documents.push_back(named.GetNext(p));
      // An empty batch ends the run, so 2500 ids take four batches: 1000, 1000, 500 and none.
      // INT32_MAX ends it too, since adding one would overflow.
      if (ids.empty() || ids.back() == INT32_MAX) return false;
      next_ = ids.back() + 1;
      return true;
    } catch (const plat::ComError&) {
      // With retries_ at 2, attempts 0 and 1 are followed by waits of 100 and 200 ms, and attempt
      // 2 rethrows.
      if (n >= retries_ || stopped()) throw;
      const uint32_t wait = static_cast<uint32_t>(100 * (n + 1));
      std::function<void(uint32_t)> hook;
      {
        // Copied out so that the hook runs without the lock and may itself call the setter.
        std::lock_guard<std::mutex> hold(g_hookLock);
        hook = g_waitHook;
      }
      if (hook)
        hook(wait);
      else if (stop_)
        stop_->wait(wait);
      else
        plat::Event(true).wait(wait);
    }
  }
}

void ArchiveCleaner::mvRun() {
  std::vector<int32_t> documents;
  while (!stopped()) {
    const bool more = batch(documents);
    for (int32_t id : documents) {
      if (stopped()) return;
      try {
        disk_.mhDeleteDocument(id);
      } catch (const plat::ComError&) {
        ++counts_.skipped;
        continue;
      }
      ++counts_.documentsRemoved;
      db_.mhSetCleaned(id, 0);
    }
    if (!more) return;
  }
}

}  // namespace CVCleaner
