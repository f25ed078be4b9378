// Fuzz target of the answers of a server's control connection that the vault dialogs
// read: the archive runs of a vault (every run's first index follows the previous run's
// last, the runs cover every line, and each base is a prefix of its first line) and the
// newline and backslash lists (no item holds its separator).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vault/RemoteServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gui::vault::ArchiveRuns runs;
  std::string problem;
  if (gui::vault::parseArchiveRuns(text, runs, problem)) {
    const std::vector<std::string> lines = gui::vault::splitNewlineAnswer(text);
    if (runs.bases.size() != runs.first.size() || runs.first.size() != runs.last.size()) std::abort();
    int next = 0;
    for (size_t i = 0; i < runs.bases.size(); ++i) {
      if (runs.first[i] != next || runs.last[i] < runs.first[i]) std::abort();
      if (lines[runs.first[i]].compare(0, runs.bases[i].size(), runs.bases[i]) != 0) std::abort();
      next = runs.last[i] + 1;
    }
    if (next != static_cast<int>(lines.size())) {
      std::fprintf(stderr, "RemoteServerListsFuzz: the runs do not cover every line\n");
      std::abort();
    }
  }
  for (char separator : {'\n', '\\'})
    for (const std::string& item : gui::vault::splitEndedList(text, separator))
      if (item.find(separator) != std::string::npos) std::abort();
  return 0;
}
