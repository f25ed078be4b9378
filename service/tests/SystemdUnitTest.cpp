// The unit's text has one template (service/corvane.service.in) and two fillers: the
// program's (SystemdUnit::Text, for -RegServer) and the install step's
// (service/InstallUnit.cmake, run here with `cmake -P` as `cmake --install` runs it).
// Given the installed unit's settings, both write the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CServiceModule.h"
#include "SystemdUnit.h"
#include "TestHelpers.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

using plat::testing::shellQuoted;

TEST(SystemdUnitText, TheInstallStepAndTheProgramFillTheTemplateAlike) {
  plat::testing::TempDir dest;
  std::string out;
  ASSERT_EQ(plat::testing::run("DESTDIR=" + shellQuoted(dest.path()) +
                                   " cmake -DCMAKE_INSTALL_PREFIX=/usr"
                                   " -DCORVANE_UNIT_TEMPLATE_FILE=" +
                                   plat::testing::sourcePath("service/corvane.service.in") +
                                   " -DCORVANE_UNIT_DIR=lib/systemd/system -DCORVANE_PRIVATE_DIR=lib/corvane"
                                   " '-DCORVANE_DISPLAY_NAME=QUILLMONT Tarq Corvane'"
                                   " -P " +
                                   plat::testing::sourcePath("service/InstallUnit.cmake"),
                               &out),
            0)
      << out;
  SystemdUnit::Settings s;
  s.programPath = "/usr/lib/corvane/CorvaneService";
  s.stateRoot = "/var/lib/corvane";
  s.displayName = "QUILLMONT Tarq Corvane";
  s.origin = "Installed with Corvane; changes belong in a drop-in (systemctl edit corvane).";
  s.account = {"User=corvane", "Group=corvane", "SupplementaryGroups=shadow",
               "CapabilityBoundingSet=", "AmbientCapabilities="};
  s.directories = {"StateDirectory=corvane", "StateDirectoryMode=0750", "LogsDirectory=corvane"};
  s.preparation = {"ExecStartPre=\"/usr/lib/corvane/corvane-prepare\""};
  std::string want;
  ASSERT_TRUE(SystemdUnit::Text(s, want));
  EXPECT_EQ(svctest::readText(dest.path() + "/usr/lib/systemd/system/corvane.service"), want);

  // Without an account, folders or preparation (the unit of -RegServer) those lines go.
  std::string registered;
  ASSERT_TRUE(SystemdUnit::Text("/opt/x/CorvaneService", "/srv/root", "D", registered));
  EXPECT_EQ(registered.find("\nUser="), std::string::npos);
  EXPECT_EQ(registered.find("\n\n\n"), std::string::npos);
  EXPECT_NE(registered.find("NotifyAccess=main\nReadWritePaths=\"-/srv/root\"\nEnvironment=\"CORVANE_ROOT=/srv/root\"\n"
                            "ExecStart=\"/opt/x/CorvaneService\" -Service\n"),
            std::string::npos)
      << registered;
  // The installed unit's account has no capability; the registered one runs as root and
  // keeps root's.
  EXPECT_NE(want.find("SupplementaryGroups=shadow\nCapabilityBoundingSet=\nAmbientCapabilities=\n"), std::string::npos)
      << want;
  EXPECT_EQ(registered.find("\nCapabilityBoundingSet="), std::string::npos);

  // A start without systemd gives the service what the installed unit gives it.
  const plat::ServiceIdentity identity = CServiceModule::Identity();
  std::string groups;
  for (const std::string& g : identity.unitGroups) groups += (groups.empty() ? "" : " ") + g;
  EXPECT_NE(want.find("\nSupplementaryGroups=" + groups + "\n"), std::string::npos) << want;
  char mask[16];
  std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(identity.unitMask));
  EXPECT_NE(want.find("\nUMask=" + std::string(mask) + "\n"), std::string::npos) << want;
  EXPECT_NE(want.find("\nLimitNOFILE=" + std::to_string(identity.unitOpenFiles) + "\n"), std::string::npos) << want;
}

// The template keeps home folders read-only (ProtectHome=read-only): a state root below
// one (a checkout's, as scripts/run.sh registers) must be named writable, or the service
// that systemd starts from the registered unit cannot write its own registry.
TEST(SystemdUnitText, TheRegisteredUnitMayWriteItsStateRootBelowAHomeFolder) {
  std::string unit;
  ASSERT_TRUE(SystemdUnit::Text("/usr/lib/corvane/CorvaneService", "/home/ann/corvane/state", "D", unit));
  EXPECT_NE(unit.find("\nProtectHome=read-only\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadWritePaths=\"-/home/ann/corvane/state\"\n"), std::string::npos) << unit;
  // A path with a blank, a quote and a percent sign stays one path, taken literally.
  ASSERT_TRUE(SystemdUnit::Text("/p/CorvaneService", "/home/a b/\"q\"/100%", "D", unit));
  EXPECT_NE(unit.find("\nReadWritePaths=\"-/home/a b/\\\"q\\\"/100%%\"\n"), std::string::npos) << unit;
}
