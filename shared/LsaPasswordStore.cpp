#include "LsaPasswordStore.h"

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {}  // namespace

std::string gzRetrievePrivateData(const std::string& name) {
  std::vector<uint8_t> bytes;
  HRESULT hr = plat::secretRetrieve(name, bytes);
  if (FAILED(hr)) plat::throwComError(hr);
  std::string text = plat::fromUtf16le(bytes);
  plat::wipeSecret(bytes);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    ::explicit_bzero(text.data() + nul, text.size() - nul);
    text.resize(nul);
  }
  return text;
}

void gvStorePrivateData(const std::string& name, const std::string& secret) {
  std::vector<uint8_t> bytes = plat::toUtf16le(secret);
  HRESULT hr = plat::secretStore(name, bytes);
  plat::wipeSecret(bytes);
  if (FAILED(hr)) plat::throwComError(hr);
}
