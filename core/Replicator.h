// The replication controller of one replicated vault, held by the database sessions'
// manager. Replication between servers is not available on this server yet: a
// controller opens its vault's session (so a vault whose database cannot be reached
// is reported), has no schedule, and refuses the replications it is asked for with
// E_NOTIMPL and a description saying so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class SpArchiveRef;

class Replicator {
 public:
  explicit Replicator(const std::string& vaultName);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }
  void mvLoadSchedules();
  void mvRefreshServers();
  // The next run as a local FILETIME value; all bits set when there is none.
  uint64_t mullGetNextRunTime() const;
  void mvStartFullReplication();
  void mvFetchFile();

 private:
  std::string vaultName_;
  std::unique_ptr<SpArchiveRef> session_;
};
