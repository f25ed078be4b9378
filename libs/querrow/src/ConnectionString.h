// Turning a vault's connection data into what the SOCI back end is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "querrow/SpMgr.h"

namespace querrow::detail {

// A PostgreSQL password handed to libpq in a password file of its own (a private
// folder, mode 0600, removed with this object) rather than in the connection text,
// whose values the SOCI back end re-reads by rules of its own.
class PasswordFile {
 public:
  PasswordFile() = default;
  ~PasswordFile();
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  // Writes the file; false when it cannot be made or the password holds a line break.
  bool create(const std::string& password);
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

struct ConnectionString {
  SpMgr::Backend backend = SpMgr::Backend::None;
  std::string text;                            // the driver's connection text; never holds the password
  std::string file;                            // SQLite: the database file's path
  std::unique_ptr<PasswordFile> passwordFile;  // kept until the connection is made
};

// A value quoted by libpq's connection-string rules: in single quotes, with each
// single quote and backslash escaped by a backslash (and the first letter of the
// word "singlerow", which the SOCI back end would otherwise cut out).
std::string libpqQuoted(std::string_view value);

// Splits a database-server text into host and port: "host", "host,port", "host:port",
// "[v6addr]:port"; a text with several colons and no brackets is an IPv6 address.
// False when the port is not a number from 1 to 65535 or the host is empty.
bool splitServer(std::string_view server, std::string& host, std::string& port);

// True for the server texts that select the embedded SQLite database.
bool isLocalServer(std::string_view server);

// Builds the connection text. False with `error` (which never holds the password)
// when the data cannot name a database.
bool makeConnectionString(const std::string& server, const std::string& databaseName, const std::string& userName,
                          const std::string& password, const std::string& localFolder, ConnectionString& out,
                          std::string& error);

}  // namespace querrow::detail
