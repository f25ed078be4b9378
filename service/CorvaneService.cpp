// The service program. It loads the server library from its own folder and binds
// the server's entry points by name.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"

int main(int argc, char** argv) {
  std::string self = plat::modulePathOf(reinterpret_cast<const void*>(&main));
  std::string dir = self.substr(0, self.find_last_of('/') + 1);
  std::string lib = dir + "libCorvane.so";
  std::printf("CorvaneService: state root %s, registry %s\n", plat::stateRoot().c_str(), plat::registryPath().c_str());
  void* h = dlopen(lib.c_str(), RTLD_NOW);
  if (!h) {
    std::fprintf(stderr, "Could not load Corvane.dll.\n(%s is not built yet: the server library comes next.)\n",
                 lib.c_str());
    return 1;
  }
  const char* names[] = {"ghInitializeServer", "ghStartServer", "ghStopServer", "ghSettingsChanged"};
  for (const char* n : names) {
    if (!dlsym(h, n)) {
      std::fprintf(stderr, "Could not load Corvane.dll.\n");
      return 1;
    }
  }
  std::fprintf(stderr, "The service mode is not built yet.\n");
  return 1;
}
