/*
 * Turns the privileged helper's command line and standard input into a checked request before
 * anything is changed. parseHelperRequest reads the words into a verb and an operand,
 * helperInputLimit tells how many bytes that verb may read, and checkHelperRequest then judges
 * operand and input together. Secret names and folders leave the first step untested, so a caller
 * needs both steps, in this order. The text of a relocate run is written and read back here too,
 * with its progress lines. No state is kept between calls: results and the reason for a refusal
 * come back through reference parameters.
 */
#include "app/HelperRequest.h"

#include "app/FolderRegistration.h"
#include "app/RoadKeys.h"
#include "platform/Errors.h"
#include "platform/FolderTree.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"

namespace gui::app {

namespace {
constexpr size_t kMaxRegistryText = 1 << 20;  // far above any dialog's change
constexpr size_t kMaxSecret = 64 * 1024;
// The longest input the parser accepts is 255 + 2 + 2 * 4096 bytes and four line feeds, 8453 in
// all, so this limit of 12800 cuts off no valid one.
constexpr size_t kMaxMoveInput = 3 * 4096 + 512;  // a vault's name, a number and two paths
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxVaultName = 255;
constexpr int kArchiveCount = 16;

// Reads the bytes as unsigned: as signed chars, the bytes of UTF-8 letters beyond ASCII would be
// negative, count as below 0x20 and get such names refused.
bool hasControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// An absolute folder, local ("/srv/a") or of the network ("//host/share/a"), whose
// parts are neither "." nor ".." and which holds no control character.
bool isAbsoluteFolder(std::string_view path, std::string& problem) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath || hasControl(path)) {
    problem = "not an absolute path";
    return false;
  }
  // Walks the parts between slashes, the last one included: "/a/.." gives "", "a" and "..", and is
  // refused at the third. Empty parts pass, which admits the leading "//" of a network folder and
  // a trailing slash.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") {
      problem = "a path with a \".\" or \"..\" part";
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The name has to stay a single path part, hence no slash of either kind and no dot name.
bool isVaultName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxVaultName && !hasControl(name) && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// A decimal number of at most two digits, 0 to 15.
bool readArchiveNumber(std::string_view text, int& archive) {
  if (text.empty() || text.size() > 2) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // One spelling per number: "7" passes and "07" does not.
  if (text.size() == 2 && text[0] == '0') return false;
  if (value >= kArchiveCount) return false;
  // Written only after every test, so a refused text leaves the caller's value alone.
  archive = value;
  return true;
}
}  // namespace

// /var is not listed as a whole, only certain folders below it, so a path such as /var/data passes
// this list.
const char* const kSystemFolders[] = {"/bin",     "/boot",     "/dev",        "/etc",     "/lib",       "/lib32",
                                      "/lib64",   "/libx32",   "/proc",       "/root",    "/run",       "/sbin",
                                      "/sys",     "/usr",      "/var/lib",    "/var/log", "/var/cache", "/var/spool",
                                      "/var/run", "/var/mail", "/var/backups"};
// Counted here because the header declares the array without a size, so its users cannot take
// sizeof of it.
const size_t kSystemFolderCount = sizeof kSystemFolders / sizeof kSystemFolders[0];

// Checks nothing itself. A line feed inside a name or path would add a fifth line, which
// parseArchiveMoveInput refuses.
std::string archiveMoveInput(const ArchiveMove& move) {
  return move.vault + "\n" + std::to_string(move.archive) + "\n" + move.source + "\n" + move.target + "\n";
}

// The number is stored before the folders are checked, so after a false return `move` may be
// partly filled and is not to be used.
bool parseArchiveMoveInput(std::string_view input, ArchiveMove& move, std::string& problem) {
  move = ArchiveMove{};
  std::vector<std::string_view> lines;
  // Stops at the end of the text, so a final line feed opens no fifth line, while an extra blank
  // line counts as one and is refused.
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 4) {
    problem = "not four lines: vault, archive, source, destination";
    return false;
  }
  if (!isVaultName(lines[0])) {
    problem = "not a vault's name";
    return false;
  }
  if (!readArchiveNumber(lines[1], move.archive)) {
    problem = "not an archive's number (0 to 15)";
    return false;
  }
  std::string why;
  if (!isAbsoluteFolder(lines[2], why)) {
    problem = "source: " + why;
    return false;
  }
  if (!isAbsoluteFolder(lines[3], why)) {
    problem = "destination: " + why;
    return false;
  }
  move.vault = lines[0];
  move.source = lines[2];
  move.target = lines[3];
  return true;
}

bool parseMoveProgress(std::string_view line, int& archive, bool& done) {
  constexpr std::string_view moving = "moving ", moved = "moved ";
  // substr shortens itself to the line, so a line shorter than the word compares unequal instead
  // of throwing. "moving 3" gives 3 with `done` false; `done` is set even when the number is then
  // refused.
  if (line.substr(0, moving.size()) == moving) {
    done = false;
    return readArchiveNumber(line.substr(moving.size()), archive);
  }
  if (line.substr(0, moved.size()) == moved) {
    done = true;
    return readArchiveNumber(line.substr(moved.size()), archive);
  }
  return false;
}

size_t helperInputLimit(HelperVerb verb) {
  switch (verb) {
    case HelperVerb::Registry:
      return kMaxRegistryText;
    case HelperVerb::SecretStore:
    case HelperVerb::SecretCheck:
      return kMaxSecret;
    case HelperVerb::Relocate:
      return kMaxMoveInput;
    // SecretRemove, RemoveFolder, Service and NewFolder take no input: with 0 here,
    // checkHelperRequest refuses even one byte.
    default:
      return 0;
  }
}

// Each branch tests the number of operands before it reads one by index, so a short command line
// falls through to the last message.
bool parseHelperRequest(const std::vector<std::string>& operands, HelperRequest& request, std::string& problem) {
  request = HelperRequest{};
  if (operands.size() == 1 && operands[0] == "registry") {
    request.verb = HelperVerb::Registry;
    return true;
  }
  if (operands.size() == 3 && operands[0] == "secret") {
    if (operands[1] == "store")
      request.verb = HelperVerb::SecretStore;
    else if (operands[1] == "check")
      request.verb = HelperVerb::SecretCheck;
    else if (operands[1] == "remove")
      request.verb = HelperVerb::SecretRemove;
    else {
      problem = "unknown secret verb \"" + operands[1] + "\"";
      return false;
    }
    // Any text is taken as the name here; checkHelperRequest tests it.
    request.operand = operands[2];
    return true;
  }
  if (operands.size() == 1 && operands[0] == "relocate") {
    request.verb = HelperVerb::Relocate;
    return true;
  }
  if (operands.size() == 2 && operands[0] == "new-folder") {
    request.verb = HelperVerb::NewFolder;
    request.operand = operands[1];
    return true;
  }
  if (operands.size() == 2 && operands[0] == "remove-folder") {
    request.verb = HelperVerb::RemoveFolder;
    request.operand = operands[1];
    return true;
  }
  // The three words are matched here, which leaves checkHelperRequest nothing to test for this
  // verb.
  if (operands.size() == 2 && operands[0] == "service" &&
      (operands[1] == "start" || operands[1] == "stop" || operands[1] == "notify")) {
    request.verb = HelperVerb::Service;
    request.operand = operands[1];
    return true;
  }
  problem = operands.empty() ? "no verb" : "unknown verb or wrong operands: \"" + operands[0] + "\"";
  return false;
}

long checkRoadRegistryChange(std::string_view input, bool apply, std::string& problem) {
  std::string folderRefusal;
  // Both kinds of refusal end in the same error code. folderRefusal stays empty when roadMayChange
  // says no, and that picks the message below.
  const auto allow = [&folderRefusal](const plat::RegChange& change) {
    if (!roadMayChange(change)) return false;
    folderRefusal = roadFolderRefusal(change);
    return folderRefusal.empty();
  };
  const LONG rc = apply ? plat::regImportChecked(input, allow, &problem) : plat::regCheckImport(input, allow, &problem);
  if (rc == ERROR_ACCESS_DENIED)
    problem = folderRefusal.empty() ? "a key or value the configuration program does not change: " + problem
                                    : folderRefusal + ". Nothing was written.";
  return rc;
}

long checkHelperRequest(const HelperRequest& request, std::string_view input, std::string& problem) {
  // The size comes first, so an overlong text reaches no parser.
  if (input.size() > helperInputLimit(request.verb)) {
    problem = "standard input too long";
    return ERROR_INVALID_PARAMETER;
  }
  switch (request.verb) {
    case HelperVerb::Registry:
      return checkRoadRegistryChange(input, false, problem);
    case HelperVerb::SecretStore:
    case HelperVerb::SecretCheck:
    case HelperVerb::SecretRemove:
      if (!plat::isSecretName(request.operand)) {
        problem = "not a secret's name";
        return ERROR_INVALID_NAME;
      }
      return ERROR_SUCCESS;
    case HelperVerb::Service:
      return ERROR_SUCCESS;
    case HelperVerb::Relocate: {
      ArchiveMove move;
      if (!parseArchiveMoveInput(input, move, problem)) return ERROR_INVALID_PARAMETER;
      // Neither end in the server's own data: moved out of the state root, the secrets
      // or keys would go to a folder of the caller's choosing and be deleted there.
      const std::string root = plat::chooseStateRoot().path;
      const struct {
        const char* what;
        const std::string& path;
      } ends[] = {{"source", move.source}, {"destination", move.target}};
      for (const auto& end : ends) {
        const plat::StateRootPlace place = plat::stateRootPlace(end.path, root);
        // Other places are let through for a move; NewFolder below is stricter and accepts Outside
        // alone.
        if (place == plat::StateRootPlace::HoldsRoot || place == plat::StateRootPlace::ServerData) {
          problem = std::string("the ") + end.what + " " + plat::stateRootPlaceText(end.path, root, place) +
                    ": no archive folder moves from or to there. Nothing was moved.";
          return ERROR_ACCESS_DENIED;
        }
      }
      return ERROR_SUCCESS;
    }
    case HelperVerb::NewFolder: {
      const std::string& path = request.operand;
      if (!isAbsoluteFolder(path, problem)) return ERROR_INVALID_PARAMETER;
      // isAbsoluteFolder admits network folders, which Relocate may use, so this verb turns them
      // away itself.
      if (path.rfind("//", 0) == 0) {
        problem = "not a local folder";
        return ERROR_INVALID_PARAMETER;
      }
      // Trailing slashes go before the comparisons, so "/srv/" is judged as "/srv". The size test
      // keeps "/" from becoming empty, so that the next check still finds it.
      std::string folder = path;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (folder == "/") {
        problem = "the top folder \"/\"";
        return ERROR_ACCESS_DENIED;
      }
      for (size_t i = 0; i < kSystemFolderCount; ++i)
        if (plat::pathIsWithin(folder, kSystemFolders[i])) {
          problem = "a folder in the system's own " + std::string(kSystemFolders[i]);
          return ERROR_ACCESS_DENIED;
        }
      const std::string root = plat::chooseStateRoot().path;
      if (const plat::StateRootPlace place = plat::stateRootPlace(folder, root);
          place != plat::StateRootPlace::Outside) {
        problem = "a folder inside or above the state root: " + plat::stateRootPlaceText(folder, root, place);
        return ERROR_ACCESS_DENIED;
      }
      return ERROR_SUCCESS;
    }
    case HelperVerb::RemoveFolder:
      if (!isFolderPath(request.operand)) {
        problem = "not a folder of the tree";
        return ERROR_INVALID_PARAMETER;
      }
      return ERROR_SUCCESS;
  }
  // Reached only with a verb value outside the enum, since every named verb returns above.
  return ERROR_INVALID_PARAMETER;
}

}  // namespace gui::app
