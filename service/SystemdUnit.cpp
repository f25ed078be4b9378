/*
 * Finds the unit directory, fills the unit template and installs or removes the resulting file
 * with its boot link. The short form of Text builds a Settings and hands it to the full form,
 * which checks and quotes the values before replacing the template's fields; its text is what
 * Write expects. Write and Remove work on the same two paths, given by UnitPath and WantsLinkPath,
 * and report errno values. No state is kept between calls, so a caller passes the same directory
 * to each of them.
 */
#include "SystemdUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CServiceModule.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SystemdUnitTemplate.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"

namespace {

// Read as unsigned char so that bytes of 0x80 and above, as in UTF-8 names, are not taken for
// negative values below 0x20.
bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One word of a command line (dollarToo) or an assignment in a unit file: in double
// quotes, with backslash and double quote escaped, "%" doubled (specifiers) and, on a
// command line, "$" doubled (no variable expansion).
std::string quoteWord(const std::string& s, bool dollarToo) {
  // With dollarToo, the word a"b$c% becomes "a\"b$$c%%"; without it the "$" stays single.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '%')
      out += '%';
    else if (c == '$' && dollarToo)
      out += '$';
    out += c;
  }
  return out + "\"";
}

// A free text value (Description=): specifiers doubled, control characters dropped.
std::string plainValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Dropping line breaks keeps a display name from starting a new line in the unit. That is why
    // Text need not refuse such a name, as it does a path.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string SystemdUnit::Directory() {
  // A variable that is set but empty counts as not set, and so does an empty registry value below.
  if (const char* env = std::getenv(kDirectoryVariable); env && *env) return env;
  if (std::string value = settings::goReadMachineString(settings::kSystemdUnitDirectory).value_or(""); !value.empty())
    return value;
  return kDefaultDirectory;
}

std::string SystemdUnit::UnitPath(const std::string& directory) { return directory + "/" + kUnitName; }

std::string SystemdUnit::WantsLinkPath(const std::string& directory) {
  return directory + "/multi-user.target.wants/" + kUnitName;
}

const char* SystemdUnit::Template() { return kSystemdUnitTemplate; }

bool SystemdUnit::Text(const Settings& s, std::string& text) {
  // The paths are refused rather than cleaned, because dropping a character would name a different
  // file. An empty state root is accepted here.
  if (s.programPath.empty() || hasControl(s.programPath) || hasControl(s.stateRoot)) return false;
  auto lines = [](const std::vector<std::string>& list) {
    std::string joined;
    for (const std::string& line : list) {
      // A lambda returning a string has no other way to report failure. The mark cannot be
      // mistaken for a good value: accepted lines hold no control characters, plainValue drops
      // them and quoteWord starts with a quote.
      if (hasControl(line)) return std::string("\x01");  // refused below
      joined += (joined.empty() ? "" : "\n") + line;
    }
    return joined;
  };
  const std::pair<const char*, std::string> fields[] = {
      {"@UNIT_ORIGIN@", plainValue(s.origin)},
      {"@DESCRIPTION@", plainValue(s.displayName)},
      {"@SERVICE_ACCOUNT@", lines(s.account)},
      {"@STATE_DIRECTORIES@", lines(s.directories)},
      {"@ROOT_ASSIGNMENT@", quoteWord("CORVANE_ROOT=" + s.stateRoot, false)},
      {"@START_PREPARATION@", lines(s.preparation)},
      {"@PROGRAM@", quoteWord(s.programPath, true)},
  };
  std::string out = Template();
  for (const auto& [field, value] : fields) {
    if (value == "\x01") return false;
    // The field with its line feed, used to tell whether it fills a whole line.
    const std::string alone = std::string(field) + "\n";
    for (size_t at; (at = out.find(field)) != std::string::npos;) {
      // An empty value on its own line removes the line feed too, so no blank line is left.
      // Elsewhere in a line just the field is replaced, whether the value is empty or not.
      const bool ownLine = (at == 0 || out[at - 1] == '\n') && out.compare(at, alone.size(), alone) == 0;
      if (value.empty() && ownLine)
        out.erase(at, alone.size());
      else
        out.replace(at, std::string(field).size(), value);
    }
  }
  // The work is done on a copy, so text is untouched when false is returned.
  text = std::move(out);
  return true;
}

bool SystemdUnit::Text(const std::string& programPath, const std::string& stateRoot, const std::string& displayName,
                       std::string& text) {
  // The account and preparation lists stay empty, so fields for them that stand alone on a line
  // vanish with it.
  Settings s;
  s.programPath = programPath;
  s.stateRoot = stateRoot;
  s.displayName = displayName;
  s.origin = "Written by CorvaneService -RegServer; removed by CorvaneService -UnregServer.";
  // The template keeps home folders read-only; a state root below one (a checkout's) stays
  // writable ("-": a root that is not there yet does not stop the start).
  s.directories = {"ReadWritePaths=" + quoteWord("-" + stateRoot, false)};
  return Text(s, text);
}

int SystemdUnit::Write(const std::string& directory, const std::string& text) {
  // The fallback to EACCES makes sure that a failure with errno unset is not returned as 0, which
  // means success.
  if (!plat::makeDirs(directory, 0755)) return errno ? errno : EACCES;
  if (int err = plat::writeFileAtomic(UnitPath(directory), text, 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure);
      err != 0)
    return err;
  const std::string wantsDir = directory + "/multi-user.target.wants";
  if (!plat::makeDirs(wantsDir, 0755)) return errno ? errno : EACCES;
  // An existing link is removed first because symlink fails with EEXIST instead of replacing it.
  // The target is relative to the wants folder, so "../corvane.service" leads to the unit beside
  // that folder.
  const std::string link = WantsLinkPath(directory);
  ::unlink(link.c_str());
  if (::symlink((std::string("../") + kUnitName).c_str(), link.c_str()) != 0) return errno;
  return 0;
}

// Goes on after a failure so that one stuck file does not keep the other in place. If both
// removals fail, the unit's error is the one returned.
int SystemdUnit::Remove(const std::string& directory) {
  int result = 0;
  if (::unlink(WantsLinkPath(directory).c_str()) != 0 && errno != ENOENT) result = errno;
  ::rmdir((directory + "/multi-user.target.wants").c_str());  // only when empty
  if (::unlink(UnitPath(directory).c_str()) != 0 && errno != ENOENT) result = errno;
  return result;
}

bool SystemdUnit::Exists(const std::string& directory) {
  struct stat st;
  // stat follows links, so a unit path that is a dangling link counts as absent.
  return ::stat(UnitPath(directory).c_str(), &st) == 0;
}

// Compares the text exactly: "/etc/systemd/system/" with a trailing slash, or a link to one of
// these folders, gives false.
bool SystemdUnit::IsSystemDirectory(const std::string& directory) {
  for (const char* d : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                        "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    if (directory == d) return true;
  }
  return false;
}
