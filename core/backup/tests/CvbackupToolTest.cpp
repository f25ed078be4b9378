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

#include "backup/BackupFile.h"
#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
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
    const char* said;  // the end of the message, the result's name as the manual page gives it
  };
  const Refusal refusals[] = {
      {"WrongPassword",
       "CORVANE_BACKUP_PASSWORD=wrong " + kBin + "/cvbackup" + inB + " restore " + (folder / "Backup.dat"), 1,
       "(E_ACCESSDENIED)\n"},
      {"NoPasswordSource",
       "env -u CORVANE_BACKUP_PASSWORD " + kBin + "/cvbackup" + inB + " restore " + (folder / "Backup.dat") +
           " </dev/null",
       3, ""},
      {"NoFile", "CORVANE_BACKUP_PASSWORD=x " + kBin + "/cvbackup" + inB + " restore " + (folder / "missing.dat"), 1,
       ""},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(run(r.command + " 2>&1", &out), r.status) << r.name << ": " << out;
    EXPECT_FALSE(out.empty()) << r.name;
    const std::string said = r.said;
    EXPECT_TRUE(out.size() >= said.size() && out.compare(out.size() - said.size(), said.size(), said) == 0)
        << r.name << ": " << out;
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
  const std::string honest =
      backupFile("honest.dat", "[" + server + "]\n\"SqlPWGuid\"=\"" + sqlSecret + "\"\nsql pass\n\n[" + server +
                                   "\\VelloranUsers]\n\"Admin\"=\"" + adminSecret + "\"\nadm pass\n\n");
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

// A restore that changes a vault's archive root to a path of no folder (one byte of the
// path changed) writes it, but names the vault, the root and the path on standard error
// and exits 5; a restore that leaves the roots as they are, or points them at a folder
// that exists, exits 0 without the warning.
TEST(CvbackupTool, ARestoreThatPointsAnArchiveRootAtNoFolderSaysSo) {
  plat::testing::TempDir root, files, archives;
  const std::string in = " --root " + shellQuoted(root.path());
  const std::string table = kServerKey.substr(5) + "\\Vaults\\T\\ArchiveTable";
  const std::string good = archives.path() + "/T";
  ASSERT_TRUE(std::filesystem::create_directory(good));
  std::string flippedPath = good;
  flippedPath[flippedPath.size() - 3] ^= 0x01;  // one byte of the archives' folder
  ASSERT_FALSE(plat::testing::pathExists(flippedPath));
  const auto backupFile = [&](const std::string& name, const std::string& folder) {
    std::string text = "[" + table + "]\n";
    for (const char* digit : {"0", "1", "f"}) text += "\"ArchiveTable" + std::string(digit) + "\"=\"" + folder + "\"\n";
    text += "\n";
    const std::vector<uint8_t> file = backupfile::encode(backupfile::keyOf("pw"), plat::toUtf16le(text));
    EXPECT_TRUE(plat::testing::writeWhole(files / name, std::string(file.begin(), file.end())));
    return files / name;
  };
  const std::string restore = "CORVANE_BACKUP_PASSWORD=pw " + kBin + "/cvbackup" + in + " restore ";
  const auto rootNow = [&] {
    std::string out;
    run(kBin + "/cvreg" + in + " query " + shellQuoted("HKLM\\" + table) + " /v ArchiveTable1 2>&1", &out);
    return out;
  };
  const struct {
    const char* what;
    std::string folder;
    int status;
    bool warned;
  } cases[] = {
      {"the roots set", good, 0, false},
      {"the same roots again", good, 0, false},
      {"a byte of the path changed", flippedPath, 5, true},
      {"the changed path again (no change)", flippedPath, 0, false},
      {"back to the folder", good, 0, false},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run(restore + shellQuoted(backupFile("b.dat", c.folder)) + " 2>&1", &out), c.status)
        << c.what << ": " << out;
    EXPECT_NE(rootNow().find(c.folder), std::string::npos) << c.what << ": the restore wrote the root";
    const bool warned =
        out.find("warning: archive root ArchiveTable1 of vault 'T' now names \"" + c.folder +
                 "\", which is no folder of this computer (it named \"" + good + "\")") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.what << ": " << out;
    if (c.warned) {
      EXPECT_NE(out.find("ArchiveTable0 of vault 'T'"), std::string::npos) << out;
      EXPECT_NE(out.find("ArchiveTablef of vault 'T'"), std::string::npos) << out;
    }
  }
}

// A backup that the tool itself made (a tree with a vault imported by cvreg, `cvbackup
// password`, `cvbackup now`), changed the ways a cut, crafted or damaged file differs
// from it, and restored by the tool into a state root of its own for each case: every
// refused case exits 1 with its reason and leaves the registry export (by cvreg) and the
// secret store as they were; a case that restores in part exits 4 and names each secret
// it left out. Texts are changed in their plain form and encrypted again by the file's
// own encoder; cuts and flipped bytes are made on the file itself.
TEST(CvbackupTool, ACutCraftedOrDamagedBackupIsRefusedOrReported) {
  plat::testing::TempDir a, folder, files;
  const std::string password = "Cases pass 7";
  ASSERT_TRUE(plat::testing::writeWhole(files / "pw", password + "\n", 0600));
  const std::string inA = " --root " + shellQuoted(a.path());
  const std::string vault = "EngineeringDrawingsArchive";
  const std::string server = kServerKey.substr(5);  // below HKEY_LOCAL_MACHINE
  std::string out;
  // The tree, with a description of `pad` more characters: it moves the line end after it.
  const auto backUp = [&](size_t pad) {
    const std::string reg = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + server +
                            "]\n\"ServerPort\"=dword:00000c3b\n\n[HKEY_LOCAL_MACHINE\\" + server + "\\Vaults\\" +
                            vault + "]\n\"Root\"=\"/srv/eda\"\n\"Description\"=\"Drawings" + std::string(pad, 'd') +
                            "\"\n\"FileVersion\"=dword:00000007\n\"SqlUser\"=\"eda_owner\"\n"
                            "\"ArchiveTableOfVersions\"=\"eda_archive\"\n";
    ASSERT_TRUE(plat::testing::writeWhole(files / "tree.reg", reg));
    ASSERT_EQ(run(kBin + "/cvreg" + inA + " import " + shellQuoted(files / "tree.reg"), &out), 0) << out;
    ASSERT_EQ(run(kBin + "/cvbackup" + inA + " now", &out), 0) << out;
  };
  ASSERT_EQ(run(kBin + "/cvbackup" + inA + " password --password-fd 3 3<" + shellQuoted(files / "pw"), &out), 0) << out;
  ASSERT_EQ(run(kBin + "/cvbackup" + inA + " schedule --vaults all --folder " + shellQuoted(folder.path()), &out), 0)
      << out;
  const auto decoded = [&](std::u16string& text) {
    const std::string file = plat::testing::readWhole(folder / "Backup.dat");
    std::vector<uint8_t> plain;
    std::string problem;
    ASSERT_EQ(backupfile::decode(backupfile::keyOf(password), reinterpret_cast<const uint8_t*>(file.data()),
                                 file.size(), plain, problem),
              S_OK)
        << problem;
    text = plat::utf16leUnits(plain.data(), plain.size());
  };
  // The line end after the description put on a block boundary (64 plain bytes a block).
  std::u16string text;
  ASSERT_NO_FATAL_FAILURE(backUp(0));
  ASSERT_NO_FATAL_FAILURE(decoded(text));
  size_t lineEnd = 2 * text.find(u"\"FileVersion\"");
  ASSERT_NO_FATAL_FAILURE(backUp((64 - lineEnd % 64) % 64 / 2));
  ASSERT_NO_FATAL_FAILURE(decoded(text));
  lineEnd = 2 * text.find(u"\"FileVersion\"");
  ASSERT_EQ(lineEnd % backupfile::kChunk, 0u);
  const std::string good = plat::testing::readWhole(folder / "Backup.dat");
  const std::string plainText = plat::utf16ToUtf8(text);
  const std::string pwGuid = [&] {
    const size_t at = plainText.find("\"PWGuid\"=\"") + 10;
    return plainText.substr(at, 36);
  }();
  ASSERT_TRUE(plat::isSecretName(pwGuid)) << plainText;

  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = plainText;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    const std::vector<uint8_t> file = backupfile::encode(backupfile::keyOf(password), plat::toUtf16le(t));
    return std::string(file.begin(), file.end());
  };
  // One byte flipped in the cipher group over the first whole 8 plain bytes inside `name`
  // (not a block's last group, whose change the padding shows): those 8 bytes decrypt to
  // others.
  const auto flipped = [&](const std::string& name, unsigned char bits) {
    const size_t from = 2 * text.find(plat::utf8ToUtf16(name));
    size_t group = (from + 7) / 8 * 8;
    while (group % 64 == 56) group += 8;
    EXPECT_LE(group + 8, from + 2 * name.size()) << name;
    std::string file = good;
    file[group / 64 * 76 + 4 + group % 64] ^= static_cast<char>(bits);
    return file;
  };
  const std::string vaultsKey = "\\Vaults\\" + vault + "]";
  struct Case {
    const char* name;
    std::string file;
    int status;
    const char* said;  // in what the tool prints
  };
  const Case cases[] = {
      // A cut after the line end on a block boundary: what is left parses, but the
      // vault's key lacks the empty line that ends its values.
      {"CutAtALineEndOnABlockBoundary", good.substr(0, lineEnd / 64 * 76), 1, "cut"},
      {"DotDotKeyName", edited(vaultsKey, "\\Vaults\\..\\" + vault + "]"), 1, "\"..\""},
      {"DotKeyName", edited(vaultsKey, "\\Vaults\\.\\" + vault + "]"), 1, "\".\""},
      {"EmptyKeyName", edited(vaultsKey, "\\Vaults\\\\" + vault + "]"), 1, "empty key name"},
      {"FlippedByteInAKeyName", flipped(vault + "]", 0x01), 1, "damaged"},
      {"FlippedByteInAValueName", flipped("ArchiveTableOfVersions", 0x01), 1, "damaged"},
      // A secret after a braced GUID: stored under the GUID the store names it by, and
      // the value names it so.
      {"SecretAfterABracedName", edited("\"" + pwGuid + "\"", "\"{" + pwGuid + "}\""), 0, "restored"},
      // A secret after a name the store cannot hold: the rest restores, the line is named.
      {"SecretAfterANonGuidName", edited("\"" + pwGuid + "\"", "\"backup-password\""), 4, "PWGuid"},
      {"SecretAfterAnEmptyName", edited("\"" + pwGuid + "\"", "\"\""), 4, "PWGuid"},
  };
  for (const Case& c : cases) {
    plat::testing::TempDir b;
    const std::string inB = " --root " + shellQuoted(b.path());
    ASSERT_TRUE(plat::testing::writeWhole(files / "case.dat", c.file));
    ASSERT_TRUE(
        plat::testing::writeWhole(files / "seed.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" +
                                                          server + "]\n\"ServerPort\"=dword:00000fc0\n"));
    ASSERT_EQ(run(kBin + "/cvreg" + inB + " import " + shellQuoted(files / "seed.reg"), &out), 0) << out;
    const auto state = [&] {
      std::string o;
      EXPECT_EQ(
          run(kBin + "/cvreg" + inB + " export " + shellQuoted(kServerKey) + " " + (files / "now.reg") + " /y", &o), 0)
          << o;
      std::string listing;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(b.path() + "/secrets", ec))
        listing += e.path().filename().string() + "\n";
      return plat::testing::readWhole(files / "now.reg") + listing;
    };
    const std::string before = state();
    EXPECT_EQ(run("CORVANE_BACKUP_PASSWORD=" + shellQuoted(password) + " " + kBin + "/cvbackup" + inB + " restore " +
                      shellQuoted(files / "case.dat"),
                  &out),
              c.status)
        << c.name << ": " << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find(password), std::string::npos) << c.name;
    if (c.status == 1) {
      EXPECT_TRUE(state() == before) << c.name << ": a refused restore changed the state";
      continue;
    }
    // The rest of the backup was written; a secret it stored is the backup's password.
    EXPECT_EQ(run(kBin + "/cvreg" + inB + " query " + shellQuoted(kServerKey) + " /v ServerPort", &out), 0) << out;
    EXPECT_NE(out.find("0xc3b"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(
        run(kBin + "/cvreg" + inB + " query " + shellQuoted(kServerKey + "\\BackupSettings") + " /v PWGuid", &out), 0)
        << out;
    const bool stored = c.status == 0;
    EXPECT_EQ(out.find(stored ? "{" : pwGuid), std::string::npos) << c.name << ": " << out;
    if (stored) {
      EXPECT_NE(out.find(pwGuid), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_EQ(run(kBin + "/cvbackup" + inB + " show", &out), 0) << out;
    EXPECT_NE(out.find(stored ? "password: set" : "password: not set"), std::string::npos) << c.name << ": " << out;
  }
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
    ASSERT_EQ(run("python3 -c " +
                      shellQuoted("import sys; sys.stdout.buffer.write(bytes(i % 256 for i in range(" +
                                  std::to_string(r.size) + ")))") +
                      " > " + shellQuoted(file),
                  &out),
              0)
        << out;
    EXPECT_EQ(run(kBin + "/cvbackup" + in + " set-record --vaults Demo,Parts < " + shellQuoted(file), &out), r.status)
        << r.name << ": " << out;
    const bool stored =
        run(kBin + "/cvreg" + in + " export " + shellQuoted(key) + " " + (files / "out.reg"), &out) == 0;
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

namespace {

// Through pkexec (PKEXEC_UID set, as pkexec sets it; the configuration program's backup
// action), cvbackup takes no state root of its caller's and only the verbs and options
// the configuration program uses; each other command is refused before anything is
// read or written. Started directly, the same commands run.
TEST(CvbackupTool, UnderPkexecOnlyTheProgramsCommandsOnTheInstalledRoot) {
  plat::testing::TempDir root, folder;
  const std::string in = " --root " + shellQuoted(root.path());
  struct Case {
    const char* name;
    std::string arguments;
    const char* said;
  } cases[] = {
      {"a root of the caller's", in + " show", "is refused"},
      {"a root of the caller's for a verb it may run", in + " now", "is refused"},
      {"schedule", " schedule --folder " + shellQuoted(folder.path()),
       "takes only what the configuration program asks"},
      {"show", " show", "takes only what the configuration program asks"},
      {"a password from another descriptor", " password --password-fd 3", "takes only"},
      {"a restore from another descriptor", " restore --password-fd 4 " + shellQuoted(folder.path() + "/B.dat"),
       "takes only"},
      {"an option the verb does not take", " now --vaults Demo", "takes only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run("PKEXEC_UID=1000 " + kBin + "/cvbackup" + c.arguments + " </dev/null 2>&1", &out), 2) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  std::string out;
  EXPECT_EQ(run(kBin + "/cvbackup" + in + " schedule --folder " + shellQuoted(folder.path()) + " 2>&1", &out), 0)
      << out;
}

}  // namespace
