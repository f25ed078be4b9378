// Test support: accounts and groups of our own without touching the machine's account
// database. nss_wrapper, preloaded into a child process, makes getpwnam, getgrnam and
// the other account look-ups read a passwd and a group file of ours.
//
//   plat::testing::TempDir dir;
//   plat::testing::NssWrapperFiles nss;
//   ASSERT_TRUE(plat::testing::writeNssWrapperFiles(dir.path(), {{"svc", 54321, 54321}},
//                                                   {{"svcgroup", 54330, {"svc"}}}, nss));
//   plat::testing::Child child;
//   child.Start(program, args, nss.environment, out, err);   // the child sees "svc"
//
// The ids need not exist anywhere else: the kernel takes any number as a file's or an
// ACL entry's owner. A test that must run its own case under the wrapper can hand the
// environment to rerunCurrentTest (PamWrapper.h) and tell the halves apart with
// underNssWrapper().
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plat::testing {

struct NssUser {
  std::string name;
  uid_t uid;
  gid_t gid;  // primary group
};

struct NssGroup {
  std::string name;
  gid_t gid;
  std::vector<std::string> members;
};

struct NssWrapperFiles {
  std::string passwd;
  std::string group;
  std::vector<std::string> environment;  // "NAME=value" entries for the child
};

#if defined(CV_NSS_WRAPPER_LIBRARY)
inline constexpr const char* kNssWrapperLibrary = CV_NSS_WRAPPER_LIBRARY;
#else
inline constexpr const char* kNssWrapperLibrary = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
#endif

// Marks the child, so a case rerun under the wrapper knows which half it is.
inline constexpr const char* kNssWrapperMarker = "CV_UNDER_NSS_WRAPPER";

// Writes `folder`/passwd and `folder`/group (only the accounts given: the machine's own
// are not seen in the child) and fills `files`, its environment being LD_PRELOAD (the
// wrapper in front of any preload already set), NSS_WRAPPER_PASSWD, NSS_WRAPPER_GROUP
// and the child marker. False when a file cannot be written or a name holds ':', ','
// or a line break.
inline bool writeNssWrapperFiles(const std::string& folder, const std::vector<NssUser>& users,
                                 const std::vector<NssGroup>& groups, NssWrapperFiles& files,
                                 const std::string& wrapperLibrary = kNssWrapperLibrary) {
  namespace fs = std::filesystem;
  files = NssWrapperFiles();
  auto bad = [](const std::string& s) { return s.empty() || s.find_first_of(":,\n\r") != std::string::npos; };
  for (const NssUser& u : users)
    if (bad(u.name)) return false;
  for (const NssGroup& g : groups) {
    if (bad(g.name)) return false;
    for (const std::string& m : g.members)
      if (bad(m)) return false;
  }
  files.passwd = (fs::path(folder) / "passwd").string();
  files.group = (fs::path(folder) / "group").string();
  {
    std::ofstream out(files.passwd, std::ios::trunc);
    for (const NssUser& u : users)
      out << u.name << ":x:" << u.uid << ':' << u.gid << ':' << u.name << ":/nonexistent:/usr/sbin/nologin\n";
    if (!out.flush()) return false;
  }
  {
    std::ofstream out(files.group, std::ios::trunc);
    for (const NssGroup& g : groups) {
      out << g.name << ":x:" << g.gid << ':';
      for (size_t i = 0; i < g.members.size(); ++i) out << (i ? "," : "") << g.members[i];
      out << '\n';
    }
    if (!out.flush()) return false;
  }
  const char* preload = ::getenv("LD_PRELOAD");
  files.environment = {
      "LD_PRELOAD=" + wrapperLibrary + (preload && *preload ? std::string(":") + preload : std::string()),
      "NSS_WRAPPER_PASSWD=" + files.passwd,
      "NSS_WRAPPER_GROUP=" + files.group,
      std::string(kNssWrapperMarker) + "=1",
  };
  return true;
}

// True in a child started with the files' environment.
inline bool underNssWrapper() {
  const char* marker = ::getenv(kNssWrapperMarker);
  return marker && ::strcmp(marker, "1") == 0;
}

}  // namespace plat::testing
