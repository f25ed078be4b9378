// The compressor plug-in, libCVCompressor.so: asks the archive to compress every
// document of a vault (IArchive::Compress: each plain version but the newest that no
// other version refers to becomes a ".gz" file), in ascending order of document id.
#pragma once

#include <string>

#include "IArchive.h"
#include "platform/Sync.h"

namespace CVCompressor {

// What one run did: the documents visited (each asked to compress) and, of them, those
// the archive could not compress (locked, no index, ...), left for the next run.
struct CompressorCounts {
  int documents = 0, skipped = 0;
};

// Visits every document folder of the vault's archive roots (as the cleaner lists
// them); a document the archive cannot compress is skipped. Returns when all were
// visited or `stop` (when given) is set, tested before each document. Root failures
// leave as plat::ComError before any document. The archive stays the caller's.
CompressorCounts gvRun(IArchive* archive, const std::string& vaultName, plat::Event* stop);

}  // namespace CVCompressor
