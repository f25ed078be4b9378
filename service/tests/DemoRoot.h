// A state root for tests of the service program, made as scripts/run.sh makes one: the
// first-run settings, the server's port, the components registered and the vault Demo
// installed with the vault tool. Shared by the cases that start the real service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

namespace svctest {

// A state root as ./scripts/run.sh leaves it: the first-run settings, the server on
// `port` (discovery on `broadcastPort`, 0 = the server's port), the components
// registered and the vault Demo installed with the vault tool (with `installOptions`,
// as run.sh gives its database account); `extra` writes further settings first.
inline void prepareDemoRoot(const std::string& rootPath, uint16_t port, const std::function<void()>& extra = {},
                            const std::string& installOptions = "") {
  std::string error;
  ASSERT_EQ(plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error), ERROR_SUCCESS) << error;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                              "ServerPort", port),
            ERROR_SUCCESS);
  // The vaults' own users log in: the setup wizard's default answer, which run.sh's
  // silent installation writes.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                              "DefaultConnectType", 6),
            ERROR_SUCCESS);
  if (extra) extra();
  plat::resetRegistryForTests();
  const std::string bin = CV_BIN_DIR, rootArg = " --root " + plat::testing::shellQuoted(rootPath);
  ASSERT_EQ(plat::testing::run(bin + "/cvregsvr" + rootArg + " " + bin + "/libCorvaneModule.so " + bin +
                               "/libZLControlService.so >/dev/null"),
            0);
  std::string installed;
  ASSERT_EQ(plat::testing::run(bin + "/cvvault" + rootArg + " install " + installOptions + " --register-root " +
                                   plat::testing::shellQuoted("Vaults=" + rootPath + "/vaults") + " " +
                                   plat::testing::shellQuoted("<local>\\Vaults\\Demo"),
                               &installed),
            0)
      << installed;
  plat::resetRegistryForTests();
}

}  // namespace svctest
