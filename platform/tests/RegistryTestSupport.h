// Shared pieces of the registry tests: a fixture with its own state root, value
// helpers and a runner for the cvreg tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace plat {
// Reads of keys and values that asked the store itself since the process's start; the
// others were answered from what was read under the same registryVersion (Registry.cpp).
uint64_t registryStoreReadsForTests();
}  // namespace plat

namespace regtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// UTF-16LE bytes of a UTF-16 literal, exactly as written (terminators included only
// where the literal has them).
inline Bytes utf16(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

struct Value {
  LONG rc = ERROR_SUCCESS;
  DWORD type = 0;
  Bytes data;
  friend bool operator==(const Value&, const Value&) = default;
};

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "{rc " << v.rc << ", type " << v.type << ", bytes";
  for (uint8_t b : v.data) *os << ' ' << std::hex << int{b} << std::dec;
  *os << "}";
}

inline Value getValue(HKEY root, std::string_view subKey, std::string_view name) {
  Value v;
  v.rc = plat::regGetValue(root, subKey, name, v.type, v.data);
  return v;
}

inline Value value(DWORD type, Bytes data) { return Value{ERROR_SUCCESS, type, std::move(data)}; }

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  Key(HKEY root, std::string_view subKey, REGSAM sam = KEY_ALL_ACCESS, bool create = true) {
    rc_ = create ? RegCreateKeyEx(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h_, nullptr)
                 : RegOpenKeyEx(root, subKey, 0, sam, &h_);
  }
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  operator HKEY() const { return h_; }
  LONG rc() const { return rc_; }

 private:
  HKEY h_ = nullptr;
  LONG rc_ = ERROR_INVALID_HANDLE;
};

// A temporary folder that is not the state root.
using plat::testing::TempDir;

// Every case gets its own state root; the store's connection is closed before the
// folder goes away.
class RegistryFixture : public ::testing::Test {
 protected:
  void TearDown() override { plat::resetRegistryForTests(); }
  const std::string& rootPath() const { return root_.path(); }

  plat::testing::TempStateRoot root_;
};

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the real cvreg program on the given state root, either through --root or
// through CORVANE_ROOT. Standard input is `input` (/dev/null, so the tool never asks);
// the tool runs in `workDir` when one is given, else in this process's folder.
inline ToolResult runCvreg(const std::vector<std::string>& args, const std::string& root,
                           bool rootFromEnvironment = false, const std::string& input = "/dev/null",
                           const std::string& workDir = "") {
  TempDir io;
  std::string outPath = io.path() + "/out", errPath = io.path() + "/err";
  std::vector<std::string> argv{plat::testing::binPath("cvreg")};
  if (!rootFromEnvironment) {
    argv.push_back("--root");
    argv.push_back(root);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The environment is made before fork(): the child only calls what is safe there.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("CORVANE_ROOT=", 0) != 0) env.emplace_back(*e);
  if (rootFromEnvironment) env.push_back("CORVANE_ROOT=" + root);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  ToolResult r;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    int in = ::open(input.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  plat::readFile(outPath, r.out);
  plat::readFile(errPath, r.err);
  return r;
}

}  // namespace regtest
