// What replication copies: the kinds of archive item, the key that names one item in
// the start gate and the job pool, and what a caller knows of an item it wants fetched.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time.h"

// Item kinds, stored in every download job. The vault database numbers an item's file
// type as its kind + 1.
constexpr int32_t kItemNormalFile = 0;  // a version of a document
constexpr int32_t kItemCardImage = 1;
constexpr int32_t kItemAddIn = 2;
constexpr int32_t kItemUserSettings = 3;    // the vault's users file
constexpr int32_t kItemThumbnail = 4;       // never fetched on its own
constexpr int32_t kItemConnectionTest = 5;  // a test transfer whose bytes are dropped
constexpr int32_t kItemColdStored = 6;      // a cold-stored version of a document

// The kind's name in log lines, e.g. "<Normal file>"; "<Unknown file type>" for any
// value outside the table.
std::string gsItemKindName(int32_t kind);

// One archive item: ordered by identifier, then kind.
struct ItemKey {
  int64_t id = 0;
  int32_t kind = 0;
  friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};

// What the caller knows of an item it wants fetched; copied into the download job.
struct ReplicationRequest {
  int32_t fileId = 0;
  int32_t version = -1;          // -1: the latest
  int64_t versionValue = 0;      // kinds 0 and 6: the version UID; else the database's value
  std::vector<int32_t> holders;  // servers holding the item; this server never among them
  DATE date = 0;                 // the version's date as the database gives it
  bool backup = false;           // the document's version backup file instead of a version
};

// The key of a request's item: the version value (the version UID) for kinds 0 and 6,
// the file id for every other kind and for a backup file, so that a document's backup
// file and one of its versions are two items.
ItemKey moItemKey(const ReplicationRequest& request, int32_t kind);
