// Drives one whole host session over a file: identify, open, list and open
// layers, read every tile of every layer (announcing them first when
// read-ahead is on), close; and records what came back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace reliability {

// How the session reads.
struct Way {
  bool readAhead = false;  // read-ahead switch on at open, tiles announced first
  bool memmap = false;     // "use_memmap" preference on
  const char* mode = "rb";
  std::function<void()> beforeClose;  // runs just before fitFileClose
};

// One tile read: its result and, on success, the pixels.
struct TileRead {
  int layer = 0;  // position of the layer's name in the session's list
  int32_t row = 0, column = 0;
  int result = -1;
  std::vector<uint8_t> pixels;
};

struct Session {
  int identified = -1;  // fitFileTitleIdentify
  bool opened = false;
  int namesResult = -1;
  int layersOpened = 0;
  int expectedLayers = 0;
  std::vector<TileRead> tiles;
  int closeResult = -1;
  std::string printed;      // every report printed during the session
  int64_t allocations = 0;  // host allocations made during the session
  int64_t directReads = 0;  // kfio_ReadDirect calls made during the session
  bool mapped = false;      // a view of the file was mapped
  // Every step succeeded.
  bool clean() const;
  // The results of every step, for failure messages.
  std::string describe() const;
};

// Runs a session over path, reading the layers named in layers. Faults armed by
// the caller stay armed until the session has run; they are cleared before the
// captured reports are collected.
Session runSession(const std::string& path, const std::vector<std::string>& layers, const Way& way);

}  // namespace reliability
