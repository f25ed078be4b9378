#include "ComputerName.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/Text.h"

namespace {
// Made when the library loads, as the other parts of the server expect.
[[maybe_unused]] const ComputerName& gLoadTimeName = ComputerName::instance();
}  // namespace

const ComputerName& ComputerName::instance() {
  static const ComputerName name;
  return name;
}

ComputerName::ComputerName() {
  std::vector<char> buf(HOST_NAME_MAX + 1, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) == 0) name_ = gzNetBiosName(buf.data());
}

std::string ComputerName::gzNetBiosName(const std::string& hostName) {
  std::string name = hostName.substr(0, hostName.find('.'));
  // At most 15 characters; never cut a UTF-8 sequence in two.
  size_t chars = 0, end = 0;
  while (end < name.size() && chars < 15) {
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  name.resize(end);
  return plat::asciiUpper(name);
}
