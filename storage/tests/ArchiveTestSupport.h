// Helpers of the archive class tests: a temporary folder tree, whole-file reads and
// writes through descriptors, and running the real command-line tools.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Errors.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

// Expects the statement to throw plat::ComError with the code and (unless "*") the text.
#define EXPECT_COM_ERROR(statement, code, text)         \
  do {                                                  \
    try {                                               \
      statement;                                        \
      ADD_FAILURE() << "no error from " #statement;     \
    } catch (const plat::ComError& e) {                 \
      EXPECT_EQ(e.Error(), static_cast<HRESULT>(code)); \
      if (std::string(text) != "*") {                   \
        EXPECT_EQ(e.Description(), text);               \
      }                                                 \
    }                                                   \
  } while (0)

namespace archtest {

using plat::testing::TempDir;

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen() & 0xFF);
  return s;
}

using plat::testing::readWhole;
using plat::testing::writeAllFd;
using plat::testing::writeWhole;

// A descriptor from which `data` can be read to its end (an unlinked temporary file).
inline int sourceFd(const std::string& dir, const std::string& data) {
  std::string tmpl = dir + "/src-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return -1;
  ::unlink(tmpl.c_str());
  writeAllFd(fd, data);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

inline bool fdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

using plat::testing::run;
inline std::string quoted(const std::string& s) { return plat::testing::shellQuoted(s); }

inline bool xmlWellFormed(const std::string& path) {
  return run("xmllint --noout " + quoted(path) + " >/dev/null 2>&1") == 0;
}

}  // namespace archtest
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
