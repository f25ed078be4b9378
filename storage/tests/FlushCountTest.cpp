// The flushes of one durable add, counted through plat::flushCount() and held to the
// number that the crash rules need (each is a disk round trip: they bound how fast a
// durable add can be). A new version: the version's data; the append mark; one folder
// sync for the version's entry and the mark's; the appended index (the commit: the
// mark goes without a folder sync, storage/README.md says why). A new document: the
// same, and the new index file and the document folder's entry in the root. A new
// document without a date (as a client's plain add sends it): no index entry, so the new
// index file, the folder's entry in the root, the version's data and one sync of the
// document folder, which covers both the version's name and the new index's.
//
// A document fetched from another server (UpdateArchive of a document not here, one
// version with its identifier and date, stored and closed) is built beside its place and
// renamed in whole: the version's data, the index, the build folder's entries, and the
// root's entry of the renamed folder.
//
// The compression of a document (as the compressor service asks for it, one archive
// operation): one folder sync for the kept index (a second link of index.xml: no file
// written), each new gzip file, the new index and one folder sync for it and every name
// before it, then the commit's two folder syncs (the kept index gone; then the plain
// files). So a document of two versions costs 6 flushes and each more older version one
// more.
//
// The hook is checked against the kernel: a child process makes the same adds under
// strace, and the flush system calls that strace sees must be the ones the hook counted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Archive.h"
#include "ArchiveTestSupport.h"
#include "platform/Files.h"
#include "platform/testing/Commands.h"

namespace {

using plat::ComPtr;

// The most flushes each add may cost.
constexpr uint64_t kMaxNewDocumentFlushes = 6;
constexpr uint64_t kMaxNewVersionFlushes = 4;
constexpr uint64_t kMaxUndatedNewDocumentFlushes = 4;
constexpr uint64_t kMaxFetchedDocumentFlushes = 4;
// The compression of a document: this many, and one more for each older version.
constexpr uint64_t kCompressDocumentFlushes = 5;

constexpr DATE kDate = 45000.5;

struct AddFlushes {
  uint64_t newDocument = 0;
  uint64_t newVersion = 0;
  uint64_t undatedNewDocument = 0;
  uint64_t fetchedDocument = 0;       // a new document as a fetch from another server stores it
  uint64_t fiveVersionAdds = 0;       // the adds of a document of 5 versions, together
  uint64_t compressTwoVersions = 0;   // a document of 2 versions: 1 older version
  uint64_t compressFiveVersions = 0;  // a document of 5 versions: 4 older versions
};

// Adds a document and a second version of it under `root`, counting the flushes of each.
AddFlushes addAndCount(const std::string& root) {
  AddFlushes counted;
  const std::string path = root + "/00000001.bin";
  const std::string first = archtest::randomBytes(100000, 1), second = archtest::randomBytes(70000, 2);
  {
    const uint64_t before = plat::flushCount();
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t fd = -1;
    EXPECT_EQ(a->AddFile(path, 0, "model.bin", kDate, &fd), S_OK);
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), first));
    EXPECT_EQ(a->CloseOperation(), S_OK);
    counted.newDocument = plat::flushCount() - before;
  }
  {
    const uint64_t before = plat::flushCount();
    auto a = ComPtr<Archive>::attach(new Archive());
    EXPECT_EQ(a->PutFile(path, 1, 0, kDate + 1), S_OK);
    int64_t fd = archtest::sourceFd(root, second);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(a->Write(&fd), S_OK);
    EXPECT_EQ(a->CloseOperation(), S_OK);
    counted.newVersion = plat::flushCount() - before;
  }
  const std::string undatedPath = root + "/00000002.bin";
  const std::string undated = archtest::randomBytes(90000, 3);
  {
    const uint64_t before = plat::flushCount();
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t fd = -1;
    EXPECT_EQ(a->AddFile(undatedPath, 0, "plain.bin", 0, &fd), S_OK);
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), undated));
    EXPECT_EQ(a->CloseOperation(), S_OK);
    counted.undatedNewDocument = plat::flushCount() - before;
  }
  // A new document as a fetch stores it (ItemFetch's calls).
  const std::string fetchedPath = root + "/00000004.bin";
  const std::string fetched = archtest::randomBytes(65536, 4);
  {
    const uint64_t before = plat::flushCount();
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t unused = -1, fd = -1;
    EXPECT_EQ(a->UpdateArchive(fetchedPath, "fetched.bin", &unused), S_OK);
    EXPECT_EQ(a->UpdateVersion(1, 0x1234567, kDate, &fd), S_OK);
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), fetched));
    EXPECT_EQ(a->StoreVersion(), S_OK);
    EXPECT_EQ(a->CloseOperation(), S_OK);
    counted.fetchedDocument = plat::flushCount() - before;
  }
  // A document of five versions, and the compressions of both documents of versions.
  const std::string fivePath = root + "/00000003.bin";
  std::vector<std::string> five;
  const uint64_t beforeFive = plat::flushCount();
  for (int v = 1; v <= 5; ++v) {
    five.push_back(archtest::randomBytes(20000, 10 + v) + std::string(30000, 'x'));
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t fd = -1;
    if (v == 1) {
      EXPECT_EQ(a->AddFile(fivePath, 0, "part.bin", kDate, &fd), S_OK);
      EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), five.back()));
    } else {
      EXPECT_EQ(a->PutFile(fivePath, v - 1, 0, kDate + v), S_OK);
      fd = archtest::sourceFd(root, five.back());
      EXPECT_GE(fd, 0);
      EXPECT_EQ(a->Write(&fd), S_OK);
    }
    EXPECT_EQ(a->CloseOperation(), S_OK);
  }
  counted.fiveVersionAdds = plat::flushCount() - beforeFive;
  for (const auto& [file, flushes] :
       {std::pair{&path, &counted.compressTwoVersions}, std::pair{&fivePath, &counted.compressFiveVersions}}) {
    const uint64_t before = plat::flushCount();
    auto a = ComPtr<Archive>::attach(new Archive());
    EXPECT_EQ(a->Compress(*file), S_OK);
    *flushes = plat::flushCount() - before;
  }
  EXPECT_EQ(::access((root + "/00000001/00000001.bin.gz").c_str(), F_OK), 0);
  EXPECT_EQ(::access((root + "/00000003/00000004.bin.gz").c_str(), F_OK), 0);
  // Every version reads back whole.
  std::vector<std::tuple<const std::string*, int, const std::string*>> all{
      {&path, 1, &first}, {&path, 2, &second}, {&undatedPath, 1, &undated}, {&fetchedPath, 1, &fetched}};
  for (int v = 1; v <= 5; ++v) all.emplace_back(&fivePath, v, &five[static_cast<size_t>(v - 1)]);
  for (const auto& [file, version, bytes] : all) {
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t size = -1;
    EXPECT_EQ(a->GetFile(*file, version, 0, &size), S_OK);
    EXPECT_EQ(size, static_cast<int64_t>(bytes->size()));
    if (size == static_cast<int64_t>(bytes->size())) {
      std::string read(bytes->size(), '\0');
      ULONG got = 0;
      EXPECT_EQ(a->ReadFile(read.data(), static_cast<ULONG>(read.size()), &got), S_OK);
      EXPECT_TRUE(got == read.size() && read == *bytes) << "version " << version;
    }
    a->CloseOperation();
  }
  return counted;
}

TEST(FlushCount, DurableAddsStayWithinTheFlushesTheyNeed) {
  archtest::TempDir docs;
  const AddFlushes counted = addAndCount(docs.path());
  std::printf(
      "flushes: new document %llu, new version %llu, new document without a date %llu, fetched document %llu, "
      "compression of 2 versions %llu, of 5 versions %llu\n",
      static_cast<unsigned long long>(counted.newDocument), static_cast<unsigned long long>(counted.newVersion),
      static_cast<unsigned long long>(counted.undatedNewDocument),
      static_cast<unsigned long long>(counted.fetchedDocument),
      static_cast<unsigned long long>(counted.compressTwoVersions),
      static_cast<unsigned long long>(counted.compressFiveVersions));
  EXPECT_LE(counted.newDocument, kMaxNewDocumentFlushes);
  EXPECT_LE(counted.newVersion, kMaxNewVersionFlushes);
  EXPECT_LE(counted.undatedNewDocument, kMaxUndatedNewDocumentFlushes);
  EXPECT_LE(counted.fetchedDocument, kMaxFetchedDocumentFlushes);
  EXPECT_EQ(counted.compressTwoVersions, kCompressDocumentFlushes + 1);
  EXPECT_EQ(counted.compressFiveVersions, kCompressDocumentFlushes + 4);
  // The new index, the root's entry, the version and its folder: none of them can go.
  EXPECT_GE(counted.undatedNewDocument, 4u);
  EXPECT_GE(counted.fetchedDocument, 4u);
  // Some flushes there must be: a durable add that flushes nothing is not durable.
  EXPECT_GE(counted.newVersion, 3u);
}

// Run only by the next test, in a child process under strace: the adds, and the
// hook's counts written to the file that CV_FLUSH_COUNT_OUT names.
TEST(FlushCount, DISABLED_AddsOfAChildProcess) {
  const char* out = ::getenv("CV_FLUSH_COUNT_OUT");
  ASSERT_NE(out, nullptr);
  archtest::TempDir docs;
  const uint64_t before = plat::flushCount();
  const AddFlushes counted = addAndCount(docs.path());
  std::ofstream(out) << counted.newDocument << ' ' << counted.newVersion << ' ' << counted.undatedNewDocument << ' '
                     << counted.fetchedDocument << ' ' << counted.fiveVersionAdds << ' ' << counted.compressTwoVersions
                     << ' ' << counted.compressFiveVersions << ' ' << plat::flushCount() - before << '\n';
}

TEST(FlushCount, TheHookCountsEveryFlushTheKernelSees) {
  if (plat::testing::run("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  archtest::TempDir work;
  const std::string counts = work.path() + "/counts", trace = work.path() + "/trace";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = "CV_FLUSH_COUNT_OUT=" + archtest::quoted(counts) +
                              " strace -f -qq -e signal=none -e trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync"
                              " -o " +
                              archtest::quoted(trace) + " " + archtest::quoted(self) +
                              " --gtest_also_run_disabled_tests --gtest_filter=FlushCount.DISABLED_AddsOfAChildProcess"
                              " >/dev/null 2>&1";
  const int status = plat::testing::run(command);
  if (status != 0 && !archtest::readWhole(trace).empty() && archtest::readWhole(counts).empty())
    GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(status, 0) << command;
  uint64_t newDocument = 0, newVersion = 0, undatedNewDocument = 0, fetchedDocument = 0, fiveAdds = 0, compressTwo = 0,
           compressFive = 0, total = 0;
  std::istringstream(archtest::readWhole(counts)) >> newDocument >> newVersion >> undatedNewDocument >>
      fetchedDocument >> fiveAdds >> compressTwo >> compressFive >> total;
  EXPECT_EQ(total,
            newDocument + newVersion + undatedNewDocument + fetchedDocument + fiveAdds + compressTwo + compressFive);
  uint64_t seen = 0;
  std::istringstream lines(archtest::readWhole(trace));
  for (std::string line; std::getline(lines, line);)
    if (line.find("sync") != std::string::npos && line.find("resumed>") == std::string::npos) ++seen;
  EXPECT_EQ(seen, total) << archtest::readWhole(trace);
  EXPECT_LE(newDocument, kMaxNewDocumentFlushes);
  EXPECT_LE(newVersion, kMaxNewVersionFlushes);
  EXPECT_LE(undatedNewDocument, kMaxUndatedNewDocumentFlushes);
  EXPECT_LE(fetchedDocument, kMaxFetchedDocumentFlushes);
  EXPECT_EQ(compressTwo, kCompressDocumentFlushes + 1);
  EXPECT_EQ(compressFive, kCompressDocumentFlushes + 4);
}

}  // namespace
