// Regenerates the sample FIT files in the folder given as the argument
// (default: the current folder), using the project's own FIT writer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fit_writer.h"

namespace {

using fittest::FitSpec;

constexpr double kPi = 3.14159265358979323846;

// A colour gradient with a white-rimmed dark disc and a diagonal stripe: easy
// to recognise, and wrong orientation or channel order shows at a glance.
double picture(int k, int64_t x, int64_t y, double w, double h) {
  const double dx = x - w * 0.62, dy = y - h * 0.45, r = std::sqrt(dx * dx + dy * dy);
  const double disc = h * 0.28;
  if (r < disc - 4) return k == 2 ? 90 : 30;
  if (r < disc) return 255;
  if (std::abs((x - y) - w * 0.15) < 5) return k == 1 ? 230 : 20;
  const double gradient[3] = {255.0 * x / w, 255.0 * y / h, 255.0 * (1 - x / w)};
  return gradient[k];
}

bool make(const std::string& path, const FitSpec& fitSpec, const fittest::Pattern& pattern) {
  const bool ok = fittest::writeFit(path, fittest::makeImage(fitSpec, pattern));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
  return ok;
}

bool writeText(const std::string& path, const std::string& text) {
  const bool ok = fittest::writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  bool ok = true;

  // RGB picture, u8, band interleaved by pixel, tiles that do not divide the image.
  FitSpec rgb;
  rgb.pixelType = 1;
  rgb.interleave = 1;
  rgb.width = 240;
  rgb.height = 160;
  rgb.channels = 3;
  rgb.tileWidth = 64;
  rgb.tileHeight = 64;
  rgb.colourModel = 3;
  rgb.coordinateSpace = 1;
  rgb.minimum = 0;
  rgb.maximum = 255;
  ok &= make(dir + "/rgb_bip_u8.fit", rgb,
             [&](int k, int64_t x, int64_t y) { return picture(k, x, y, rgb.width, rgb.height); });

  // The same picture as u16 RGB, band sequential, stored upside down (coordinate space 4).
  FitSpec u16 = rgb;
  u16.pixelType = 3;
  u16.interleave = 4;
  u16.width = 160;
  u16.height = 100;
  u16.tileWidth = 32;
  u16.tileHeight = 32;
  u16.coordinateSpace = 4;
  u16.maximum = 65535;
  ok &= make(dir + "/u16_bsq.fit", u16, [&](int k, int64_t x, int64_t y) {
    return 257.0 * picture(k, x, u16.height - 1 - y, u16.width, u16.height);
  });

  // A colour wheel in HSV, u8, band interleaved by line: hue turns with the
  // angle, saturation grows with the radius, value is full.
  FitSpec hsv;
  hsv.pixelType = 1;
  hsv.interleave = 2;
  hsv.width = 128;
  hsv.height = 128;
  hsv.channels = 3;
  hsv.tileWidth = 64;
  hsv.tileHeight = 64;
  hsv.colourModel = 6;
  hsv.coordinateSpace = 1;
  hsv.maximum = 255;
  ok &= make(dir + "/hsv_bil_u8.fit", hsv, [](int k, int64_t x, int64_t y) {
    const double dx = x - 63.5, dy = y - 63.5, r = std::sqrt(dx * dx + dy * dy);
    if (k == 0) return 255.0 * (std::atan2(dy, dx) + kPi) / (2 * kPi);
    if (k == 1) return std::min(255.0, 255.0 * r / 64.0);
    return r < 64 ? 255.0 : 40.0;
  });
  // The RGB picture stored blue first (colour model 9), placed on the map by a
  // world file beside it: 30 m pixels in UTM zone 33 north.
  FitSpec bgr = rgb;
  bgr.width = 96;
  bgr.height = 64;
  bgr.tileWidth = 32;
  bgr.tileHeight = 32;
  bgr.colourModel = 9;
  ok &= make(dir + "/bgr_placed_u8.fit", bgr, [&](int k, int64_t x, int64_t y) {
    return picture(2 - k, x, y, bgr.width, bgr.height);
  });
  const std::string world = "30\n0\n0\n-30\n440715\n3751305\n";
  ok &= writeText(dir + "/bgr_placed_u8.wld", world);

  // A file the plug-in refuses, a FIT header of version "03", kept apart from
  // the good samples.
  FitSpec small = rgb;
  small.width = small.height = 16;
  small.tileWidth = small.tileHeight = 16;
  std::vector<uint8_t> bad = fittest::encodeFile(fittest::makeImage(small));
  bad[2] = '0';
  bad[3] = '3';
  std::filesystem::create_directories(dir + "/broken");
  ok &= writeText(dir + "/broken/bad.fit", std::string(bad.begin(), bad.end()));
  return ok ? 0 : 1;
}
