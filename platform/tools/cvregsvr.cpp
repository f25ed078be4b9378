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

const plat::CommandHelp kHelp{"cvregsvr",
                              "cvregsvr [-u] [--root DIR] MODULE.so...",
                              "Registers in-process components: loads each module and calls its DllRegisterServer,\n"
                              "which writes its class entries to the registry of the state root (what an installer\n"
                              "runs). With -u it calls DllUnregisterServer instead.",
                              {},
                              "Exit status: 0 every module succeeded, 1 one failed, 2 usage error."};

void usage(FILE* to) { std::fprintf(to, "usage: %s\nRun cvregsvr --help for the options.\n", kHelp.usage); }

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
    std::fprintf(stderr, "cvregsvr: %s: %s failed with 0x%08X%s%s\n", resolved, entryName, static_cast<unsigned>(hr),
                 text.empty() ? "" : ": ", text.c_str());
  }
  ::dlclose(handle);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  bool unregister = false;
  std::vector<std::string> modules;
  std::string problem;
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
      {"unregister", 'u', false, [&](const std::string&, std::string&) { return unregister = true; }, nullptr,
       "unregister: call DllUnregisterServer"},
  };
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, modules, problem, kHelp)) {
    std::fprintf(stderr, "cvregsvr: %s\n", problem.c_str());
    usage(stderr);
    return 2;
  }
  if (modules.empty()) {
    usage(stderr);
    return 2;
  }
  bool allOk = true;
  for (const std::string& m : modules) allOk = process(m, unregister) && allOk;
  return allOk ? 0 : 1;
}
