#include "output/image_sink.h"

#include <cerrno>

#include "base/files.h"

namespace fithost {

Failure writeFailure(const std::string& name) {
  const int error = errno;
  return Failure("writing " + name + " failed" + (error ? ": " + reasonOf(error) : ""));
}

}  // namespace fithost
