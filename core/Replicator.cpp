#include "Replicator.h"

#include "SpArchiveRef.h"
#include "platform/Com.h"
#include "platform/Errors.h"

namespace {
constexpr const char* kNotAvailable = "Replication between servers is not available on this server.";
}

Replicator::Replicator(const std::string& vaultName)
    : vaultName_(vaultName), session_(std::make_unique<SpArchiveRef>(vaultName)) {}

Replicator::~Replicator() = default;

void Replicator::mvLoadSchedules() {}
void Replicator::mvRefreshServers() {}
uint64_t Replicator::mullGetNextRunTime() const { return ~uint64_t{0}; }
void Replicator::mvStartFullReplication() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
void Replicator::mvFetchFile() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
