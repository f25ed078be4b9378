#include "OperationFacts.h"

#include "CHeader.h"

bool gbKeepsDataSocket(const OperationFacts& facts, int32_t archiveType) {
  switch (facts.keptData) {
    case KeptDataSocket::Yes:
      return true;
    case KeptDataSocket::DocumentsAndThumbnails:
      return archiveType == kArchiveTypeDocument || archiveType == kArchiveTypeThumbnails;
    case KeptDataSocket::No:
      break;
  }
  return false;
}
