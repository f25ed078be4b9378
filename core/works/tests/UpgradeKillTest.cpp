// Kill campaign of the vault upgrade: a child process upgrades (or upgrades and rolls
// back) a vault folder of format 7.0 and is killed with SIGKILL at a random moment (a
// random number of microseconds after a random one of its changes on disk starts); the
// folder must then open through the archive store with every version readable, with the
// bytes it had, in the old layout or the new. The upgrade run again to its end must
// succeed over whatever the kill left and leave every version readable in format 9.0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ArchiveStore.h"
#include "UpgradeKillFixture.h"
#include "VersionIndex.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using namespace upgradekill;
using plat::testing::shellQuoted;

const std::string kChild = std::string(CV_BIN_DIR) + "/upgrade_kill_child";

std::string folderOf(const std::string& root, int32_t id) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", static_cast<uint32_t>(id));
  return root + "/" + name;
}

// The folders as an old server left them; compressed versions gzip-packed by gzip(1).
void makeVault(const std::string& root) {
  for (const auto& [id, doc] : documents()) {
    const std::string folder = folderOf(root, id);
    std::filesystem::create_directories(folder);
    const std::string ext = doc.indexName.empty() ? "aaa" : doc.indexName.substr(doc.indexName.rfind('.') + 1);
    std::string xml = "<?xml version=\"1.0\"?>\n<index version=\"7.0\"><filename>" + doc.indexName + "</filename>";
    for (const auto& [v, version] : doc.versions) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x", static_cast<uint32_t>(v));
      const std::string plain = folder + "/" + name + "." + ext;
      std::ofstream(plain, std::ios::binary) << version.bytes;
      if (version.compressed) {
        ASSERT_EQ(plat::testing::run("gzip -n -6 " + shellQuoted(plain)), 0);
        xml += "<version id=\"" + std::to_string(v) + "\"><compression algo=\"zlib\" postfix=\"gz\" size=\"" +
               std::to_string(version.bytes.size()) + "\"/></version>";
      }
    }
    xml += "</index>\n";
    if (doc.indexed) std::ofstream(folder + "/index.xml", std::ios::binary) << xml;
  }
}

std::string readVersion(const std::string& root, int32_t id, int32_t v) {
  ArchiveStore s(root + "/", static_cast<uint32_t>(id), false, "");
  s.OpenVersion(v, 0, 5000, true);
  std::string data;
  char buf[65536];
  for (;;) {
    const uint32_t n = s.ReadVersionData(buf, sizeof buf);
    if (n == 0) break;
    data.append(buf, n);
  }
  s.EndOperation();
  return data;
}

// Every version of every indexed document reads back with its bytes; the folder without
// an index is in place or moved aside whole. Failures name the moment of the kill.
void checkReadable(const std::string& root, const std::string& when, bool upgraded) {
  for (const auto& [id, doc] : documents()) {
    if (!doc.indexed) {
      const std::string own = plat::baseName(folderOf(root, id));
      int copies = 0;
      for (const auto& e : std::filesystem::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if ((name == own || name.rfind("bak-" + own + "-", 0) == 0) &&
            std::filesystem::exists(e.path() / "00000001.aaa"))
          ++copies;
      }
      EXPECT_EQ(copies, 1) << when;
      continue;
    }
    for (const auto& [v, version] : doc.versions) {
      std::string data;
      try {
        data = readVersion(root, id, v);
      } catch (const plat::ComError& e) {
        ADD_FAILURE() << when << ": document " << id << " version " << v << ": " << e.Description();
        continue;
      }
      EXPECT_TRUE(data == version.bytes) << when << ": document " << id << " version " << v << " has other bytes";
    }
    if (upgraded) {
      VersionIndex index;
      ASSERT_EQ(index.mhLoad(folderOf(root, id) + "/index.xml"), S_OK);
      EXPECT_EQ(index.mlGetFormatMajor(), doc.uids.empty() ? 7 : 9) << when << " " << id;
      if (!doc.dbName.empty()) {
        EXPECT_EQ(index.mzGetFileName(), doc.dbName) << when;
      }
    }
  }
}

}  // namespace

TEST(UpgradeKill, AKilledUpgradeLeavesEveryVersionReadable) {
  std::mt19937 rng(std::random_device{}());
  // How many changes on disk a whole run makes, upgrade and rollback.
  std::map<bool, long> points;
  for (bool rollback : {false, true}) {
    plat::testing::TempDir dir;
    makeVault(dir.path() + "/vault");
    plat::testing::Child whole;
    ASSERT_TRUE(whole.Start(kChild, {dir.path() + "/vault", rollback ? "rollback" : "upgrade"}, {}, dir.path() + "/out",
                            dir.path() + "/err"));
    ASSERT_EQ(whole.Wait(60000), 0);
    std::ifstream out(dir.path() + "/out");
    std::string word;
    out >> word >> points[rollback];
    ASSERT_GT(points[rollback], 0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  while (std::chrono::steady_clock::now() < until || kills < 10) {
    plat::testing::TempDir dir;
    const std::string root = dir.path() + "/vault";
    makeVault(root);
    const bool rollback = rng() % 3 == 0;
    const long point = 1 + static_cast<long>(rng() % static_cast<unsigned>(points[rollback]));
    const long delayUs = static_cast<long>(rng() % 3000);
    plat::testing::Child child;
    ASSERT_TRUE(child.Start(kChild,
                            {root, rollback ? "rollback" : "upgrade", std::to_string(point), std::to_string(delayUs)},
                            {}, dir.path() + "/out", dir.path() + "/err"));
    const int status = child.Wait(60000);
    const std::string when = std::string(rollback ? "rollback" : "upgrade") + " killed " + std::to_string(delayUs) +
                             " us after change " + std::to_string(point) + " of " + std::to_string(points[rollback]);
    // Killed, or (the delay outlasting the run) ended as asked.
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << when << ": status " << status;
    if (status == 128 + SIGKILL) ++kills;
    checkReadable(root, when, false);
    // The upgrade run again over what the kill left.
    plat::testing::Child again;
    ASSERT_TRUE(again.Start(kChild, {root, "upgrade"}, {}, dir.path() + "/out2", dir.path() + "/err2"));
    EXPECT_EQ(again.Wait(60000), 0) << when;
    checkReadable(root, when + ", upgraded again", true);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("kills: %d; changes on disk of a whole upgrade: %ld, of one rolled back: %ld\n", kills, points[false],
              points[true]);
  EXPECT_GE(kills, 10);
}
