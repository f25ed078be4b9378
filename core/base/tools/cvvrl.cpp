// cvvrl: prints the records of the server's own log file (a ".vrl" file, base/ErrLog.h),
// one line per record, oldest first:
//
//   cvvrl [--last N] FILE...
//
// Each line holds, separated by tabs: the local time the record was written, the
// result code in hexadecimal, the process, the source (routine) and the message; a tab,
// line break or other control character inside a text is shown escaped ("\t", "\n",
// "\x1b"), so a record never spans two lines. The file is read through the one reader
// of the format (gsScanErrLog); nothing is written to it. A damaged tail (a partial
// record left by a writer that died, or bytes that are no record) ends the listing: the
// whole records before it are printed, then the damage is named on standard error.
// Exit status: 0 every file was read whole, 1 a file could not be read, 2 usage error,
// 3 a file ends in a damaged tail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/ErrLog.h"
#include "platform/CommandLine.h"

namespace {

const plat::CommandHelp kHelp{"cvvrl",
                              "cvvrl [--last N] FILE...",
                              "Prints the records of the server's own log file (FILE, a .vrl file; the server writes\n"
                              "it to its log folder), oldest first, one line per record with tab-separated fields:\n"
                              "local time, result code (hexadecimal), process, source, message. Control characters\n"
                              "inside a text are shown escaped (\\t, \\n, \\xNN). A damaged tail is named on standard\n"
                              "error after the whole records before it.",
                              {},
                              "Exit status: 0 every file was read whole, 1 a file could not be read, 2 usage error,\n"
                              "3 a file ends in a damaged tail."};

// The text with tabs, line breaks and other control characters escaped.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string line(const ErrLogRecord& r) {
  const SYSTEMTIME& t = r.header.stTime;
  char head[64];
  std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t0x%08X\t", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds, static_cast<unsigned>(r.header.hrCode));
  return head + escaped(r.process) + "\t" + escaped(r.source) + "\t" + escaped(r.message) + "\n";
}

// Prints one file (only its last `last` records when that is not 0); its exit status.
int list(const std::string& path, size_t last) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cvvrl: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::deque<std::string> kept;  // with --last: the latest lines, at most `last`
  const ErrLogScan scan = gsScanErrLog(fd, [&](const ErrLogRecord& r) {
    if (last == 0) {
      std::fputs(line(r).c_str(), stdout);
      return true;
    }
    kept.push_back(line(r));
    if (kept.size() > last) kept.pop_front();
    return true;
  });
  ::close(fd);
  for (const std::string& l : kept) std::fputs(l.c_str(), stdout);
  std::fflush(stdout);
  if (!scan.readable) {
    std::fprintf(stderr, "cvvrl: %s: cannot be read\n", path.c_str());
    return 1;
  }
  if (scan.wholeEnd != scan.size) {
    std::fprintf(stderr,
                 "cvvrl: %s: damaged tail: the last %" PRIu64 " of %" PRIu64 " bytes (from offset %" PRIu64
                 ", after %" PRIu64 " whole records) are no whole record\n",
                 path.c_str(), scan.size - scan.wholeEnd, scan.size, scan.wholeEnd, scan.records);
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string problem;
  size_t last = 0;
  const std::vector<plat::CommandOption> options{
      {"last", 0, true,
       [&](const std::string& v, std::string& why) {
         char* end = nullptr;
         last = std::strtoul(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || last == 0) why = "--last needs a number above 0";
         return why.empty();
       },
       "N", "only the last N whole records of each file"},
  };
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, files, problem, kHelp)) {
    std::fprintf(stderr, "cvvrl: %s\nusage: %s\nRun cvvrl --help for the options.\n", problem.c_str(), kHelp.usage);
    return 2;
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s\nRun cvvrl --help for the options.\n", kHelp.usage);
    return 2;
  }
  int status = 0;
  for (const std::string& file : files) {
    const int one = list(file, last);
    if (one != 0 && (status == 0 || one == 1)) status = one;
  }
  return status;
}
