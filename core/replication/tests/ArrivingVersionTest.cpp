// The bytes of a version as its fetch writes them, read by a request that serves them:
// the last byte waits for the attempt's final checks, a later attempt is taken only when the
// bytes already handed on are its bytes too, and a fetch that ends without the version
// fails the read with its code. The attempts' files are temporary files this test writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"
#include "replication/ArrivingVersion.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coretest::pattern;

class AttemptFile {
 public:
  AttemptFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~AttemptFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void write(const Bytes& bytes, size_t from, size_t to) {
    ASSERT_EQ(::pwrite(fd_, bytes.data() + from, to - from, static_cast<off_t>(from)), static_cast<ssize_t>(to - from));
  }

 private:
  int fd_;
};

// Reads until `count` bytes were handed on or the read fails: the bytes, and the failure
// code (S_OK when none).
HRESULT readUpTo(ArrivingVersion::Reader& reader, size_t count, Bytes& out) {
  try {
    uint8_t buffer[4096];
    while (out.size() < count) {
      const size_t n = reader.muRead(buffer, std::min(sizeof buffer, count - out.size()));
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

TEST(ArrivingVersion, TheLastByteWaitsForTheFinalChecks) {
  plat::testing::TempDir dir;
  const Bytes content = pattern(10000, 1);
  auto version = std::make_shared<ArrivingVersion>(static_cast<int64_t>(content.size()));
  AttemptFile file(dir.path() + "/a");
  auto attempt = version->mpoBegin(file.fd());
  file.write(content, 0, content.size());
  version->mvWritten(attempt, static_cast<int64_t>(content.size()));
  ArrivingVersion::Reader reader(version);
  Bytes got;
  EXPECT_EQ(readUpTo(reader, content.size() - 1, got), S_OK);
  EXPECT_EQ(got.size(), content.size() - 1);
  auto last = std::async(std::launch::async, [&] {
    uint8_t b = 0;
    const size_t n = reader.muRead(&b, 1);
    return std::make_pair(n, b);
  });
  EXPECT_EQ(last.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the last byte went out before the transfer was checked";
  version->mvChecked(attempt);
  const auto [n, b] = last.get();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(b, content.back());
  uint8_t more = 0;
  EXPECT_EQ(reader.muRead(&more, 1), 0u);
}

// A first attempt fails after part of the version was handed on; a second attempt
// writes the version again. The reader goes on only when the second attempt's first
// bytes equal those handed on; a fetch that ends without the version fails the read.
TEST(ArrivingVersion, ALaterAttemptIsTakenOnlyWithTheSameBytes) {
  struct Case {
    const char* name;
    bool sameBytes;
    HRESULT end;  // S_OK: the second attempt stores the version
    HRESULT expected;
  };
  const Case cases[] = {
      {"same bytes, stored", true, S_OK, S_OK},
      {"other bytes", false, S_OK, E_ZLC_IO_ERROR},
      {"same bytes, the fetch fails", true, NTE_BAD_DATA, NTE_BAD_DATA},
  };
  plat::testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = pattern(50000, 2);
    Bytes second = content;
    if (!c.sameBytes) second[100] ^= 0x5a;
    auto version = std::make_shared<ArrivingVersion>(static_cast<int64_t>(content.size()));
    AttemptFile one(dir.path() + "/one" + std::to_string(++n)), two(dir.path() + "/two" + std::to_string(n));
    auto first = version->mpoBegin(one.fd());
    one.write(content, 0, 20000);
    version->mvWritten(first, 20000);
    ArrivingVersion::Reader reader(version);
    Bytes got;
    ASSERT_EQ(readUpTo(reader, 15000, got), S_OK);
    auto next = version->mpoBegin(two.fd());
    two.write(second, 0, second.size());
    version->mvWritten(next, static_cast<int64_t>(second.size()));
    if (c.end == S_OK)
      version->mvChecked(next);
    else
      version->mvFailed(c.end);
    EXPECT_EQ(readUpTo(reader, content.size(), got), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(got, content);
    } else {
      EXPECT_LT(got.size(), content.size());
    }
  }
}

// What the writer may drop from the page cache: nothing before the first reader came
// (a waiting client's reader is on its way), the least position of the readers reading,
// and the whole version once they are gone.
TEST(ArrivingVersion, TheWriterDropsPagesOnlyBelowEveryReader) {
  plat::testing::TempDir dir;
  const Bytes content = pattern(30000, 3);
  auto version = std::make_shared<ArrivingVersion>(static_cast<int64_t>(content.size()));
  AttemptFile file(dir.path() + "/a");
  auto attempt = version->mpoBegin(file.fd());
  file.write(content, 0, content.size());
  version->mvWritten(attempt, static_cast<int64_t>(content.size()));
  EXPECT_EQ(version->mllReadByAll(), 0) << "before any reader";
  Bytes one, two;
  {
    ArrivingVersion::Reader first(version);
    EXPECT_EQ(version->mllReadByAll(), 0);
    ASSERT_EQ(readUpTo(first, 12000, one), S_OK);
    EXPECT_EQ(version->mllReadByAll(), 12000);
    {
      ArrivingVersion::Reader second(version);
      EXPECT_EQ(version->mllReadByAll(), 0) << "a reader that came late starts at 0";
      ASSERT_EQ(readUpTo(second, 5000, two), S_OK);
      EXPECT_EQ(version->mllReadByAll(), 5000);
      ASSERT_EQ(readUpTo(second, 20000, two), S_OK);
      EXPECT_EQ(version->mllReadByAll(), 12000);
    }
    EXPECT_EQ(version->mllReadByAll(), 12000) << "the reader gone no longer counts";
  }
  EXPECT_EQ(version->mllReadByAll(), static_cast<int64_t>(content.size())) << "every reader is gone";
  EXPECT_EQ(one, Bytes(content.begin(), content.begin() + 12000));
  EXPECT_EQ(two, Bytes(content.begin(), content.begin() + 20000));
}

}  // namespace

// A reader forwards the digest of the attempt that passed its checks: only once every
// byte was handed on, the stored attempt's (a later attempt's, when an earlier one
// failed), and none when the stored attempt's transfer carried none.
TEST(ArrivingVersion, AReaderForwardsTheDigestTheStoredAttemptChecked) {
  struct Case {
    const char* name;
    bool firstCarries;
    bool second;  // a second attempt stores the version
    bool secondCarries;
    HRESULT expected;  // of maCheckedDigest at the end
  };
  const Case cases[] = {
      {"one attempt with a digest", true, false, false, S_OK},
      {"one attempt without", false, false, false, E_ZLC_IO_ERROR},
      {"a second attempt with a digest", true, true, true, S_OK},
      {"a second attempt without", true, true, false, E_ZLC_IO_ERROR},
  };
  plat::testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool second = c.second;
    const Bytes content = pattern(30000, 3);
    const Bytes digest(20, static_cast<uint8_t>(++n)), secondDigest(20, static_cast<uint8_t>(100 + n));
    auto version = std::make_shared<ArrivingVersion>(static_cast<int64_t>(content.size()));
    AttemptFile one(dir.path() + "/d" + std::to_string(n)), two(dir.path() + "/e" + std::to_string(n));
    auto first = version->mpoBegin(one.fd(), c.firstCarries);
    one.write(content, 0, content.size());
    version->mvWritten(first, static_cast<int64_t>(content.size()));
    ArrivingVersion::Reader reader(version);
    EXPECT_EQ(reader.mbDigestForwarded(), c.firstCarries);
    Bytes got;
    ASSERT_EQ(readUpTo(reader, 1000, got), S_OK);
    EXPECT_THROW(reader.maCheckedDigest(), plat::ComError) << "a digest before the bytes were all handed on";
    if (second) {
      auto next = version->mpoBegin(two.fd(), c.secondCarries);
      two.write(content, 0, content.size());
      version->mvWritten(next, static_cast<int64_t>(content.size()));
      version->mvChecked(next, c.secondCarries ? secondDigest : Bytes{});
    } else {
      version->mvChecked(first, c.firstCarries ? digest : Bytes{});
    }
    ASSERT_EQ(readUpTo(reader, content.size(), got), S_OK);
    EXPECT_EQ(got, content);
    try {
      const Bytes forwarded = reader.maCheckedDigest();
      EXPECT_EQ(c.expected, S_OK);
      EXPECT_EQ(forwarded, second ? secondDigest : digest);
    } catch (const plat::ComError& e) {
      EXPECT_EQ(e.Error(), c.expected);
    }
  }
}
