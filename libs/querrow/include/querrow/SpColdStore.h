// The cold-storage procedures of a vault's database session: the schemas of a server,
// the operations that move a schema's versions to cold storage, and the records of
// the copies. Each call runs in one transaction under the session's lock; values are
// always bound. Failures are negative results (E_KESH_DATABASE_ACCESS with the
// driver's text as the session's last error), as with SpArchive.
//
// Documents are the items of type 1 (archive type 0). A version is cold on a server
// while cv_cold_storage holds an unrestored record of it for that server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "platform/Types.h"
#include "querrow/ColdStorageRecords.h"

class SpMgr;

class SpColdStore {
 public:
  struct Schema {
    int32_t miSchemaId = 0;
    std::string moSchedule;
    friend bool operator==(const Schema&, const Schema&) = default;
  };

  explicit SpColdStore(SpMgr& mgr) : mgr_(mgr) {}

  // The schemas of the server, by id.
  HRESULT mhGetSchemas(int32_t serverId, std::vector<Schema>& schemas);
  // The media of the server's schemas whose media tag is `mediaTag` (compared as
  // stored), by schema id: where a restore may look for a copy recorded with that tag.
  HRESULT mhGetMediaOfTag(int32_t serverId, const std::string& mediaTag,
                          std::vector<ColdStorage::MediaDescription>& media);
  // S_OK with `exists` set.
  HRESULT mbSchemaExists(int32_t schemaId, bool& exists);
  // Begins the server's next operation of the schema: its media description and its
  // versions (held by the server, not its backups, not cold there, all but the
  // schema's keep_latest latest of each document, by document and version, at most
  // max_items). With the schema's min_age_days above 0, only versions whose file date
  // (cv_versions.file_date, an OLE date; 0 unknown) lies that many days before `now` or
  // earlier. An operation of the server that was not ended is dropped first.
  // E_INVALIDARG for a schema the server does not have.
  HRESULT mhBeginOperation(int32_t serverId, int32_t schemaId, ColdStorage::MediaDescription& description,
                           std::vector<ColdStorage::Item>& items, DATE now = 0);
  // Records that the version's checked copy lies in the media folder `folder`, stored
  // at `completed` (an OLE date), with the copy's size in bytes and SHA-256 digest (hex)
  // that its restore checks: the version is cold on the server from now on.
  HRESULT mhRecordMediaCopy(int32_t serverId, const ColdStorage::Item& item, const std::string& mediaTag,
                            const std::string& folder, DATE completed, int64_t fileSize, const std::string& sha256);
  // Ends the server's operation. The records of failed versions of the operation are
  // taken back (their archive copy stays); already-cold versions keep theirs.
  HRESULT mhEndOperation(int32_t serverId, const std::vector<ColdStorage::Item>& alreadyCold,
                         const std::vector<ColdStorage::Item>& failed);
  // After a delete operation: the server no longer holds these versions.
  HRESULT mhDeleteFilesFromDB(const std::vector<ColdStorage::Item>& items, int32_t serverId);

  // --- Records left half-done (a kill between the archive's and the database's step) ---
  // The server's records not marked restored whose versions no operation of the server
  // lists, by document and version: the records a heal may look at.
  HRESULT mhGetMediaRecords(int32_t serverId, std::vector<ColdStorage::MediaRecord>& records);
  // Marks the server's record of the version restored (with the request value), only
  // while it is not marked and no operation of the server lists the version (a run that
  // lists it finishes it itself). S_OK with `marked` set to whether this call marked it.
  HRESULT mhMarkRestoredUnlessListed(int32_t serverId, const ColdStorage::Item& item, int32_t requestValue,
                                     bool& marked);
  // Takes back such a mark: the record says the version is on the media again.
  HRESULT mhUnmarkRestored(int32_t serverId, const ColdStorage::Item& item);
  // Drops the server's operation that was begun and not ended, giving its versions with
  // the media of their schema (a schema gone meanwhile gives an empty description).
  HRESULT mhDropOperation(int32_t serverId, std::vector<ColdStorage::OperationItem>& items);

 private:
  SpMgr& mgr_;
};
