// The database side of a cold-storage run over a vault's session: the SpColdStore
// procedures for this server. A negative result becomes plat::ComError with that code
// and the error information the session left on the thread.
#pragma once

#include <cstdint>

#include "ColdStorage.h"
#include "querrow/SpColdStore.h"

class SpMgr;

namespace ColdStorage {

class DbSource : public ISource {
 public:
  DbSource(SpMgr& session, int32_t serverId) : store_(session), serverId_(serverId) {}

  void mhBeginOperation(int32_t schemaId, MediaDescription& description, std::vector<Item>& items) override;
  void mhEndOperation(const std::vector<Item>& alreadyCold, const std::vector<Item>& failed) override;
  bool mbSchemaExists(int32_t schemaId) override;
  void mhDeleteFilesFromDB(const std::vector<Item>& items) override;
  void mhRecordMediaCopy(const Item& item, const MediaDescription& description, const std::string& folder, int64_t size,
                         const std::string& sha256) override;
  void mhGetMediaOfTag(const std::string& mediaTag, std::vector<MediaDescription>& media) override;
  void mhGetMediaRecords(std::vector<MediaRecord>& records) override;
  bool mbMarkRestoredUnlessListed(const Item& item, int32_t requestValue) override;
  void mhUnmarkRestored(const Item& item) override;
  void mhDropOperation(std::vector<OperationItem>& items) override;

 private:
  SpColdStore store_;
  int32_t serverId_;
};

// The plug-in's entry point: one call of the cold-storage run for the schema, on the
// vault's session (not taken or released here).
void gvDoColdStorage(ICorvane& host, IErrLog& log, SpMgr* session, long schemaId);

}  // namespace ColdStorage
