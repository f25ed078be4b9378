// Fuzz target of the user-picture decoder: any bytes as a directory picture. The decode
// never crashes and never reads or allocates beyond its bounds; a picture it takes has
// its pixels within the bounds, and re-encodes as a PNG that decodes again to the same
// size and pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dirsync/UserPictures.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "UserPictureFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PictureBounds bounds;
  bounds.maxSide = 1024;
  bounds.maxPixels = 256u << 10;
  DecodedPicture picture;
  std::string problem;
  if (ghDecodePicture(data, size, picture, problem, bounds) < 0) {
    if (!picture.pixels.empty()) fault("a refused picture left pixels");
    if (problem.empty()) fault("a refused picture has no reason");
    return 0;
  }
  if (picture.width == 0 || picture.height == 0 || picture.width > bounds.maxSide || picture.height > bounds.maxSide ||
      static_cast<uint64_t>(picture.width) * picture.height > bounds.maxPixels)
    fault("a taken picture is outside the bounds");
  if (picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * picture.channels)
    fault("the pixels do not fill the picture");
  std::string png;
  if (ghEncodePng(picture, png, problem) < 0) fault("a decoded picture did not encode");
  DecodedPicture again;
  if (ghDecodePicture(reinterpret_cast<const uint8_t*>(png.data()), png.size(), again, problem, bounds) < 0)
    fault("the PNG written does not decode");
  if (again.width != picture.width || again.height != picture.height || again.pixels != picture.pixels)
    fault("the PNG written does not hold the decoded pixels");
  return 0;
}
