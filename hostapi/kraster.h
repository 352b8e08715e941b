// kraster: the host's pixel conversion and affine transforms as the plug-in calls them.
#pragma once

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KXForm KXForm;

/* Converts count samples from sourceType to destinationType; from f64 it
   rounds to nearest, clamps to the type's range and turns NaN into 0. */
KHOST_API void kpxm_ConvertPixels(void* destination, int32_t destinationType, const void* source,
                                  int32_t sourceType, int32_t count, KErrReport** slot);
/* Makes the affine transform column = c0 x + c1 y + c2, row = c3 x + c4 y + c5. */
KHOST_API KXForm* kxfr_XFormCreateUsingCoeffs(double c0, double c1, double c2, double c3, double c4,
                                              double c5, KErrReport** slot);
/* Describes the transform: n entries in each of two lists, one block and n
   designs, all on the host heap (designs freed with kmif_DesignDestroy). */
KHOST_API void kxfr_XFormConvertToMIF(const KXForm* transform, int32_t* count, void*** first,
                                      void*** second, void** block, KMifDesign*** designs,
                                      KErrReport** slot);
/* Frees *transform and sets it null; a null transform is accepted. */
KHOST_API void kxfr_XFormFree(KXForm** transform, KErrReport** slot);

#ifdef __cplusplus
}
#endif
