#include "CVCompressor.h"

#include "CVDiskInterface.h"
#include "platform/Errors.h"

namespace CVCompressor {

CompressorCounts gvRun(IArchive* archive, const std::string& vaultName, plat::Event* stop) {
  CVCleaner::CVDiskInterface disk(vaultName, archive);
  disk.mvSeek(0);
  CompressorCounts counts;
  int32_t id = 0;
  while (!(stop && stop->isSet()) && disk.mbNextId(id)) {
    ++counts.documents;
    try {
      disk.mhCompressDocument(id);
    } catch (const plat::ComError&) {
      // locked by another operation, no index, ...: the next run tries again
      ++counts.skipped;
    }
  }
  return counts;
}

}  // namespace CVCompressor
