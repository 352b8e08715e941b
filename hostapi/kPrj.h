// kPrj: the host's projection names as the plug-in calls them.
#pragma once

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's name of an unknown projection. */
KHOST_API const char* kprj_ProjectionNameUnknown(void);
/* The host's name of "other" units. */
KHOST_API const char* kprj_UnitsNameOther(void);

#ifdef __cplusplus
}
#endif
