#include "LsaPasswordStore.h"

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// Overwrites a buffer that held a password before it is released.
void wipe(std::vector<uint8_t>& b) {
  if (!b.empty()) ::explicit_bzero(b.data(), b.size());
  b.clear();
}

}  // namespace

std::string gzRetrievePrivateData(const std::string& name) {
  std::vector<uint8_t> bytes;
  HRESULT hr = plat::secretRetrieve(name, bytes);
  if (FAILED(hr)) plat::throwComError(hr);
  std::string text = plat::fromUtf16le(bytes);
  wipe(bytes);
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
  wipe(bytes);
  if (FAILED(hr)) plat::throwComError(hr);
}
