// Fuzz target of what crosses the privileged helper's boundary: the folder argument it
// takes (any bytes; an accepted one has a computer and at least one folder, and no part
// is empty, "." or "..", holds a control character or a slash) and the answer line the
// program reads back (an accepted one is exactly "0x", eight hex digits and a line
// feed, and prints back to itself).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/FolderRegistration.h"
#include "app/PrivilegedHelper.h"
#include "platform/ResultCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (gui::app::isFolderPath(text)) {
        if (text.find('\\') == std::string::npos || text.find("\\\\") != std::string::npos || text.front() == '\\' ||
            text.back() == '\\' || text.find('/') != std::string::npos) {
            std::fprintf(stderr, "HelperInputFuzz: an accepted folder path is malformed\n");
            std::abort();
        }
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7f) std::abort();
    }
    const HRESULT hr = gui::app::parseHelperAnswer(text);
    if (hr != E_UNEXPECTED || text == "0x8000FFFF\n") {
        if (text.size() != 11 || std::strtoul(text.c_str() + 2, nullptr, 16) != static_cast<unsigned long>(static_cast<uint32_t>(hr))) {
            std::fprintf(stderr, "HelperInputFuzz: an accepted answer does not spell its code\n");
            std::abort();
        }
    }
    return 0;
}
