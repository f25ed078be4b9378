// Cold-storage runs against real archives (the storage module's Archive) in a
// temporary folder: the media layout and its description (checked by xmllint), the
// order of copy, check, database record and removal, media offline or full, runs
// killed between any two steps and resumed, the temporaries of the media description
// that killed runs left, and the end of an operation that the database refused.
#include "ColdStorage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Archive.h"
#include "ColdStorageTestVault.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

using ColdStorage::Item;
using ColdStorage::MediaDescription;
using plat::testing::readWhole;

using coldstorage_testing::hex8;
using coldstorage_testing::Vault;

// The database side: hands out one operation and records what it hears.
class Source : public ColdStorage::ISource {
 public:
  Source(Vault& vault, MediaDescription description, std::vector<Item> items)
      : vault_(vault), description_(std::move(description)), items_(std::move(items)) {}

  void mhBeginOperation(int32_t, MediaDescription& description, std::vector<Item>& items) override {
    ++begun;
    description = description_;
    items = items_;
  }
  void mhEndOperation(const std::vector<Item>& cold, const std::vector<Item>& failedItems) override {
    ++ended;
    alreadyCold = cold;
    failed = failedItems;
    if (refuseEnd) plat::throwComError(E_FAIL, "the database is gone");
  }
  bool mbSchemaExists(int32_t) override { return true; }
  void mhDeleteFilesFromDB(const std::vector<Item>& items) override { deleted = items; }
  void mhRecordMediaCopy(const Item& item, const MediaDescription&, const std::string& folder, int64_t size,
                         const std::string& sha256) override {
    // The copy is in place and whole, and the archive still holds the version.
    const std::string expected = Vault::content(item.documentId, item.version);
    const std::string copy = ColdStorage::gzMediaCopyPath(folder, item.documentId, item.version);
    EXPECT_EQ(readWhole(copy), expected);
    // What the restore will check the copy against (the digest is checked against
    // sha256sum in the database cases).
    EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(sha256.size(), 64u);
    EXPECT_EQ(vault_.archived(item.documentId, item.version), expected);
    recorded.push_back(item);
  }
  // No records: the heals of records against a vault database are the database cases'.
  void mhGetMediaOfTag(const std::string&, std::vector<MediaDescription>& media) override { media.clear(); }
  void mhGetMediaRecords(std::vector<ColdStorage::MediaRecord>& records) override { records.clear(); }
  bool mbMarkRestoredUnlessListed(const Item&, int32_t) override { return false; }
  void mhUnmarkRestored(const Item&) override {}
  void mhDropOperation(std::vector<ColdStorage::OperationItem>& items) override { items.clear(); }

  int begun = 0, ended = 0;
  bool refuseEnd = false;
  std::vector<Item> alreadyCold, failed, deleted, recorded;

 private:
  Vault& vault_;
  MediaDescription description_;
  std::vector<Item> items_;
};

class ColdStorageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::makeDirs(archive_.path() + "/vault"));
    ASSERT_TRUE(plat::makeDirs(media_.path() + "/cold"));
    ASSERT_TRUE(plat::makeDirs(media_.path() + "/unregistered"));
    vault_.registeredMedia = {mediaPath()};
    vault_.addDocument(0x40, 2);
    vault_.addDocument(0x41, 1);
  }
  std::string mediaPath() const { return media_.path() + "/cold"; }
  MediaDescription copyTo(const std::string& path) const { return {"tape-1", path, ColdStoreSchema::Copy}; }
  const std::vector<Item> items_{{0x40, 1, 0}, {0x40, 2, 0}, {0x41, 1, 0}};

  // Every version is readable, byte-equal, from the archive or from the media.
  void expectEveryVersionReadable() {
    for (const Item& item : items_) {
      const std::string expected = Vault::content(item.documentId, item.version);
      const std::string fromArchive = vault_.archived(item.documentId, item.version);
      if (fromArchive == "<cold>") {
        EXPECT_EQ(readWhole(ColdStorage::gzMediaCopyPath(mediaPath() + "/tape-1", item.documentId, item.version)),
                  expected)
            << item.documentId << "/" << item.version;
      } else {
        EXPECT_EQ(fromArchive, expected) << item.documentId << "/" << item.version;
      }
    }
  }

  plat::testing::TempDir archive_, media_;
  Vault vault_{archive_.path() + "/vault"};
};

TEST_F(ColdStorageRun, CopiesInTheMediaLayoutThenRemovesFromTheArchive) {
  Source source(vault_, copyTo(mediaPath()), items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
  EXPECT_EQ(source.recorded, items_);
  for (const Item& item : items_) {
    const std::string file = mediaPath() + "/tape-1/" + hex8(static_cast<uint32_t>(item.documentId)) + "/" +
                             hex8(static_cast<uint32_t>(item.version));
    EXPECT_EQ(readWhole(file), Vault::content(item.documentId, item.version));
    EXPECT_EQ(vault_.archived(item.documentId, item.version), "<cold>");
  }
  EXPECT_EQ(source.ended, 1);
  EXPECT_TRUE(source.failed.empty());
  EXPECT_FALSE(plat::testing::pathExists(archive_.path() + "/vault/ColdStorageTransaction.log"));
  ASSERT_EQ(vault_.lines.size(), 1u);
  EXPECT_EQ(vault_.lines[0].message, "Cold storage operation complete. 3 items processed. 0 items failed.");

  // Asked again, the versions are already cold: neither copied nor failed.
  Source again(vault_, copyTo(mediaPath()), items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, again, 3);
  EXPECT_TRUE(again.recorded.empty());
  EXPECT_EQ(again.alreadyCold, items_);
  EXPECT_TRUE(again.failed.empty());
}

TEST_F(ColdStorageRun, MediaOfflineOrRefusedEndsTheRunWithOneLineAndKeepsEverything) {
  struct Case {
    const char* name;
    MediaDescription description;
    HRESULT code;
  };
  const Case cases[] = {
      {"media folder missing", copyTo(media_.path() + "/not-mounted"), E_ZLC_CS_FILE_NOT_FOUND},
      {"tag leaves the media folder", {"..", mediaPath(), ColdStoreSchema::Copy}, E_ZLC_INVALID_OPERATION},
      {"no handler", {"t", mediaPath(), 2}, E_ZLC_NO_COLDSTORAGE_HANDLER},
      {"a media folder the administrator did not register", copyTo(media_.path() + "/unregistered"),
       E_ZLC_CS_FILE_NOT_FOUND},
      // Registered as resolved, but the records would keep the "..", which the restore of
      // a read refuses.
      {"a registered media folder named through '..'", copyTo(media_.path() + "/unregistered/../cold"),
       E_ZLC_INVALID_OPERATION},
      {"a registered media folder named through '.'", copyTo(media_.path() + "/./cold"), E_ZLC_INVALID_OPERATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault_.lines.clear();
    Source source(vault_, c.description, items_);
    ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
    EXPECT_EQ(source.failed, items_);
    ASSERT_EQ(vault_.lines.size(), 2u);
    EXPECT_EQ(vault_.lines[0].severity, 2);
    EXPECT_EQ(vault_.lines[0].code, c.code);
    EXPECT_EQ(vault_.lines[1].message, "Cold storage operation complete. 0 items processed. 3 items failed.");
    EXPECT_FALSE(plat::testing::pathExists(media_.path() + "/not-mounted"));
    expectEveryVersionReadable();
    for (const Item& item : items_)
      EXPECT_EQ(vault_.archived(item.documentId, item.version), Vault::content(item.documentId, item.version));
  }
}

TEST_F(ColdStorageRun, AnOperationTheDatabaseDidNotEndIsEndedAtTheNextRun) {
  Source refused(vault_, copyTo(mediaPath()), items_);
  refused.refuseEnd = true;
  ColdStorage::gvRunColdStorage(vault_, vault_, refused, 3);
  EXPECT_TRUE(plat::testing::pathExists(archive_.path() + "/vault/ColdStorageTransaction.log"));
  Source next(vault_, copyTo(mediaPath()), items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, next, 3);
  EXPECT_EQ(next.begun, 0);  // resumed, not begun anew
  EXPECT_EQ(next.ended, 1);
  EXPECT_TRUE(next.recorded.empty());
  EXPECT_FALSE(plat::testing::pathExists(archive_.path() + "/vault/ColdStorageTransaction.log"));
}

TEST_F(ColdStorageRun, DeleteRemovesFromTheArchiveAndTheFileRecords) {
  Source source(vault_, {"", "", ColdStoreSchema::Delete}, items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
  EXPECT_EQ(source.deleted, items_);
  for (const Item& item : items_) EXPECT_EQ(vault_.archived(item.documentId, item.version), "<cold>");
}

TEST_F(ColdStorageRun, ADamagedLogIsKeptAsideAndANewOperationBegun) {
  const std::string log = archive_.path() + "/vault/ColdStorageTransaction.log";
  ASSERT_EQ(plat::writeFileAtomic(log, std::string("\x03\0\0\0\x02\0\0\0\xff\0\0\0\x01\0\0\0", 16), 0644,
                                  plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  Source source(vault_, copyTo(mediaPath()), items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
  EXPECT_EQ(source.begun, 1);
  EXPECT_EQ(source.recorded, items_);
  ASSERT_GE(vault_.lines.size(), 1u);
  EXPECT_EQ(vault_.lines[0].severity, 1);
  EXPECT_NE(vault_.lines[0].message.find("is damaged"), std::string::npos);
}

TEST_F(ColdStorageRun, MediaDescriptionIsReadWithoutDocumentTypes) {
  struct Case {
    const char* name;
    std::string xml;
    bool sound;
  };
  const Case cases[] = {
      {"written form",
       "<?xml version=\"1.0\"?>\n<media-description version=\"1.0\">\n\t<media-tag>t</media-tag>\n\t<path>/m</path>\n"
       "</media-description>\n",
       true},
      {"internal entity",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x \"boom\">]><media-description><media-tag>&x;</media-tag>"
       "</media-description>",
       false},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><media-description>"
       "<path>&x;</path></media-description>",
       false},
      {"other root", "<index version=\"1.0\"/>", false},
      {"not xml", "media-tag=t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDescription d;
    EXPECT_EQ(ColdStorage::gbParseMediaDescription(c.xml, d), c.sound);
    if (c.sound) {
      EXPECT_EQ(d.mediaTag, "t");
      EXPECT_EQ(d.mediaPath, "/m");
    }
  }
}

class ColdStorageRunXml : public ColdStorageRun {};

TEST_F(ColdStorageRunXml, MediaDescriptionIsValidForXmllint) {
  Source source(vault_, {"tape <&> \u00c5", mediaPath(), ColdStoreSchema::Copy}, items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
  const std::string file = mediaPath() + "/tape <&> \u00c5/media-description.xml";
  const std::string q = plat::testing::shellQuoted(file);
  const auto xpath = [&](const std::string& expression) {
    std::string out = plat::testing::outputOf("xmllint --nonet --xpath '" + expression + "' " + q);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_EQ(plat::testing::run("xmllint --noout --nonet " + q), 0);
  EXPECT_EQ(xpath("string(/media-description/@version)"), "1.0");
  EXPECT_EQ(xpath("string(/media-description/media-tag)"), "tape <&> \u00c5");
  EXPECT_EQ(xpath("string(/media-description/path)"), mediaPath());
  EXPECT_EQ(xpath("name(/media-description/*[1])"), "media-tag");
  MediaDescription back;
  ASSERT_TRUE(ColdStorage::gbParseMediaDescription(readWhole(file), back));
  EXPECT_EQ(back.mediaTag, "tape <&> \u00c5");
  EXPECT_EQ(back.mediaPath, mediaPath());
}

class ColdStorageRunKill : public ColdStorageRun {};

int gKillAtCall = 0;
const char* gKillStep = nullptr;

void killAtStep(const char* step) {
  if (std::string(step) == gKillStep && --gKillAtCall == 0) ::kill(::getpid(), SIGKILL);
}

int gCopies = 0;
void countCopies(const char* step) {
  if (std::string(step) == "written") ++gCopies;
}

// Killed at each step of the second version's copy, the run leaves every version
// readable; the next run copies only what was still pending.
TEST_F(ColdStorageRunKill, AKilledRunIsFinishedByTheNextOneFromItsPendingVersions) {
  const char* const steps[] = {"written", "checked", "named", "recorded", "removed"};
  int round = 0;
  for (const char* stepName : steps) {
    SCOPED_TRACE(stepName);
    const std::string media = media_.path() + "/round" + std::to_string(++round);
    ASSERT_TRUE(plat::makeDirs(media));
    // Every round starts from a fresh archive.
    plat::testing::TempDir fresh;
    Vault vault(fresh.path());
    vault.registeredMedia = {media};
    vault.addDocument(0x40, 2);
    vault.addDocument(0x41, 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillStep = stepName;
      gKillAtCall = 2;
      ColdStorage::gCopyStepHook = killAtStep;
      Source source(vault, copyTo(media), items_);
      ColdStorage::gvRunColdStorage(vault, vault, source, 3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const Item& item : items_) {
      const std::string fromArchive = vault.archived(item.documentId, item.version);
      const std::string expected = Vault::content(item.documentId, item.version);
      if (fromArchive != expected) {
        EXPECT_EQ(readWhole(ColdStorage::gzMediaCopyPath(media + "/tape-1", item.documentId, item.version)), expected);
      }
    }
    gCopies = 0;
    ColdStorage::gCopyStepHook = countCopies;
    Source resumed(vault, copyTo(media), items_);
    ColdStorage::gvRunColdStorage(vault, vault, resumed, 3);
    ColdStorage::gCopyStepHook = nullptr;
    EXPECT_EQ(resumed.begun, 0);
    // The first version was done; the second is copied again unless it left the archive.
    EXPECT_EQ(gCopies, std::string(stepName) == "removed" ? 1 : 2);
    for (const Item& item : items_) {
      EXPECT_EQ(vault.archived(item.documentId, item.version), "<cold>");
      EXPECT_EQ(readWhole(ColdStorage::gzMediaCopyPath(media + "/tape-1", item.documentId, item.version)),
                Vault::content(item.documentId, item.version));
    }
    EXPECT_TRUE(resumed.failed.empty());
  }
}

// A run killed (SIGKILL) in the middle of its write of the media description, with the
// temporary file written and not yet named, leaves that temporary on the media. The next
// run removes it before it writes the description: a second run killed at the same
// moment leaves only its own, and the next whole run removes that one, says so in one
// line and leaves no temporary; the versions go to the media as the killed runs'
// operation said.
TEST_F(ColdStorageRunKill, TemporariesOfTheMediaDescriptionThatKillsLeftAreRemovedByTheNextRun) {
  const std::string folder = mediaPath() + "/tape-1";
  const auto temporaries = [&] {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name).rfind("media-description.xml.tmp.", 0) == 0) found.push_back(e->d_name);
      ::closedir(dir);
    }
    return found;
  };
  for (int kill = 1; kill <= 2; ++kill) {
    SCOPED_TRACE(kill);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      plat::setAtomicWriteHookForTests([](const char* temporary) {
        if (std::strstr(temporary, "/media-description.xml.tmp.")) ::kill(::getpid(), SIGKILL);
      });
      Source source(vault_, copyTo(mediaPath()), items_);
      ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(temporaries().size(), 1u);
    EXPECT_FALSE(plat::testing::pathExists(folder + "/media-description.xml"));
  }
  Source source(vault_, copyTo(mediaPath()), items_);
  ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_TRUE(plat::testing::pathExists(folder + "/media-description.xml"));
  EXPECT_EQ(source.recorded, items_);
  int removals = 0;
  for (const auto& line : vault_.lines)
    removals += line.message.find("Removed 1 temporary file(s) of the media description") != std::string::npos &&
                line.severity == 0;
  EXPECT_EQ(removals, 1);
  expectEveryVersionReadable();
}

class ColdStorageRunMediaFull : public ColdStorageRun {};

// A run whose media copies cannot grow (the file-size limit stands in for a full disk):
// one error line with the disk-full code, every version failed and still in the archive.
TEST_F(ColdStorageRunMediaFull, EndsWithOneLineAndDeletesNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit { 4096, 4096 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Source source(vault_, copyTo(mediaPath()), items_);
    ColdStorage::gvRunColdStorage(vault_, vault_, source, 3);
    int errors = 0;
    HRESULT code = S_OK;
    for (const auto& line : vault_.lines) {
      if (line.severity != 2) continue;
      ++errors;
      code = line.code;
    }
    ::_exit(errors == 1 && code == E_KESH_DISK_FULL && source.failed.size() == 2 && source.recorded.size() == 1 ? 0
                                                                                                                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The first version (3 KiB) fitted and went; the others stay in the archive.
  EXPECT_EQ(vault_.archived(0x40, 1), "<cold>");
  EXPECT_EQ(vault_.archived(0x40, 2), Vault::content(0x40, 2));
  EXPECT_EQ(vault_.archived(0x41, 1), Vault::content(0x41, 1));
  EXPECT_FALSE(plat::testing::pathExists(mediaPath() + "/tape-1/00000040/.00000002.part"));
}

}  // namespace
