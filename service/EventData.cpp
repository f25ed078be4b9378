#include "EventData.h"

#include <cstdio>

#include "platform/Text.h"

namespace {

void putInt32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::vector<uint8_t> gvBuildEventData(HRESULT code, const std::string& source) {
  const std::vector<uint8_t> text = plat::toUtf16le(source, false);
  std::vector<uint8_t> out;
  out.reserve(8 + text.size());
  putInt32(out, static_cast<uint32_t>(code));
  putInt32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::string gzConsoleHeader(const std::tm& t, HRESULT code, const std::string& source) {
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d [0x%X]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(code));
  std::string line = head;
  if (!source.empty()) line += " (" + source + ")";
  return line;
}

const char* gzCategoryName(WORD category) {
  static const char* const kNames[kCategoryCount + 1] = {"",
                                                         "Startup",
                                                         "Shutdown",
                                                         "File Operation",
                                                         "Authentication",
                                                         "Replication",
                                                         "User Management",
                                                         "Notification",
                                                         "Backup",
                                                         "Server control",
                                                         "Cold storage",
                                                         "Active directory sync"};
  return category <= kCategoryCount ? kNames[category] : "";
}
