// The server's error texts: turns a result code into a message text (translated by
// the maker's text-lookup object when one is installed, else English), raises COM
// errors that carry a description, and normalises path texts.
#pragma once

#include <string>
#include <vector>

#include "platform/Com.h"

// The maker's text-lookup object: the translated texts of its products.
struct ITextLookup : IUnknown {
  // Opens the texts of a product and text group; 0 when they are available.
  virtual HRESULT OpenTexts(const std::string& product, const std::string& group) = 0;
  // The text with the string number in a section of the opened group.
  virtual HRESULT GetText(const std::string& section, unsigned number, std::string& text) = 0;
};
PLAT_DECLARE_IID(ITextLookup, 0x51999FE0, 0xEDB9, 0x11D3, 0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF);

// {51999FE1-EDB9-11D3-90FA-00C04F56B3AF}
constexpr CLSID CLSID_TextLookup{0x51999FE1, 0xEDB9, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};

// The message text of a result code.
std::string gzVaultErrorText(HRESULT hr);
// The database texts (server not found, data source not found, cannot open); any
// other code gives the text of E_KESH_DATABASE_ACCESS.
std::string gzDatabaseErrorText(HRESULT hr);
// The text of a WinINet error, by the code's low 16 bits.
std::string gzWinInetErrorText(HRESULT hr);
// The text with the string number from the text group and section of the product's
// texts, or the English text when no translation is available. A new text-lookup
// object is created for every call.
std::string gzBuildErrorMessage(unsigned number, const std::string& english, const std::string& group,
                                const std::string& section);
// Appends the minimum operating systems, oldest first.
void gvGetOsRequirements(std::vector<std::string>& list);
// An error-information object carrying the description; null when none could be made.
plat::ComPtr<IErrorInfo> gpoMakeErrorInfo(const std::string& description);
// Gives the calling thread error information carrying the text (what a caller shows
// besides the bare code) and returns the code: a method's refusal in one line.
HRESULT ghFailWithDescription(HRESULT hr, const std::string& text);
// Throws plat::ComError with the code and error information carrying the text.
[[noreturn]] void gvThrowComError(HRESULT hr, const std::string& text);
// The normalised form of a path text (null gives empty text); see ErrorTexts.cpp.
std::string gzNormalizePath(const char* path);
inline std::string gzNormalizePath(const std::string& path) { return gzNormalizePath(path.c_str()); }
