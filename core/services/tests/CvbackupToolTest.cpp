// The administrators' tool as a user runs it, two state roots apart: the password from a
// descriptor and from the environment (never the command line, never printed), a
// schedule, a backup made at once, a restore that gives the same registry export, and
// the refusals (a wrong password, no way to read one) with their exit statuses; and the
// record of the configuration program's dialogs, stored as it comes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "services/BackupFile.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::run;
using plat::testing::shellQuoted;

const std::string kBin = CV_BIN_DIR;
const std::string kServerKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

TEST(CvbackupTool, BacksUpOneRootAndRestoresItIntoAnother) {
  plat::testing::TempDir a, b, folder, files;
  const std::string password = "Tool pass 9";
  ASSERT_TRUE(plat::testing::writeWhole(files / "pw", password + "\n", 0600));
  const std::string inA = " --root " + shellQuoted(a.path()), inB = " --root " + shellQuoted(b.path());
  std::string out;
  ASSERT_EQ(
      run(kBin + "/cvreg" + inA + " add " + shellQuoted(kServerKey) + " /v ServerPort /t REG_DWORD /d 3131 /f", &out),
      0)
      << out;
  ASSERT_EQ(run(kBin + "/cvbackup" + inA + " password --password-fd 3 3<" + shellQuoted(files / "pw"), &out), 0) << out;
  ASSERT_EQ(run(kBin + "/cvbackup" + inA + " schedule --folder " + shellQuoted(folder.path()) +
                    " --hours 08:00-18:00 --every-hours 2",
                &out),
            0)
      << out;
  ASSERT_EQ(run(kBin + "/cvbackup" + inA + " now", &out), 0) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  ASSERT_TRUE(plat::testing::pathExists(folder / "Backup.dat"));

  struct Refusal {
    const char* name;
    std::string command;
    int status;
  };
  const Refusal refusals[] = {
      {"WrongPassword",
       "CORVANE_BACKUP_PASSWORD=wrong " + kBin + "/cvbackup" + inB + " restore " + (folder / "Backup.dat"), 1},
      {"NoPasswordSource",
       "env -u CORVANE_BACKUP_PASSWORD " + kBin + "/cvbackup" + inB + " restore " + (folder / "Backup.dat") +
           " </dev/null",
       3},
      {"NoFile", "CORVANE_BACKUP_PASSWORD=x " + kBin + "/cvbackup" + inB + " restore " + (folder / "missing.dat"), 1},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(run(r.command, &out), r.status) << r.name << ": " << out;
    EXPECT_FALSE(out.empty()) << r.name;
  }
  EXPECT_FALSE(plat::testing::pathExists(b / "registry.db") &&
               run(kBin + "/cvreg" + inB + " query " + shellQuoted(kServerKey), &out) == 0)
      << "a refused restore wrote settings: " << out;

  ASSERT_EQ(run("CORVANE_BACKUP_PASSWORD=" + shellQuoted(password) + " " + kBin + "/cvbackup" + inB + " restore " +
                    (folder / "Backup.dat"),
                &out),
            0)
      << out;
  std::string exportA, exportB;
  ASSERT_EQ(run(kBin + "/cvreg" + inA + " export " + shellQuoted(kServerKey) + " " + (files / "a.reg"), &out), 0)
      << out;
  ASSERT_EQ(run(kBin + "/cvreg" + inB + " export " + shellQuoted(kServerKey) + " " + (files / "b.reg"), &out), 0)
      << out;
  EXPECT_EQ(plat::testing::readWhole(files / "b.reg"), plat::testing::readWhole(files / "a.reg"));
  ASSERT_EQ(run(kBin + "/cvbackup" + inB + " show", &out), 0) << out;
  EXPECT_NE(out.find("password: set"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
}

// A backup text that re-points the SQL password's value at the administrator's password
// with an empty secret line (which would make request 259 hand that password out) is
// refused by the tool's restore: the registry export (by cvreg) and every sealed entry
// of the secret store are the same before and after. The honest backup it was made
// from still restores. The files are made by the backup file's own encoder.
TEST(CvbackupTool, ABackupThatRepointsAValueAtAnotherSecretIsRefused) {
  plat::testing::TempDir root, files;
  const std::string in = " --root " + shellQuoted(root.path());
  const std::string server = kServerKey.substr(5);  // below HKEY_LOCAL_MACHINE
  const std::string sqlSecret = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
  const std::string adminSecret = "11111111-2222-4333-8444-555555555555";
  const auto backupFile = [&](const std::string& name, const std::string& text) {
    const std::vector<uint8_t> file = backupfile::encode(backupfile::keyOf("pw"), plat::toUtf16le(text));
    EXPECT_TRUE(plat::testing::writeWhole(files / name, std::string(file.begin(), file.end())));
    return files / name;
  };
  const std::string honest = backupFile("honest.dat", "[" + server + "]\n\"SqlPWGuid\"=\"" + sqlSecret +
                                                          "\"\nsql pass\n\n[" + server + "\\VelloranUsers]\n\"Admin\"=\"" +
                                                          adminSecret + "\"\nadm pass\n\n");
  const std::string crafted =
      backupFile("crafted.dat", "[" + server + "]\n\"SqlPWGuid\"=\"" + adminSecret + "\"\n\n\n");
  const std::string restore = "CORVANE_BACKUP_PASSWORD=pw " + kBin + "/cvbackup" + in + " restore ";
  std::string out;
  ASSERT_EQ(run(restore + shellQuoted(honest), &out), 0) << out;
  const auto state = [&] {
    std::string text, o;
    EXPECT_EQ(run(kBin + "/cvreg" + in + " export " + shellQuoted(kServerKey) + " " + (files / "now.reg"), &o), 0) << o;
    text = plat::testing::readWhole(files / "now.reg");
    std::map<std::string, std::string> secrets;
    for (const auto& e : std::filesystem::directory_iterator(root.path() + "/secrets"))
      secrets[e.path().filename().string()] = plat::testing::readWhole(e.path().string());
    return std::make_pair(text, secrets);
  };
  const auto before = state();
  ASSERT_NE(before.first.find("\"SqlPWGuid\"=\"" + sqlSecret + "\""), std::string::npos) << before.first;
  ASSERT_EQ(before.second.size(), 2u);

  EXPECT_EQ(run(restore + shellQuoted(crafted), &out), 1) << out;
  EXPECT_NE(out.find("SqlPWGuid"), std::string::npos) << out;
  EXPECT_TRUE(state() == before);

  ASSERT_EQ(run(restore + shellQuoted(honest), &out), 0) << out;
  EXPECT_TRUE(state() == before);
}

TEST(CvbackupTool, SetRecordStoresExactly620BytesAsTheyComeOrNothing) {
  plat::testing::TempDir root, files;
  const std::string in = " --root " + shellQuoted(root.path());
  const std::string key = kServerKey + "\\BackupSettings";
  std::string out;
  // A record from python3: every byte its offset's low byte, so a moved field shows.
  struct Row {
    const char* name;
    int size;
    int status;
  } rows[] = {{"short", 619, 1}, {"long", 621, 1}, {"exact", 620, 0}};
  for (const Row& r : rows) {
    const std::string file = files / r.name;
    ASSERT_EQ(run("python3 -c " + shellQuoted("import sys; sys.stdout.buffer.write(bytes(i % 256 for i in range(" +
                                              std::to_string(r.size) + ")))") +
                      " > " + shellQuoted(file),
                  &out),
              0)
        << out;
    EXPECT_EQ(run(kBin + "/cvbackup" + in + " set-record --vaults Demo,Parts < " + shellQuoted(file), &out), r.status)
        << r.name << ": " << out;
    const bool stored = run(kBin + "/cvreg" + in + " export " + shellQuoted(key) + " " + (files / "out.reg"), &out) == 0;
    EXPECT_EQ(stored, r.status == 0) << r.name << ": a refused record was stored";
  }
  std::string text = std::regex_replace(plat::testing::readWhole(files / "out.reg"), std::regex("\\\\\r?\n\\s*"), "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"Settings\"=hex:([0-9a-fA-F,]*)"))) << text;
  std::string expected;
  for (int i = 0; i < 620; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", i % 256);
    expected += byte;
  }
  EXPECT_EQ(plat::asciiLower(m[1].str()), expected);
  EXPECT_NE(text.find("\"UpdateCount\"=dword:00000001"), std::string::npos) << text;
}

}  // namespace
