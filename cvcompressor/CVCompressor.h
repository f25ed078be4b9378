// The compressor plug-in, libCVCompressor.so: asks the archive to compress every
// document of a vault (IArchive::Compress: each plain version but the newest that no
// other version refers to becomes a ".gz" file), in ascending order of document id,
// several documents side by side.
//
// Why side by side: most documents of a vault hold a few versions, and one document's
// compression is a few small files and a handful of flushes (the index kept, the files
// made durable and placed, the index rewritten, the folder synced). One after another,
// the run waits for the disk after every document and uses one core for the small
// files between. Side by side, the flushes of several documents go to the disk in the
// same journal commits, and their files compress on several cores. Each document is
// still one archive operation of its own, in its own crash-safe order (the archive's
// steps are unchanged); only different documents overlap.
#pragma once

#include <string>

#include "IArchive.h"
#include "platform/Com.h"
#include "platform/Sync.h"

namespace CVCompressor {

// What one run did: the documents visited (each asked to compress) and, of them, those
// the archive could not compress (locked, no index, ...), left for the next run.
struct CompressorCounts {
  int documents = 0, skipped = 0;
};

// Makes the archive object on which one thread of the run compresses its documents (an
// archive object holds one operation at a time, so each thread has its own). Called on
// the run's calling thread before the other threads start.
class ArchiveMaker {
 public:
  virtual ~ArchiveMaker() = default;
  virtual plat::ComPtr<IArchive> mpoMake() = 0;
};

// The documents compressed side by side when the caller gives 0: two per core this
// process may run on (plat::usableCores), so that the cores have work while some
// documents wait for their flushes.
inline constexpr unsigned kDocumentsPerCore = 2;

// Visits every document folder of the vault's archive roots (as the cleaner lists
// them), `sideBySide` documents at a time (0: kDocumentsPerCore per usable core; 1: one
// after another, in ascending order); a document the archive cannot compress is
// skipped. The threads that take part run at the calling thread's CPU and I/O priority
// (they are started by it and inherit both: a low-priority caller compresses at low
// priority). Returns when all were visited or `stop` (when given) is set, tested before
// each document is taken; the documents under way then end first. Root failures leave
// as plat::ComError before any document. Anything else a thread lets out (no memory)
// leaves after every thread has ended.
CompressorCounts gvRun(ArchiveMaker& makeArchive, const std::string& vaultName, plat::Event* stop, unsigned sideBySide);

}  // namespace CVCompressor
