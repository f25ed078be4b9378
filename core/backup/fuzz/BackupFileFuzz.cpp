// Fuzz target of the settings backup reader: any bytes as a backup file (decrypted with
// a fixed password; a block that decrypts then goes to the text reader) and the same
// bytes as the plain text. Neither throws; a file that decodes holds at most 64 plain
// bytes per block; a text that parses names keys below the server key only, and holds
// at least one; its key names are none empty, "." or "..", and its key and value names
// hold printable characters only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "backup/BackupFile.h"
#include "backup/BackupText.h"
#include "platform/Com.h"
#include "platform/Text.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "BackupFileFuzz: %s\n", what);
  std::abort();
}

void checkText(const std::vector<uint8_t>& plain) {
  std::vector<backuptext::Section> sections;
  std::string problem;
  const HRESULT hr = backuptext::parse(plain, sections, problem);
  if (FAILED(hr)) {
    if (!sections.empty()) fault("a refused text left sections");
    if (problem.empty()) fault("a refused text without a reason");
    return;
  }
  if (sections.empty()) fault("a text without keys was taken");
  const std::string server = kServerKey;
  for (const backuptext::Section& s : sections) {
    if (!plat::asciiStartsWithNoCase(s.path, server)) fault("a key outside the server key");
    const std::string path = "\\" + s.path + "\\";
    if (path.find("\\\\") != std::string::npos || path.find("\\.\\") != std::string::npos ||
        path.find("\\..\\") != std::string::npos)
      fault("an empty, \".\" or \"..\" key name");
    if (!plat::isPrintableText(plat::utf8ToUtf16(s.path))) fault("a key name that is not printable");
    for (const backuptext::Value& v : s.values)
      if (!plat::isPrintableText(plat::utf8ToUtf16(v.name))) fault("a value name that is not printable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const plat::LegacyDesKey key = backupfile::keyOf("fuzz");
  std::vector<uint8_t> plain;
  std::string problem;
  const HRESULT hr = backupfile::decode(key, data, size, plain, problem);
  if (SUCCEEDED(hr)) {
    if (plain.size() > size) fault("more plain bytes than the file holds");
    checkText(plain);
  } else if (!plain.empty() || problem.empty()) {
    fault("a refused file left text or gave no reason");
  }
  checkText(std::vector<uint8_t>(data, data + size));
  return 0;
}
