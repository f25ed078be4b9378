// A path given by an administrator, turned into the form the service can use.
//
// Forms of a path:
// - A local absolute path starts with "/" ("/srv/vaults").
// - A network path is "\\host\share\rest", also written "//host/share/rest" (forward
//   slashes become backslashes). Its share root is "\\host\share".
// - Anything else (a relative path, an empty host or share) is refused, as is a path of
//   275 characters (UTF-16 units) or more; mzLastError() tells why.
//
// The service reaches a network share only through a folder where it is mounted. The
// mount table is:
// - the administrators' mappings in the registry: kSharesKey\<host>\<share>, text value
//   "MountPoint" (a systemd mount unit with a credentials file, an fstab line, ...);
// - the CIFS mounts that the kernel lists (/proc/self/mountinfo, file system "cifs" or
//   "smb3", source "//host/share" or "//host/share/folder").
// Host and share names compare without regard to letter case; a mapping in the registry
// goes before a kernel mount of the same share.
//
// The local form of a network path is (first that applies):
// - for a share of this computer (host = this computer's name, any letter case): the
//   share's folder from the "path=" entry of its value under kLanmanSharesKey, followed
//   by the rest;
// - for a share in the mount table: the mount point followed by the rest;
// - otherwise none. A rest with a "." or ".." part has no local form: it could leave
//   the share's folder.
// A local path under the mount point of a share is given back as the network path
// ("/mnt/projects/a/b" becomes "\\fileserver\projects\a\b"), so that every path of a
// share is handled the same way whichever form it was given in.
//
// Making a path usable (mhConnectPath):
// 1. A local path, or a path of this computer's share, is usable as its local form.
// 2. A mounted share whose mount point is mounted and can be read is usable at once.
// 3. Otherwise the credentials are checked against the server through the share
//    connector (ShareConnector.h), in this order, stopping at the first that is accepted:
//    the given account (when a user name is given); the default account of the
//    Computers key (DefaultUsername, DefaultPWGuid) when the host's sub-key
//    Computers\<host> has UseDefaultAccount = 1; the host's own account (Username and
//    PWGuid of Computers\<host>); an anonymous logon when AllowAnonymous = 1 (a DWORD in
//    Computers\<host>, else in Computers). Passwords come from the secret store under
//    the PWGuid names. Stored credentials go only to the host they are stored for, and
//    nothing is tried anonymously unless allowed, so a path cannot make the service
//    hand its accounts to another server.
// 4. With accepted credentials the path is usable when the share's mount point is
//    mounted and can be read; the service cannot mount shares itself, so without a
//    mount the answer is false with the reason in mzLastError().
// A share whose credentials were accepted is kept in a process-wide list; the list is
// only a record, never a reason to call a path usable: a share that cannot be reached
// is checked again on every call (and dropped from the list until it is accepted
// again).
//
// Failures are reported as false (or the empty text) with a reason in mzLastError();
// nothing throws, nothing is logged, and no reason ever holds a password.
#pragma once

#include <string>
#include <vector>

// Why the last operation of a ConvertPath failed.
enum class PathFailure {
  None,
  Invalid,          // not an absolute local path or a network path with host and share
  TooLong,          // the given or the usable path is too long
  NotMounted,       // the credentials are right, but the share is not mounted here
  MountUnreadable,  // the share's mount point is not mounted or cannot be read
  WrongPassword,    // the server refused the user name or password
  AccessDenied,     // the account logged on, but the share refuses it
  NoSuchShare,      // the server has no such share
  Unreachable,      // the server did not answer
  NoCredentials,    // no account may be tried for this host
  Failed,           // anything else
};

class ConvertPath {
 public:
  // Given paths of this many characters or more are refused.
  static constexpr size_t kMaxGivenPath = 275;
  // Usable paths of this many characters or more are refused.
  static constexpr size_t kMaxUsablePath = 260;

  explicit ConvertPath(const std::string& path);
  virtual ~ConvertPath() = default;

  // The local form of the path; empty when there is none.
  std::string mzGetLocalPath();
  // The network form: the path as given when it is a network path, or the network path
  // of a local path under a share's mount point; empty otherwise.
  const std::string& mzGetUncPath() const { return unc_; }

  // True with the usable path (a local path) in `usable`; false when the share stays
  // out of reach (`usable` is then left alone, and mzLastError() tells why). Never
  // throws.
  bool mhConnectPath(std::string& usable, const std::string& userName, const std::string& password);

  // The reason of the last failure (of construction, mzGetLocalPath or mhConnectPath);
  // empty after a success.
  const std::string& mzLastError() const { return error_; }
  PathFailure meLastFailure() const { return failure_; }

  // The share roots ("\\host\share") whose credentials were accepted in this process.
  static std::vector<std::string> gvConnectedShares();
  // Empties that list (for tests).
  static void gvForgetConnectedShares();

 private:
  enum class LocalKind { None, Given, OwnShare, Mounted };

  void fail(PathFailure failure, std::string reason);

  std::string local_;
  std::string unc_;
  LocalKind kind_ = LocalKind::None;
  std::string mountPoint_;  // for LocalKind::Mounted
  PathFailure constructionFailure_ = PathFailure::None;
  std::string constructionError_;
  PathFailure failure_ = PathFailure::None;
  std::string error_;
};
