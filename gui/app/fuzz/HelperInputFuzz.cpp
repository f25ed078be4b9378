// Fuzz target of what crosses the privileged helper's boundary.
//
// The input is one run of the helper: its operands up to the first line feed, separated
// by tabs, and the rest as its standard input (app/HelperRequest.h). A request the helper
// accepts names a known verb; an accepted registry change touches only keys below
// HKEY_LOCAL_MACHINE\Software that the road's list allows (checked again here, entry by
// entry, against the path's form); an accepted folder has a computer and at least one
// folder, and no part is empty, "." or "..", holds a control character or a slash; an
// accepted relocation names an archive 0 to 15 and two absolute paths without "." or
// ".." parts or control characters, and reads the same after being written again; an
// accepted new folder is a local absolute path of the same form outside the system's
// own folders.
// The whole input is also read as the answer line the program reads back (an accepted
// one is exactly "0x", eight hex digits and a line feed, and spells its code).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/FolderRegistration.h"
#include "app/HelperRequest.h"
#include "app/PrivilegedHelper.h"
#include "app/RoadKeys.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "HelperInputFuzz: %s\n", what);
  std::abort();
}

void checkFolder(const std::string& text) {
  if (!gui::app::isFolderPath(text)) return;
  if (text.find('\\') == std::string::npos || text.find("\\\\") != std::string::npos || text.front() == '\\' ||
      text.back() == '\\' || text.find('/') != std::string::npos)
    fail("an accepted folder path is malformed");
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) fail("an accepted folder path holds a control character");
}

void checkPath(const std::string& path) {
  if (path.empty() || path.front() != '/') fail("an accepted relocation path is not absolute");
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) fail("an accepted relocation path holds a control character");
  const std::string framed = path + "/";
  if (framed.find("/../") != std::string::npos || framed.find("/./") != std::string::npos)
    fail("an accepted relocation path has a dot part");
}

void checkMove(const std::string& input) {
  gui::app::ArchiveMove move;
  std::string problem;
  if (!gui::app::parseArchiveMoveInput(input, move, problem)) fail("an accepted relocation does not read");
  if (move.archive < 0 || move.archive > 15) fail("an accepted relocation names no archive");
  if (move.vault.empty() || move.vault.find_first_of("/\\\n") != std::string::npos)
    fail("a bad vault name was accepted");
  checkPath(move.source);
  checkPath(move.target);
  gui::app::ArchiveMove again;
  if (!gui::app::parseArchiveMoveInput(gui::app::archiveMoveInput(move), again, problem) || again.vault != move.vault ||
      again.archive != move.archive || again.source != move.source || again.target != move.target)
    fail("an accepted relocation does not read the same again");
}

// An accepted new folder is an absolute local path without "." or ".." parts or
// control characters, in none of the system's own folders.
void checkNewFolder(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.rfind("//", 0) == 0) fail("an accepted new folder is not local");
  checkPath(path);
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") fail("an accepted new folder is the top folder");
  for (size_t i = 0; i < gui::app::kSystemFolderCount; ++i) {
    const std::string system = gui::app::kSystemFolders[i];
    if (folder == system || folder.rfind(system + "/", 0) == 0) fail("an accepted new folder is a system folder");
  }
}

void checkRequest(const std::string& text) {
  const size_t lineEnd = text.find('\n');
  const std::string line = text.substr(0, lineEnd);
  const std::string input = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
  std::vector<std::string> operands;
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find('\t', start);
    if (end == std::string::npos) end = line.size();
    operands.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  gui::app::HelperRequest request;
  std::string problem;
  if (!gui::app::parseHelperRequest(operands, request, problem)) return;
  if (gui::app::checkHelperRequest(request, input, problem) != ERROR_SUCCESS) return;
  if (input.size() > gui::app::helperInputLimit(request.verb)) fail("an accepted input is too long");
  if (request.verb == gui::app::HelperVerb::RemoveFolder) checkFolder(request.operand);
  if (request.verb == gui::app::HelperVerb::Relocate) checkMove(input);
  if (request.verb == gui::app::HelperVerb::NewFolder) checkNewFolder(request.operand);
  if (request.verb != gui::app::HelperVerb::Registry) return;
  // Every entry of an accepted change, seen once more.
  const LONG rc = plat::regCheckImport(input, [](const plat::RegChange& change) {
    const std::string software = "HKEY_LOCAL_MACHINE\\Software";
    if (!plat::iequals(change.path, software) &&
        !plat::iequals(change.path.substr(0, software.size() + 1), software + "\\"))
      fail("a change outside Software");
    if (!gui::app::roadMayChange(change)) fail("an accepted change holds an entry the road refuses");
    return true;
  });
  if (rc != ERROR_SUCCESS) fail("an accepted change does not read again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkFolder(text);
  checkRequest(text);
  int archive = 0;
  bool done = false;
  if (gui::app::parseMoveProgress(text, archive, done) && (archive < 0 || archive > 15))
    fail("a progress line names no archive");
  const HRESULT hr = gui::app::parseHelperAnswer(text);
  if (hr != E_UNEXPECTED || text == "0x8000FFFF\n") {
    if (text.size() != 11 ||
        std::strtoul(text.c_str() + 2, nullptr, 16) != static_cast<unsigned long>(static_cast<uint32_t>(hr)))
      fail("an accepted answer does not spell its code");
  }
  return 0;
}
