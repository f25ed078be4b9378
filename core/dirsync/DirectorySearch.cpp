/*
 * Lists the users of a group through ghExpandDirectoryGroup, or reads the pictures of named users
 * from the catalog. The listing of pictures and the look-up of a single one share searchPictures
 * and differ in what their callback does with a hit: one passes it to the installed writer, the
 * other keeps the bytes. The writer is process-wide state behind a mutex, and it has to be
 * installed before a listing can return lines.
 */
#include "dirsync/DirectorySearch.h"

#include <ldap.h>

#include <functional>
#include <memory>
#include <mutex>

#include "GlobalCatalog.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/DirectoryObjects.h"
#include "dirsync/GroupExpansion.h"
#include "platform/Com.h"

namespace {

constexpr size_t kNamesPerSearch = 100;

std::mutex writerLock;
DirectoryPictureWriter pictureWriter;

// Hands out a copy, so that the writer runs without the lock; a writer installed during a listing
// takes effect from the next one.
DirectoryPictureWriter currentWriter() {
  std::lock_guard<std::mutex> hold(writerLock);
  return pictureWriter;
}

// The pictures (thumbnailPhoto, else jpegPhoto) of the users the catalog finds for
// `names`, a hundred names per search, each to `found` with the name it was found under
// (the user principal name, else the account name). False when a search failed.
bool searchPictures(GlobalCatalog& catalog, const std::vector<std::string>& names,
                    const std::function<void(const std::string& name, const std::string& bytes)>& found) {
  // 250 names make three filters of 100, 100 and 50 names, and each filter is run once per naming
  // context.
  for (size_t first = 0; first < names.size(); first += kNamesPerSearch) {
    std::string filter = "(&(objectClass=user)(objectCategory=person)(|";
    for (size_t i = first; i < names.size() && i < first + kNamesPerSearch; ++i) {
      // Escaped because a parenthesis or an asterisk in a name would otherwise be read as filter
      // syntax.
      const std::string value = gzEscapeFilterValue(names[i]);
      filter += "(userPrincipalName=" + value + ")(sAMAccountName=" + value + ")";
    }
    filter += "))";
    for (const std::string& base : dirsync::gvBasesOf(catalog, "")) {
      DirectorySearch search;
      search.base = base;
      search.filter = filter;
      search.attributes = {"userPrincipalName", "sAMAccountName", "thumbnailPhoto", "jpegPhoto"};
      search.pageSize = 100;
      std::vector<DirectoryEntry> entries;
      // The first failed search ends the run; hits already given to `found` are not taken back.
      if (catalog.mrClient().miSearch(search, entries) != LDAP_SUCCESS) return false;
      for (const DirectoryEntry& e : entries) {
        std::string bytes = e.mzFirst("thumbnailPhoto");
        if (bytes.empty()) bytes = e.mzFirst("jpegPhoto");
        if (bytes.empty()) continue;
        std::string name = e.mzFirst("userPrincipalName");
        if (name.empty()) name = e.mzFirst("sAMAccountName");
        found(name, bytes);
      }
    }
  }
  return true;
}

HRESULT userPictures(const std::vector<std::string>& names, const std::string& vault, std::vector<std::string>& lines) {
  std::unique_ptr<GlobalCatalog> catalog;
  if (ghGetGlobalCatalog(catalog) != S_OK) return S_OK;
  const DirectoryPictureWriter writer = currentWriter();
  if (!writer) return S_OK;
  // The result is not looked at, so the lines listed before a failed search stay in the answer.
  searchPictures(*catalog, names, [&](const std::string& name, const std::string& bytes) {
    std::string path, file;
    if (!writer(vault, name, bytes, path, file)) return;
    lines.push_back(name);
    lines.push_back(path);
    lines.push_back(file);
  });
  return S_OK;
}

}  // namespace

void gvSetDirectoryPictureWriter(DirectoryPictureWriter writer) {
  std::lock_guard<std::mutex> hold(writerLock);
  pictureWriter = std::move(writer);
}

HRESULT ghSearchDirectory(const std::string& searchText, std::vector<std::string>& names, std::string& errorText,
                          const DirectorySearchOptions& options, const std::string& extraText,
                          const std::string& vaultText, std::vector<std::string>& secondLines) {
  errorText.clear();
  // With the picture option but no names, the call goes on to the expansion and ends with the
  // failure for an empty search text.
  if (options.picture && searchText.empty() && !names.empty()) return userPictures(names, vaultText, secondLines);
  GroupExpansionOptions how;
  how.fullDetails = options.f != 0 || options.g != 0;
  how.mapping = extraText;
  // The expansion fills a list of its own, so that `names` keeps the caller's content when it
  // fails.
  std::vector<std::string> texts;
  const HRESULT hr =
      searchText.empty() ? static_cast<HRESULT>(0x80072115u) : ghExpandDirectoryGroup(searchText, texts, how);
  if (FAILED(hr)) {
    errorText = "The group '" + searchText + "' could not be expanded.";
    return hr;
  }
  if (!options.picture) names = std::move(texts);
  return hr;
}

HRESULT ghGetDirectoryUserPicture(const std::string& name, std::string& bytes) {
  bytes.clear();
  std::unique_ptr<GlobalCatalog> catalog;
  const HRESULT hr = ghGetGlobalCatalog(catalog);
  // Unlike the listing, this look-up reports a catalog that cannot be opened, so the caller can
  // tell it from a user without a picture.
  if (hr != S_OK) return hr;
  int count = 0;
  if (!searchPictures(*catalog, {name}, [&](const std::string&, const std::string& found) {
        if (++count == 1) bytes = found;
      }))
    return E_FAIL;
  // A name that several users carry names none of them.
  if (count > 1) bytes.clear();
  return S_OK;
}
