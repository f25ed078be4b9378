// The records that the archive procedures of the vault database pass. The field
// order is the one their callers read; where a field's meaning is not plain from its
// callers, it is given at the field.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Time.h"
#include "querrow/SpStr.h"

// One server of a vault.
struct SpCorvaneInfo {
  int32_t miServerId = 0;
  SpStr moName;  // first text: the name under which the server is registered and reached
  int32_t miPort = 0;
  SpStr moAddress;  // second text: a display address; empty unless an administrator set one
  friend bool operator==(const SpCorvaneInfo&, const SpCorvaneInfo&) = default;
};

// A directed link between two servers of a vault, with its routing cost.
struct SpServerLink {
  int32_t miFromServerId = 0;
  int32_t miToServerId = 0;
  int32_t miCost = 0;
  SpStr moText;  // a free note; the router does not read it
  friend bool operator==(const SpServerLink&, const SpServerLink&) = default;
};

// One row of the obsolete-files list: one version of an item that the asking server
// lacks, as held by one other server.
struct SpArchiveInfo {
  int32_t miItemId = 0;
  int32_t miItemType = 0;  // as the database numbers it (archive type + 1)
  int32_t miVersion = 0;
  int32_t miServerId = 0;  // a server that holds this version
  int64_t mllVersionUid = 0;
  int64_t mllFileSize = 0;
  int64_t mllFileTime = 0;  // the version's date as a FILETIME value (0 when unknown)
  friend bool operator==(const SpArchiveInfo&, const SpArchiveInfo&) = default;
};

// One version of a document that the vault has destroyed.
struct StoredVersion {
  int32_t miDocumentId = 0;
  int32_t miVersion = 0;
  friend bool operator==(const StoredVersion&, const StoredVersion&) = default;
};

// A version's time-stamp record as it travels in a request's payload: an 8-byte value
// followed by a 32-bit value, packed to 12 bytes.
#pragma pack(push, 1)
struct SpTimeStamp {
  uint64_t mullValue = 0;
  uint32_t muiValue = 0;
  friend bool operator==(const SpTimeStamp&, const SpTimeStamp&) = default;
};
#pragma pack(pop)
static_assert(sizeof(SpTimeStamp) == 12);

// One file-retrieval record, fields in the order the retrieval log shares with the
// library.
struct GetLogInfo {
  int32_t miFailed = 0;  // 0 when the read succeeded, 1 otherwise
  DATE mdDate = 0;       // time of the retrieval, UTC
  int32_t miLogKind = 0;
  SpStr moText2;
  SpStr moText3;
  int32_t miLogNumber = 0;
  SpStr moFileName;
  int32_t miFileId = 0;
  SpStr moText1;
  SpStr moComputerName;
  int32_t miRevision = 0;
  SpStr moReserved;  // always empty
  friend bool operator==(const GetLogInfo&, const GetLogInfo&) = default;
};

// One version of a document of the file set (mhGetFileSet), as the vault database has
// it for the asking server.
struct FileSetVersion {
  int32_t miDocumentId = 0;
  int32_t miVersion = 0;
  DATE mdDate = 0;            // the version's file date; 0 when the database has none
  bool mbColdStored = false;  // the asking server moved it to cold storage
  int64_t mllVersionUid = 0;
  bool mbToBeChecked = false;  // the asking server holds it (in its folder or cold) and it is not destroyed
  bool mbUidOptional = false;  // the database knows no UID for it
  int64_t mllFileSize = 0;     // the version's size as recorded; 0 when the database has none
  friend bool operator==(const FileSetVersion&, const FileSetVersion&) = default;
};

// One document of the file set: a document (type 1) that the asking server stores.
struct FileSetDocument {
  int32_t miDocumentId = 0;
  SpStr moFileName;                      // empty: the vault database keeps no document names
  SpStr moFolderText;                    // empty, as the file name
  int32_t miKept = 0;                    // the document's latest version
  std::vector<FileSetVersion> versions;  // ascending by version
  friend bool operator==(const FileSetDocument&, const FileSetDocument&) = default;
};
