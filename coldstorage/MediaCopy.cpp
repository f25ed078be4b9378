/*
 * Finds a version's copy on the media and opens it without trusting the path in the record. mOpen
 * checks the recorded folder as text, matches it with a schema's media path, then with the
 * registered folders, and only then opens the file, going down from "/". The object it returns
 * owns two descriptors, the file and its folder, plus the file's identity as it was when opened.
 * meDelete relies on all three, so it removes the very file that was opened or nothing.
 */
#include "MediaCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace ColdStorage {
namespace {

// The cast makes a negative value print as eight digits too: 26 gives "0000001a" and -1 gives
// "ffffffff".
std::string hex8(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(value));
  return text;
}

[[noreturn]] void refused(const std::string& why) { plat::throwComError(E_ZLC_CS_FILE_NOT_FOUND, why); }

// Sets the descriptor to -1, so a second call, or a call on one that was never opened, does
// nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

MediaCopy::MediaCopy(MediaCopy&& other) noexcept
    : folderFd_(other.folderFd_),
      fd_(other.fd_),
      stat_(other.stat_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  // The descriptors now belong to the new object; left in the old one, its destructor would close
  // them under the new owner.
  other.folderFd_ = -1;
  other.fd_ = -1;
}

MediaCopy::~MediaCopy() {
  closeFd(fd_);
  closeFd(folderFd_);
}

std::vector<std::string> MediaCopy::gaRegisteredFolders(const std::string& vault) {
  std::optional<std::vector<std::string>> list = settings::goReadMachineList(settings::kColdStorageMedia, 0, vault);
  if (!list) return {};
  std::vector<std::string> folders;
  for (std::string& folder : *list)
    if (!folder.empty()) folders.push_back(std::move(folder));
  return folders;
}

bool MediaCopy::gbIsRegistered(const std::string& mediaPath, const std::vector<std::string>& registered) {
  std::error_code ec;
  const std::string resolved = std::filesystem::canonical(mediaPath, ec).string();
  if (ec || resolved.empty()) return false;
  for (const std::string& folder : registered) {
    // Each entry has its own error code, so a folder that cannot be resolved is skipped and the
    // ones after it are still compared.
    std::error_code own;
    const std::string registeredResolved = std::filesystem::canonical(folder, own).string();
    if (!own && registeredResolved == resolved) return true;
  }
  return false;
}

std::string MediaCopy::gzFolderRefusal(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.front() != '/') return "is not an absolute path.";
  // Running while `at` equals the size lets the last part be checked as well: "/a/.." gives "",
  // "a" and "..", and the third is refused. Empty parts pass, so "/a//b" is accepted.
  for (size_t at = 0; at <= folder.size();) {
    const size_t end = std::min(folder.find('/', at), folder.size());
    const std::string part = folder.substr(at, end - at);
    if (part == "." || part == "..") return "steps through '" + part + "'; a media folder is named directly.";
    at = end + 1;
  }
  return {};
}

MediaCopy MediaCopy::mOpen(const std::string& recordFolder, const std::string& media, int32_t documentId,
                           int32_t version, const std::vector<MediaDescription>& schemas,
                           const std::vector<std::string>& registered, Missing missing, const std::string& name) {
  std::string folder = recordFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (const std::string why = gzFolderRefusal(folder); !why.empty())
    refused("its recorded folder '" + folder + "' " + why);
  const std::string leaf = name.empty() ? hex8(version) : name;
  // The leaf is appended to a path below, so a "/" or a dot name in it would lead out of the
  // document's folder.
  if (leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) refused("'" + leaf + "' is no file name.");
  std::string recordPath = folder, relative = hex8(documentId) + "/" + leaf;
  if (!media.empty()) {
    // With media "T1" the folder "/m/T1" splits into the media path "/m" and the relative path
    // "T1/0000001a/00000003" for document 26, version 3. Without a tag the whole folder is the
    // media path.
    if (plat::baseName(folder) != media || media == "." || media == ".." || media.find('/') != std::string::npos)
      refused("its recorded folder '" + folder + "' is not the folder of its media '" + media + "'.");
    recordPath = plat::parentDirectory(folder);
    relative = media + "/" + relative;
  }
  std::error_code resolveError;
  // A failure is kept rather than thrown here: the loop must first find out whether a schema names
  // this path, which decides between the offline text and the refusal as a foreign folder.
  const std::string resolved = std::filesystem::canonical(recordPath, resolveError).string();
  std::string root;
  bool named = false;  // a schema names the media path as the record spells it
  for (const MediaDescription& schema : schemas) {
    std::string mediaPath = schema.mediaPath;
    while (mediaPath.size() > 1 && mediaPath.back() == '/') mediaPath.pop_back();
    if (mediaPath.empty()) continue;
    named = named || mediaPath == recordPath;
    std::error_code ec;
    const std::string schemaResolved = std::filesystem::canonical(mediaPath, ec).string();
    if (!resolveError && !ec && schemaResolved == resolved) {
      root = resolved;
      break;
    }
  }
  if (root.empty() && resolveError && named)
    refused("the media folder '" + recordPath + "' is not there (" + resolveError.message() +
            "); is the media offline?");
  if (root.empty())
    refused("its recorded folder '" + folder + "' is not the media folder of a cold-storage schema of this " +
            "server for the media '" + media + "' (media paths compared as resolved paths); nothing outside a " +
            "schema's media folder is restored.");
  // Checks the resolved root, the same string that is opened below, and not the spelling in the
  // record.
  if (!gbIsRegistered(root, registered))
    refused("its media folder '" + recordPath + "' is not one that this server's administrator registered for " +
            "the vault's cold storage (the vault key's " + settings::kColdStorageMedia.value +
            "); the vault database's schemas alone never name a folder the server reads or deletes in.");
  MediaCopy copy;
  copy.name_ = leaf;
  copy.path_ = root + "/" + relative;
  int top = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The root is passed without its leading "/", relative to `top`. For "/" itself nothing would
  // remain, so the descriptor is duplicated instead. If `top` failed to open, dup fails too and
  // the check below catches both cases.
  int rootFd = top < 0 || root == "/" ? ::dup(top) : plat::openBeneath(top, root.substr(1), O_RDONLY | O_DIRECTORY);
  // Saved before closeFd, since close may overwrite errno.
  const int rootErr = errno;
  closeFd(top);
  if (rootFd < 0)
    refused("the media folder '" + root + "' cannot be opened (" + std::strerror(rootErr) +
            "); a symbolic link is never followed there.");
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO; fstat
  // below then refuses it. The descriptor of the containing folder is kept for meDelete.
  copy.fd_ = plat::openBeneath(rootFd, relative, O_RDONLY | O_NONBLOCK, &copy.folderFd_);
  const int err = errno;
  closeFd(rootFd);
  if (copy.fd_ < 0) {
    if (err == ENOENT) {
      // Name and path are already set, so the caller can still name the absent copy in its
      // messages.
      if (missing == Missing::kAllowed) return copy;
      refused("its copy '" + copy.path_ + "' is not there.");
    }
    refused("its copy '" + copy.path_ + "' is not a plain file below the media folder (" + std::strerror(err) +
            "); a symbolic link is never followed there.");
  }
  // Asks the open descriptor, not the path, so the type check and the identity kept in stat_
  // belong to the file that will be read.
  if (::fstat(copy.fd_, &copy.stat_) != 0 || !S_ISREG(copy.stat_.st_mode))
    refused("its copy '" + copy.path_ + "' is not a plain file.");
  return copy;
}

MediaCopy::Removal MediaCopy::meDelete() {
  if (fd_ < 0 || folderFd_ < 0) return Removal::kAbsent;
  struct stat now {};
  if (::fstatat(folderFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Removal::kAbsent : Removal::kFailed;
  // Device and inode together identify a file: if inode 50 was opened and the name now leads to
  // inode 61, the new file stays.
  if (now.st_ino != stat_.st_ino || now.st_dev != stat_.st_dev) return Removal::kReplaced;
  // The fsync makes the removal durable. If only the fsync fails the result is kFailed, although
  // the name is already gone.
  if (::unlinkat(folderFd_, name_.c_str(), 0) != 0 || ::fsync(folderFd_) != 0) return Removal::kFailed;
  return Removal::kDeleted;
}

}  // namespace ColdStorage
