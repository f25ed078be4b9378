// Test support: real PAM log-ins without touching the system's PAM set-up or its
// accounts' passwords. pam_wrapper (preloaded into a child copy of the test program)
// makes libpam read its service files from a folder of ours, and pam_matrix, its test
// module, checks passwords against a text file of ours.
//
// A case that needs it runs twice: in the test program as started it writes the PAM
// set-up and runs itself again in a child under pam_wrapper; in that child
// (underPamWrapper() true) it does the real work.
//
//   TEST(Suite, Case) {
//     if (plat::testing::rerunUnderPamWrapper("corvane", {{"alice", "pw"}})) return;
//     ... pam_start("corvane", "alice", ...) sees alice with the password "pw" ...
//   }
//
// The account names still come from the system's account database (getpwnam): use an
// account that exists (the one running the tests), or one that does not exist for the
// "unknown account" cases.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/TempDir.h"

namespace plat::testing {

// The name of the account running the tests, the one a case logs in as (empty when the
// account database has no name for it).
inline std::string currentAccount() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::string();
}

struct PamMatrixUser {
  std::string name;
  std::string password;
};

struct PamWrapperStack {
  std::string serviceDir;                // PAM_WRAPPER_SERVICE_DIR: one file per service
  std::string passdb;                    // pam_matrix's "name:password:service" lines
  std::vector<std::string> environment;  // "NAME=value" entries for the child
};

#if defined(CV_PAM_WRAPPER_LIBRARY) && defined(CV_PAM_MATRIX_MODULE)
inline constexpr const char* kPamWrapperLibrary = CV_PAM_WRAPPER_LIBRARY;
inline constexpr const char* kPamMatrixModule = CV_PAM_MATRIX_MODULE;
#else
inline constexpr const char* kPamWrapperLibrary = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
inline constexpr const char* kPamMatrixModule = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
#endif

// Marks the child, so the case knows which half it is.
inline constexpr const char* kPamWrapperMarker = "CV_UNDER_PAM_WRAPPER";

// Writes into `folder`:
//   pam.d/<service>  auth and account through pam_matrix with the passdb below
//   pam.d/other      every other service refused (pam_deny)
//   passdb           one "name:password:<service>" line per user
// and fills `stack`, its environment being LD_PRELOAD (the build's cv_pam_wrapper_lock.so,
// which makes the wrapper's choice of its folder in /tmp one process at a time, then the
// wrapper, in front of any preload already set), PAM_WRAPPER=1, PAM_WRAPPER_SERVICE_DIR and
// the child marker.
// False when a file cannot be written, or a name or password holds ':' or a line
// break (the passdb could not carry it).
inline bool writePamWrapperStack(const std::string& folder, const std::string& service,
                                 const std::vector<PamMatrixUser>& users, PamWrapperStack& stack,
                                 const std::string& wrapperLibrary = kPamWrapperLibrary,
                                 const std::string& matrixModule = kPamMatrixModule) {
  namespace fs = std::filesystem;
  stack = PamWrapperStack();
  for (const PamMatrixUser& u : users)
    if (u.name.find_first_of(":\n\r") != std::string::npos || u.password.find_first_of(":\n\r") != std::string::npos)
      return false;
  std::error_code ec;
  const fs::path dir = fs::path(folder) / "pam.d";
  fs::create_directories(dir, ec);
  if (ec) return false;
  stack.serviceDir = dir.string();
  stack.passdb = (fs::path(folder) / "passdb").string();
  {
    std::ofstream db(stack.passdb, std::ios::trunc);
    for (const PamMatrixUser& u : users) db << u.name << ':' << u.password << ':' << service << '\n';
    if (!db.flush()) return false;
  }
  {
    std::ofstream svc(dir / service, std::ios::trunc);
    svc << "auth required " << matrixModule << " passdb=" << stack.passdb << '\n'
        << "account required " << matrixModule << " passdb=" << stack.passdb << '\n';
    if (!svc.flush()) return false;
  }
  if (service != "other") {
    std::ofstream other(dir / "other", std::ios::trunc);
    other << "auth required pam_deny.so\naccount required pam_deny.so\n";
    if (!other.flush()) return false;
  }
  const char* preload = ::getenv("LD_PRELOAD");
  stack.environment = {
      "LD_PRELOAD=" + binPath("cv_pam_wrapper_lock.so") + ":" + wrapperLibrary +
          (preload && *preload ? std::string(":") + preload : std::string()),
      "PAM_WRAPPER=1",
      "PAM_WRAPPER_SERVICE_DIR=" + stack.serviceDir,
      std::string(kPamWrapperMarker) + "=1",
  };
  return true;
}

// Puts `lines` (whole PAM lines, "auth optional /path/module.so", in their order) in
// front of the service's file of a stack written above, so that those modules run
// before pam_matrix. False when the file cannot be read or rewritten.
inline bool putPamLinesFirst(const PamWrapperStack& stack, const std::string& service,
                             const std::vector<std::string>& lines) {
  const std::string path = stack.serviceDir + "/" + service;
  std::string rest;
  {
    std::ifstream in(path);
    if (!in) return false;
    rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
  out << rest;
  return static_cast<bool>(out.flush());
}

// True in the child that rerunCurrentTest started with a stack's environment. There the
// wrapper stays with this process: the programs it starts (peers, tools, shells) start
// without it, as a wrapped process that replaces itself by another (exec) leaves the
// wrapper's folder in /tmp behind, and the wrapper has few names for those folders.
inline bool underPamWrapper() {
  const char* marker = ::getenv(kPamWrapperMarker);
  const bool child = marker && ::strcmp(marker, "1") == 0;
  if (child) ::unsetenv("LD_PRELOAD");
  return child;
}

// Runs the current test case alone in a child copy of this program with the extra
// environment entries and puts the child's output into `output`. Answers the child's
// exit status: 0 when the case ran there and passed; -1 when the child did not end
// within the time; -2 when it ended well but ran no case (a filter that named none).
inline int rerunCurrentTest(const std::vector<std::string>& environment, std::string& output, int timeoutMs = 120000) {
  namespace fs = std::filesystem;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return -1;
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string tmpl = (fs::temp_directory_path() / "cvrerun-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return -1;
  const std::string out = tmpl + "/out", err = tmpl + "/err";
  int status = -1;
  {
    Child child;
    if (child.Start(fs::read_symlink("/proc/self/exe").string(), {filter}, environment, out, err))
      status = child.Wait(timeoutMs);
  }
  output.clear();
  for (const std::string& path : {out, err}) {
    std::ifstream in(path);
    output.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (status == 0 && output.find("[  PASSED  ] 1 test.") == std::string::npos) return -2;
  return status;
}

// The first half of a case that needs PAM, in one call. In the test program as started:
// writes the set-up of `service` for `users` (with `firstLines` in front of pam_matrix),
// runs the current case again in a child under it, checks that it passed there, and
// answers true (the caller returns). In the child it answers false, and the caller does
// the real work.
inline bool rerunUnderPamWrapper(const std::string& service, const std::vector<PamMatrixUser>& users,
                                 const std::vector<std::string>& firstLines = {}) {
  if (underPamWrapper()) return false;
  TempDir dir;
  PamWrapperStack stack;
  EXPECT_TRUE(writePamWrapperStack(dir.path(), service, users, stack));
  if (!firstLines.empty()) {
    EXPECT_TRUE(putPamLinesFirst(stack, service, firstLines));
  }
  std::string output;
  EXPECT_EQ(rerunCurrentTest(stack.environment, output), 0) << output;
  return true;
}

}  // namespace plat::testing
