// Test support: the registry of a new state root with the server's components
// registered by cvregsvr (libCorvaneModule.so and libZLControlService.so), and with the
// first-run settings (config/first-run.reg, imported by cvreg) before them when asked.
//
// Running the two tools costs a test about a second on a busy machine (each loads the
// server's libraries), and almost every case of the server's tests starts from such a
// root, most of them in a test program of their own. So the tools run once for the build
// folder and what they wrote is copied: a template root in
// <build>/test-roots/registered-<first-run>-<stamp>/, where the stamp is made of the size
// and time of every file whose change could change what the tools write (the tools, the
// libraries in bin/, first-run.reg), so a rebuilt library gets a template of its own.
// The first program that finds no template makes it under an exclusive lock (flock on
// <build>/test-roots/lock) in a staging folder that a rename puts in place whole, and
// removes the templates of earlier builds; copies are taken under a shared lock. The copy
// is the registry database with its write-ahead log, as the tools left them (their only
// difference from root to root is the time each key was written). Where no template can
// be made or copied the tools run on the root itself, as they did before.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

namespace coretest {

namespace registeredroot {

// The tools' commands on `root`, with their output in *out; their exit status.
inline int runTools(const std::string& root, bool firstRun, std::string* out) {
  using plat::testing::shellQuoted;
  const std::string bin = CV_BIN_DIR, rootArg = " --root " + shellQuoted(root);
  std::string command;
  if (firstRun)
    command = shellQuoted(bin + "/cvreg") + rootArg + " import " +
              shellQuoted(std::string(CV_SOURCE_DIR) + "/config/first-run.reg") + " >/dev/null && ";
  command += shellQuoted(bin + "/cvregsvr") + rootArg + " " + shellQuoted(bin + "/libCorvaneModule.so") + " " +
             shellQuoted(bin + "/libZLControlService.so") + " >/dev/null";
  return plat::testing::run(command + " 2>&1", out);
}

// The size and modification time of each file that the tools' output depends on, as
// hexadecimal text (FNV-1a over them).
inline std::string stamp() {
  namespace fs = std::filesystem;
  std::vector<std::string> files = {std::string(CV_BIN_DIR) + "/cvreg", std::string(CV_BIN_DIR) + "/cvregsvr",
                                    std::string(CV_SOURCE_DIR) + "/config/first-run.reg"};
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(CV_BIN_DIR, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(e.path().string());
  }
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  };
  for (const std::string& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    for (char c : file) mix(static_cast<unsigned char>(c));
    mix(static_cast<uint64_t>(st.st_size));
    mix(static_cast<uint64_t>(st.st_mtim.tv_sec));
    mix(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Copies the template's files but the shared-memory index (SQLite makes it again from the
// log) into `root`; false when one cannot be copied.
inline bool copyFiles(const std::string& from, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool any = false;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
    if (!fs::copy_file(e.path(), fs::path(root) / name, fs::copy_options::overwrite_existing, ec)) return false;
    any = true;
  }
  return !ec && any;
}

// The template copied into `root`, made first when there is none; false when either fails.
inline bool copyTemplate(const std::string& root, bool firstRun) {
  namespace fs = std::filesystem;
  const std::string made = stamp();
  if (made.empty()) return false;
  std::error_code ec;
  const std::string cache = plat::testing::buildPath("test-roots");
  const std::string prefix = std::string("registered-") + (firstRun ? "1-" : "0-");
  const std::string folder = cache + "/" + prefix + made;
  fs::create_directories(cache, ec);
  if (ec) return false;
  const int lock = ::open((cache + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  const auto take = [lock](int how) {
    while (::flock(lock, how) != 0)
      if (errno != EINTR) return false;
    return true;
  };
  bool ok = take(LOCK_SH);
  if (ok && !fs::exists(folder + "/registry.db", ec)) {
    ::flock(lock, LOCK_UN);
    ok = take(LOCK_EX);
    if (ok && !fs::exists(folder + "/registry.db", ec)) {
      // Under the exclusive lock nobody copies or stages: a staging folder was left by a
      // maker that was killed, and a template of another stamp by an earlier build.
      for (const fs::directory_entry& e : fs::directory_iterator(cache, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("staging-", 0) == 0 || (name.rfind(prefix, 0) == 0 && e.path().string() != folder))
          fs::remove_all(e.path(), ec);
      }
      const std::string staging = cache + "/staging-" + std::to_string(::getpid());
      std::string out;
      ok = fs::create_directory(staging, ec) && runTools(staging, firstRun, &out) == 0 &&
           ::rename(staging.c_str(), folder.c_str()) == 0;
      if (!ok) fs::remove_all(staging, ec);
    }
  }
  ok = ok && copyFiles(folder, root);
  ::close(lock);
  return ok;
}

}  // namespace registeredroot

// Gives the state root `root` (a folder with no registry yet) the components registered,
// after the first-run settings when `firstRun`; false with `error` saying why.
inline bool registerComponents(const std::string& root, bool firstRun, std::string& error) {
  if (registeredroot::copyTemplate(root, firstRun)) return true;
  std::error_code ec;
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
    std::filesystem::remove(std::filesystem::path(root) / name, ec);
  std::string out;
  if (registeredroot::runTools(root, firstRun, &out) == 0) return true;
  error = "cvreg import or cvregsvr: " + out;
  return false;
}

}  // namespace coretest
