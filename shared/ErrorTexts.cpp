#include "ErrorTexts.h"

#include <cstdio>
#include <new>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

constexpr const char* kProduct = "QUILLMONT Tarq";
constexpr const char* kInterfaceGroup = "KeshInterface";
constexpr const char* kInterfaceSection = "ErrorCodes";
constexpr const char* kDatabaseGroup = "Database";
constexpr const char* kDatabaseSection = "Error Messages";
constexpr const char* kRefDlgGroup = "RefDlg";
constexpr const char* kRefDlgSection = "TS";

// Pieces of the composed texts, looked up like the rows of the code table.
struct Piece {
  unsigned number;
  const char* english;
};
constexpr Piece kSqlVersionNotSupported{183, "The SQL Server version is not supported by Velloran."};
constexpr Piece kSupportedVersions{196, "Supported versions:"};
constexpr Piece kOsNotSupported{274,
                                "The operating system version is not supported\n"
                                "The following is the minimum requirement:"};

std::string interfaceText(const Piece& p) {
  return gzBuildErrorMessage(p.number, p.english, kInterfaceGroup, kInterfaceSection);
}

std::string format(const char* fmt, unsigned long value) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

std::string format2(const char* fmt, long a, unsigned long b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Runs a text builder; running out of memory raises E_OUTOFMEMORY as a COM error.
template <class F>
std::string guarded(F&& build) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
}

std::string composedText(HRESULT hr) {
  std::string text;
  if (hr == E_KESH_SQLSERVER_UNSUPPORTED_VERSION) {
    text = interfaceText(kSqlVersionNotSupported);
    text += "\n\n";
    text += interfaceText(kSupportedVersions);
    text += "\n  SQL Server 2019 or later.";
    text += "\n  For SQL Server 2019 Cumulative Update 22 or later.";
  } else {  // E_KESH_UNSUPPORTED_OS
    text = interfaceText(kOsNotSupported);
    std::vector<std::string> systems;
    gvGetOsRequirements(systems);
    for (const std::string& s : systems) text += "\n" + s;
  }
  return text;
}

std::string rowText(HRESULT hr, const plat::ResultCodeRow& row) {
  const unsigned number = row.number < 0 ? 0u : static_cast<unsigned>(row.number);
  switch (row.kind) {
    case plat::ResultCodeKind::Database:
      return gzDatabaseErrorText(hr);
    case plat::ResultCodeKind::Composed:
      return composedText(hr);
    case plat::ResultCodeKind::Literal:
      return row.text;
    case plat::ResultCodeKind::RefDlg:
      return gzBuildErrorMessage(number, row.text, kRefDlgGroup, kRefDlgSection);
    case plat::ResultCodeKind::Lookup:
      break;
  }
  return gzBuildErrorMessage(number, row.text, kInterfaceGroup, kInterfaceSection);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Appends `rest` with every run of separators written as one `sep`.
void appendCollapsed(std::string& out, const char* rest, char sep) {
  for (const char* p = rest; *p;) {
    if (isSeparator(*p)) {
      out += sep;
      while (isSeparator(*p)) ++p;
    } else {
      out += *p++;
    }
  }
}

}  // namespace

std::string gzBuildErrorMessage(unsigned number, const std::string& english, const std::string& group,
                                const std::string& section) {
  return guarded([&]() -> std::string {
    plat::ComPtr<ITextLookup> lookup;
    if (FAILED(CoCreateInstance(CLSID_TextLookup, lookup)) || !lookup) return english;
    if (lookup->OpenTexts(kProduct, group) != 0) return english;
    std::string text;
    HRESULT hr = lookup->GetText(section, number, text);
    lookup.reset();
    return SUCCEEDED(hr) && !text.empty() ? text : english;
  });
}

std::string gzVaultErrorText(HRESULT hr) {
  return guarded([&]() -> std::string {
    const uint32_t code = static_cast<uint32_t>(hr);
    if (const plat::ResultCodeRow* row = plat::findResultCode(hr)) return rowText(hr, *row);
    // WinINet errors 12000 to 12192.
    if (code >= 0x80072EE0u && code <= 0x80072FA0u) return gzWinInetErrorText(hr);
    // This server's revision-control range.
    if (code >= 0x80040432u && code <= 0x800404C4u)
      return format2("Corvane revision control error %ld (0x0%lX)", static_cast<long>(code - 0x80040432u), code);
    std::string text;
    if (plat::systemMessage(hr, text)) {
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
      }
      return text;
    }
    if (code >= 0x80040201u && code <= 0x8004FFFFu) return format("IDispatch error #%lu", code - 0x80040200u);
    return format("Unknown error 0x%0lX", code);
  });
}

std::string gzDatabaseErrorText(HRESULT hr) {
  return guarded([&]() -> std::string {
    switch (static_cast<uint32_t>(hr)) {
      case 0x80040206u:
      case 0x80040221u:
        return gzBuildErrorMessage(208, "The database could not be opened.", kDatabaseGroup, kDatabaseSection);
      case 0x80040220u:
        return gzBuildErrorMessage(207,
                                   "The QUILLMONT Tarq Database Server cannot be found.\n"
                                   "Make Sure the service is installed and started.",
                                   kDatabaseGroup, kDatabaseSection);
      case 0x80040222u:
        return gzBuildErrorMessage(209, "The ODBC data source was not found.", kDatabaseGroup, kDatabaseSection);
      default:
        return gzVaultErrorText(E_KESH_DATABASE_ACCESS);
    }
  });
}

std::string gzWinInetErrorText(HRESULT hr) {
  return guarded([&]() -> std::string {
    const unsigned long low = HRESULT_CODE(hr);
    switch (low) {
      case 12007:
        return "The server name could not be resolved.";
      case 12029:
        return "The attempt to connect to the server failed.";
      case 12030:
        return "The connection with the server has been terminated.";
      case 12031:
        return "The connection with the server has been reset.";
      case 12163:
        return "The Internet connection has been lost";
      default:
        return format("A WinINet error occured (code=%lu).", low);
    }
  });
}

void gvGetOsRequirements(std::vector<std::string>& list) {
  list.emplace_back("Windows XP Service Pack 2");
  list.emplace_back("Windows Server 2003 Service Pack 1");
}

plat::ComPtr<IErrorInfo> gpoMakeErrorInfo(const std::string& description) {
  plat::ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put())) || !create) return {};
  create->SetDescription(description);
  plat::ComPtr<IErrorInfo> info;
  create.queryInterface(info);
  return info;
}

HRESULT ghFailWithDescription(HRESULT hr, const std::string& text) {
  plat::ComPtr<IErrorInfo> info = gpoMakeErrorInfo(text);
  if (info) SetErrorInfo(0, info.get());
  return hr;
}

void gvThrowComError(HRESULT hr, const std::string& text) {
  plat::ComPtr<IErrorInfo> info = gpoMakeErrorInfo(text);
  throw plat::ComError(hr, info.get());
}

// Paths are written in three forms, told apart by their beginning:
//  - a network path starts with two separators ("\\host\share\rest", also written
//    "//host/share/rest" or mixed): it becomes "\\" followed by the rest, where every
//    run of "/" and "\" is one "\"; a trailing separator is dropped.
//      "\\server//share\" -> "\\server\share", "//host/share/dir/" -> "\\host\share\dir"
//  - a drive path starts with a letter and a colon: every run of separators becomes
//    one "\", a trailing separator is dropped, and a bare drive keeps its root.
//      "C:/data//vault/" -> "C:\data\vault", "C:" -> "C:\", "C:\" -> "C:\"
//  - anything else is a local POSIX path: every run of "/" (or "\") becomes one "/",
//    and a trailing "/" is dropped unless the path is the root itself.
//      "/srv//vault/" -> "/srv/vault", "/" -> "/", "data\vault" -> "data/vault"
// Null and empty texts give empty text.
std::string gzNormalizePath(const char* path) {
  return guarded([&]() -> std::string {
    std::string out;
    if (!path || !*path) return out;
    if (isSeparator(path[0]) && isSeparator(path[1])) {
      out = "\\\\";
      appendCollapsed(out, path + 2, '\\');
      if (out.back() == '\\') out.pop_back();
      return out;
    }
    if (isDriveLetter(path[0]) && path[1] == ':') {
      appendCollapsed(out, path, '\\');
      if (out.back() == '\\') out.pop_back();
      if (out.size() == 2) out += '\\';
      return out;
    }
    appendCollapsed(out, path, '/');
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  });
}
