// Prints the event log (what administrators use in place of an event viewer).
//   cvevents [--root DIR] [--log NAME] [--follow] [--last N]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

// The result is a string literal, so print can pass it to printf without a copy. A type with no
// case of its own prints as "information", at 11 letters the longest word here and the width of
// print's column.
const char* typeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_SUCCESS:
      return "success";
    default:
      return "information";
  }
}

// The service's entries carry the result code and the source in their binary data:
// int32 code, int32 byte size of the source text, the source text in UTF-16LE.
bool serviceData(const std::vector<uint8_t>& d, int32_t& code, std::string& source) {
  // The two int32 fields take eight bytes; shorter data belongs to an entry without them and must
  // not be indexed.
  if (d.size() < 8) return false;
  // The top byte is widened to unsigned before the shift, as a byte of 0x80 or more would not fit
  // an int there. The bytes 05 00 07 80 give 0x80070005.
  code = static_cast<int32_t>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24);
  uint32_t size = d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint32_t>(d[7]) << 24;
  // The subtraction cannot wrap, because eight bytes are known to be there. In 24 bytes of data a
  // stated size of 20 is refused, since only 16 follow the header.
  if (size > d.size() - 8) return false;
  source = plat::fromUtf16le(d.data() + 8, size);
  return true;
}

void print(const plat::EventLogEntry& e) {
  char when[32];
  time_t t = static_cast<time_t>(e.timeGenerated);
  tm local{};
  localtime_r(&t, &local);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  int32_t code = 0;
  std::string source;
  std::printf("#%u %s %-11s cat %u  %s", e.recordNumber, when, typeName(e.type), e.category, e.source.c_str());
  // The cast shows a negative code as its bit pattern: -2147024891 prints as 0x80070005. Entries
  // whose data does not parse end their line after the source.
  if (serviceData(e.data, code, source)) std::printf("  [0x%08X] %s", static_cast<uint32_t>(code), source.c_str());
  std::printf("\n");
  for (const std::string& s : e.strings) std::printf("    %s\n", s.c_str());
}

const plat::CommandHelp kHelp{"cvevents",
                              "cvevents [--root DIR] [--log NAME] [--last N] [--follow]",
                              "Prints the entries of an event log of the state root, oldest first: number, time,\n"
                              "type, category and source, the result code and routine where the service gave them,\n"
                              "then the message. The server's messages are in the default log.",
                              {},
                              "Exit status: 0 done, 1 the log cannot be read, 2 usage error."};

}  // namespace

int main(int argc, char** argv) {
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  std::string log = plat::kServerEventLog;
  bool follow = false;
  // 0 stands for no limit, so "--last 0" prints the whole log.
  size_t last = 0;
  std::vector<std::string> operands;
  std::string problem;
  // The handlers capture by reference: parsing writes straight into log, last and follow, which
  // must therefore be declared before this list.
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
      {"log", 0, true,
       [&](const std::string& v, std::string&) {
         log = v;
         return true;
       },
       "NAME", "the log to read (default VelloranCorvaneLog)"},
      {"last", 0, true,
       [&](const std::string& v, std::string& why) {
         char* end = nullptr;
         // strtoul stops at the first character it cannot use, so "10x" leaves end on the x and is
         // refused. Empty text also leaves end on the terminator, hence the separate test for it.
         last = std::strtoul(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0') why = "--last needs a number";
         return why.empty();
       },
       "N", "only the last N entries"},
      {"follow", 'f', false, [&](const std::string&, std::string&) { return follow = true; }, nullptr,
       "keep reading: print new entries as they come, until interrupted"},
  };
  bool parsed = plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp);
  if (parsed && !operands.empty()) {
    parsed = false;
    problem = "unexpected " + operands.front();
  }
  if (!parsed) {
    std::fprintf(stderr, "cvevents: %s\nusage: %s\nRun cvevents --help for the options.\n", problem.c_str(),
                 kHelp.usage);
    return 2;
  }
  // A root without an event log is most often not the root meant: it is named, and
  // left as it was (with --follow the log is waited for).
  struct stat st {};
  // Only a missing file is handled here. Another stat failure goes on to the read below, which
  // reports its own result code.
  if (::stat((plat::chooseStateRoot().path + "/eventlog.db").c_str(), &st) != 0 && errno == ENOENT) {
    std::fprintf(stderr, "cvevents: no event log in the state root %s\n", plat::stateRootDescription().c_str());
    if (!follow) return 1;
    while (::stat((plat::chooseStateRoot().path + "/eventlog.db").c_str(), &st) != 0) plat::sleepMs(1000);
  }
  // The number of the last entry printed, 0 before the first. The loop relies on record numbers
  // that start above 0 and rise through the list.
  uint32_t shown = 0;
  for (;;) {
    std::vector<plat::EventLogEntry> entries;
    LONG rc = plat::eventLogRead(log, entries);
    if (rc != ERROR_SUCCESS) {
      std::string text;
      plat::systemMessage(HRESULT_FROM_WIN32(rc), text);
      std::fprintf(stderr, "cvevents: cannot read the log %s: %s\n", log.c_str(), text.c_str());
      return 1;
    }
    size_t start = 0;
    // The limit holds only until something has been printed: with 50 entries and "--last 10"
    // printing starts at index 40. Later passes must not trim, or a burst of more than 10 new
    // entries would lose some.
    if (shown == 0 && last > 0 && entries.size() > last) start = entries.size() - last;
    for (size_t i = start; i < entries.size(); ++i) {
      // Each pass reads the whole log again, so entries printed before are passed over by number.
      if (entries[i].recordNumber <= shown) continue;
      print(entries[i]);
      shown = entries[i].recordNumber;
    }
    // Output to a pipe or file is buffered in full; without the flush a reader would not see new
    // entries while --follow sleeps.
    std::fflush(stdout);
    if (!follow) return 0;
    plat::sleepMs(1000);
  }
}
