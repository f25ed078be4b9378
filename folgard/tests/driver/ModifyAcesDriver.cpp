// Runs ModifyAces of libFolgard.so once, so that tests can call it in a process of its
// own (under nss_wrapper, with the test accounts):
//   folgard_driver PATH KEEP_OR_REPLACE FLAGS TRUSTEE MASK
// Numbers may be decimal or 0x-hexadecimal. Prints the result code and exits 0; exits 2
// on a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Folgard.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: folgard_driver PATH KEEP_OR_REPLACE FLAGS TRUSTEE MASK\n");
    return 2;
  }
  const int keep = static_cast<int>(std::strtol(argv[2], nullptr, 0));
  const auto flags = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const auto mask = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
  const std::string path = argv[1];
  const DWORD rc = ModifyAces(path == "-" ? nullptr : path.c_str(), keep, flags, argv[4], mask);
  std::printf("%u\n", static_cast<unsigned>(rc));
  return 0;
}
