// The host's names for an unknown projection and for units it has no name for.
#include "kPrj.h"

extern "C" {

KHOST_API const char* kprj_ProjectionNameUnknown(void) { return "Unknown"; }

KHOST_API const char* kprj_UnitsNameOther(void) { return "Other"; }

}  // extern "C"
