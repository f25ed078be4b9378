// A vault's type is kept in the machine's secret store, not in the registry, under a
// name derived from the vault's identifier: the VaultID text with its newline
// characters removed and its characters in reverse order. Whoever installs a vault
// stores it; the property readers read it back.
#pragma once

#include <string>

// The secret name of a vault's type for the VaultID text.
std::string gzVaultTypeSecretName(const std::string& vaultId);

// Stores the type under the name derived from the VaultID. False when the identifier
// gives an empty name or the secret store refuses the write.
bool gbStoreVaultType(const std::string& vaultId, const std::string& vaultType);

// The stored type; an empty text when nothing can be read.
std::string gzReadVaultType(const std::string& vaultId);
