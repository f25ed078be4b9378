// The directory synchronisation's settings of a vault database session: the settings
// (a number -> text map; which numbers mean what is the synchronisation's business) and
// the property mapping (card field label, logical name, directory attribute), in its
// order. Calls hold the session's lock, run in one transaction and bind every value;
// failures are E_KESH_DATABASE_ACCESS (E_INVALIDARG for a text that is not valid
// UTF-8 or holds a NUL).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpUserRecords.h"

class SpMgr;

class SpSettings {
 public:
  explicit SpSettings(SpMgr& mgr) : mgr_(mgr) {}

  // The settings; the map is emptied first. An empty map: the vault is not set up.
  HRESULT mhGetADSettings(std::map<int32_t, std::string>& settings);
  // Replaces the settings by `settings`.
  HRESULT mhSetADSettings(const std::map<int32_t, std::string>& settings);
  // The mapping in its order; the list is emptied first.
  HRESULT mhGetADPropertyMapping(Lst<SpPropertyMapping>& mapping);
  // Replaces the mapping by `mapping`, in its order.
  HRESULT mhSetADPropertyMapping(const Lst<SpPropertyMapping>& mapping);

 private:
  SpMgr& mgr_;
};
