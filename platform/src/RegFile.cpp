// Import and export of registry text in the form regedit writes
// ("Windows Registry Editor Version 5.00"):
//
//   [HKEY_LOCAL_MACHINE\Software\Key]    opens (creates) a key
//   [-HKEY_LOCAL_MACHINE\Software\Key]   deletes a key with everything below it
//   "Name"="text"                        REG_SZ (\\ and \" are the only escapes)
//   @=...                                the default value
//   "Name"=dword:0000002a                REG_DWORD
//   "Name"=hex:01,02                     REG_BINARY
//   "Name"=hex(N):01,02                  type N (hex number): hex(0) REG_NONE, hex(2)
//                                        REG_EXPAND_SZ, hex(5) big-endian dword,
//                                        hex(7) REG_MULTI_SZ, hex(b) REG_QWORD, ...
//   "Name"=-                             deletes a value
//   ; comment
//
// A hex line that ends in "\" goes on in the next line. Export writes REG_SZ in the
// string form only when its bytes are a plain UTF-16LE text with exactly one
// terminator (and no control characters other than tab); anything else is written as
// hex(1): so that importing the export gives back the same bytes. Export writes UTF-8
// with "\n" line ends; import takes UTF-8 (with or without byte-order mark) or
// UTF-16LE with its byte-order mark, and "\r\n" or "\n" line ends.
#include <cstdio>

#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/RegistryTools.h"
#include "platform/Text.h"

namespace plat {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

std::string win32Text(LONG rc) {
  std::string text;
  if (!systemMessage(HRESULT_FROM_WIN32(rc), text)) text = "error " + std::to_string(rc);
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1..maxDigits hex digits, the whole text.
bool parseHexNumber(std::string_view s, size_t maxDigits, uint32_t& value) {
  if (s.empty() || s.size() > maxDigits) return false;
  value = 0;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// The one rule on names that import and export share: a key path or value name that
// holds a line break has no text form (a line ends there), so export refuses it and
// import refuses it too rather than store a name that could never be exported.
bool isTextFormName(std::string_view name) { return name.find_first_of("\r\n") == std::string_view::npos; }

std::string decodeText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE)
    return fromUtf16le(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  return std::string(bytes);
}

struct Entry {
  enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
  Entry(Kind k, size_t l) : kind(k), line(l) {}
  Kind kind;
  size_t line;
  HKEY root = nullptr;
  std::string path;
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

class Parser {
 public:
  explicit Parser(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      start = end + 1;
    }
  }

  bool parse(std::vector<Entry>& entries, std::string& error) {
    size_t i = 0;
    while (i < lines_.size() && trim(lines_[i]).empty()) ++i;
    if (i == lines_.size() || trim(lines_[i]) != kHeader)
      return fail(error, i + 1, "expected \"" + std::string(kHeader) + "\"");
    bool inKey = false;
    for (++i; i < lines_.size(); ++i) {
      size_t lineNo = i + 1;
      std::string_view line = trim(lines_[i]);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        if (line.back() != ']') return fail(error, lineNo, "a key line must end with \"]\"");
        std::string_view inner = line.substr(1, line.size() - 2);
        Entry e(Entry::kOpenKey, lineNo);
        if (!inner.empty() && inner.front() == '-') {
          e.kind = Entry::kDeleteKey;
          inner.remove_prefix(1);
        }
        if (!splitRootPath(inner, e.root, e.path))
          return fail(error, lineNo, "unknown root key \"" + std::string(inner.substr(0, inner.find('\\'))) + "\"");
        if (!isTextFormName(e.path))
          return fail(error, lineNo, "a key name may not hold a line break (carriage return or line feed)");
        inKey = e.kind == Entry::kOpenKey;
        entries.push_back(std::move(e));
        continue;
      }
      if (line.front() != '"' && line.front() != '@') return fail(error, lineNo, "unexpected text");
      if (!inKey) return fail(error, lineNo, "a value outside of a key");
      Entry e(Entry::kSetValue, lineNo);
      std::string message;
      if (!parseValue(line, i, e, message)) return fail(error, lineNo, message);
      entries.push_back(std::move(e));
    }
    return true;
  }

 private:
  static bool fail(std::string& error, size_t line, const std::string& message) {
    error = "line " + std::to_string(line) + ": " + message;
    return false;
  }

  // A quoted text at s[pos] with \\ and \" escapes; pos ends after the closing quote.
  static bool readQuoted(std::string_view s, size_t& pos, std::string& out, std::string& message) {
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (pos + 1 >= s.size() || (s[pos + 1] != '\\' && s[pos + 1] != '"')) {
          message = "unknown escape in a quoted text (only \\\\ and \\\" are known)";
          return false;
        }
        c = s[++pos];
      }
      out.push_back(c);
    }
    message = "missing closing quote";
    return false;
  }

  // One value line starting at lines_[i]; a hex list may take the following lines
  // too, and i moves to the last line used.
  bool parseValue(std::string_view line, size_t& i, Entry& e, std::string& message) {
    size_t pos = 0;
    if (line.front() == '@') {
      pos = 1;
    } else if (!readQuoted(line, pos, e.name, message)) {
      return false;
    } else if (!isTextFormName(e.name)) {
      message = "a value name may not hold a line break (carriage return or line feed)";
      return false;
    }
    std::string_view rest = trim(line.substr(pos));
    if (rest.empty() || rest.front() != '=') {
      message = "expected \"=\" after the value name";
      return false;
    }
    rest = trim(rest.substr(1));
    if (rest == "-") {
      e.kind = Entry::kDeleteValue;
      return true;
    }
    if (!rest.empty() && rest.front() == '"') {
      std::string text;
      size_t p = 0;
      if (!readQuoted(rest, p, text, message)) return false;
      if (!trim(rest.substr(p)).empty()) {
        message = "unexpected text after the closing quote";
        return false;
      }
      e.type = REG_SZ;
      e.data = toUtf16le(text, true);
      return true;
    }
    if (asciiStartsWithNoCase(rest, "dword:")) {
      uint32_t v = 0;
      if (!parseHexNumber(rest.substr(6), 8, v)) {
        message = "a dword needs 1 to 8 hex digits";
        return false;
      }
      e.type = REG_DWORD;
      e.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
      return true;
    }
    if (asciiStartsWithNoCase(rest, "hex")) {
      rest.remove_prefix(3);
      e.type = REG_BINARY;
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        uint32_t type = 0;
        if (close == std::string_view::npos || !parseHexNumber(rest.substr(1, close - 1), 8, type)) {
          message = "a value type hex(N) needs a hex number N";
          return false;
        }
        e.type = type;
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') {
        message = "expected \":\" after hex";
        return false;
      }
      std::string list(rest.substr(1));
      while (!list.empty() && list.back() == '\\' && i + 1 < lines_.size()) {
        list.pop_back();
        list += trim(lines_[++i]);
      }
      return parseBytes(list, e.data, message);
    }
    message = "unknown value data (expected \"text\", dword:, hex: or hex(N):)";
    return false;
  }

  static bool parseBytes(std::string_view list, std::vector<uint8_t>& out, std::string& message) {
    out.clear();
    if (trim(list).empty()) return true;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      uint32_t b = 0;
      if (!parseHexNumber(trim(list.substr(start, comma - start)), 2, b)) {
        message = "expected a byte in hex at \"" + std::string(trim(list.substr(start, comma - start))) + "\"";
        return false;
      }
      out.push_back(static_cast<uint8_t>(b));
      start = comma + 1;
    }
    return true;
  }

  std::vector<std::string_view> lines_;
};

LONG applyEntries(const std::vector<Entry>& entries, std::string* error, bool addOnly = false) {
  RegistryTransaction txn;
  if (txn.result() != ERROR_SUCCESS) {
    if (error) *error = "cannot write the registry: " + win32Text(txn.result());
    return txn.result();
  }
  HKEY current = nullptr;
  auto closeCurrent = [&current] {
    if (current) RegCloseKey(current);
    current = nullptr;
  };
  LONG rc = ERROR_SUCCESS;
  for (const Entry& e : entries) {
    switch (e.kind) {
      case Entry::kOpenKey:
        closeCurrent();
        rc = RegCreateKeyEx(e.root, e.path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &current,
                            nullptr);
        break;
      case Entry::kDeleteKey:
        closeCurrent();
        // A whole hive is never deleted; a key that is not there is already gone.
        rc = addOnly || trim(e.path).empty() ? ERROR_ACCESS_DENIED : RegDeleteTree(e.root, e.path);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        break;
      case Entry::kSetValue:
        // Adding only: a value that is there keeps its data.
        if (addOnly) {
          rc = RegQueryValueEx(current, e.name, nullptr, nullptr, nullptr, nullptr);
          if (rc != ERROR_FILE_NOT_FOUND) break;  // there (kept), or the store's failure
        }
        rc = RegSetValueEx(current, e.name, 0, e.type, e.data.data(), static_cast<DWORD>(e.data.size()));
        break;
      case Entry::kDeleteValue:
        rc = addOnly ? ERROR_ACCESS_DENIED : RegDeleteValue(current, e.name);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        break;
    }
    if (rc != ERROR_SUCCESS) {
      closeCurrent();
      if (error) {
        *error = "line " + std::to_string(e.line) + ": ";
        *error += addOnly && (e.kind == Entry::kDeleteKey || e.kind == Entry::kDeleteValue)
                      ? "a deletion, which an import that only adds what is missing does not make"
                      : win32Text(rc);
      }
      return rc;  // the transaction rolls back
    }
  }
  closeCurrent();
  rc = txn.commit();
  if (rc != ERROR_SUCCESS && error) *error = "cannot write the registry: " + win32Text(rc);
  return rc;
}

const char* hiveName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  return "HKEY_USERS";
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The text of REG_SZ bytes that the string form gives back exactly, if there is one.
bool plainText(const std::vector<uint8_t>& data, std::string& text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const std::u16string all = utf16leUnits(data.data(), data.size());
  const size_t units = all.size();
  std::u16string u;
  for (size_t i = 0; i < units; ++i) {
    char16_t c = all[i];
    bool last = i + 1 == units;
    if (last != (c == 0)) return false;
    if (last) break;
    if (c < 0x20 && c != '\t') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate needs a low one after it
      if (i + 2 >= units) return false;
      char16_t next = all[i + 1];
      if (next < 0xDC00 || next > 0xDFFF) return false;
      u.push_back(c);
      c = next;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    u.push_back(c);
  }
  text = utf16ToUtf8(u);
  return true;
}

void appendHex(std::string& out, size_t column, const std::vector<uint8_t>& data) {
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
    column += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++column;
      if (column > 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

LONG exportValue(const std::string& name, DWORD type, const std::vector<uint8_t>& data, std::string& out) {
  if (!isTextFormName(name)) return ERROR_INVALID_DATA;
  std::string line = (name.empty() ? std::string("@") : quoted(name)) + "=";
  std::string text;
  if (type == REG_SZ && plainText(data, text)) {
    line += quoted(text);
  } else if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", loadLittleEndian<uint32_t>(data.data()));
    line += buf;
  } else {
    char buf[24];
    if (type == REG_BINARY)
      std::snprintf(buf, sizeof buf, "hex:");
    else
      std::snprintf(buf, sizeof buf, "hex(%x):", type);
    line += buf;
    appendHex(line, line.size(), data);
  }
  out += line;
  out += '\n';
  return ERROR_SUCCESS;
}

// A key, its values in their order and its sub-keys in theirs, depth first.
LONG exportKey(HKEY key, const std::string& path, std::string& out) {
  if (!isTextFormName(path)) return ERROR_INVALID_DATA;
  out += "[" + path + "]\n";
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = ERROR_SUCCESS;
  for (DWORD i = 0; (rc = RegEnumValue(key, i, name, 0, &type, &data)) == ERROR_SUCCESS; ++i) {
    if ((rc = exportValue(name, type, data, out)) != ERROR_SUCCESS) return rc;
  }
  if (rc != ERROR_NO_MORE_ITEMS) return rc;
  out += '\n';
  for (DWORD i = 0; (rc = RegEnumKeyEx(key, i, name)) == ERROR_SUCCESS; ++i) {
    HKEY child = nullptr;
    if ((rc = RegOpenKeyEx(key, name, 0, KEY_READ, &child)) != ERROR_SUCCESS) return rc;
    rc = exportKey(child, path + "\\" + name, out);
    RegCloseKey(child);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

// Opens the key of `rest` below `root` and gives its path with the names spelled as
// they are stored.
LONG openStored(HKEY root, std::string_view rest, HKEY& key, std::string& path) {
  LONG rc = RegOpenKeyEx(root, rest, 0, KEY_READ, &key);  // also checks the path's form
  if (rc != ERROR_SUCCESS) return rc;
  RegCloseKey(key);
  rc = RegOpenKeyEx(root, "", 0, KEY_READ, &key);
  path = hiveName(root);
  size_t start = 0;
  while (rc == ERROR_SUCCESS && start < rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view wanted = rest.substr(start, end - start);
    start = end + 1;
    if (wanted.empty()) continue;
    std::string name;
    DWORD i = 0;
    while ((rc = RegEnumKeyEx(key, i++, name)) == ERROR_SUCCESS && !iequals(name, wanted)) {
    }
    if (rc == ERROR_NO_MORE_ITEMS) rc = ERROR_FILE_NOT_FOUND;
    HKEY child = nullptr;
    if (rc == ERROR_SUCCESS) rc = RegOpenKeyEx(key, name, 0, KEY_READ, &child);
    RegCloseKey(key);
    key = child;
    path += "\\" + name;
  }
  return rc;
}

}  // namespace

namespace {

// Decodes and parses an import text: ERROR_SUCCESS, or ERROR_INVALID_DATA with the
// message in `error`.
LONG parseImport(std::string_view text, std::vector<Entry>& entries, std::string* error) {
  std::string decoded = decodeText(text);
  std::string message;
  if (!Parser(decoded).parse(entries, message)) {
    if (error) *error = message;
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace {

LONG importText(std::string_view text, std::string* error, bool addOnly) {
  std::vector<Entry> entries;
  LONG rc = parseImport(text, entries, error);
  return rc == ERROR_SUCCESS ? applyEntries(entries, error, addOnly) : rc;
}

LONG importFile(const std::string& path, std::string* error, bool addOnly) {
  std::string bytes;
  int err = readFile(path, bytes);
  if (err != 0) {
    LONG rc = win32FromErrno(err);
    if (error) *error = path + ": " + win32Text(rc);
    return rc;
  }
  LONG rc = importText(bytes, error, addOnly);
  if (rc != ERROR_SUCCESS && error) *error = path + ": " + *error;
  return rc;
}

}  // namespace

LONG regImport(std::string_view text, std::string* error) { return importText(text, error, false); }
LONG regImportMissing(std::string_view text, std::string* error) { return importText(text, error, true); }

namespace {

// Parses the text and shows every entry to `allow`.
LONG parseChecked(std::string_view text, const std::function<bool(const RegChange&)>& allow,
                  std::vector<Entry>& entries, std::string* error) {
  LONG rc = parseImport(text, entries, error);
  if (rc != ERROR_SUCCESS) return rc;
  std::string current;
  for (const Entry& e : entries) {
    RegChange change;
    switch (e.kind) {
      case Entry::kOpenKey:
      case Entry::kDeleteKey:
        current = std::string(hiveName(e.root)) + (e.path.empty() ? "" : "\\" + e.path);
        change.kind = e.kind == Entry::kOpenKey ? RegChange::kCreateKey : RegChange::kDeleteTree;
        break;
      case Entry::kSetValue:
        change.kind = RegChange::kSetValue;
        break;
      case Entry::kDeleteValue:
        change.kind = RegChange::kDeleteValue;
        break;
    }
    change.path = current;
    change.name = e.name;
    change.type = e.type;
    change.data = e.data;
    if (!allow(change)) {
      if (error) *error = "line " + std::to_string(e.line) + ": not allowed here";
      return ERROR_ACCESS_DENIED;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

LONG regImportChecked(std::string_view text, const std::function<bool(const RegChange&)>& allow, std::string* error) {
  std::vector<Entry> entries;
  LONG rc = parseChecked(text, allow, entries, error);
  return rc == ERROR_SUCCESS ? applyEntries(entries, error) : rc;
}

LONG regCheckImport(std::string_view text, const std::function<bool(const RegChange&)>& allow, std::string* error) {
  std::vector<Entry> entries;
  return parseChecked(text, allow, entries, error);
}

LONG regChangeText(const std::vector<RegChange>& changes, std::string& text) {
  std::string out = std::string(kHeader) + "\n\n";
  for (const RegChange& c : changes) {
    if (!isTextFormName(c.path)) return ERROR_INVALID_DATA;
    LONG rc = ERROR_SUCCESS;
    switch (c.kind) {
      case RegChange::kCreateKey:
        out += "[" + c.path + "]\n";
        break;
      case RegChange::kDeleteTree:
        out += "[-" + c.path + "]\n";
        break;
      case RegChange::kSetValue:
        out += "[" + c.path + "]\n";
        rc = exportValue(c.name, c.type, c.data, out);
        break;
      case RegChange::kDeleteValue:
        if (!isTextFormName(c.name)) return ERROR_INVALID_DATA;
        out += "[" + c.path + "]\n" + (c.name.empty() ? std::string("@") : quoted(c.name)) + "=-\n";
        break;
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  text = std::move(out);
  return ERROR_SUCCESS;
}

LONG regCheckImport(std::string_view text, std::string* error) {
  std::vector<Entry> entries;
  return parseImport(text, entries, error);
}

LONG regImportFile(const std::string& path, std::string* error) { return importFile(path, error, false); }
LONG regImportFileMissing(const std::string& path, std::string* error) { return importFile(path, error, true); }

LONG regExport(std::string_view keyPath, std::string& text) {
  HKEY root = nullptr;
  std::string rest;
  if (!splitRootPath(keyPath, root, rest)) return ERROR_INVALID_PARAMETER;
  // Held only for a view that no other writer changes half-way; a store that this
  // process may only read is exported without it.
  RegistryTransaction snapshot;
  HKEY key = nullptr;
  std::string path;
  LONG rc = openStored(root, rest, key, path);
  std::string out = std::string(kHeader) + "\n\n";
  if (rc == ERROR_SUCCESS) rc = exportKey(key, path, out);
  if (key) RegCloseKey(key);
  if (rc == ERROR_SUCCESS) text = std::move(out);
  return rc;
}

LONG regExportFile(std::string_view keyPath, const std::string& path) {
  std::string text;
  LONG rc = regExport(keyPath, text);
  if (rc != ERROR_SUCCESS) return rc;
  int err = writeFileAtomic(path, text, 0644, kTempBesideTarget, FolderSync::kIgnoreFailure);
  return err == 0 ? ERROR_SUCCESS : win32FromErrno(err);
}

}  // namespace plat
