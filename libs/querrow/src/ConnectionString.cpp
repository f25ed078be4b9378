/*
 * Turns a vault's server, database, user and password into the text a SOCI driver connects with.
 * makeConnectionString asks isLocalServer first: a local server becomes a quoted SQLite path
 * inside the vault folder, while other texts go through splitServer and become libpq key=value
 * pairs quoted by libpqQuoted. The password takes a separate way: PasswordFile writes it to disk
 * and the text carries just that file's path. The result owns the PasswordFile, so it has to stay
 * alive until the driver has connected.
 */
#include "ConnectionString.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/Text.h"

namespace querrow::detail {

// Wraps even an empty value, which becomes '' and so still counts as a value to libpq. For
// example, it's becomes 'it\'s'.
std::string libpqQuoted(std::string_view value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // SOCI's PostgreSQL back end cuts the text "singlerow=true" or "singlerows=true" out
    // of the connection text wherever it stands, values included. libpq reads a
    // backslash before any character in a quoted value as that character, so the word
    // is broken up there and reaches libpq unchanged.
    bool sociOption = plat::asciiStartsWithNoCase(value.substr(i), "singlerow");
    if (c == '\'' || c == '\\' || sociOption) out += '\\';
    out += c;
  }
  return out + "'";
}

namespace {

// A field of a libpq password file: backslash and colon escaped by a backslash.
std::string passFileField(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The file goes first because rmdir removes only an empty folder. Each path stays empty until its
// file or folder exists, so a create that stopped halfway is cleaned up too.
PasswordFile::~PasswordFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

bool PasswordFile::create(const std::string& password) {
  // Checked before anything touches the disk: libpq reads a password file line by line, so a line
  // break would cut the password short, and a zero byte would end it as a C string.
  if (password.find_first_of("\r\n") != std::string::npos || password.find('\0') != std::string::npos) return false;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/querrow-XXXXXX";
  // mkdtemp replaces the X's in place and makes the folder accessible to its owner alone, so
  // pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) return false;
  folder_ = pattern;
  const std::string file = folder_ + "/pgpass";
  // O_EXCL insists on a new file, so an existing file or link of that name makes the call fail.
  // The mode matters to libpq as well, which ignores a password file that group or others can
  // access.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  path_ = file;
  // The four stars match any host, port, database and user, so the line applies whatever the
  // connection text names. The password p:w gives *:*:*:*:p\:w.
  const std::string line = "*:*:*:*:" + passFileField(password) + "\n";
  const bool written = plat::writeAll(fd, line) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write; its own result counts too, since a write error may surface only there.
  return ::close(fd) == 0 && written;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validPort(std::string_view p) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // from_chars accepts no leading space or plus sign and reports overflow in ec; the end check
  // refuses trailing text such as "5432x". An empty text, 0 and 65536 are refused as well.
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && value >= 1 && value <= 65535;
}

}  // namespace

bool isLocalServer(std::string_view server) {
  server = trimmed(server);
  return server.empty() || plat::asciiIEquals(server, "(local)");
}

// The separators are tried in order: the last comma, then a leading bracket, then a lone colon.
// "db,5433" and "db:5433" both give db and 5433, while "fe80::1" has two colons and stays whole as
// the host with an empty port. An empty port on success means none was given. On false, host and
// port may hold partial text.
bool splitServer(std::string_view server, std::string& host, std::string& port) {
  server = trimmed(server);
  host.clear();
  port.clear();
  size_t split = std::string_view::npos;
  if (auto comma = server.rfind(','); comma != std::string_view::npos) {
    split = comma;
  } else if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return false;
      // The character at close + 1 exists here, so the substr start is at most the text's size.
      // "[::1]:" yields an empty port, which validPort refuses.
      port = std::string(server.substr(close + 2));
      if (!validPort(port)) return false;
    }
    // For "[::1]" close is 4, so three characters from index 1 give ::1; "[]" gives an empty host
    // and fails.
    host = std::string(server.substr(1, close - 1));
    return !host.empty();
  } else if (auto colon = server.find(':');
             colon != std::string_view::npos && server.find(':', colon + 1) == std::string_view::npos) {
    split = colon;
  }
  if (split == std::string_view::npos) {
    host = std::string(server);
  } else {
    host = std::string(trimmed(server.substr(0, split)));
    port = std::string(trimmed(server.substr(split + 1)));
    if (!validPort(port)) return false;
  }
  return !host.empty();
}

bool makeConnectionString(const std::string& server, const std::string& databaseName, const std::string& userName,
                          const std::string& password, const std::string& localFolder, ConnectionString& out,
                          std::string& error) {
  // Drops the password file of an earlier call, so a reused out cannot keep one that doesn't
  // belong to the new text. After a false return the other fields may be stale or partly set.
  out.passwordFile.reset();
  if (databaseName.empty()) {
    error = "The database name is empty.";
    return false;
  }
  if (isLocalServer(server)) {
    // One file in the vault folder: a plain file name, never a path.
    if (databaseName.find('/') != std::string::npos || databaseName == "." || databaseName == ".." ||
        databaseName.find('"') != std::string::npos || databaseName.find('\0') != std::string::npos) {
      error = "The database name is not a plain file name.";
      return false;
    }
    // A double quote is refused here, as in the name above, because both are put between double
    // quotes without escaping.
    if (localFolder.empty() || localFolder.front() != '/' || localFolder.find('"') != std::string::npos) {
      error = "The vault folder that holds the database is not set.";
      return false;
    }
    out.backend = SpMgr::Backend::Sqlite;
    std::string path = localFolder;
    if (path.back() != '/') path += '/';
    // The SQLite driver reads a double-quoted value whole (spaces and "=" included).
    out.text = "db=\"" + path + databaseName + "\" timeout=30";
    // The same path without quotes, for the caller's own checks and file creation before the
    // driver opens it. Folder /v and name a.db give /v/a.db.
    out.file = path + databaseName;
    return true;
  }
  std::string host, port;
  if (!splitServer(server, host, port)) {
    error = "The database server text names no host and port.";
    return false;
  }
  out.backend = SpMgr::Backend::Postgres;
  out.text = "host=" + libpqQuoted(host);
  // A port or user left out of the text is filled in by libpq's own defaults.
  if (!port.empty()) out.text += " port=" + libpqQuoted(port);
  out.text += " dbname=" + libpqQuoted(databaseName);
  if (!userName.empty()) out.text += " user=" + libpqQuoted(userName);
  if (!password.empty()) {
    // Stored in out before create runs, so whatever a failed create left on disk is removed when
    // out is reset or destroyed.
    out.passwordFile = std::make_unique<PasswordFile>();
    if (!out.passwordFile->create(password)) {
      error =
          "The password cannot be handed to the database driver (it holds a line break, or no private file "
          "could be made for it).";
      return false;
    }
    out.text += " passfile=" + libpqQuoted(out.passwordFile->path());
  }
  out.text += " application_name='Querrow'";
  return true;
}

}  // namespace querrow::detail
