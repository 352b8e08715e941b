// Host-side controls of the kraster stand-in, for tests. The plug-in never calls these.
#pragma once

#include "kraster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next kxfr_XFormFree of a transform reports a failure in its slot (it
   still releases the transform, so that tests leave no block behind). */
KHOST_API void kxfr_TestFailNextFree(void);

#ifdef __cplusplus
}
#endif
