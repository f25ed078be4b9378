/*
 * Checks a document index received from another server before any file name in it is used here.
 * The size is tested first, then the archive's own parser fills the index, and then the document's
 * name and each version's name are examined. A failure at any step ends in one kind of error that
 * names the source.
 */
#include "replication/PeerIndex.h"

#include "UsablePath.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

void gvParsePeerIndex(const std::string& bytes, const std::string& source, VersionIndex& index) {
  // The steps below have no return after a call to this, so they depend on it leaving by
  // exception.
  const auto refuse = [&](const std::string& why) {
    plat::throwComError(E_ZLC_IO_ERROR, "The index file from " + source + " is refused: " + why);
  };
  if (bytes.size() > kMaxPeerIndexBytes)
    refuse(std::to_string(bytes.size()) + " bytes, more than " + std::to_string(kMaxPeerIndexBytes));
  try {
    index.mhParse(bytes, source);
  } catch (const plat::ComError& e) {
    refuse(e.Description().empty() ? "not an index" : e.Description());
  }
  if (!gbIsSafeNameComponent(index.mzGetFileName())) refuse("its file name is not one plain name");
  // The folder's own name is a stand-in: only whether a name stays inside matters.
  const std::string folder = "/folder";
  for (const auto& [version, entry] : index.moGetVersions()) {
    std::string name;
    try {
      name = index.mzGetVersionFileName(folder, version);
    } catch (const plat::ComError&) {
      refuse("the file name of version " + std::to_string(version) + " would leave the document's folder");
    }
    // The prefix "/folder/" takes positions 0 to 7, so a further slash is sought from position 8:
    // "/folder/a.1" passes, while "/folder/sub/a.1" has one at 11 and is refused.
    if (name.compare(0, folder.size() + 1, folder + "/") != 0 || name.find('/', folder.size() + 1) != std::string::npos)
      refuse("the file name of version " + std::to_string(version) + " would leave the document's folder");
  }
}
