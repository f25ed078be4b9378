// cvreg: the administrators' registry tool (what reg.exe is on Windows).
//
//   cvreg query  <KEY> [/v name | /ve] [/s]
//   cvreg add    <KEY> [/v name | /ve] [/t type] [/d data] [/s separator] [/f]
//   cvreg delete <KEY> [/v name | /ve | /va] [/f]
//   cvreg import <file> [/keep]
//   cvreg export <KEY> <file> [/y]
//
// A file named "-" is standard input (import) or standard output (export): an export to
// "-" prints the .reg text and nothing else, so that it can be piped.
// Options take "/" or "-" and any letter case. `--root DIR` (or CORVANE_ROOT) selects
// the state root (else the rule of platform/StateRoot.h). A key path part made of dots
// only ("..." copied from a shortened example) is refused. Without /f, add and delete ask before they overwrite or
// delete when standard input is a terminal; otherwise they go ahead. Exit status 0 on success, 1 with a message on
// standard error otherwise.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accounts.h"
#include "platform/Bytes.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/RegistryTools.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

// The text ends inside an open parenthesis on purpose: main appends the state root rule and the
// closing one.
const char* const kUsage =
    "Usage:\n"
    "  cvreg [--root DIR] query  KEY [/v NAME | /ve] [/s]\n"
    "  cvreg [--root DIR] add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEPARATOR] [/f]\n"
    "  cvreg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  cvreg [--root DIR] import FILE [/keep]\n"
    "  cvreg [--root DIR] export KEY FILE [/y]\n"
    "\n"
    "FILE     a .reg file; \"-\" is standard input (import) or standard output (export)\n"
    "KEY      ROOT\\SubKey, where ROOT is HKLM, HKCU, HKCR, HKU or the full hive name\n"
    "/v NAME  the value NAME;  /ve  the default value;  /va  every value of the key\n"
    "/s       query: include every sub-key;  add: the REG_MULTI_SZ separator (default \\0)\n"
    "/t TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_DWORD_BIG_ENDIAN,\n"
    "         REG_QWORD, REG_BINARY (hex digits), REG_NONE\n"
    "/d DATA  the value's data (numbers in decimal or 0x hex)\n"
    "/f       do not ask before overwriting or deleting\n"
    "/keep    import: add only what is missing; a value that is set keeps its data\n"
    "--root DIR  the machine state root (default: ";

// Carries a finished message up to main, which prints it after "ERROR: " and returns 1. Throwing,
// rather than exiting on the spot, unwinds the stack, so open Key objects close their handles.
struct Failure {
  std::string message;
};

// Since it never returns, callers can use it as the last branch of a check and go on as if the
// input were valid.
[[noreturn]] void syntaxError(const std::string& what) {
  throw Failure{"Invalid syntax. " + what + "\nType \"cvreg --help\" for usage."};
}

// For a refused access: when this account may not read the settings store (an account
// outside the service's group on the service's state root), or may read but not write it
// (an administrator in that group: the store is the service account's, group read only),
// which of the two, and who may.
std::string storeOwnerHint() {
  const std::string store = plat::registryPath();
  bool read = true;
  if (::access(store.c_str(), R_OK) != 0) {
    // Only a refused permission earns a hint. With another error, such as a missing store, the
    // caller's message stays as it is.
    if (errno != EACCES) return {};
    read = false;
  } else if (::access(store.c_str(), W_OK) == 0 || errno != EACCES) {
    return {};
  }
  std::string owner, group;
  struct stat st {};
  if (::stat(store.c_str(), &st) == 0) {
    // The owner stays empty when the store cannot be examined or its user id has no account entry;
    // the hint then ends after the store's path.
    if (const passwd* pw = ::getpwuid(st.st_uid); pw && pw->pw_name) owner = pw->pw_name;
    group = plat::groupNameOf(st.st_gid);
  }
  // Opens a parenthesis that each return below has to close.
  const std::string head =
      std::string(" (this account may not ") + (read ? "write" : "read") + " the settings store " + store;
  if (owner.empty()) return head + ")";
  // Joining the group is suggested only when reading is refused, because the group may read the
  // store but not write it.
  if (!read && !group.empty())
    return head + ", which is " + owner + "'s: run cvreg as an account in its group " + group + " (usermod -aG " +
           group + " ACCOUNT, then log in again), as " + owner + " (runuser -u " + owner + " -- cvreg ...) or as root)";
  return head + ", which is " + owner + "'s: run cvreg as that account, e.g. runuser -u " + owner +
         " -- cvreg ..., or as root)";
}

// A key or value that is not there may be in another state root: the message names the
// one looked at, and why it was chosen.
[[noreturn]] void win32Error(const std::string& what, LONG rc) {
  std::string text;
  // A code without a system message still gets a text: 1234 becomes "Error 1234."
  if (!plat::systemMessage(HRESULT_FROM_WIN32(rc), text)) text = "Error " + std::to_string(rc) + ".";
  if (rc == ERROR_FILE_NOT_FOUND) text += " (state root " + plat::stateRootDescription() + ")";
  if (rc == ERROR_ACCESS_DENIED) text += storeOwnerHint();
  if (rc == ERROR_REGISTRY_IO_FAILED)
    if (const std::string problem = plat::registryStoreProblem(); !problem.empty()) text += " (" + problem + ")";
  throw Failure{what + ": " + text};
}

// Turns a result code into an exception, so that the commands can be written as a plain sequence
// of calls. The second argument names the key, value or file that the message starts with.
void check(LONG rc, const std::string& what) {
  if (rc != ERROR_SUCCESS) win32Error(what, rc);
}

// The options after the command, reg.exe style.
struct Options {
  // What is not an option, in the order given: the key, the file, or for export the key and then
  // the file.
  std::vector<std::string> positional;
  // Three states matter: not set means the command is about the key itself, "" means its default
  // value, and other text names a value.
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool allValues = false;            // /va
  bool recursive = false;            // /s without an argument (query)
  std::optional<std::string> type, data, separator;
  bool force = false;
  bool keep = false;  // import /keep
};

// Walks the arguments once. What a switch means, and whether it is allowed, depends on the
// command: /s is a flag for query but takes a separator for add.
Options parseOptions(const std::string& command, const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // opt is the lower-case word after the "/" or "-", or empty when the argument cannot be a
    // switch. A lone "-" is too short to be one and so stays positional, which is how import and
    // export get their standard stream.
    std::string opt = a.size() >= 2 && (a[0] == '/' || a[0] == '-') ? plat::asciiLower(a.substr(1)) : std::string();
    // "/tmp/backup.reg" is a file name, not an option: only the option words count.
    static const char* const kOptionWords[] = {"v", "ve", "va", "s", "t", "d", "f", "y", "keep"};
    bool isOption = false;
    for (const char* w : kOptionWords) isOption = isOption || opt == w;
    if (!isOption) {
      bool word = !opt.empty();
      for (char c : opt) word = word && std::isalpha(static_cast<unsigned char>(c));
      // A misspelt switch must not pass for a key or file name. "/foo" is refused because only
      // letters follow the slash, and "-x1" because of its dash; "/tmp/backup.reg" has another
      // slash and a dot, so it is kept as a name.
      if (!opt.empty() && (a[0] == '-' || word)) syntaxError("Unknown option " + a + ".");
      o.positional.push_back(a);
      continue;
    }
    // Takes the next argument whatever it looks like and moves i past it, so "/d /f" stores the
    // text "/f" and does not set force. The reference a still names the switch itself, as it is
    // bound to the element and not to i.
    auto argument = [&]() -> std::string {
      if (i + 1 >= args.size()) syntaxError("Option " + a + " needs an argument.");
      return args[++i];
    };
    // A second /v or /ve is refused too, not only a mix with /va, so one call addresses at most
    // one value.
    auto setValue = [&](std::string name) {
      if (o.value || o.allValues) syntaxError("Give only one of /v, /ve and /va.");
      o.value = std::move(name);
    };
    if (opt == "v") {
      setValue(argument());
    } else if (opt == "ve") {
      setValue("");
    } else if (opt == "va" && command == "delete") {
      if (o.value) syntaxError("Give only one of /v, /ve and /va.");
      o.allValues = true;
    } else if (opt == "s" && command == "query") {
      o.recursive = true;
    } else if (opt == "s" && command == "add") {
      o.separator = argument();
    } else if (opt == "t" && command == "add") {
      o.type = argument();
    } else if (opt == "d" && command == "add") {
      o.data = argument();
    } else if (opt == "f" && (command == "add" || command == "delete")) {
      o.force = true;
    } else if (opt == "keep" && command == "import") {
      o.keep = true;
    } else if (opt == "y" && command == "export") {
      // Export always replaces the file; accepted for reg.exe scripts.
    } else {
      // Reached by a known switch that the command does not take, such as /t with query. As main
      // parses the switches before it looks at the command, an unknown command followed by /f also
      // ends here.
      syntaxError("Unknown option " + a + " for " + command + ".");
    }
  }
  return o;
}

struct KeyPath {
  HKEY root = nullptr;
  // The path below the hive, without trailing backslashes. Empty means the hive itself, which
  // cmdDelete refuses to delete as a key.
  std::string rest;
  std::string display;  // full hive name and the path as given
};

// Splits a key text for the registry calls and builds the name for messages: "HKLM\Software\A\"
// gives the root HKEY_LOCAL_MACHINE, the rest "Software\A" and the display
// "HKEY_LOCAL_MACHINE\Software\A".
KeyPath parseKey(const std::string& text) {
  KeyPath k;
  if (!plat::splitRootPath(text, k.root, k.rest))
    syntaxError("\"" + text + "\" does not start with HKLM, HKCU, HKCR, HKU or a full hive name.");
  while (!k.rest.empty() && k.rest.back() == '\\') k.rest.pop_back();
  // "..." stands for the part of a path a text leaves out; a key of that name (or "." or
  // "..") is never what is meant, and writing one would put the value out of the
  // server's reach.
  for (size_t start = 0; start <= k.rest.size();) {
    // Looks at one part per pass. For "A\..." the first pass takes "A" and sets start to 2, and
    // the second takes "..." and refuses it. The last part puts end at the size, so start moves
    // past it and the loop stops, also for an empty path.
    size_t end = k.rest.find('\\', start);
    if (end == std::string::npos) end = k.rest.size();
    const std::string part = k.rest.substr(start, end - start);
    // The search finds nothing in an empty part either, so that case is excluded first. Names that
    // merely contain dots, such as "a.b", pass.
    if (!part.empty() && part.find_first_not_of('.') == std::string::npos)
      syntaxError("\"" + text + "\": \"" + part +
                  "\" is no key name (a shortened path?); write every part of the key's path.");
    start = end + 1;
  }
  k.display = k.root == HKEY_LOCAL_MACHINE  ? "HKEY_LOCAL_MACHINE"
              : k.root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER"
              : k.root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT"
                                            : "HKEY_USERS";
  if (!k.rest.empty()) k.display += "\\" + k.rest;
  return k;
}

// Asks on the terminal unless /f was given or no one is there to answer.
bool confirm(bool force, const std::string& question) {
  if (force || !::isatty(STDIN_FILENO)) return true;
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // At the end of input the answer stays empty, which counts as no.
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Owns one open registry handle and closes it on every way out, exceptions included. Copying is
// deleted because two owners would close the same handle twice.
class Key {
 public:
  Key(HKEY parent, const std::string& sub, REGSAM sam, const std::string& display) {
    // When the open fails, check throws out of the constructor, so a Key built this way holds an
    // open handle. The display name serves only the message.
    check(RegOpenKeyEx(parent, sub, 0, sam, &h_), display);
  }
  // Takes over a handle that is already open; the caller must not close it as well.
  explicit Key(HKEY h) : h_(h) {}
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Lends the handle; it must not be used after the Key is gone.
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// ---- query ----

const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case 8:
      return "REG_RESOURCE_LIST";
    case 9:
      return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10:
      return "REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

// A type without a name prints as its number in hex, so type 200 shows as 0xc8.
std::string typeText(DWORD type) {
  const char* name = typeName(type);
  if (name) return name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", type);
  return buf;
}

// Formats data by type, but trusts the type only if the size agrees. A REG_DWORD of three bytes,
// for example, falls through to the hex digits at the end, so odd data is still shown in full.
std::string dataText(DWORD type, const std::vector<uint8_t>& d) {
  char buf[32];
  if ((type == REG_SZ || type == REG_EXPAND_SZ)) return plat::fromUtf16leToNul(d);
  if (type == REG_MULTI_SZ) {
    auto parts = plat::fromMultiString(d);
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    // Strings are joined with a backslash and a zero, the separator that add uses by default: "a"
    // and "b" print as a\0b, which can be given back to /d.
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\0" : "") + parts[i];
    return out;
  }
  if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && d.size() == 4) {
    // The byte order follows the type: 01 00 00 00 prints as 0x1 for REG_DWORD and as 0x1000000
    // for REG_DWORD_BIG_ENDIAN.
    uint32_t v =
        type == REG_DWORD ? plat::loadLittleEndian<uint32_t>(d.data()) : plat::loadBigEndian<uint32_t>(d.data());
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
  if (type == REG_QWORD && d.size() == 8) {
    uint64_t v = plat::loadLittleEndian<uint64_t>(d.data());
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
  }
  // Two digits per byte without spaces, the form encodeData reads back: the bytes 0A and FF print
  // as 0AFF.
  std::string out;
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void printValue(const std::string& name, DWORD type, const std::vector<uint8_t>& data) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << typeText(type) << "    "
            << dataText(type, data) << "\n";
}

// Prints a key's values (or the one asked for) and, with /s, the same for every key
// below. Returns the number of values printed.
size_t queryKey(HKEY key, const std::string& display, const Options& o) {
  // The sub-key names are gathered before anything is printed, because name is used again for the
  // values and both the plain listing and the recursion need the list.
  std::vector<std::string> subKeys;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, name) == ERROR_SUCCESS; ++i) subKeys.push_back(name);

  size_t found = 0;
  std::string out;
  if (o.value) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    LONG rc = plat::regGetValue(key, "", *o.value, type, data);
    if (rc == ERROR_SUCCESS) {
      std::cout << "\n" << display << "\n";
      printValue(*o.value, type, data);
      ++found;
    } else if (rc == ERROR_FILE_NOT_FOUND && o.value->empty() && !o.recursive) {
      // An unset default value is reported as such and counted, so cmdQuery does not turn it into
      // an error. With /s this case is passed over, or every key without a default would be
      // printed.
      std::cout << "\n" << display << "\n    (Default)    REG_SZ    (value not set)\n";
      ++found;
    } else if (rc != ERROR_FILE_NOT_FOUND) {
      win32Error(display, rc);
    }
  } else {
    std::cout << "\n" << display << "\n";
    DWORD type = 0;
    std::vector<uint8_t> data;
    LONG rc;
    for (DWORD i = 0; (rc = RegEnumValue(key, i, name, 0, &type, &data)) == ERROR_SUCCESS; ++i) {
      printValue(name, type, data);
      ++found;
    }
    // Running out of items is the normal end of the loop; another code means the listing is
    // incomplete and must fail.
    if (rc != ERROR_NO_MORE_ITEMS) win32Error(display, rc);
    if (!o.recursive) {
      if (!subKeys.empty()) std::cout << "\n";
      // Without /s the sub-keys are named by full path but not opened.
      for (const std::string& sub : subKeys) std::cout << display << "\\" << sub << "\n";
    }
  }
  if (o.recursive) {
    for (const std::string& sub : subKeys) {
      // The child's handle stays open while everything below it is walked, so as many handles are
      // open as the walk is deep. A sub-key that cannot be opened throws and ends the whole
      // search.
      Key child(key, sub, KEY_READ, display + "\\" + sub);
      found += queryKey(child.get(), display + "\\" + sub, o);
    }
  }
  return found;
}

int cmdQuery(const Options& o) {
  if (o.positional.size() != 1) syntaxError("query takes one key.");
  KeyPath k = parseKey(o.positional[0]);
  Key key(k.root, k.rest, KEY_READ, k.display);
  size_t found = queryKey(key.get(), k.display, o);
  // Finding nothing is an error only when a value was asked for; a key without values is a valid
  // result.
  if (o.value && found == 0)
    win32Error(k.display + (o.value->empty() ? " (Default)" : "\\" + *o.value), ERROR_FILE_NOT_FOUND);
  if (o.recursive) std::cout << "\nEnd of search: " << found << " match(es) found.\n";
  return 0;
}

// ---- add ----

bool parseNumber(const std::string& s, uint64_t max, uint64_t& v) {
  if (s.empty()) return false;
  const char* p = s.c_str();
  int base = 10;
  // "0x" alone is too short for this branch; it is read as decimal, stops at the x and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtoull accepts a sign and would wrap "-1" round to the largest value. The test comes after
  // the prefix is skipped, so it covers "0x-1" as well.
  if (*p == '-' || *p == '+' || *p == ' ') return false;
  char* end = nullptr;
  // Overflow of 64 bits shows only in errno, which strtoull does not clear itself. The limit of
  // the type is tested apart from that: with max 0xFFFFFFFF, 4294967295 passes and 4294967296 does
  // not.
  errno = 0;
  unsigned long long n = std::strtoull(p, &end, base);
  if (errno != 0 || *end != '\0' || n > max) return false;
  v = n;
  return true;
}

// Turns the text of /d into the bytes to store and throws a syntax error when it does not suit the
// type. It touches no key, so cmdAdd can call it before making changes.
std::vector<uint8_t> encodeData(DWORD type, const std::string& data, const std::string& separator) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return plat::toUtf16le(data, true);
    case REG_MULTI_SZ: {
      std::vector<uint8_t> out;
      size_t start = 0;
      // With "a,b" and "," the items are "a" from 0 to 1 and "b" from 2 to 3; start then becomes
      // 4, past the size of 3, and the loop ends. The separator must not be empty, or start would
      // never advance; cmdAdd checks that.
      while (!data.empty() && start <= data.size()) {
        size_t end = data.find(separator, start);
        if (end == std::string::npos) end = data.size();
        auto item = plat::toUtf16le(data.substr(start, end - start), true);
        out.insert(out.end(), item.begin(), item.end());
        start = end + separator.size();
      }
      // One more UTF-16 zero ends the list. For empty data these two bytes are the whole value.
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      uint64_t v = 0;
      if (!parseNumber(data, 0xFFFFFFFFu, v)) syntaxError("\"" + data + "\" is not a 32-bit number.");
      std::vector<uint8_t> out{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)};
      // The bytes were built in little-endian order: 0x12345678 is 78 56 34 12, and the two swaps
      // make it 12 34 56 78.
      if (type == REG_DWORD_BIG_ENDIAN) std::swap(out[0], out[3]), std::swap(out[1], out[2]);
      return out;
    }
    case REG_QWORD: {
      uint64_t v = 0;
      if (!parseNumber(data, UINT64_MAX, v)) syntaxError("\"" + data + "\" is not a 64-bit number.");
      std::vector<uint8_t> out(8);
      for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
      return out;
    }
    default: {  // REG_BINARY, REG_NONE and other types: hex digits
      // Each byte takes two digits, so "0aff" gives 0A FF and empty data gives no bytes.
      if (data.size() % 2 != 0) syntaxError("Binary data needs an even number of hex digits.");
      std::vector<uint8_t> out;
      for (size_t i = 0; i < data.size(); i += 2) {
        uint64_t b = 0;
        // The first digit is tested by itself because strtoull skips leading white space and would
        // read a tab and "1" as 1. A bad second digit stops the conversion early, and parseNumber
        // refuses it.
        if (!std::isxdigit(static_cast<unsigned char>(data[i])) || !parseNumber("0x" + data.substr(i, 2), 0xFF, b))
          syntaxError("\"" + data + "\" is not hex data.");
        out.push_back(static_cast<uint8_t>(b));
      }
      return out;
    }
  }
}

// Checks and encodes all input before it creates the key, so a syntax error leaves the registry as
// it was. Without /v, /ve, /t and /d it creates the key and sets no value.
int cmdAdd(const Options& o) {
  if (o.positional.size() != 1) syntaxError("add takes one key.");
  KeyPath k = parseKey(o.positional[0]);
  // The names /t accepts, compared without regard to case. REG_DWORD_LITTLE_ENDIAN is a second
  // name for REG_DWORD, so a query shows the latter.
  static const std::pair<const char*, DWORD> kTypes[] = {{"REG_SZ", REG_SZ},
                                                         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                                                         {"REG_MULTI_SZ", REG_MULTI_SZ},
                                                         {"REG_DWORD", REG_DWORD},
                                                         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
                                                         {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD},
                                                         {"REG_QWORD", REG_QWORD},
                                                         {"REG_BINARY", REG_BINARY},
                                                         {"REG_NONE", REG_NONE}};
  DWORD type = REG_SZ;
  if (o.type) {
    bool known = false;
    for (const auto& [name, t] : kTypes) {
      if (plat::asciiLower(*o.type) == plat::asciiLower(name)) {
        type = t;
        known = true;
      }
    }
    if (!known) syntaxError("Unknown type " + *o.type + ".");
  }
  if (o.separator && (type != REG_MULTI_SZ || o.separator->empty()))
    syntaxError("/s takes a non-empty separator, for REG_MULTI_SZ only.");
  // reg.exe's form: /t or /d without /v sets the default value.
  std::optional<std::string> valueName = o.value;
  if (!valueName && (o.type || o.data)) valueName = "";

  std::vector<uint8_t> bytes;
  // The default separator is the two characters backslash and zero as typed on a command line, not
  // a zero byte.
  if (valueName) bytes = encodeData(type, o.data.value_or(""), o.separator.value_or("\\0"));

  HKEY h = nullptr;
  check(RegCreateKeyEx(k.root, k.rest, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
        k.display);
  // Takes ownership of the handle at once, so that a failure or a cancelled overwrite below still
  // closes it.
  Key key(h);
  if (valueName) {
    std::string shown = valueName->empty() ? "(Default)" : *valueName;
    DWORD oldType = 0;
    // Only the result matters here; no data is asked for.
    bool exists = RegQueryValueEx(key.get(), *valueName, nullptr, &oldType, nullptr, nullptr) == ERROR_SUCCESS;
    if (exists && !confirm(o.force, "Value " + shown + " exists, overwrite")) {
      std::cout << "The operation was canceled by the user.\n";
      // A refusal is no failure, so the status is 0. The key has not been newly made either, since
      // a value was found in it.
      return 0;
    }
    check(RegSetValueEx(key.get(), *valueName, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
          k.display + "\\" + shown);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- delete ----

int cmdDelete(const Options& o) {
  if (o.positional.size() != 1) syntaxError("delete takes one key.");
  KeyPath k = parseKey(o.positional[0]);
  if (o.value) {
    std::string shown = o.value->empty() ? "(Default)" : *o.value;
    // Opening the key before the question means that a missing key is reported without asking
    // first.
    Key key(k.root, k.rest, KEY_READ | KEY_SET_VALUE, k.display);
    if (!confirm(o.force, "Delete the registry value " + shown)) return 0;
    check(RegDeleteValue(key.get(), *o.value), k.display + "\\" + shown);
  } else if (o.allValues) {
    Key key(k.root, k.rest, KEY_READ | KEY_SET_VALUE, k.display);
    if (!confirm(o.force, "Delete all values under the registry key " + k.display)) return 0;
    // Groups the deletions: commit is reached only after the last value is gone, and a failure in
    // between throws before it.
    plat::RegistryTransaction txn;
    // A constructor has no result code to return, so whether the transaction began must be tested
    // here, before the first deletion.
    check(txn.result(), k.display);
    std::string name;
    // The loop asks for index 0 each time because a deletion moves the remaining values down. A
    // rising index would skip every second one.
    LONG rc;
    while ((rc = RegEnumValue(key.get(), 0, name)) == ERROR_SUCCESS) check(RegDeleteValue(key.get(), name), k.display);
    if (rc != ERROR_NO_MORE_ITEMS) win32Error(k.display, rc);
    check(txn.commit(), k.display);
  } else {
    // An empty path would make the tree deletion below apply to the whole hive, so it is refused
    // before the user is asked.
    if (k.rest.empty()) win32Error(k.display + " (a whole hive cannot be deleted)", ERROR_ACCESS_DENIED);
    { Key exists(k.root, k.rest, KEY_READ, k.display); }
    // The block above only proves that the key exists, so a wrong path fails before the question.
    // Its handle is closed again by now and is not held during the deletion.
    if (!confirm(o.force, "Permanently delete the registry key " + k.display)) return 0;
    check(RegDeleteTree(k.root, k.rest), k.display);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- import, export ----

int cmdImport(const Options& o) {
  if (o.positional.size() != 1) syntaxError("import takes one file.");
  std::string error;
  LONG rc;
  if (o.positional[0] == "-") {
    std::string text;
    // Descriptor 0 is read to its end before anything is imported, so a read error changes nothing
    // in the registry.
    const int err = plat::readAll(0, text);
    rc = err != 0 ? plat::win32FromErrno(err)
                  : (o.keep ? plat::regImportMissing(text, &error) : plat::regImport(text, &error));
    // No import ran in this case, so the message is made from the read error instead.
    if (err != 0) error = "standard input: " + std::string(std::strerror(err));
  } else {
    rc = o.keep ? plat::regImportFileMissing(o.positional[0], &error) : plat::regImportFile(o.positional[0], &error);
  }
  if (rc == ERROR_REGISTRY_IO_FAILED)
    if (const std::string problem = plat::registryStoreProblem(); !problem.empty()) error += " (" + problem + ")";
  // Here the text comes from the import call itself and not from win32Error, so it can say more
  // than the code does.
  if (rc != ERROR_SUCCESS) throw Failure{"Import failed: " + error};
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int cmdExport(const Options& o) {
  if (o.positional.size() != 2) syntaxError("export takes a key and a file.");
  // Needed for its checks and the display name; the export calls below get the key as it was
  // typed.
  KeyPath k = parseKey(o.positional[0]);
  if (o.positional[1] == "-") {
    std::string text;
    // The whole text is built before the first byte is written, so a failed export puts nothing
    // into the pipe.
    check(plat::regExport(o.positional[0], text), k.display);
    const int err = plat::writeAll(1, text);
    if (err != 0) throw Failure{"standard output: " + std::string(std::strerror(err))};
    return 0;  // only the .reg text goes to standard output
  }
  check(plat::regExportFile(o.positional[0], o.positional[1]), k.display + " -> " + o.positional[1]);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  std::vector<std::string> args;
  std::string problem;
  bool help = false;
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
      {"help", 'h', false, [&](const std::string&, std::string&) { return help = true; }},
  };
  // The command and its "/x" switches follow the options and keep their own syntax.
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::OptionsFirst, args, problem)) {
    std::cerr << "ERROR: " << problem << ".\n";
    return 1;
  }
  // Looks through the command's own arguments too, so "cvreg add /?" prints the usage before
  // anything is run.
  for (const std::string& a : args)
    if (a == "/?" || a == "-h" || a == "--help") help = true;
  if (help) {
    std::cout << kUsage << plat::kStateRootRule << ")\n";
    return 0;
  }
  try {
    if (args.empty()) syntaxError("No command given.");
    // The command is matched in lower case, so "QUERY" works; the message for an unknown one
    // repeats it as typed.
    std::string command = plat::asciiLower(args[0]);
    Options o = parseOptions(command, std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "query") return cmdQuery(o);
    if (command == "add") return cmdAdd(o);
    if (command == "delete") return cmdDelete(o);
    if (command == "import") return cmdImport(o);
    if (command == "export") return cmdExport(o);
    syntaxError("Unknown command \"" + args[0] + "\".");
  } catch (const Failure& f) {
    // Errors go to standard error, which keeps the output of query and export free of them.
    std::cerr << "ERROR: " << f.message << "\n";
    return 1;
  }
}
