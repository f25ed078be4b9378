/*
 * Turns picture bytes from the directory into a PNG on disk. ghSavePictureAsPng runs the whole
 * path: name check, decoding, encoding, folder, file; ghPlacePictureReadOnly later carries that
 * file to its target. ghDecodePicture picks a decoder by the first bytes, and each decoder holds
 * the size its header claims against the bounds before it allocates pixels. The decoders and the
 * encoder meet in DecodedPicture, whose pixel count must agree with its sides and channels. Each
 * failure puts its reason into `problem`, and no state is kept between calls.
 */
#include "dirsync/UserPictures.h"

#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/StateRoot.h"

namespace {

const HRESULT kBadPicture = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

HRESULT refuse(std::string& problem, const std::string& why) {
  problem = why;
  return kBadPicture;
}

// The sides are tested before the product, and all of it is 64-bit arithmetic, so a huge claimed
// size does not wrap. With the default bounds 2048 x 2048 gives 4194304 pixels and just passes,
// while 8192 x 8192 passes on its sides and fails on its 67108864 pixels.
bool withinBounds(uint64_t width, uint64_t height, const PictureBounds& bounds, std::string& problem) {
  if (width == 0 || height == 0) {
    problem = "The picture has no pixels.";
    return false;
  }
  if (width > bounds.maxSide || height > bounds.maxSide || width * height > bounds.maxPixels) {
    problem = "The picture of " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels is larger than a user picture may be.";
    return false;
  }
  return true;
}

// libjpeg reports errors through its error manager; these jump back to the decoder with
// the message. Warnings (a premature end of the data, corrupt data that libjpeg would
// paper over) count as errors: only a picture that decodes in full is taken.
struct JpegFailure {
  // Must stay the first member: libjpeg is given the address of this part, and jpegFail casts it
  // back to the whole JpegFailure to reach the message and the jump buffer.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  JpegFailure* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// libjpeg passes a negative level for a warning and zero or more for trace messages, which are
// dropped here.
void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) jpegFail(info);
}

// Ends a decode whose progressive data has more scans than the bound (each scan costs a
// pass over the whole picture).
struct JpegProgress {
  // First member for the same reason as in JpegFailure: jpegProgress casts info->progress back to
  // the whole struct to read maxScans.
  jpeg_progress_mgr manager;
  int maxScans;
};

void jpegProgress(j_common_ptr info) {
  const JpegProgress* progress = reinterpret_cast<const JpegProgress*>(info->progress);
  const j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > progress->maxScans) {
    JpegFailure* failure = reinterpret_cast<JpegFailure*>(info->err);
    std::snprintf(failure->message, sizeof failure->message, "The picture has more than %d scans.", progress->maxScans);
    std::longjmp(failure->jump, 1);
  }
}

// The decode proper. Nothing with a destructor lives in this frame, so the jumps of the
// error manager skip no clean-up; the caller's picture is written through its reference.
bool decodeJpeg(const uint8_t* data, size_t size, DecodedPicture& picture, std::string& problem,
                const PictureBounds& bounds) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  JpegProgress progress;
  // Creating the decompressor can itself fail and jump. The zeroed struct then has no memory
  // manager, and jpeg_destroy_decompress in the recovery branch finds nothing to free.
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpegFail;
  failure.manager.emit_message = jpegMessage;
  failure.message[0] = '\0';
  progress.manager.progress_monitor = jpegProgress;
  progress.maxScans = bounds.maxScans;
  // The target of the jumps must be set before the first libjpeg call that can fail. A jump may
  // come after some rows are written, so this branch also drops the pixels.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    problem = std::string("The JPEG picture cannot be read: ") + failure.message;
    picture.pixels.clear();
    return false;
  }
  jpeg_create_decompress(&info);
  // Set after the creation, because jpeg_create_decompress clears the struct apart from the error
  // manager and the client data. Set earlier, the scan bound would be lost; the memory limit below
  // needs the memory manager that the creation makes.
  info.progress = &progress.manager;
  info.mem->max_memory_to_use = 256L << 20;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (!withinBounds(info.image_width, info.image_height, bounds, problem)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // A grey picture is expanded to three samples a pixel by this. A colour space that libjpeg
  // cannot convert to RGB ends in jpegFail at the start of the decompression.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The buffer below has three bytes a pixel, and libjpeg writes output_components bytes for each,
  // so the two must agree before a row is read.
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    problem = "The JPEG picture does not decode to colour samples.";
    return false;
  }
  picture.width = info.output_width;
  picture.height = info.output_height;
  picture.channels = 3;
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0);
  while (info.output_scanline < info.output_height) {
    // Each pass reads one row to its own place: in a picture 100 pixels wide, row 2 starts at byte
    // 600.
    JSAMPROW row = picture.pixels.data() + static_cast<size_t>(info.output_scanline) * picture.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Reads on to the end of the data, so a picture cut off after its last row can still jump from
  // here and be refused.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool decodePng(const uint8_t* data, size_t size, DecodedPicture& picture, std::string& problem,
               const PictureBounds& bounds) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    problem = std::string("The PNG picture cannot be read: ") + image.message;
    return false;
  }
  if (!withinBounds(image.width, image.height, bounds, problem)) {
    png_image_free(&image);
    return false;
  }
  // Transparency is kept when the file has it; otherwise three channels are enough. The format
  // must be chosen before PNG_IMAGE_SIZE below, which works out the buffer size from it.
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  picture.width = image.width;
  picture.height = image.height;
  picture.channels = alpha ? 4 : 3;
  picture.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  // A row stride of 0 tells libpng that the rows follow each other without padding, as
  // DecodedPicture wants them. No background colour is needed, since alpha is dropped for no
  // picture that has it.
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    problem = std::string("The PNG picture cannot be read: ") + image.message;
    picture.pixels.clear();
    png_image_free(&image);
    return false;
  }
  return true;
}

// An uncompressed BMP of 8 (with a palette), 24 or 32 bits a pixel, as Windows writes
// it: the file header, an information header of 40 bytes or a later, longer kind, the
// palette, then the rows, bottom-up unless the height is negative, each padded to four
// bytes. Every offset and length is checked against the bytes there are.
bool decodeBmp(const uint8_t* data, size_t size, DecodedPicture& picture, std::string& problem,
               const PictureBounds& bounds) {
  using plat::loadLittleEndian;
  // The 14 bytes of the file header and 40 of the shortest accepted information header; the
  // fixed-offset reads below stay inside these 54 bytes.
  if (size < 14 + 40) {
    problem = "The BMP picture is cut short.";
    return false;
  }
  const uint32_t pixelOffset = loadLittleEndian<uint32_t>(data + 10);
  const uint32_t infoSize = loadLittleEndian<uint32_t>(data + 14);
  const int32_t width = loadLittleEndian<int32_t>(data + 18);
  const int32_t rawHeight = loadLittleEndian<int32_t>(data + 22);
  const uint16_t planes = loadLittleEndian<uint16_t>(data + 26);
  const uint16_t bits = loadLittleEndian<uint16_t>(data + 28);
  const uint32_t compression = loadLittleEndian<uint32_t>(data + 30);
  uint32_t colours = loadLittleEndian<uint32_t>(data + 46);
  if (infoSize < 40 || infoSize > size - 14 || planes != 1 || compression != 0 ||
      (bits != 8 && bits != 24 && bits != 32)) {
    problem = "The BMP picture is not an uncompressed one of 8, 24 or 32 bits a pixel.";
    return false;
  }
  const bool topDown = rawHeight < 0;
  // Widened before the sign is turned, because -2147483648 has no positive counterpart in 32 bits.
  const uint64_t height = topDown ? -static_cast<int64_t>(rawHeight) : static_cast<uint64_t>(rawHeight);
  if (width <= 0 || !withinBounds(static_cast<uint64_t>(width), height, bounds, problem)) {
    if (width <= 0) problem = "The picture has no pixels.";
    return false;
  }
  const uint64_t paletteStart = 14 + static_cast<uint64_t>(infoSize);
  if (bits == 8) {
    // A count of 0 stands for the full 256 entries of four bytes. With a 40-byte information
    // header the palette then runs from 54 to 1078, and the pixels may not start before that.
    if (colours == 0) colours = 256;
    if (colours > 256 || paletteStart + 4ull * colours > pixelOffset) {
      problem = "The BMP picture's palette does not fit before its pixels.";
      return false;
    }
  }
  // Bits a row, rounded up to whole groups of 32. A 24-bit row of 5 pixels has 120 bits: (120 +
  // 31) / 32 is 4, so 16 bytes, of which one is padding.
  const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  // The offset is compared with the size first, so that the subtraction in the last test cannot
  // wrap below zero.
  if (pixelOffset < paletteStart || pixelOffset > size || stride * height > size - pixelOffset) {
    problem = "The BMP picture is cut short.";
    return false;
  }
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.channels = 3;
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0);
  for (uint64_t y = 0; y < height; ++y) {
    // In a bottom-up file of 3 rows, output row 0 is read from file row 2.
    const uint8_t* row = data + pixelOffset + stride * (topDown ? y : height - 1 - y);
    uint8_t* out = picture.pixels.data() + y * picture.width * 3;
    for (uint32_t x = 0; x < picture.width; ++x, out += 3) {
      if (bits == 8) {
        // A short palette is followed by other data, so an index past it must not be looked up.
        // With 16 colours, index 16 refuses the picture.
        if (row[x] >= colours) {
          problem = "The BMP picture names a colour its palette does not have.";
          picture.pixels.clear();
          return false;
        }
        const uint8_t* entry = data + paletteStart + 4u * row[x];
        // BMP stores blue, green, red, and the picture wants red first. The fourth byte of a
        // palette entry or of a 32-bit pixel is not used.
        out[0] = entry[2];
        out[1] = entry[1];
        out[2] = entry[0];
      } else {
        const uint8_t* pixel = row + static_cast<size_t>(x) * (bits / 8);
        out[0] = pixel[2];
        out[1] = pixel[1];
        out[2] = pixel[0];
      }
    }
  }
  return true;
}

}  // namespace

HRESULT ghDecodePicture(const uint8_t* data, size_t size, DecodedPicture& picture, std::string& problem,
                        const PictureBounds& bounds) {
  picture = DecodedPicture();
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!data || size == 0) return refuse(problem, "The picture is empty.");
  if (size > bounds.maxBytes)
    return refuse(problem, "The picture of " + std::to_string(size) + " bytes is larger than a user picture may be.");
  bool decoded;
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    decoded = decodeJpeg(data, size, picture, problem, bounds);
  else if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0)
    decoded = decodePng(data, size, picture, problem, bounds);
  else if (size >= 2 && data[0] == 'B' && data[1] == 'M')
    decoded = decodeBmp(data, size, picture, problem, bounds);
  else
    return refuse(problem, "The picture is none of JPEG, PNG or BMP.");
  if (!decoded) {
    // A decoder may have set the sides before it failed; the caller gets an empty picture instead
    // of sides without pixels.
    picture = DecodedPicture();
    return kBadPicture;
  }
  return S_OK;
}

HRESULT ghEncodePng(const DecodedPicture& picture, std::string& png, std::string& problem) {
  png.clear();
  // libpng reads as many bytes as the sides and channels call for, so a shorter pixel buffer would
  // be read past its end.
  if ((picture.channels != 3 && picture.channels != 4) || picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * picture.channels)
    return refuse(problem, "The pixels do not make a picture.");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = picture.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t bytes = 0;
  // With no buffer given, this call only works out the length. The second call writes, and `bytes`
  // then holds the length really written, to which the string is cut.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, picture.pixels.data(), 0, nullptr)) {
    problem = std::string("The PNG cannot be written: ") + image.message;
    return E_FAIL;
  }
  png.resize(bytes);
  if (!png_image_write_to_memory(&image, png.data(), &bytes, 0, picture.pixels.data(), 0, nullptr)) {
    problem = std::string("The PNG cannot be written: ") + image.message;
    png.clear();
    return E_FAIL;
  }
  png.resize(bytes);
  return S_OK;
}

bool gbPictureFileName(const std::string& userName, std::string& fileName, std::string& problem) {
  fileName.clear();
  if (userName.find('/') != std::string::npos || userName.find('\0') != std::string::npos) {
    problem = "The user name '" + userName.substr(0, userName.find('\0')) +
              "' cannot name a picture file: it holds a path separator or a NUL.";
    return false;
  }
  std::string name = std::string(kPictureNamePrefix) + "user_" + userName + ".png";
  // The prefix has 40 bytes, "user_" 5 and ".png" 4, which leaves 206 bytes for the user's name.
  if (name.size() > 255) {
    problem = "The user name is too long to name a picture file.";
    return false;
  }
  fileName = std::move(name);
  return true;
}

HRESULT ghSavePictureAsPng(const uint8_t* data, size_t size, const std::string& userName, const std::string& folder,
                           std::string& fullPath, std::string& fileName, std::string& problem,
                           const PictureBounds& bounds) {
  // Works on a local name, so a refused one leaves the caller's `fileName` and `fullPath` as they
  // were.
  std::string name;
  if (!gbPictureFileName(userName, name, problem)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  fileName = name;
  fullPath = folder + "/" + name;
  DecodedPicture picture;
  HRESULT hr = ghDecodePicture(data, size, picture, problem, bounds);
  if (hr < 0) return hr;
  std::string png;
  hr = ghEncodePng(picture, png, problem);
  if (hr < 0) return hr;
  if (!plat::makeDirs(folder, 0700)) {
    // errno is copied at once, since building the message can change it.
    const int err = errno;
    problem = "The pictures folder " + folder + " cannot be made: " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  if (const int err =
          plat::writeFileAtomic(fullPath, png, 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure)) {
    problem = "The picture " + fullPath + " cannot be written: " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  return S_OK;
}

HRESULT ghPlacePictureReadOnly(const std::string& picturePath, const std::string& target, std::string& problem) {
  static const char kPng[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  std::string bytes;
  // The limit is 32 MiB because a re-encoded picture can be larger than the bytes it came from:
  // 4194304 pixels of four channels alone are 16 MiB before compression.
  if (const int err = plat::readFile(picturePath, bytes, PictureBounds().maxBytes * 4)) {
    problem = "The picture " + picturePath + " cannot be read: " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  if (bytes.size() < sizeof kPng || bytes.compare(0, sizeof kPng, kPng, sizeof kPng) != 0)
    return refuse(problem, "The file " + picturePath + " is not a PNG picture.");
  if (!plat::makeDirs(plat::parentDirectory(target))) {
    const int err = errno;
    problem = "The folder of " + target + " cannot be made: " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  if (const int err = plat::writeFileAtomic(target, bytes, plat::kReadOnlyFileMode, plat::kTempBesideTarget,
                                            plat::FolderSync::kIgnoreFailure)) {
    problem = "The picture cannot be put at " + target + ": " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  ::unlink(picturePath.c_str());
  return S_OK;
}
