// Test helpers: a FIT file opened through the exports with one layer per
// channel, tile reads into byte vectors, and printed report chains.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "io/fit_file.h"
#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"

namespace pixeltest {

// An open file and a layer for each of its channels, closed at scope end.
class OpenFit {
 public:
  explicit OpenFit(const std::string& path, const char* mode = "rb")
      : file(fitFileOpen(path.c_str(), mode)) {
    if (!file) return;
    int32_t count = 0;
    char** names = nullptr;
    fitFileLayerNamesGet(file, &count, &names);
    for (int32_t k = 0; k < count; ++k) {
      // Luminance layers of model 11 name their channel after an underscore.
      std::string name = file->colourModel == 11 ? "Luminance_" + std::to_string(k + 1)
                                                 : std::string(names[k] ? names[k] : "");
      int32_t pixelType, width, height, zero, tileWidth, tileHeight;
      FitLayer* layer = nullptr;
      fitLayerOpen(file, name.c_str(), &pixelType, &width, &height, &zero, &tileWidth, &tileHeight,
                   &layer);
      layers.push_back(layer);
      kmsc_HeapFree(names[k]);
    }
    kmsc_HeapFree(names);
  }
  ~OpenFit() {
    for (FitLayer* layer : layers) fitLayerClose(layer);
    if (file) fitFileClose(file);
  }
  OpenFit(const OpenFit&) = delete;
  OpenFit& operator=(const OpenFit&) = delete;

  size_t blockBytes() const {
    return size_t(file->bytesPerSample) * file->tileWidth * file->tileHeight;
  }
  // Reads tile (r, c) of layer k through the export into out; its result.
  int read(int k, int r, int c, std::vector<uint8_t>& out, uint8_t fill = 0xA5) const {
    out.assign(blockBytes(), fill);
    void* destination = out.data();
    return fitLayerRasterRead(layers[size_t(k)], r, c, &destination);
  }

  FitFile* file;
  std::vector<FitLayer*> layers;
};

// One printed report: routine and message, newest first.
struct Printed {
  std::string routine;
  std::string message;
  bool operator==(const Printed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Printed& p) {
  return out << p.routine << ": " << p.message;
}

// Runs action while capturing printed reports; every line "routine:line [s] message".
inline std::vector<Printed> printedBy(const std::function<void()>& action) {
  kerr_TestCaptureBegin();
  action();
  char* text = kerr_TestCaptureEnd();
  std::vector<Printed> lines;
  std::istringstream in(text ? text : "");
  kmsc_HeapFree(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    size_t colon = line.find(':', start);
    size_t bracket = line.find("] ", colon);
    if (start == std::string::npos || colon == std::string::npos || bracket == std::string::npos)
      continue;
    lines.push_back({line.substr(start, colon - start), line.substr(bracket + 2)});
  }
  return lines;
}

// A small file of a colour model, channel count, pixel type and interleaving,
// in an image of width x height pixels cut into tiles of tileWidth x tileHeight.
inline fittest::FitSpec modelFixture(int32_t model, int32_t channels, int32_t pixelType,
                                     int32_t interleave, int32_t width, int32_t height,
                                     int32_t tileWidth, int32_t tileHeight) {
  fittest::FitSpec fixture;
  fixture.colourModel = model;
  fixture.channels = channels;
  fixture.pixelType = pixelType;
  fixture.interleave = interleave;
  fixture.width = width;
  fixture.height = height;
  fixture.tileWidth = tileWidth;
  fixture.tileHeight = tileHeight;
  return fixture;
}

}  // namespace pixeltest
