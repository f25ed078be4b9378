// The records that the vault database and the cold-storage plug-in exchange about one
// cold-storage operation: which versions it covers and where they go.
#pragma once

#include <cstdint>
#include <string>

namespace ColdStoreSchema {
// What an operation does with each version: copy it to the media and then remove it
// from the archive, or only remove it. Other values have no handler.
enum StoreAction : int32_t { Copy = 0, Delete = 1 };
}  // namespace ColdStoreSchema

namespace ColdStorage {

// One version of an operation.
struct Item {
  int32_t documentId = 0;
  int32_t version = 0;
  int64_t versionUid = 0;
  bool operator==(const Item&) const = default;
};

// Where an operation's copies go: the folder mediaPath/mediaTag.
struct MediaDescription {
  std::string mediaTag;
  std::string mediaPath;
  int32_t storeAction = ColdStoreSchema::Copy;
};

// A version that the vault database says lies on the media (its record is not marked
// restored): the media tag and the media folder of its copy, as recorded.
struct MediaRecord {
  int32_t documentId = 0;
  int32_t version = 0;
  std::string mediaTag;
  std::string folder;
  bool operator==(const MediaRecord&) const = default;
};

// A version of an operation that was begun and not ended, with the media of its schema.
struct OperationItem {
  Item item;
  MediaDescription description;
};

}  // namespace ColdStorage
