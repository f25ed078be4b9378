/*
 * Gives the log name of an item kind and builds the key under which an item is known.
 */
#include "replication/ReplicationItem.h"

std::string gsItemKindName(int32_t kind) {
  switch (kind) {
    case kItemNormalFile:
      return "<Normal file>";
    case kItemCardImage:
      return "<Card image>";
    case kItemAddIn:
      return "<Add-in>";
    case kItemUserSettings:
      return "<User settings>";
    case kItemThumbnail:
      return "<Preview thumbnail>";
    case kItemConnectionTest:
      return "<Connection test>";
    case kItemColdStored:
      return "<ColdStored file>";
    default:
      return "<Unknown file type>";
  }
}

ItemKey moItemKey(const ReplicatedItem& item) {
  // A normal file with UID 900 and file id 5 has the key {900, its kind}; with the backup flag set
  // it is {5, its kind}.
  const bool byVersion = (item.kind == kItemNormalFile || item.kind == kItemColdStored) && !item.backup;
  return {byVersion ? item.versionUid : static_cast<int64_t>(item.fileId), item.kind};
}
