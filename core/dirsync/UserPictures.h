// User pictures from the directory: the bytes of a user's picture attribute (a JPEG, a
// PNG or an uncompressed BMP) become a PNG file that the vault keeps as a system file.
//
// The bytes come from the directory, that is from outside: they are decoded with bounds
// (size of the bytes, of each side and of the pixel count, number of JPEG scans) through
// libjpeg, libpng or our own BMP reader, and the pixels re-encoded as a PNG through
// libpng, so what lands on disk is always a PNG that this server wrote, never the bytes
// as given. A picture that does not decode in full (truncated, corrupt, a header that
// claims more than the data holds or than the bounds allow) is refused and no file is
// written.
//
// The picture's file name is made from the user's name; a name that could leave the
// pictures folder (one holding "/", such as "../x" or "/etc/x", or a NUL) or that is too
// long for a file name is refused. Files are written through the platform's complete
// writers, so a reader never sees half a picture and a symbolic link at the name is
// replaced, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Types.h"

// The bounds of a picture from the directory.
struct PictureBounds {
  size_t maxBytes = 8u << 20;     // the encoded picture
  uint32_t maxSide = 8192;        // width and height each
  uint64_t maxPixels = 4u << 20;  // width times height
  int maxScans = 64;              // scans of a progressive JPEG
};

// Decoded pixels: 8-bit samples, rows top to bottom without padding; 3 channels (RGB) or
// 4 (RGBA, a PNG with transparency).
struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;
};

// The fixed start of every picture file name, then "user_", the user's name and ".png".
inline constexpr const char* kPictureNamePrefix = "__5116FA35-5F68-4FE2-B5A5-E00E2ADB6348__";

// Decodes a JPEG, a PNG or an uncompressed BMP (8 bits with a palette, 24 or 32 bits)
// within the bounds. S_OK, or HRESULT_FROM_WIN32(ERROR_INVALID_DATA) with the reason in
// `problem` for bytes that are not a whole picture of one of these kinds or exceed a
// bound (checked on the header, before the pixels are allocated).
HRESULT ghDecodePicture(const uint8_t* data, size_t size, DecodedPicture& picture, std::string& problem,
                        const PictureBounds& bounds = PictureBounds());

// Encodes decoded pixels as an 8-bit PNG (RGB or RGBA as the picture has them).
HRESULT ghEncodePng(const DecodedPicture& picture, std::string& png, std::string& problem);

// The picture file name of a user: kPictureNamePrefix, "user_", the name as given (a
// principal name keeps its at-sign and dots) and ".png". False, with the reason, for a
// name holding "/" or NUL, or one that makes the file name longer than 255 bytes.
bool gbPictureFileName(const std::string& userName, std::string& fileName, std::string& problem);

// Turns a user's directory picture into the PNG file `folder`/`fileName`: the name
// checked (HRESULT_FROM_WIN32(ERROR_INVALID_NAME) when refused), the bytes decoded and
// re-encoded, the folder made (mode 0700) when missing, and the file written in full
// (mode 0600), replacing an earlier one of the same name. `fullPath` and `fileName` are
// set once the name is accepted, before anything is written. Any failure leaves no file
// of that name written by this call.
HRESULT ghSavePictureAsPng(const uint8_t* data, size_t size, const std::string& userName, const std::string& folder,
                           std::string& fullPath, std::string& fileName, std::string& problem,
                           const PictureBounds& bounds = PictureBounds());

// Puts a picture file written by ghSavePictureAsPng at its place in the archive: the
// target is replaced in full (also when the earlier file there is read-only) and is
// read-only afterwards (mode 0440); the picture file is removed. The bytes are checked to
// be a PNG first. On failure the target is as it was and the picture file stays.
HRESULT ghPlacePictureReadOnly(const std::string& picturePath, const std::string& target, std::string& problem);
