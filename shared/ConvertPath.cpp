/*
 * Finds the local folder that a path stands for and checks that it can be used. The constructor
 * sorts the path into a local or a network one, or records a failure. mzGetLocalPath turns a
 * network path into a folder through this computer's own shares or the mounted ones; mhConnectPath
 * calls it first and tries accounts only when no readable mount serves the path. The last failure
 * stays in the object as a code and a text. The shares for which an account was accepted are kept
 * in one list for the whole process, under one lock.
 */
#include "ConvertPath.h"

#include <dirent.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "ShareConnector.h"
#include "platform/MountInfo.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

// Registry texts of credentials longer than this many bytes are not read.
constexpr size_t kMaxCredentialBytes = 260;

struct UncParts {
  std::string host;
  std::string share;
  std::vector<std::string> rest;  // the parts after the share, empty ones dropped
};

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives no part at all.
std::vector<std::string> splitParts(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// "\\host\share\rest" into its parts; false without a host or a share.
bool splitUnc(const std::string& unc, UncParts& out) {
  if (unc.size() < 2 || unc[0] != '\\' || unc[1] != '\\') return false;
  size_t hostEnd = unc.find('\\', 2);
  // A separator at offset 2 means an empty host. For "\\srv\data\a\b", hostEnd is 5 and shareEnd
  // is 10, which gives the host srv, the share data and the parts a and b.
  if (hostEnd == std::string::npos || hostEnd == 2) return false;
  size_t shareEnd = unc.find('\\', hostEnd + 1);
  if (shareEnd == std::string::npos) shareEnd = unc.size();
  if (shareEnd == hostEnd + 1) return false;
  out.host = unc.substr(2, hostEnd - 2);
  out.share = unc.substr(hostEnd + 1, shareEnd - hostEnd - 1);
  out.rest = shareEnd < unc.size() ? splitParts(unc.substr(shareEnd + 1), '\\') : std::vector<std::string>{};
  return true;
}

// Paths with such parts are not resolved: joined to a local folder, they could lead out of the
// share.
bool climbs(const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; });
}

// `folder` followed by the parts, joined with "/".
std::string joinLocal(std::string folder, const std::vector<std::string>& parts, size_t from = 0) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (size_t i = from; i < parts.size(); ++i) {
    // The root folder "/" keeps its slash above, so this test prevents "//a".
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += parts[i];
  }
  return folder;
}

// One share in the mount table.
struct ShareMount {
  std::string host;
  std::string share;
  std::vector<std::string> prefix;  // the folder of the share that is mounted
  std::string mountPoint;
};

// False for an empty text too, so callers treat a blank value like a missing one. The limit
// applies to the stored UTF-16 bytes: 260 of them hold 129 characters and a NUL.
bool readString(const std::string& key, const std::string& name, std::string& out, size_t maxBytes = SIZE_MAX) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, name, type, data) != ERROR_SUCCESS) return false;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || data.size() > maxBytes) return false;
  out = plat::fromUtf16leToNul(data);
  return !out.empty();
}

// The administrators' mappings, then the kernel's CIFS mounts.
std::vector<ShareMount> shareMounts() {
  // The order matters: mountOf and the constructor replace a candidate only by a strictly deeper
  // one, so on a tie the registry mapping wins over the kernel's mount.
  std::vector<ShareMount> mounts;
  try {
    CRegKey shares;
    if (shares.Open(HKEY_LOCAL_MACHINE, kSharesKey, KEY_READ) == ERROR_SUCCESS) {
      std::string host;
      for (DWORD h = 0; gvEnumSubKey(shares, h, host); ++h) {
        CRegKey hostKey;
        if (hostKey.Open(shares, host, KEY_READ) != ERROR_SUCCESS) continue;
        std::string share;
        for (DWORD s = 0; gvEnumSubKey(hostKey, s, share); ++s) {
          std::string mountPoint;
          if (!readString(std::string(kSharesKey) + "\\" + host + "\\" + share, settings::kMountPoint.value,
                          mountPoint) ||
              mountPoint.front() != '/')
            continue;
          // A mapping in the registry stands for the whole share, hence the empty prefix.
          mounts.push_back({host, share, {}, mountPoint});
        }
      }
    }
  } catch (const std::exception&) {
    // An unreadable mapping leaves the kernel's mounts.
  }
  for (const plat::MountEntry& e : plat::readMountInfo()) {
    if (e.fsType != "cifs" && e.fsType != "smb3") continue;
    std::string source = e.source;
    // A source such as "//srv/data/x" gets the form splitUnc expects; its "x" then becomes the
    // prefix that the mount covers.
    std::replace(source.begin(), source.end(), '/', '\\');
    UncParts parts;
    if (!splitUnc(source, parts) || e.mountPoint.empty() || e.mountPoint.front() != '/') continue;
    mounts.push_back({parts.host, parts.share, parts.rest, e.mountPoint});
  }
  return mounts;
}

// Compared by whole parts, so "data" is not taken for the start of "database". An empty prefix
// matches every path.
bool startsWithParts(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  if (prefix.size() > parts.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!plat::iequals(parts[i], prefix[i])) return false;
  return true;
}

// The mount of the share that holds the path (the deepest one).
const ShareMount* mountOf(const std::vector<ShareMount>& mounts, const UncParts& unc) {
  // For \\srv\data\a\b, a mount of \\srv\data\a wins over one of \\srv\data, with one prefix part
  // against none. The result points into `mounts`, which must outlive it.
  const ShareMount* best = nullptr;
  for (const ShareMount& m : mounts)
    if (plat::iequals(m.host, unc.host) && plat::iequals(m.share, unc.share) && startsWithParts(unc.rest, m.prefix) &&
        (!best || m.prefix.size() > best->prefix.size()))
      best = &m;
  return best;
}

// True when the folder is a mount point the kernel lists and it can be read.
bool mountReachable(const std::string& mountPoint) {
  // Joining no parts only strips trailing slashes, so "/mnt/d/" and "/mnt/d" compare equal.
  std::string folder = joinLocal(mountPoint, {});
  bool mounted = false;
  for (const plat::MountEntry& e : plat::readMountInfo())
    if (joinLocal(e.mountPoint, {}) == folder) mounted = true;
  if (!mounted) return false;
  // A listed mount can still refuse this process, so it is opened as well. Opening alone would not
  // do either: the empty folder left where a share should be mounted can be opened too.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

// The folder of a share of this computer, from the "path=" entry of its value.
bool ownShareFolder(const std::string& share, std::string& folder) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, kLanmanSharesKey, share, type, data) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ || data.size() < 2)
    return false;
  std::u16string units = plat::utf16leUnits(data.data(), data.size());
  // The search runs on a lower-cased copy, and the folder is cut from the original to keep its
  // letter case. Only ASCII letters change, one unit for one, so an offset in the copy also fits
  // the original.
  std::u16string lower = units;
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  size_t at = lower.find(u"path=");
  if (at == std::u16string::npos) return false;
  // Skips the five characters of "path="; the folder runs to the next NUL or to the end of the
  // value.
  size_t start = at + 5;
  size_t end = units.find(u'\0', start);
  folder = plat::utf16ToUtf8(units.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
  return !folder.empty();
}

plat::CriticalSection gConnectedLock;
// The list is made on first use. Callers must hold gConnectedLock for as long as they use the
// reference.
std::vector<std::string>& connectedShares() {
  static std::vector<std::string> list;
  return list;
}

// One credential to try.
struct Attempt {
  std::string label;  // who it is, for the reason text
  std::string user;
  std::string password;
};

// The password stored under a name; false when there is none or it is too long.
bool storedPassword(const std::string& name, std::string& password) {
  // A store that throws counts as having no password, so one unreadable secret drops that account
  // and not the whole attempt.
  try {
    password = gzRetrievePrivateData(name);
  } catch (const std::exception&) {
    return false;
  }
  return plat::utf16Length(password) < ConvertPath::kMaxUsablePath;
}

// Lists the accounts in the order they are tried: the given one, the default one, the one stored
// for the host, and last an anonymous logon. An account that cannot be tried is no error; its
// reason is appended to `skipped` for the caller's message.
std::vector<Attempt> credentialOrder(const std::string& host, const std::string& userName, const std::string& password,
                                     std::string& skipped) {
  std::vector<Attempt> attempts;
  // Without a user name the given password is ignored.
  if (!userName.empty()) attempts.push_back({"the given account \"" + userName + "\"", userName, password});
  const std::string computers = kComputersKey;
  const std::string hostKey = computers + "\\" + host;
  std::string user, guid, secret;
  if (settings::goReadMachineDword(settings::kUseDefaultAccount, 0, host).value_or(0) != 0) {
    if (readString(computers, settings::kDefaultUsername.value, user, kMaxCredentialBytes) &&
        readString(computers, settings::kDefaultPasswordName.value, guid, kMaxCredentialBytes) &&
        storedPassword(guid, secret))
      attempts.push_back({"the default account \"" + user + "\"", user, secret});
    else
      skipped += "; the default account is not stored completely";
  }
  // A host with no stored user name adds nothing to `skipped`; only a name whose password cannot
  // be had is reported.
  if (readString(hostKey, settings::kComputerUsername.value, user, kMaxCredentialBytes)) {
    if (readString(hostKey, settings::kComputerPasswordName.value, guid, kMaxCredentialBytes) &&
        storedPassword(guid, secret))
      attempts.push_back({"the account \"" + user + "\" stored for " + host, user, secret});
    else
      skipped += "; the password of the account stored for " + host + " is not in the secret store";
  }
  // The computer's own value wins over the one of the Computers key.
  const std::optional<DWORD> allow = settings::goReadMachineDword(settings::kAllowAnonymous, 1, host);
  // A 0 stored for the host settles the matter, as only a missing value leads to the Computers
  // key. Missing in both places means not allowed.
  const bool anonymous = allow ? *allow != 0 : settings::goReadMachineDword(settings::kAllowAnonymous).value_or(0) != 0;
  if (anonymous)
    attempts.push_back({"an anonymous logon", "", ""});
  else
    skipped += "; anonymous logons are not allowed (AllowAnonymous)";
  return attempts;
}

PathFailure failureOf(ShareAccess access) {
  // There is no default label, so a compiler can warn when a new ShareAccess value is not handled;
  // such a value would come out as Failed.
  switch (access) {
    case ShareAccess::Granted:
      return PathFailure::None;
    case ShareAccess::WrongPassword:
      return PathFailure::WrongPassword;
    case ShareAccess::AccessDenied:
      return PathFailure::AccessDenied;
    case ShareAccess::NoSuchShare:
      return PathFailure::NoSuchShare;
    case ShareAccess::Unreachable:
      return PathFailure::Unreachable;
    case ShareAccess::Failed:
      break;
  }
  return PathFailure::Failed;
}

// Which failure explains the most when several attempts failed: a refused password
// first, as that is what an administrator can fix.
int weight(PathFailure f) {
  switch (f) {
    case PathFailure::WrongPassword:
      return 3;
    case PathFailure::AccessDenied:
      return 2;
    // All of these weigh the same, and a failure is replaced only by a heavier one, so the first
    // of them met is kept.
    default:
      return 1;
  }
}

}  // namespace

ConvertPath::ConvertPath(const std::string& path) {
  // Shorter paths, "/" among them, get neither a local nor a network form, and mzGetLocalPath
  // returns an empty text for them.
  if (path.size() < 2) return;
  if (plat::utf16Length(path) >= kMaxGivenPath) {
    fail(PathFailure::TooLong, "the path is longer than " + std::to_string(kMaxGivenPath - 1) + " characters");
  } else if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
    // Either slash may begin a network path; from here on unc_ holds backslashes only. Whether it
    // names a host and a share is tested later, in mzGetLocalPath.
    unc_ = path;
    std::replace(unc_.begin(), unc_.end(), '/', '\\');
  } else if (path[0] == '/') {
    // A path under the mount point of a share stands for the network path.
    std::vector<std::string> parts = splitParts(path, '/');
    const ShareMount* best = nullptr;
    size_t bestDepth = 0;
    std::vector<ShareMount> mounts = shareMounts();
    for (const ShareMount& m : mounts) {
      std::vector<std::string> mp = splitParts(m.mountPoint, '/');
      // Whole parts are compared, with letter case. A share mounted at "/" has no parts and is
      // passed over, as it would otherwise claim every local path.
      if (mp.empty() || mp.size() > parts.size() || !std::equal(mp.begin(), mp.end(), parts.begin())) continue;
      if (!best || mp.size() > bestDepth) {
        best = &m;
        bestDepth = mp.size();
      }
    }
    // A "." or ".." part could lead out of the mount, so such a path stays local as given.
    if (best && !climbs(parts)) {
      unc_ = "\\\\" + best->host + "\\" + best->share;
      for (const std::string& p : best->prefix) unc_ += "\\" + p;
      // With \\srv\data\x mounted at /mnt/d, bestDepth is 2 and "/mnt/d/a/b" becomes
      // \\srv\data\x\a\b. For the mount point itself the final separator stays, and splitUnc later
      // drops the empty part after it.
      unc_ += "\\";
      for (size_t i = bestDepth; i < parts.size(); ++i) unc_ += (i > bestDepth ? "\\" : "") + parts[i];
    } else {
      local_ = path;
      kind_ = LocalKind::Given;
    }
  } else {
    fail(PathFailure::Invalid, "\"" + path + "\" is neither an absolute local path nor a network path");
  }
  // Later calls overwrite failure_ and error_. These copies let mzGetLocalPath drop the outcome of
  // an earlier call without losing a failure found here.
  constructionFailure_ = failure_;
  constructionError_ = error_;
}

void ConvertPath::fail(PathFailure failure, std::string reason) {
  failure_ = failure;
  error_ = std::move(reason);
}

std::string ConvertPath::mzGetLocalPath() {
  failure_ = constructionFailure_;
  error_ = constructionError_;
  // Also set by an earlier successful call, so once a folder is found, shares and mounts are not
  // looked up again for this object.
  if (!local_.empty()) return local_;
  if (unc_.empty()) return {};
  try {
    UncParts parts;
    if (!splitUnc(unc_, parts)) {
      fail(PathFailure::Invalid, "\"" + unc_ + "\" names no host and share");
      return {};
    }
    if (climbs(parts.rest)) {
      fail(PathFailure::Invalid, "\"" + unc_ + "\" has a \".\" or \"..\" part");
      return {};
    }
    const std::string& self = ComputerName::gzGetName();
    std::string folder;
    // Own shares come first, as their folder is already on this computer. A share not found among
    // them is still looked for in the mounts.
    if (!self.empty() && plat::iequals(parts.host, self) && ownShareFolder(parts.share, folder)) {
      local_ = joinLocal(folder, parts.rest);
      kind_ = LocalKind::OwnShare;
      return local_;
    }
    std::vector<ShareMount> mounts = shareMounts();
    if (const ShareMount* m = mountOf(mounts, parts)) {
      // Parts covered by the mount's prefix are skipped: with \\srv\data\x mounted at /mnt/d,
      // \\srv\data\x\a becomes /mnt/d/a.
      local_ = joinLocal(m->mountPoint, parts.rest, m->prefix.size());
      mountPoint_ = m->mountPoint;
      kind_ = LocalKind::Mounted;
      return local_;
    }
  } catch (const std::exception&) {
    // A mount table or share list that cannot be read is reported as "not mounted" below.
  }
  fail(PathFailure::NotMounted, "\\\\host\\share of \"" + unc_ + "\" is not mounted on this computer");
  return {};
}

bool ConvertPath::mhConnectPath(std::string& usable, const std::string& userName, const std::string& password) {
  try {
    // Needed for its effects too: it sets kind_, mountPoint_ and the failure used below. Only a
    // failure from the constructor ends the call at once; after NotMounted the accounts are still
    // tried, so that the reason can tell whether the credentials or just the mount is missing.
    std::string local = mzGetLocalPath();
    if (constructionFailure_ != PathFailure::None) return false;
    // Each success goes through here. It clears the failure that mzGetLocalPath may have left, and
    // `usable` is written only when the length fits.
    auto deliver = [&](const std::string& path) {
      if (plat::utf16Length(path) >= kMaxUsablePath) {
        fail(PathFailure::TooLong,
             "the usable path \"" + path + "\" is longer than " + std::to_string(kMaxUsablePath - 1) + " characters");
        return false;
      }
      failure_ = PathFailure::None;
      error_.clear();
      usable = path;
      return true;
    };
    // These folders need no account, and whether they exist is not tested here.
    if (kind_ == LocalKind::Given || kind_ == LocalKind::OwnShare) return deliver(local);
    UncParts parts;
    if (unc_.empty() || !splitUnc(unc_, parts) || climbs(parts.rest)) {
      // A more exact reason from mzGetLocalPath is kept.
      if (failure_ == PathFailure::None) fail(PathFailure::Invalid, "no network path to connect");
      return false;
    }
    // A readable mount settles the matter: no account is tried and the list of connected shares
    // stays as it is.
    if (kind_ == LocalKind::Mounted && mountReachable(mountPoint_)) return deliver(local);

    const std::string root = "\\\\" + parts.host + "\\" + parts.share;
    // Held until the call returns, account checks included, so other threads that need the list
    // wait for them.
    std::lock_guard<plat::CriticalSection> hold(gConnectedLock);
    auto& list = connectedShares();
    // Not reachable now: whatever was accepted before is checked again.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& r) { return plat::iequals(r, root); }),
               list.end());

    std::string skipped;
    std::vector<Attempt> attempts = credentialOrder(parts.host, userName, password, skipped);
    std::shared_ptr<IShareConnector> connector = gpoShareConnector();
    std::string reasons;
    // Stays the reason only when there was no account to try, as the first failed attempt replaces
    // it.
    PathFailure worst = PathFailure::NoCredentials;
    bool accepted = false;
    for (const Attempt& a : attempts) {
      std::string detail;
      ShareAccess result = connector->check(parts.host, parts.share, a.user, a.password, detail);
      if (result == ShareAccess::Granted) {
        accepted = true;
        break;
      }
      reasons += "; " + a.label + ": " + (detail.empty() ? gzShareAccessText(result) : detail);
      PathFailure f = failureOf(result);
      // Other accounts cannot help when the server or the share is not there, and that
      // is then the reason, whatever the accounts before met.
      if (result == ShareAccess::Unreachable || result == ShareAccess::NoSuchShare) {
        worst = f;
        break;
      }
      // After AccessDenied (2), WrongPassword (3) and Failed (1), WrongPassword is the one kept.
      if (worst == PathFailure::NoCredentials || weight(f) > weight(worst)) worst = f;
    }
    if (!accepted) {
      // Each reason and each skipped account brings its own leading "; ", so the pieces join
      // without further separators.
      fail(worst, "cannot reach " + root + (attempts.empty() ? ": no account may be tried" : "") + reasons + skipped);
      return false;
    }
    // Entered before the mount is looked at: the list tells that an account was accepted for the
    // share, not that a path on it is usable.
    list.push_back(root);
    if (kind_ != LocalKind::Mounted) {
      fail(PathFailure::NotMounted, "the credentials for " + root +
                                        " are right, but the share is not mounted on this computer; mount it and "
                                        "map it under the Shares key, or mount it as cifs");
      return false;
    }
    // Tested again, since the mount may have come up while the accounts were being checked.
    if (!mountReachable(mountPoint_)) {
      fail(PathFailure::MountUnreadable, "the credentials for " + root + " are right, but its mount point " +
                                             mountPoint_ + " is not mounted or cannot be read");
      return false;
    }
    return deliver(local);
  } catch (const std::exception&) {
    // The lock is already released here. The share is on the list only if an account was accepted
    // before the exception.
    fail(PathFailure::Failed, "the path cannot be made usable");
    return false;
  }
}

std::vector<std::string> ConvertPath::gvConnectedShares() {
  std::lock_guard<plat::CriticalSection> hold(gConnectedLock);
  // The copy is made before the lock is released, so the caller can use it without locking.
  return connectedShares();
}

void ConvertPath::gvForgetConnectedShares() {
  std::lock_guard<plat::CriticalSection> hold(gConnectedLock);
  // Only the record is cleared; mounts and the folders already found by existing objects stay as
  // they are.
  connectedShares().clear();
}
