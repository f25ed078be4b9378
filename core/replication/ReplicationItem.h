// What replication copies: the kinds of archive item, the key that names one item in
// the start gate and the job pool, and the record of one replicated item.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "CHeader.h"
#include "platform/Time.h"

// Item kinds, stored in every download job: an item's kind is numbered as the archive
// type the file protocol carries for it. The vault database numbers an item's file type
// as its kind + 1.
inline constexpr int32_t kItemNormalFile = kArchiveTypeDocument;  // a version of a document
inline constexpr int32_t kItemCardImage = kArchiveTypeCardImage;
inline constexpr int32_t kItemAddIn = kArchiveTypeAddIn;
inline constexpr int32_t kItemUserSettings = kArchiveTypeUsersFile;         // the vault's users file
inline constexpr int32_t kItemThumbnail = kArchiveTypeThumbnails;           // never fetched on its own
inline constexpr int32_t kItemConnectionTest = kArchiveTypeConnectionTest;  // a test transfer whose bytes are dropped
inline constexpr int32_t kItemColdStored = kArchiveTypeColdStored;          // a cold-stored version of a document

// The kind's name in log lines, e.g. "<Normal file>"; "<Unknown file type>" for any
// value outside the table.
std::string gsItemKindName(int32_t kind);

// One archive item: ordered by identifier, then kind.
struct ItemKey {
  int64_t id = 0;
  int32_t kind = 0;
  friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};

// One replicated item, the one record of it from the request that finds it missing
// here, through the download job that waits in the pool, to the attempt that fetches
// it (ItemFetch). A request fills in what it knows (kind, file, version or UID,
// folder, who asks); the controller completes it from the vault database (the version
// number, the UID, the holders, the date, the recorded size, the vault) before the job
// is made, and the job hands it on to each attempt with the servers waiting for it.
// The job's own state (priority, sources, tries, its schedule, its session) is not
// part of the item: it is the job's (DownloadJob::Params).
struct ReplicatedItem {
  std::string vault;               // the vault's name
  std::string localPath;           // the item's folder in this server's archive
  int32_t kind = kItemNormalFile;  // kItem*: also the archive type the protocol carries
  int32_t fileId = 0;
  int32_t version = -1;          // -1: the latest; card images and add-ins: 1
  int64_t versionUid = 0;        // kinds 0 and 6: the version's UID; else the database's value
  int64_t fileSize = -1;         // as the vault database records it; -1: not known
  DATE date = 0;                 // the version's date as the database gives it (the thumbnail's key)
  bool backup = false;           // the document's version backup file instead of a version
  std::vector<int32_t> holders;  // servers holding the item; this server never among them
  int32_t logNumber = 0;         // the asking request's log number (the job's caller value)
  // Another server of the vault that asks for the item for its own replication (its id;
  // 0: a client or this server). No route back through it is taken. A document's index
  // (version 0) with a UID asked by such a server is wanted with that version, which is
  // fetched when this server lacks it (PeerRequest.h).
  int32_t askingServer = 0;
  // The servers that wait for the item through the asking server (or, in an attempt,
  // through this server): no route through them is taken, and the requests to a source
  // name them (PeerRequest.h), so that no server that waits for the item is asked for it.
  std::vector<int32_t> waitingServers;
};

// The key of an item: the version UID for kinds 0 and 6, the file id for every other
// kind and for a backup file, so that a document's backup file and one of its versions
// are two items.
ItemKey moItemKey(const ReplicatedItem& item);
