// kixlib: the host's pixel-manipulation services as the plug-in calls them.
#pragma once

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reverses the bytes of each of count samples of width 2, 4 or 8, in place. */
KHOST_API void kixm_ByteSwap(void* samples, int32_t count, int32_t width);
/* Writes one byte, 0 or 1, for each of count packed 1-bit samples; the most
   significant bit of a byte is its first sample. */
KHOST_API void kixm_Convert1to8(uint8_t* destination, const uint8_t* packed, int32_t count);

#ifdef __cplusplus
}
#endif
