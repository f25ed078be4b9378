/*
 * Reads a vault's stored property mapping into plain entries, or into the one text that the
 * directory look-ups take.
 */
#include "dirsync/VaultPropertyMapping.h"

#include "platform/Com.h"
#include "querrow/Lst.h"
#include "querrow/SpSettings.h"

HRESULT ghReadPropertyMapping(SpMgrPtr session, std::vector<PropertyMappingEntry>& entries) {
  // Cleared before the session is checked, so that a caller's old entries do not outlive a
  // failure.
  entries.clear();
  if (!session) return E_POINTER;
  Lst<SpPropertyMapping> stored;
  const HRESULT hr = SpSettings(*session.get()).mhGetADPropertyMapping(stored);
  if (FAILED(hr)) return hr;
  for (LstPosition p = stored.GetHeadPosition(); p;) {
    const SpPropertyMapping& m = stored.GetNext(p);
    entries.push_back({m.moCardFieldLabel.str(), m.moLogicalName.str(), m.moDirectoryAttribute.str()});
  }
  return S_OK;
}

std::string gzGetPropertyMappingText(SpMgrPtr session) {
  std::vector<PropertyMappingEntry> entries;
  // A failed read and a mapping without entries look alike here.
  if (FAILED(ghReadPropertyMapping(std::move(session), entries))) return {};
  return gzGetPropertyMappingText(entries);
}
