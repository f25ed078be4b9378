#include "CVCompressor.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "CVDiskInterface.h"
#include "platform/Errors.h"
#include "platform/Process.h"

namespace CVCompressor {

namespace {

// The run's shared list of documents: each thread takes the next id until the list
// ends or the stop event is set.
class Documents {
 public:
  Documents(CVCleaner::CVDiskInterface& list, plat::Event* stop) : list_(list), stop_(stop) {}
  bool mbTake(int32_t& id) {
    std::lock_guard<std::mutex> hold(m_);
    if ((stop_ && stop_->isSet()) || !list_.mbNextId(id)) return false;
    ++counts_.documents;
    return true;
  }
  void mvSkipped() {
    std::lock_guard<std::mutex> hold(m_);
    ++counts_.skipped;
  }
  CompressorCounts counts() {
    std::lock_guard<std::mutex> hold(m_);
    return counts_;
  }

 private:
  std::mutex m_;
  CVCleaner::CVDiskInterface& list_;
  plat::Event* stop_;
  CompressorCounts counts_;
};

// One thread's part: its documents, one after another, on its own archive object.
void compressDocuments(Documents& documents, CVCleaner::CVDiskInterface& disk) {
  int32_t id = 0;
  while (documents.mbTake(id)) {
    try {
      disk.mhCompressDocument(id);
    } catch (const plat::ComError&) {
      // locked by another operation, no index, ...: the next run tries again
      documents.mvSkipped();
    }
  }
}

}  // namespace

CompressorCounts gvRun(ArchiveMaker& makeArchive, const std::string& vaultName, plat::Event* stop,
                       unsigned sideBySide) {
  if (sideBySide == 0) sideBySide = kDocumentsPerCore * plat::usableCores();
  plat::ComPtr<IArchive> first = makeArchive.mpoMake();
  CVCleaner::CVDiskInterface list(vaultName, first.get());
  list.mvSeek(0);  // root failures leave here, before any document
  Documents documents(list, stop);

  // The other threads' archive objects and views, made here (the maker runs on the
  // calling thread); each view reads the roots again at its first document.
  std::vector<std::unique_ptr<CVCleaner::CVDiskInterface>> disks;
  for (unsigned t = 1; t < sideBySide; ++t) {
    plat::ComPtr<IArchive> archive = makeArchive.mpoMake();
    disks.push_back(std::make_unique<CVCleaner::CVDiskInterface>(vaultName, archive.get()));
  }
  std::vector<std::exception_ptr> errors(disks.size());
  std::vector<std::thread> threads;
  threads.reserve(disks.size());
  for (size_t t = 0; t < disks.size(); ++t) {
    try {
      threads.emplace_back([&documents, &disks, &errors, t] {
        try {
          compressDocuments(documents, *disks[t]);
        } catch (...) {
          errors[t] = std::current_exception();  // rethrown on the calling thread
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the documents go to fewer
    }
  }
  std::exception_ptr own;
  try {
    compressDocuments(documents, list);
  } catch (...) {
    own = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  if (own) std::rethrow_exception(own);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return documents.counts();
}

}  // namespace CVCompressor
