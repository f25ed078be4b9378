// A state root for tests of the service program, made as scripts/run.sh makes one: the
// first-run settings, the server's port, the components registered and the vault Demo
// installed with the vault tool. Shared by the cases that start the real service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/ChildServer.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"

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

// The service program on a state root made by prepareDemoRoot, started as ./scripts/run.sh
// starts it, in `server` (its port is server.port()). A port is free only when it is
// picked and the root is made long before the service binds it: another program may
// take it meanwhile, and a test that only waited for the port to accept connections
// would then talk to that program. So the service counts as started when its own event
// log says it listens; when the log says it could not bind (or the service ends), it is
// started again on other ports (the server port, and a discovery port of its own). A
// port reserved with server.reservePort() is the first one tried. False, with the
// reason in server.failure(), when no attempt listened.
inline bool startDemoService(plat::testing::ChildServer& server, const std::string& rootPath,
                             const std::vector<std::string>& environment) {
  auto lastRecord = [] {
    std::vector<plat::EventLogEntry> entries;
    plat::eventLogRead("VelloranCorvaneLog", entries);
    return entries.empty() ? 0u : entries.back().recordNumber;
  };
  uint32_t mark = 0;
  auto prepare = [&](int, plat::testing::ChildServer::Launch& launch, std::string& error) {
    const char* serverKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
    if (plat::regSetDword(HKEY_LOCAL_MACHINE, serverKey, "ServerPort", server.port()) != ERROR_SUCCESS ||
        plat::regSetDword(HKEY_LOCAL_MACHINE, serverKey, "BroadcastPort", plat::testing::freePort()) != ERROR_SUCCESS) {
      error = "cannot write the ports";
      return false;
    }
    plat::resetRegistryForTests();
    mark = lastRecord();
    launch.program = std::string(CV_BIN_DIR) + "/CorvaneService";
    launch.args = {"-Service"};
    launch.environment = environment;
    launch.environment.push_back("CORVANE_ROOT=" + rootPath);
    launch.environment.push_back("NOTIFY_SOCKET=");
    launch.outPath = rootPath + "/out.txt";
    launch.errPath = rootPath + "/err.txt";
    launch.logs = {launch.errPath};
    return true;
  };
  auto ready = [&] {
    std::vector<plat::EventLogEntry> entries;
    plat::eventLogRead("VelloranCorvaneLog", entries);
    for (const plat::EventLogEntry& e : entries) {
      if (e.recordNumber <= mark || e.strings.empty()) continue;
      if (e.strings[0].find("Started listening on") != std::string::npos)
        return plat::testing::ChildServer::Answer::Ready;
      if (e.strings[0].find("Could not bind") != std::string::npos) return plat::testing::ChildServer::Answer::Never;
    }
    return plat::testing::ChildServer::Answer::NotYet;
  };
  return server.start(prepare, ready);
}

// The settings of a ChildServer that runs the service: ten seconds for each start, a
// second for a start that did not listen to end in order.
inline plat::testing::ChildServer::Settings demoServiceSettings() {
  plat::testing::ChildServer::Settings settings;
  settings.name = "CorvaneService";
  settings.readyChecks = 1000;
  settings.readyPause = std::chrono::milliseconds(10);
  settings.retryGrace = std::chrono::milliseconds(1000);
  return settings;
}

}  // namespace svctest
