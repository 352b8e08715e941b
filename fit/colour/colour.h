// Colour conversion: inversion against a maximum, HSV and CMYK to RGB.
#pragma once

#include <cstdint>

#include "kCommon.h"

namespace fit {

// Replaces each of rows * columns samples by maximum - sample, in place
// ("u1": 1 for 0, else 0); -1 and no change for an unknown pixel type.
int32_t samplesInvert(double maximum, void* samples, int32_t rows, int32_t columns,
                      int32_t pixelType);
// Writes RGB component k of an HSV tile into *pixelBlock through the host's
// stack operation; -1 after printing its own report.
int32_t HSVtoRGB(void** pixelBlock, const KOperandList* operands, int32_t k, KErrReport** slot);
// Writes RGB component k of a CMYK tile into *pixelBlock; -1 after printing its own report.
int32_t CYMKtoRGB(void** pixelBlock, const KOperandList* operands, int32_t k, KErrReport** slot);

}  // namespace fit
