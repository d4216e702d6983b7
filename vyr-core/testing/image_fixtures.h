#pragma once
// A tiny picture in each decodable format, made by the system's encoder: 3x2 pixels, the
// left column red, the middle green, the right blue.
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bytes.h"
#include "temp_dir.h"

namespace vyr_core::testing {

// The picture's pixels as RGBA, rows top to bottom.
inline const Bytes kPictureRgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                   255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};

// The picture encoded as `ext` ("png", "jpg", "gif", "webp", "bmp") with the encoder's
// extra `codec_options`, written in `dir`.
inline Bytes encoded_picture(const TempDir& dir, std::string_view ext,
                             std::string_view codec_options = "") {
  const auto out = dir / fmt::format("p.{}", ext);
  const std::string command = fmt::format(
      "ffmpeg -loglevel error -y -f lavfi -i "
      "\"color=c=red:s=1x2,format=rgb24[a];color=c=lime:s=1x2,format=rgb24[b];"
      "color=c=blue:s=1x2,format=rgb24[c];[a][b][c]hstack=3\" "
      "-frames:v 1 {} '{}' 2>&1",
      codec_options, out.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string text = read_text(out);
  return Bytes(text.begin(), text.end());
}

}  // namespace vyr_core::testing
