// Fuzz target of the filling of the check's texts: any bytes as a (translated) text,
// filled with three fixed arguments. The filling never reads past the text, never takes
// an argument that is not there, and gives at most the text's bytes plus every argument
// once per directive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/CheckTexts.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "CheckTextsFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = {"first", "00000021", "/a/path"};
  const std::string out = checktext::fill(format, args);
  size_t percents = 0;
  for (char c : format) percents += c == '%';
  if (out.size() > format.size() + percents * 8) fault("a filled text longer than its text and arguments");
  if (format.find('%') == std::string::npos && out != format) fault("a text without directives changed");
  return 0;
}
