// cvregsvr: registers in-process servers (what an installer runs).
//
//   cvregsvr [-u] [--root DIR] <module.so>...
//
// Loads each module and calls its DllRegisterServer, or DllUnregisterServer with -u.
// --root (else $CORVANE_ROOT, else the default) selects the machine state root whose
// registry is written. Exit status: 0 when every module succeeded, 1 when one failed,
// 2 on a usage error.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/StateRoot.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: cvregsvr [-u] [--root DIR] <module.so>...\n"
               "  -u          unregister (call DllUnregisterServer)\n"
               "  --root DIR  machine state root (default: %s)\n",
               plat::kStateRootRule);
}

bool process(const std::string& arg, bool unregister) {
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  char resolved[PATH_MAX];
  if (!::realpath(arg.c_str(), resolved)) {
    std::fprintf(stderr, "cvregsvr: %s: module not found (%s)\n", arg.c_str(), std::strerror(errno));
    return false;
  }
  void* handle = ::dlopen(resolved, RTLD_NOW);
  if (!handle) {
    const char* err = ::dlerror();
    std::fprintf(stderr, "cvregsvr: %s: cannot load the module: %s\n", resolved, err ? err : "unknown error");
    return false;
  }
  auto entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entryName));
  if (!entry) {
    std::fprintf(stderr, "cvregsvr: %s: the module has no entry point %s\n", resolved, entryName);
    ::dlclose(handle);
    return false;
  }
  HRESULT hr = entry();
  bool ok = SUCCEEDED(hr);
  if (ok) {
    std::printf("cvregsvr: %s: %s succeeded\n", resolved, entryName);
  } else {
    std::string text;
    plat::systemMessage(hr, text);
    std::fprintf(stderr, "cvregsvr: %s: %s failed with 0x%08X%s%s\n", resolved, entryName,
                 static_cast<unsigned>(hr), text.empty() ? "" : ": ", text.c_str());
  }
  ::dlclose(handle);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool help = false;
  std::vector<std::string> modules;
  std::string problem;
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
      {"unregister", 'u', false, [&](const std::string&, std::string&) { return unregister = true; }},
      {"help", 'h', false, [&](const std::string&, std::string&) { return help = true; }},
  };
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, modules, problem)) {
    std::fprintf(stderr, "cvregsvr: %s\n", problem.c_str());
    usage(stderr);
    return 2;
  }
  if (help) {
    usage(stdout);
    return 0;
  }
  if (modules.empty()) {
    usage(stderr);
    return 2;
  }
  bool allOk = true;
  for (const std::string& m : modules) allOk = process(m, unregister) && allOk;
  return allOk ? 0 : 1;
}
