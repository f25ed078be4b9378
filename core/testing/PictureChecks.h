// Test support: a PNG that a directory picture became, compared with the JPEG it came
// from by independent decoders: djpeg (libjpeg's own tool) for the JPEG and the picture
// script's plain-Python PNG reader (scripts/picture_bytes.py) for the PNG. Needs
// CV_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

namespace picturetest {

// The largest difference of a sample between the PNG at `png` and the JPEG at `jpeg` as
// djpeg decodes it; "size" when the sizes differ.
inline std::string pixelDifference(const std::string& png, const std::string& jpeg) {
  using plat::testing::shellQuoted;
  const std::string program =
      "import subprocess, sys\nsys.path.insert(0, " + shellQuoted(std::string(CV_SOURCE_DIR) + "/scripts") +
      ")\nimport picture_bytes\nw, h, rows = picture_bytes.decode_png(open(sys.argv[1], 'rb').read())\n"
      "ppm = subprocess.run(['djpeg', '-pnm', sys.argv[2]], check=True, capture_output=True).stdout\n"
      "parts = ppm.split(maxsplit=4)\nassert parts[0] == b'P6' and parts[3] == b'255'\n"
      "if (int(parts[1]), int(parts[2])) != (w, h):\n    print('size'); sys.exit(0)\n"
      "data = parts[4]\nprint(max(abs(data[(y * w + x) * 3 + c] - rows[y][x][c]) for y in range(h) for x in range(w)"
      " for c in range(3)))\n";
  std::string output;
  EXPECT_EQ(plat::testing::run("python3 -c " + shellQuoted(program) + " " + shellQuoted(png) + " " + shellQuoted(jpeg),
                               &output),
            0)
      << output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// Writes a JPEG of `width` x `height` made by the picture script to `path`, at
// `quality` when given; false with the script's output in `out` when it fails.
inline bool writeTestJpeg(const std::string& path, int width, int height, std::string& out, int quality = 0) {
  using plat::testing::shellQuoted;
  std::string command = "python3 " + shellQuoted(std::string(CV_SOURCE_DIR) + "/scripts/picture_bytes.py") + " jpeg " +
                        std::to_string(width) + " " + std::to_string(height) + " " + shellQuoted(path);
  if (quality > 0) command += " --quality " + std::to_string(quality);
  return plat::testing::run(command + " 2>&1", &out) == 0;
}

}  // namespace picturetest
