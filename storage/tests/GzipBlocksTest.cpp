// gzip on every core: what the block compressor writes is read back byte-equal by
// gzip -d, zcat and our own reader, for every size around the block boundaries and any
// number of threads, as one gzip member of one deflate stream, at gzip -6's size within
// 1 %; a failing read ends it cleanly; its
// threads are kept between calls; many files compress side by side as each alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "GzipBlocks.h"
#include "VersionFile.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"

namespace {

using plat::testing::readWhole;
using plat::testing::shellQuoted;
using plat::testing::writeWhole;

// Text of words of a small vocabulary: compressible as documents are.
std::string wordText(size_t n, unsigned seed) {
  static const char* words[] = {"part",   "drawing", "revision", "assembly", "bolt", "M8",  "steel", "\n",
                                "width=", "1200",    "vault",    "check",    "in",   "out", "the",   "of"};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) {
    out += words[gen() % 16];
    out += ' ';
  }
  out.resize(n);
  return out;
}

std::string gzipOf(const std::string& data, unsigned threads, size_t readChunk = 65536) {
  size_t at = 0;
  std::string out;
  gvGzipInBlocks(
      [&](char* buffer, uint32_t length) {
        const size_t n = std::min({static_cast<size_t>(length), readChunk, data.size() - at});
        std::copy(data.data() + at, data.data() + at + n, buffer);
        at += n;
        return static_cast<uint32_t>(n);
      },
      [&](const char* p, size_t n) { out.append(p, n); }, threads);
  return out;
}

}  // namespace

TEST(GzipBlocksTest, ReadBackByteEqualByGzipZcatAndOurReader) {
  archtest::TempDir dir;
  const size_t block = kGzipBlockSize;
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"one block less one", wordText(block - 1, 1)},
      {"one block", wordText(block, 2)},
      {"one block and one", wordText(block + 1, 3)},
      {"mixed 3 MiB", wordText(1 << 20, 4) + archtest::randomBytes(1 << 20, 5) + std::string(1 << 20, '\0')},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const std::string gz = dir.path() + "/v.gz", plain = dir.path() + "/v";
      ASSERT_TRUE(writeWhole(gz, gzipOf(c.data, threads, threads == 3 ? 1000 : 65536)));
      EXPECT_EQ(plat::testing::run("gzip -t " + shellQuoted(gz)), 0);
      EXPECT_EQ(plat::testing::run("zcat " + shellQuoted(gz) + " > " + shellQuoted(plain)), 0);
      EXPECT_TRUE(readWhole(plain) == c.data) << "zcat";
      EXPECT_EQ(plat::testing::run("gzip -d -c < " + shellQuoted(gz) + " | cmp -s - " + shellQuoted(plain)), 0);
      ZippedVersion ours(gz, c.data.size());
      std::string back(c.data.size() + 10, '\0');
      size_t got = 0;
      while (uint32_t n = ours.Read(back.data() + got, static_cast<uint32_t>(back.size() - got))) got += n;
      back.resize(got);
      EXPECT_TRUE(back == c.data) << "our reader";
    }
  }
}

// At gzip -6's size within 1 % on data of documents and of source text.
TEST(GzipBlocksTest, SizeIsGzipSixWithinOnePercent) {
  archtest::TempDir dir;
  const std::string text = wordText(4 << 20, 9);
  std::string source;
  ASSERT_TRUE(readWhole("/usr/include/zlib.h", source));
  std::string sources;
  while (sources.size() < (4u << 20)) sources += source;
  for (const std::string* data : std::vector<const std::string*>{&text, &sources}) {
    ASSERT_TRUE(writeWhole(dir.path() + "/in", *data));
    const std::string reference = plat::testing::outputOf("gzip -6 -c " + shellQuoted(dir.path() + "/in") + " | wc -c");
    const double gzipSize = std::stod(reference);
    const double ours = static_cast<double>(gzipOf(*data, 0).size());
    EXPECT_LE(ours, gzipSize * 1.01) << "gzip -6: " << gzipSize;
  }
}

namespace {

// What a reader that knows one gzip member only gets from the file (zlib's inflate of one
// gzip stream, as a reader that stops at the end of the first member): the data, and
// whether the member ended at the file's last byte. The blocks' pieces must make one
// deflate stream: a piece that ended the stream early would end the data there.
std::string firstMemberOf(const std::string& gz, bool& endsAtFileEnd) {
  z_stream z{};
  std::string out;
  endsAtFileEnd = false;
  if (inflateInit2(&z, 16 + 15) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buffer[65536];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  endsAtFileEnd = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

}  // namespace

// A block that compresses little keeps libdeflate's piece, a whole stream of its own
// that is then left open for the next block (its last deflate block's final bit
// cleared, an empty stored block after it); text keeps zlib's sync-flushed piece. The
// file is one gzip member of one deflate stream whatever bit each piece's code ends on:
// bytes of 220 values (Huffman-coded, a few percent smaller) of many seeds and lengths
// end on every bit of a byte, random bytes in stored blocks on a byte boundary.
TEST(GzipBlocksTest, OneMemberOfOneStreamWhateverBitEachBlockEndsOn) {
  struct Case {
    std::string name, data;
  };
  std::vector<Case> cases;
  for (unsigned seed = 0; seed < 32; ++seed) {
    std::mt19937 gen(seed);
    std::string bytes(2 * kGzipBlockSize + 997 * seed, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() % 220);
    cases.push_back({"bytes of 220 values " + std::to_string(seed), bytes});
  }
  for (unsigned seed = 0; seed < 4; ++seed)
    cases.push_back({"text " + std::to_string(seed), wordText(2 * kGzipBlockSize + 997 * seed, seed)});
  cases.push_back({"random", archtest::randomBytes(3 * kGzipBlockSize + 5, 7)});
  cases.push_back({"zeros", std::string(4 * kGzipBlockSize, '\0')});
  cases.push_back({"text, random, zeros", wordText(kGzipBlockSize + 3, 8) + archtest::randomBytes(kGzipBlockSize, 9) +
                                              std::string(kGzipBlockSize + 11, '\0')});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 2u}) {
      bool endsAtFileEnd = false;
      const std::string back = firstMemberOf(gzipOf(c.data, threads), endsAtFileEnd);
      EXPECT_TRUE(endsAtFileEnd) << "threads " << threads;
      EXPECT_TRUE(back == c.data) << "threads " << threads << ": " << back.size() << " of " << c.data.size()
                                  << " bytes";
    }
  }
}

// A read that fails in the middle ends the call with its error once the threads have
// stopped; nothing more is written after it.
TEST(GzipBlocksTest, FailingReadEndsTheCallWithItsError) {
  const std::string data = wordText(2 << 20, 3);
  size_t at = 0, written = 0;
  EXPECT_THROW(gvGzipInBlocks(
                   [&](char* buffer, uint32_t length) -> uint32_t {
                     if (at >= (1u << 20)) throw std::runtime_error("disk gone");
                     const size_t n = std::min<size_t>(length, data.size() - at);
                     std::copy(data.data() + at, data.data() + at + n, buffer);
                     at += n;
                     return static_cast<uint32_t>(n);
                   },
                   [&](const char*, size_t n) { written += n; }, 4),
               std::runtime_error);
  EXPECT_LT(written, data.size());
}

namespace {

// The processors this thread may run on, as `taskset -c 0,1` would leave them.
class PinnedToTwoCores {
 public:
  PinnedToTwoCores() {
    CPU_ZERO(&before_);
    ok_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 && CPU_COUNT(&before_) >= 2;
    if (!ok_) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &before_)) CPU_SET(cpu, &two), ++taken;
    ok_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~PinnedToTwoCores() {
    if (ok_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

}  // namespace

// More threads than the cores a process may use only add switches between them: the
// default follows the affinity (taskset, a container's CPU set), not the machine.
TEST(GzipBlocksTest, DefaultThreadsAreTheCoresThisProcessMayUse) {
  const unsigned online = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
  PinnedToTwoCores pinned;
  if (!pinned.ok()) GTEST_SKIP() << "fewer than two cores to pin to";
  EXPECT_EQ(gvGzipDefaultThreads(), 2u) << online << " cores online";
  // The output of the default is the output of two threads: the same bytes.
  const std::string data = wordText(5 * kGzipBlockSize + 7, 11);
  EXPECT_EQ(gzipOf(data, 0), gzipOf(data, 2));
}

// The threads and deflate states are kept between calls: after the first call, many
// more calls of several blocks each, and files side by side, start no more threads than
// one call may use (a thread made per call would start hundreds).
TEST(GzipBlocksTest, ManyCallsReuseTheKeptThreads) {
  const std::string data = wordText(6 * kGzipBlockSize + 3, 21);
  const std::string first = gzipOf(data, 0);
  const uint64_t started = gvGzipThreadStarts();
  for (int call = 0; call < 60; ++call) ASSERT_EQ(gzipOf(data, 0), first) << call;
  std::vector<std::string> outputs(40);
  gvGzipSideBySide(outputs.size(), [&](size_t i) { outputs[i] = gzipOf(i % 2 ? data : wordText(5000, 1), 0); });
  EXPECT_EQ(outputs[1], first);
  EXPECT_LE(gvGzipThreadStarts() - started, gvGzipDefaultThreads()) << "threads started per call";
}

// Many files compressed side by side: each version file is the gzip file that the
// file compressed alone gives, read back byte-equal by gzip -d; every file and its folder
// are flushed; a failing file fails the call and leaves no target behind.
TEST(GzipBlocksTest, VersionsSideBySideAreTheFilesCompressedOneByOne) {
  archtest::TempDir dir;
  std::vector<std::string> data;
  for (size_t i = 0; i < 30; ++i)
    data.push_back(i % 7 == 3   ? wordText(3 * kGzipBlockSize + i, static_cast<unsigned>(i))
                   : i % 5 == 1 ? archtest::randomBytes(20000 + i, static_cast<unsigned>(i))
                                : wordText(100 * i, static_cast<unsigned>(i)));
  std::vector<std::unique_ptr<ExistingVersion>> sources;
  std::vector<VersionCompression> files;
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string plain = dir.path() + "/" + std::to_string(i);
    ASSERT_TRUE(writeWhole(plain, data[i]));
    sources.push_back(std::make_unique<ExistingVersion>(plain));
    files.push_back({sources.back().get(), plain + ".gz"});
  }
  const uint64_t flushes = plat::flushCount();
  gvCompressVersions(files);
  EXPECT_EQ(plat::flushCount() - flushes, data.size() + 1) << "a flush per file and one of the folder";
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    std::string alone;
    ASSERT_TRUE(readWhole(files[i].target, alone));
    EXPECT_TRUE(alone == gzipOf(data[i], 0));
    EXPECT_EQ(plat::testing::run("gzip -d -c < " + shellQuoted(files[i].target) + " | cmp -s - " +
                                 shellQuoted(dir.path() + "/" + std::to_string(i))),
              0);
  }
  // One source that cannot be read: nothing of the call stays.
  class Failing : public ExistingVersion {
   public:
    using ExistingVersion::ExistingVersion;
    uint32_t Read(void*, uint32_t) override { throw std::runtime_error("disk gone"); }
  };
  Failing failing(dir.path() + "/0");
  std::vector<VersionCompression> withFailure{{sources[1].get(), dir.path() + "/a.gz"},
                                              {&failing, dir.path() + "/b.gz"},
                                              {sources[2].get(), dir.path() + "/c.gz"}};
  EXPECT_THROW(gvCompressVersions(withFailure), std::runtime_error);
  for (const char* name : {"/a.gz", "/b.gz", "/c.gz"}) EXPECT_FALSE(std::filesystem::exists(dir.path() + name)) << name;
}

namespace {

// The nice values of this process's kept compression threads (named "gzip"), from
// /proc/self/task/*/stat.
std::set<int> gzipThreadNiceValues() {
  std::set<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm, stat;
    if (!readWhole(task.path().string() + "/comm", comm) || comm.rfind("gzip", 0) != 0) continue;
    if (!readWhole(task.path().string() + "/stat", stat)) continue;
    // After the name in parentheses: state is field 3, nice field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
      if (i == 19) values.insert(std::stoi(field));
  }
  return values;
}

}  // namespace

// The kept threads compress at their caller's priority: a caller at the lowest priority
// (the compressor service) has threads of its own at nice 19, and a caller at the normal
// one does not share them.
TEST(GzipBlocksTest, KeptThreadsRunAtTheirCallersPriority) {
  const std::string data = wordText(8 * kGzipBlockSize, 5);
  std::string low;
  std::thread([&] {
    if (!plat::lowerThreadPriority()) return;
    low = gzipOf(data, 0);
  }).join();
  if (low.empty()) GTEST_SKIP() << "the priority could not be lowered here";
  EXPECT_EQ(low, gzipOf(data, 0));  // and the normal caller's threads are alive too
  const std::set<int> nice = gzipThreadNiceValues();
  EXPECT_TRUE(nice.count(19)) << "no kept thread at the low caller's priority";
  EXPECT_TRUE(nice.count(plat::threadNice())) << "no kept thread at the normal caller's priority";
}
