// The fithost commands. Each returns the process exit status; failures the
// user must hear about are thrown as Failure and printed by main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace fithost {

// Options every command shares.
struct GlobalOptions {
  std::string pluginPath;
  bool quiet = false;
};

int runFormats(const GlobalOptions& global);

int runIdentify(const GlobalOptions& global, const std::vector<std::string>& files);

struct InfoOptions {
  std::string file;
  bool json = false;
};
int runInfo(const GlobalOptions& global, const InfoOptions& options);

struct ConvertOptions {
  std::string file;
  std::string out;
  std::vector<std::string> layers;  // empty: all
  bool readAhead = false;
  bool memmap = false;
};
int runConvert(const GlobalOptions& global, const ConvertOptions& options);

struct ReadOptions {
  std::string file;
  bool readAhead = false;
  bool memmap = false;
  int threads = 1;
};
int runRead(const GlobalOptions& global, const ReadOptions& options);

struct CreateOptions {
  std::string out;
  std::string size;  // WxH
  std::string type;  // pixel-type name
  int layers = 1;
  std::string tile = "128x128";
  bool overwrite = false;
};
int runCreate(const GlobalOptions& global, const CreateOptions& options);

// Parses "WxH" into two positive numbers; false when it is not that.
bool parseSize(const std::string& text, int32_t* width, int32_t* height);

}  // namespace fithost
