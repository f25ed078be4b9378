/*
 * Passes the database work of a cold-storage run on to the store object, and turns each returned
 * result code into an exception, so callers get no code to test. The server id given at
 * construction goes into the store calls that concern one server's rows. gvDoColdStorage builds
 * such a source on the caller's session and hands it to the run, which then reaches the database
 * through it.
 */
#include "DbSource.h"

#include "platform/Errors.h"
#include "platform/Time.h"
#include "querrow/SpMgr.h"

namespace ColdStorage {

void DbSource::mhBeginOperation(int32_t schemaId, MediaDescription& description, std::vector<Item>& items) {
  // A DATE counts days, with the time of day as its fraction, so 18:00 local time ends in .75. It
  // is taken on this server's clock, not the database's.
  SYSTEMTIME now;
  GetLocalTime(&now);
  DATE today = 0;
  SystemTimeToVariantTime(&now, &today);
  plat::checkResult(store_.mhBeginOperation(serverId_, schemaId, description, items, today));
}

void DbSource::mhEndOperation(const std::vector<Item>& alreadyCold, const std::vector<Item>& failed) {
  plat::checkResult(store_.mhEndOperation(serverId_, alreadyCold, failed));
}

bool DbSource::mbSchemaExists(int32_t schemaId) {
  bool exists = false;
  // The schema is looked up by its id alone; no server id narrows the question.
  plat::checkResult(store_.mbSchemaExists(schemaId, exists));
  return exists;
}

void DbSource::mhDeleteFilesFromDB(const std::vector<Item>& items) {
  plat::checkResult(store_.mhDeleteFilesFromDB(items, serverId_));
}

void DbSource::mhRecordMediaCopy(const Item& item, const MediaDescription& description, const std::string& folder,
                                 int64_t size, const std::string& sha256) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  DATE completed = 0;
  SystemTimeToVariantTime(&now, &completed);
  plat::checkResult(store_.mhRecordMediaCopy(serverId_, item, description.mediaTag, folder, completed, size, sha256));
}

void DbSource::mhGetMediaOfTag(const std::string& mediaTag, std::vector<MediaDescription>& media) {
  plat::checkResult(store_.mhGetMediaOfTag(serverId_, mediaTag, media));
}

void DbSource::mhGetMediaRecords(std::vector<MediaRecord>& records) {
  plat::checkResult(store_.mhGetMediaRecords(serverId_, records));
}

bool DbSource::mbMarkRestoredUnlessListed(const Item& item, int32_t requestValue) {
  bool marked = false;
  plat::checkResult(store_.mhMarkRestoredUnlessListed(serverId_, item, requestValue, marked));
  return marked;
}

void DbSource::mhUnmarkRestored(const Item& item) { plat::checkResult(store_.mhUnmarkRestored(serverId_, item)); }

void DbSource::mhDropOperation(std::vector<OperationItem>& items) {
  plat::checkResult(store_.mhDropOperation(serverId_, items));
}

void gvDoColdStorage(ICorvane& host, IErrLog& log, SpMgr* session, long schemaId) {
  // Must come before the dereference below, which would be undefined on a null session.
  if (!session) plat::throwComError(E_POINTER);
  DbSource source(*session, host.miGetServerId());
  gvRunColdStorage(host, log, source, static_cast<int32_t>(schemaId));
}

}  // namespace ColdStorage
