#include "backup/BackupText.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace backuptext {

namespace {

WriteFault gWriteFault = nullptr;

// Bounds of the reader (far above what a server's settings hold).
constexpr size_t kMaxName = 16383;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxData = 1u << 20;
constexpr size_t kMaxKeyName = 255;  // UTF-16 units, as the registry's

// Why a key path cannot be in a backup; empty when it can. The writer and the reader
// ask the same question, so that every backup that is made restores.
std::string pathProblem(const std::string& path) {
  if (path.find_first_of("]\n") != std::string::npos) return "a key name holds \"]\" or a line break";
  for (size_t from = 0;;) {
    const size_t cut = path.find('\\', from);
    const std::string part = path.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
    if (part.empty()) return "an empty key name in [" + path + "]";
    if (part == "." || part == "..")
      return "a key named \"" + part + "\" in [" + path + "], which the registry would keep as a name of its own";
    const std::u16string units = plat::utf8ToUtf16(part);
    if (units.size() > kMaxKeyName) return "a key name longer than 255 characters";
    if (!plat::isPrintableText(units))
      return "a key name that holds a character no name holds (a control, private-use or unassigned one): the "
             "file is damaged";
    if (cut == std::string::npos) return {};
    from = cut + 1;
  }
}

std::string valueNameProblem(const std::string& name) {
  if (name.find_first_of("\"\n") != std::string::npos) return "a value name holds a double quote or a line break";
  const std::u16string units = plat::utf8ToUtf16(name);
  if (units.size() > kMaxName) return "a value name longer than 16383 characters";
  if (!plat::isPrintableText(units))
    return "a value name that holds a character no name holds (a control, private-use or unassigned one): the "
           "file is damaged";
  return {};
}

// The name the secret store keeps a value's secret under: the value's text when it is a
// secret name, the GUID inside its braces when it is a braced one; empty when the text
// names nothing the store can hold.
std::string storableSecretName(const std::string& text) {
  if (plat::isSecretName(text)) return text;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}' && plat::isSecretName(text.substr(1, 36)))
    return text.substr(1, 36);
  return {};
}

bool holdsSecretLine(const std::string& keyName, const std::string& valueName, DWORD type) {
  if (type != REG_SZ) return false;
  if (plat::asciiIEquals(keyName, settings::kAtOwnUsers[0])) return true;
  return valueName.size() > 5 &&
         plat::asciiLower(valueName).find(plat::asciiLower(settings::kSecretNameWord)) != std::string::npos;
}

std::string lastComponent(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

class Writer {
 public:
  explicit Writer(std::u16string& out) : out_(out) {}
  void put(std::string_view utf8) { out_ += plat::utf8ToUtf16(utf8); }
  void put(char16_t c) { out_ += c; }
  size_t lineLength() const {
    const size_t lf = out_.rfind(u'\n');
    return lf == std::u16string::npos ? out_.size() : out_.size() - lf - 1;
  }
  void bytes(const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", data[i]);
      put(hex);
      if (i + 1 < data.size()) {
        put(u',');
        if (lineLength() > 76) put("\\\n  ");
      }
    }
  }

 private:
  std::u16string& out_;
};

bool exportOne(const std::string& keyPath, bool withVaults, bool root, std::u16string& text, std::string& problem) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    if (!root) return true;  // a key that went away meanwhile
    problem = "the key HKEY_LOCAL_MACHINE\\" + keyPath + " cannot be read";
    return false;
  }
  struct Close {
    HKEY k;
    ~Close() { RegCloseKey(k); }
  } close{key};
  if (const std::string why = pathProblem(keyPath); !why.empty()) {
    problem = "the key \"" + keyPath + "\" cannot be written in a backup: " + why;
    return false;
  }
  Writer w(text);
  w.put("[" + keyPath + "]\n");
  const std::string keyName = lastComponent(keyPath);
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  for (DWORD i = 0; RegEnumValue(key, i, name, 0, &type, &data) == ERROR_SUCCESS; ++i) {
    if (const std::string why = valueNameProblem(name); !why.empty()) {
      problem = "the value name \"" + name + "\" of " + keyPath + " cannot be written in a backup: " + why;
      return false;
    }
    if (name.empty())
      w.put("@=");
    else
      w.put("\"" + name + "\"=");
    bool plainText = false;
    std::string textValue;
    if (type == REG_SZ && data.size() % 2 == 0 && data.size() >= 2 && data[data.size() - 1] == 0 &&
        data[data.size() - 2] == 0) {
      const std::u16string units = plat::utf16leUnits(data.data(), data.size() - 2);
      plainText = units.find_first_of(u"\"\n") == std::u16string::npos && units.find(u'\0') == std::u16string::npos;
      if (plainText) textValue = plat::utf16ToUtf8(units);
    }
    if (plainText) {
      w.put("\"" + textValue + "\"");
    } else if (type == REG_DWORD && data.size() == 4) {
      char hex[16];
      std::snprintf(
          hex, sizeof hex, "dword:%08X",
          static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24));
      w.put(hex);
    } else {
      if (type == REG_BINARY) {
        w.put("hex:");
      } else {
        w.put("hex(" + std::to_string(type) + "):");
      }
      w.bytes(data);
    }
    w.put(u'\n');
    if (holdsSecretLine(keyName, name, type)) {
      std::string secret;
      if (plainText) {
        try {
          secret = gzRetrievePrivateData(textValue);
        } catch (const std::exception&) {
          secret.clear();  // unreadable: an empty line, and the restore leaves the secret alone
        }
      }
      if (secret.find('\n') != std::string::npos) {
        plat::wipeSecret(secret);
        problem = "the secret named by \"" + name + "\" of " + keyPath + " holds a line break";
        return false;
      }
      w.put(secret);
      plat::wipeSecret(secret);
      w.put(u'\n');
    }
  }
  w.put(u'\n');
  std::string sub;
  std::vector<std::string> subKeys;
  for (DWORD i = 0; RegEnumKeyEx(key, i, sub) == ERROR_SUCCESS; ++i) subKeys.push_back(sub);
  for (const std::string& s : subKeys) {
    // The vault keys only: other keys named "Vaults" (the registered folder tree of a
    // computer) are settings like any other.
    if (!withVaults && plat::asciiIEquals(keyPath + "\\" + s, kVaultsKey)) continue;
    if (!exportOne(keyPath + "\\" + s, withVaults, false, text, problem)) return false;
  }
  return true;
}

// The reader over the whole text.
class Reader {
 public:
  explicit Reader(std::u16string text) : t_(std::move(text)) {}

  HRESULT run(std::vector<Section>& sections, std::string& problem) {
    while (at_ < t_.size()) {
      if (t_[at_] == u'\n') {  // blank lines between sections
        next();
        continue;
      }
      Section s;
      if (!section(s)) {
        problem = "line " + std::to_string(line_) + ": " + why_;
        return E_INVALIDARG;
      }
      sections.push_back(std::move(s));
    }
    if (sections.empty()) {
      problem = "the text holds no key";
      return E_INVALIDARG;
    }
    return S_OK;
  }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  char16_t peek() const { return at_ < t_.size() ? t_[at_] : u'\0'; }
  bool atEnd() const { return at_ >= t_.size(); }
  void next() {
    if (t_[at_] == u'\n') ++line_;
    ++at_;
  }
  bool expect(char16_t c, const char* what) {
    if (atEnd() || t_[at_] != c) return fail(std::string("expected ") + what);
    next();
    return true;
  }
  // Characters up to `end` (not taken), none of them a line feed.
  bool until(char16_t end, size_t max, std::u16string& out, const char* what) {
    out.clear();
    while (!atEnd() && t_[at_] != end) {
      if (t_[at_] == u'\n') return fail(std::string("a line break inside ") + what);
      if (out.size() >= max) return fail(std::string(what) + " is too long");
      out += t_[at_];
      next();
    }
    if (atEnd()) return fail(std::string("the text ends inside ") + what);
    return true;
  }

  bool section(Section& s) {
    std::u16string path;
    if (!expect(u'[', "\"[\" at the start of a key")) return false;
    if (!until(u']', kMaxPath, path, "a key path")) return false;
    next();
    if (!expect(u'\n', "a line break after the key path")) return false;
    s.path = plat::utf16ToUtf8(path);
    const std::string server = kServerKey;
    if (!(plat::asciiIEquals(s.path, server) ||
          (s.path.size() > server.size() && plat::asciiStartsWithNoCase(s.path, server + "\\"))))
      return fail("the key \"" + s.path + "\" lies outside the server's settings");
    if (const std::string why = pathProblem(s.path); !why.empty()) return fail(why);
    const std::string keyName = lastComponent(s.path);
    while (!atEnd() && t_[at_] != u'\n') {
      Value v;
      if (!value(keyName, v)) return false;
      s.values.push_back(std::move(v));
    }
    // The writer ends every key's values with an empty line: a text that stops before it
    // was cut at a line end (a file cut at a block boundary).
    if (atEnd())
      return fail("the text ends before the empty line that ends the values of [" + s.path + "]: the backup is cut");
    next();
    return true;
  }

  bool value(const std::string& keyName, Value& v) {
    if (peek() == u'@') {
      next();
    } else {
      std::u16string name;
      if (!expect(u'"', "a value name")) return false;
      if (!until(u'"', kMaxName, name, "a value name")) return false;
      next();
      if (name.empty()) return fail("an empty value name in quotes");
      v.name = plat::utf16ToUtf8(name);
      if (const std::string why = valueNameProblem(v.name); !why.empty()) return fail(why);
    }
    if (!expect(u'=', "\"=\" after the value name")) return false;
    if (peek() == u'"') {
      next();
      std::u16string text;
      if (!until(u'"', kMaxData / 2, text, "a text value")) return false;
      next();
      v.type = REG_SZ;
      v.data = plat::toUtf16le(std::u16string_view(text), true);
    } else {
      std::u16string word;
      if (!until(u':', 16, word, "a value type")) return false;
      next();
      const std::string w = plat::asciiLower(plat::utf16ToUtf8(word));
      if (w == "dword") {
        if (!dword(v)) return false;
      } else {
        v.type = REG_BINARY;
        if (w.rfind("hex(", 0) == 0 && w.size() > 5 && w.back() == ')') {
          const std::string digits = w.substr(4, w.size() - 5);
          if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            return fail("an unknown value type \"" + w + "\"");
          v.type = static_cast<DWORD>(std::stoul(digits));
          if (v.type > 11) return fail("an unknown value type \"" + w + "\"");
        } else if (w != "hex") {
          return fail("an unknown value type \"" + w + "\"");
        }
        if (!bytes(v.data)) return false;
      }
    }
    if (!expect(u'\n', "a line break after the value")) return false;
    if (holdsSecretLine(keyName, v.name, v.type)) {
      v.hasSecret = true;
      std::u16string secret;
      if (!until(u'\n', 4096, secret, "a secret line")) return false;
      next();
      v.secret = plat::utf16ToUtf8(secret);
      std::fill(secret.begin(), secret.end(), u'\0');
    }
    return true;
  }

  static int hexValue(char16_t c) { return c < 128 ? plat::hexDigitValue(static_cast<char>(c)) : -1; }

  bool dword(Value& v) {
    uint32_t n = 0;
    size_t digits = 0;
    while (!atEnd() && hexValue(peek()) >= 0) {
      if (++digits > 8) return fail("a dword of more than 8 digits");
      n = n << 4 | static_cast<uint32_t>(hexValue(peek()));
      next();
    }
    if (digits == 0) return fail("a dword without digits");
    v.type = REG_DWORD;
    v.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 24)};
    return true;
  }

  // Bytes "XX,XX,\<LF>  XX" up to the line feed (not taken).
  bool bytes(std::vector<uint8_t>& out) {
    if (peek() == u'\n') return true;
    for (;;) {
      const int hi = hexValue(peek());
      if (hi < 0) return fail("a byte that is no hexadecimal number");
      next();
      const int lo = hexValue(peek());
      if (lo < 0) return fail("a byte of one digit");
      next();
      if (out.size() >= kMaxData) return fail("a value of more than a mebibyte");
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      if (peek() == u'\n' || atEnd()) return true;
      if (!expect(u',', "\",\" between bytes")) return false;
      if (peek() == u'\\') {
        next();
        if (!expect(u'\n', "a line break after \"\\\"")) return false;
        while (peek() == u' ') next();
      }
    }
  }

  std::u16string t_;
  size_t at_ = 0;
  size_t line_ = 1;
  std::string why_;
};

struct StoredSecret {
  std::string name;
};

void removeAll(std::vector<StoredSecret>& stored) {
  for (const StoredSecret& s : stored) plat::secretRemove(s.name);
  stored.clear();
}

}  // namespace

void setWriteFaultForTests(WriteFault fault) { gWriteFault = fault; }

bool exportKey(const std::string& keyPath, bool withVaults, std::u16string& text, std::string& problem) {
  return exportOne(keyPath, withVaults, true, text, problem);
}

HRESULT parse(const std::vector<uint8_t>& plain, std::vector<Section>& sections, std::string& problem) {
  sections.clear();
  if (plain.empty() || plain[0] != '[') {
    problem = "the text does not begin with a key";
    return E_INVALIDARG;
  }
  std::u16string text;
  if (plain.size() >= 2 && plain[1] == 0) {
    if (plain.size() % 2 != 0) {
      problem = "the text ends inside a character";
      return E_INVALIDARG;
    }
    text = plat::utf16leUnits(plain.data(), plain.size());
  } else {
    std::string utf8;
    if (!plat::fromCodePage("windows-1252", std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                            utf8)) {
      problem = "the one-byte text cannot be read";
      return E_INVALIDARG;
    }
    text = plat::utf8ToUtf16(utf8);
    plat::wipeSecret(utf8);
  }
  // The writer writes well-formed UTF-16 without NULs (a string value with a NUL takes the
  // hex(1) form; a secret ends at its first NUL): anything else is damage.
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\n') ++line;
    const bool pairLead =
        c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000;
    if (pairLead) {
      ++i;
    } else if (c == 0 || (c >= 0xD800 && c < 0xE000)) {
      std::fill(text.begin(), text.end(), u'\0');
      problem = "line " + std::to_string(line) +
                " holds a character no backup holds (a NUL or half of a pair): "
                "the file is damaged";
      return E_INVALIDARG;
    }
  }
  const HRESULT hr = Reader(std::move(text)).run(sections, problem);
  if (FAILED(hr)) sections.clear();
  return hr;
}

HRESULT apply(const std::vector<Section>& sections, std::string& problem, std::vector<std::string>& dropped) {
  dropped.clear();
  std::vector<Section> toWrite = sections;
  struct Wipe {  // the copies of the secrets, on every way out
    std::vector<Section>& sections;
    ~Wipe() {
      for (Section& s : sections)
        for (Value& v : s.values) plat::wipeSecret(v.secret);
    }
  } wipe{toWrite};
  // A secret line after a braced GUID is kept under the GUID alone (the store's names
  // have no braces), and the value names it so; after any other name it cannot be kept:
  // the value is written as it is and the line is reported.
  for (Section& s : toWrite) {
    for (Value& v : s.values) {
      if (!v.hasSecret || v.secret.empty()) continue;
      const std::string text = plat::fromUtf16leToNul(v.data);
      if (plat::isSecretName(text)) continue;
      const std::string name = storableSecretName(text);
      if (!name.empty()) {
        v.data = plat::toUtf16le(name, true);
        continue;
      }
      dropped.push_back("the secret after the value \"" + (v.name.empty() ? std::string("@") : v.name) + "\" of " +
                        s.path + " is not restored: the value names \"" + text +
                        "\", and the secret store keeps secrets only under GUID texts");
      plat::wipeSecret(v.secret);
      v.hasSecret = false;
    }
  }
  // A value may point only at a secret this restore stores itself or at the one it
  // names already: an empty secret line ("leave the stored secret alone") under a name
  // the value does not hold would make it name any secret of the store, such as
  // another account's password, which the value's readers then hand out. Checked
  // before anything is written.
  std::set<std::string> restoring;  // lower-case names that a secret line of this text fills
  for (const Section& s : toWrite)
    for (const Value& v : s.values)
      if (v.hasSecret && !v.secret.empty()) restoring.insert(plat::asciiLower(plat::fromUtf16leToNul(v.data)));
  std::vector<Value*> following;  // name a secret restored here: they follow it to its stored name
  for (Section& s : toWrite) {
    for (Value& v : s.values) {
      if (!v.hasSecret || !v.secret.empty()) continue;
      const std::string name = plat::fromUtf16leToNul(v.data);
      if (!plat::isSecretName(name)) continue;  // names no secret at all
      std::string current;
      if (plat::regGetString(HKEY_LOCAL_MACHINE, s.path, v.name, current) == ERROR_SUCCESS &&
          plat::asciiLower(current) == plat::asciiLower(name))
        continue;
      if (restoring.count(plat::asciiLower(name)) != 0) {
        following.push_back(&v);
        continue;
      }
      // A name the store holds no entry under names nothing (a backup whose secret
      // could not be read, restored on another machine).
      std::vector<uint8_t> held;
      const HRESULT found = plat::secretRetrieve(name, held);
      plat::wipeSecret(held);
      if (found == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) continue;
      problem = "the value \"" + (v.name.empty() ? std::string("@") : v.name) + "\" of " + s.path + " would name " +
                "the stored secret " + name + " with an empty secret line, but the value names another now and " +
                "the backup does not restore that secret; a restore points a value only at a secret it restores " +
                "or at the one the value names already; nothing was changed";
      dropped.clear();
      return E_INVALIDARG;
    }
  }
  // Secrets next, under names no value names yet where a stored one would change.
  std::map<std::string, std::string> storedAs;  // lower-case name in the text -> name stored under
  std::vector<StoredSecret> stored;
  for (Section& s : toWrite) {
    for (Value& v : s.values) {
      if (!v.hasSecret || v.secret.empty()) continue;
      const std::string name = plat::fromUtf16leToNul(v.data);
      if (!plat::isSecretName(name)) continue;
      std::string current;
      bool exists = false;
      try {
        current = gzRetrievePrivateData(name);
        exists = true;
      } catch (const plat::ComError& e) {
        exists = e.Error() != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      }
      const bool same = exists && current == v.secret;
      plat::wipeSecret(current);
      if (same) continue;
      std::string target = name;
      if (exists) {
        target = plat::asciiLower(plat::guidToString(plat::newGuid(), false, false));
        v.data = plat::toUtf16le(target, true);
      }
      storedAs.emplace(plat::asciiLower(name), target);
      try {
        gvStorePrivateData(target, v.secret);
      } catch (const plat::ComError& e) {
        removeAll(stored);
        problem = "a secret cannot be stored: " + std::string(e.what());
        dropped.clear();
        return e.Error();
      }
      stored.push_back({target});
    }
  }
  for (Value* v : following) {
    const auto moved = storedAs.find(plat::asciiLower(plat::fromUtf16leToNul(v->data)));
    if (moved != storedAs.end()) v->data = plat::toUtf16le(moved->second, true);
  }
  plat::RegistryTransaction transaction;
  LONG result = transaction.result();
  size_t index = 0;
  for (const Section& s : toWrite) {
    if (result != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    DWORD disposition = 0;
    result = RegCreateKeyEx(HKEY_LOCAL_MACHINE, s.path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition);
    if (result != ERROR_SUCCESS) {
      problem = "the key " + s.path + " cannot be created";
      break;
    }
    for (const Value& v : s.values) {
      result = gWriteFault ? gWriteFault(index) : ERROR_SUCCESS;
      ++index;
      if (result == ERROR_SUCCESS)
        result = RegSetValueEx(key, v.name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
      if (result != ERROR_SUCCESS) {
        problem = "the value \"" + v.name + "\" of " + s.path + " cannot be written";
        break;
      }
    }
    RegCloseKey(key);
  }
  if (result == ERROR_SUCCESS) {
    result = transaction.commit();
    if (result != ERROR_SUCCESS) problem = "the registry cannot commit the restored values";
  }
  if (result != ERROR_SUCCESS) {
    transaction.rollback();
    removeAll(stored);
    dropped.clear();
    problem += " (error " + std::to_string(result) + "); nothing was changed";
    return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  return dropped.empty() ? S_OK : S_FALSE;
}

}  // namespace backuptext
