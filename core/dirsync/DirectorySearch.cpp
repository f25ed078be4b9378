#include "dirsync/DirectorySearch.h"

#include "platform/Com.h"

HRESULT ghSearchDirectory(const std::string&, std::vector<std::string>&, std::string& errorText,
                          const DirectorySearchOptions&, const std::string&, const std::string&,
                          std::vector<std::string>&) {
  errorText = "The directory search is not available on this server.";
  return E_NOTIMPL;
}
