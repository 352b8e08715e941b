#include "cli/arguments.h"

#include "base/failure.h"
#include "common/numbers.h"
#include "output/scale.h"

namespace fithost {

std::vector<std::string> argumentWords(int argc, char** argv) {
  const std::vector<std::string> in(argv + 1, argv + argc);
  std::vector<std::string> out;
  size_t i = 0;
  for (; i < in.size() && in[i] != "--"; ++i) {
    if (in[i].starts_with("--scale=")) {
      out.insert(out.end(), {"--scale", "--scale-limits=" + in[i].substr(8)});
      continue;
    }
    if (in[i] != "--scale") {
      out.push_back(in[i]);
      continue;
    }
    out.push_back(in[i]);
    const bool one = i + 1 < in.size() && fit::host::numberOf(in[i + 1]);
    const bool two = one && i + 2 < in.size() && fit::host::numberOf(in[i + 2]);
    if (i + 1 < in.size() && limitPair(in[i + 1])) {
      out.push_back("--scale-limits=" + in[++i]);
    } else if (two) {
      out.push_back("--scale-limits=" + in[i + 1] + "," + in[i + 2]);
      i += 2;
    } else if (one) {
      throw UsageError("--scale takes two limits, LO,HI or LO HI, not " + in[i + 1] + " alone");
    }
  }
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  return out;
}

}  // namespace fithost
