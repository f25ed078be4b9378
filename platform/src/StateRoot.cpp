/*
 * Chooses the folder that holds the program's state, and keeps what lies in it private and owned
 * by the right account. The choice follows one order: the fixed root, the override, CORVANE_ROOT,
 * a checkout's state folder, then the installed default. The strings behind it share g_rootMutex,
 * while the environment is read afresh on each call that gets that far. When the superuser runs
 * the program on a root that belongs to another account, new files and folders are handed to that
 * account, or the process turns into it for good.
 */
#include "platform/StateRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/Installation.h"
#include "platform/Process.h"

namespace plat {

// Wording for people only: nothing here reads it, so a change to the order in chooseStateRoot()
// has to be repeated in this text.
const char* const kStateRootRule =
    "$CORVANE_ROOT, else <checkout>/state for a program run from a checkout's build*/bin folder "
    "(as ./scripts/run.sh), else /var/lib/corvane";

namespace {
// Guards the three strings below; in each of them an empty string means "not set".
std::mutex g_rootMutex;
std::string g_rootOverride;
std::string g_rootFixed;  // fixStateRoot(): wins over everything else
std::string g_rootMade;   // the root last made sure of; asked many times a second

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lone "/" keeps its slash, so the filesystem root does not turn into an empty path.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

// Example: "/src/build-debug/bin" gives "/src/state", provided that /src/scripts/run.sh is a
// regular file. An empty result means the program does not run from a checkout.
std::string checkoutStateRoot(const std::string& programDirectory) {
  const std::string bin = withoutTrailingSlash(programDirectory);
  if (bin.empty() || bin[0] != '/' || baseName(bin) != "bin") return {};
  const std::string build = parentDirectory(bin);
  // A prefix test: "build" and "build-debug" pass, "rebuild" does not.
  if (baseName(build).rfind("build", 0) != 0) return {};
  const std::string checkout = parentDirectory(build);
  if (checkout.empty() || checkout == build || !isRegularFile(checkout + "/scripts/run.sh")) return {};
  // A checkout at "/" gives "/state", not "//state".
  return (checkout == "/" ? std::string() : checkout) + "/state";
}

namespace {
// Like withoutTrailingSlash() but without a copy: the view points into the caller's characters and
// lives no longer than they do.
std::string_view trimmedRoot(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The Checkout rule's or the Default rule's choice: the program's folder does not change
// while it runs, so it is looked at once.
const StateRootChoice& fixedChoice() {
  static const StateRootChoice choice = [] {
    const std::string checkout = checkoutStateRoot(executableDirectory());
    return checkout.empty() ? StateRootChoice{kInstalledStateRoot, StateRootSource::Default}
                            : StateRootChoice{withoutTrailingSlash(checkout), StateRootSource::Checkout};
  }();
  return choice;
}
}  // namespace

StateRootChoice chooseStateRoot() {
  StateRootChoice choice;
  {
    // The lock covers the two strings only; the override is copied out, so the rest works without
    // it.
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (!g_rootFixed.empty()) return {g_rootFixed, StateRootSource::Fixed};
    choice.path = g_rootOverride;
  }
  if (!choice.path.empty()) {
    choice.source = StateRootSource::Override;
  } else if (const char* env = std::getenv("CORVANE_ROOT"); env && *env) {
    // Reached only for a value with at least one character: an empty CORVANE_ROOT counts as unset.
    choice = {env, StateRootSource::Environment};
  } else {
    return fixedChoice();
  }
  choice.path = withoutTrailingSlash(choice.path);
  return choice;
}

// Follows the same order as chooseStateRoot() without copying the root. Only the root's side is
// trimmed, so with the root "/srv/a/" the path "/srv/a" matches and "/srv/a/" does not.
bool isStateRoot(std::string_view path) {
  {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    // No trimming here: fixStateRoot() stored the path already trimmed.
    if (!g_rootFixed.empty()) return g_rootFixed == path;
    if (!g_rootOverride.empty()) return trimmedRoot(g_rootOverride) == path;
  }
  if (const char* env = std::getenv("CORVANE_ROOT"); env && *env) return trimmedRoot(env) == path;
  return fixedChoice().path == path;
}

// Tells how a path relates to the root. The order of the tests matters: a path that holds the root
// is settled first, then names below the resolved root are tried, and identity serves where names
// do not tell.
StateRootPlace stateRootPlace(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return StateRootPlace::Outside;
  if (pathIsWithin(root, path) || pathIsWithinByIdentity(root, path)) return StateRootPlace::HoldsRoot;
  const std::string vaults = root + "/" + kStateVaultsFolder;
  const std::string resolved = resolvedPath(path), resolvedRoot = resolvedPath(root);
  // For a root of "/" the prefix stays "/", as "//" would match no resolved path.
  const std::string prefix = resolvedRoot == "/" ? resolvedRoot : resolvedRoot + "/";
  if (resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0) {
    // The first name below the root: with the root "/var/lib/corvane" the prefix has 17
    // characters, so "/var/lib/corvane/keys/a" gives "keys". Without a further slash, find()
    // returns npos and substr() takes the rest.
    const std::string first = resolved.substr(prefix.size(), resolved.find('/', prefix.size()) - prefix.size());
    for (const char* name : kStateServerDataFolders)
      if (first == name) return StateRootPlace::ServerData;
    // An entry of the root that is there and is no folder is one of the server's files.
    struct stat st {};
    if (::lstat((resolvedRoot + "/" + first).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return StateRootPlace::ServerData;
    // The name was not on the list, but the path may still reach one of those folders by another
    // way.
    for (const char* name : kStateServerDataFolders)
      if (pathIsWithinByIdentity(path, root + "/" + name)) return StateRootPlace::ServerData;
    return StateRootPlace::Inside;
  }
  // Inside the root by identity though its resolved name lies elsewhere: only the vaults folder
  // counts as Inside, and the rest gets the stricter answer.
  if (pathIsWithinByIdentity(path, root))
    return pathIsWithinByIdentity(path, vaults) ? StateRootPlace::Inside : StateRootPlace::ServerData;
  return StateRootPlace::Outside;
}

std::string stateRootPlaceText(const std::string& path, const std::string& root, StateRootPlace place) {
  switch (place) {
    case StateRootPlace::Outside:
      return {};
    case StateRootPlace::HoldsRoot:
      return path + " is the state root " + root + " or holds it";
    case StateRootPlace::ServerData:
      return path + " lies in the server's own data in the state root " + root +
             " (its settings, secrets, keys and logs)";
    case StateRootPlace::Inside:
      return path + " lies in the state root " + root;
  }
  // Reached only by a value outside the enumeration; with no default label the compiler can warn
  // about a new place that has no text.
  return {};
}

std::string stateRootDescription() {
  const StateRootChoice choice = chooseStateRoot();
  switch (choice.source) {
    case StateRootSource::Fixed:
      return choice.path + " (the installed state root: the only one for a program run for another account)";
    case StateRootSource::Override:
      return choice.path + " (given with --root)";
    case StateRootSource::Environment:
      return choice.path + " (from CORVANE_ROOT)";
    case StateRootSource::Checkout:
      return choice.path + " (this checkout's state folder, which ./scripts/run.sh uses)";
    case StateRootSource::Default:
      break;
  }
  return choice.path + " (the default; CORVANE_ROOT or --root names another)";
}

namespace {

// The owner of the state root when this process is the superuser and the root belongs
// to another account; false otherwise (nothing to give), with `err` set when the root
// cannot be looked at.
bool foreignOwner(uid_t& uid, gid_t& gid, int& err) {
  err = 0;
  // Only the superuser can give files away, so for other accounts this is a quiet "nothing to do"
  // with err 0.
  if (::geteuid() != 0) return false;
  struct stat root {};
  if (::stat(chooseStateRoot().path.c_str(), &root) != 0) {
    err = errno;
    return false;
  }
  if (root.st_uid == 0) return false;
  uid = root.st_uid;
  gid = root.st_gid;
  return true;
}

// Returns 0 or an errno value. lstat and lchown act on a link itself, so the target of a link
// never changes hands.
int giveTo(const char* path, uid_t uid, gid_t gid) {
  struct stat own {};
  if (::lstat(path, &own) != 0) return errno;
  if (own.st_uid == uid && own.st_gid == gid) return 0;
  return ::lchown(path, uid, gid) == 0 ? 0 : errno;
}

// nftw has no context argument: the owner of the walk under way (one at a time).
std::mutex g_treeMutex;
uid_t g_treeUid = 0;
gid_t g_treeGid = 0;
int g_treeErr = 0;

// Returns 0 even after a failure, because another value would end the walk. The first error is
// kept for the caller and the remaining entries still get their turn.
int giveEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (const int err = giveTo(path, g_treeUid, g_treeGid); err != 0 && g_treeErr == 0) g_treeErr = err;
  return 0;
}

// Takes "other" off one entry (not a link); true when its mode changed.
bool tightenEntry(const std::string& path, bool& isFolder) {
  struct stat st {};
  isFolder = false;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  isFolder = S_ISDIR(st.st_mode);
  if ((st.st_mode & S_IRWXO) == 0) return false;
  // The mask 07777 drops the file type bits and leaves the set-id and sticky bits alone: 0100644
  // becomes 0640.
  return ::chmod(path.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXO)) == 0;
}

// The folder and its entries down to `depth` levels.
int tightenTree(const std::string& folder, int depth) {
  bool isFolder = false;
  int changed = tightenEntry(folder, isFolder) ? 1 : 0;
  if (!isFolder || depth == 0) return changed;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return changed;
  // The names are gathered and the folder closed before going deeper, so one descriptor is open at
  // a time whatever the depth.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) changed += tightenTree(folder + "/" + name, depth - 1);
  return changed;
}

}  // namespace

// The umask belongs to the whole process and affects files and folders made after this call.
void useStateRootUmask() { ::umask(kStateRootUmask); }

int giveToStateRootOwner(const std::string& path) {
  uid_t uid = 0;
  gid_t gid = 0;
  int err = 0;
  if (!foreignOwner(uid, gid, err)) return err;
  return giveTo(path.c_str(), uid, gid);
}

int giveTreeToStateRootOwner(const std::string& path) {
  uid_t uid = 0;
  gid_t gid = 0;
  int err = 0;
  if (!foreignOwner(uid, gid, err)) return err;
  // Held for the whole walk, since giveEntry() reads its owner from the globals.
  std::lock_guard<std::mutex> lock(g_treeMutex);
  g_treeUid = uid;
  g_treeGid = gid;
  g_treeErr = 0;
  // FTW_PHYS keeps the walk from following links. giveEntry() returns 0, so another value means
  // the walk itself failed; EIO stands in if errno was left at 0, so that a failure is never
  // reported as success.
  if (::nftw(path.c_str(), giveEntry, 16, FTW_PHYS) != 0) return errno ? errno : EIO;
  return g_treeErr;
}

// Makes the folder and its missing parents; true when a folder is there at the end. A folder that
// already exists keeps its mode and owner.
bool makeServiceDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  // Parents get the owner's full rights on top of `mode`, since without them the next level could
  // not be made. The result is ignored because the mkdir below fails if a parent is missing.
  if (slash != std::string::npos && slash > 0) makeServiceDirs(path.substr(0, slash), mode | 0700);
  // EEXIST here means someone else made the entry after the check above; that is fine if it is a
  // folder.
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  giveToStateRootOwner(path);
  return true;
}

int makeServiceFile(const std::string& path) {
  // O_EXCL leaves an existing file as it is, owner and content alike, and the next line counts
  // that as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  ::close(fd);
  return giveToStateRootOwner(path);
}

// Returns 0 with an empty `account` when there was nothing to change, 0 with a name after the
// switch, or an errno value.
int becomeStateRootOwner(std::string& account) {
  account.clear();
  uid_t uid = 0;
  gid_t gid = 0;
  int err = 0;
  if (!foreignOwner(uid, gid, err)) return err;
  const passwd* pw = ::getpwuid(uid);
  // An account without a passwd entry goes by its number, keeps the root folder's group and loses
  // all its supplementary groups.
  const std::string name = pw ? pw->pw_name : std::to_string(uid);
  if (pw) gid = pw->pw_gid;
  // Groups first (they need the superuser), then the group, then the user.
  if ((pw ? ::initgroups(pw->pw_name, gid) : ::setgroups(0, nullptr)) != 0) return errno;
  // Real, effective and saved ids all change, so the process cannot switch back to the superuser.
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return errno;
  account = name;
  return 0;
}

// Depth 2 covers the root, its entries and the entries of its folders.
int tightenStateRoot() { return tightenTree(chooseStateRoot().path, 2); }

// A relative or empty path changes nothing and returns 0.
int tightenFolder(const std::string& folder, int depth) {
  return !folder.empty() && folder[0] == '/' ? tightenTree(folder, depth) : 0;
}

// Returns the chosen root and makes the folder if needed. The folder is made outside the lock, and
// its path is remembered only on success, so after a failure the next call tries again; a changed
// root differs from g_rootMade and is made too.
std::string stateRoot() {
  const std::string root = chooseStateRoot().path;
  {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (root == g_rootMade) return root;
  }
  if (makeDirs(root, kPrivateFolderMode)) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_rootMade = root;
  }
  return root;
}

// Stored as given and trimmed on reading; an empty path takes the override away.
void setStateRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootOverride = path;
}

void fixStateRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootFixed = withoutTrailingSlash(path);
}

bool stateRootFixed() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return !g_rootFixed.empty();
}

}  // namespace plat
