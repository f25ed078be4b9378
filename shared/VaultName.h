// Which vault names may reach a registry key or a folder name.
#pragma once

#include <string>

// Not empty, at most 255 UTF-16 units, valid UTF-8, no path or key separator ("\" or
// "/"), no control character, not "." or "..". A name from a caller that fails this
// can name no vault.
bool gbIsValidVaultName(const std::string& name);
