// Conversion of samples between host pixel types.
//
// Every sample goes through a double, which holds every value of every host
// type exactly. Into an integer type a value is rounded to nearest (halves
// away from zero), clamped to the type's range, and NaN becomes 0.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kpixel.h"
#include "kraster.h"

namespace {

using khost::sampleBytes;

// Converts an array sample by sample, reading each into a double and writing that out in the
// destination type. Two switches choose the types for every sample, and memcpy moves the bytes, so
// neither buffer needs to be aligned. The entry point checks sizes and pointers before the loop,
// because the switches treat any type they do not list as a double.
template <typename T>
double loadAs(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return static_cast<double>(value);
}

double readSample(const unsigned char* at, int32_t type) {
  switch (type) {
    // Both types read a whole byte, so a KPX_U1 byte holding 5 reads as 5, not 1.
    case KPX_U1:
    case KPX_U8:
      return loadAs<uint8_t>(at);
    case KPX_S8:
      return loadAs<int8_t>(at);
    case KPX_U16:
      return loadAs<uint16_t>(at);
    case KPX_S16:
      return loadAs<int16_t>(at);
    case KPX_U32:
      return loadAs<uint32_t>(at);
    case KPX_S32:
      return loadAs<int32_t>(at);
    case KPX_F32:
      return loadAs<float>(at);
    default:
      return loadAs<double>(at);
  }
}

// Rounds to nearest and clamps into [low, high]; NaN gives 0.
template <typename T>
void storeInteger(unsigned char* at, double value, double low, double high) {
  T result = 0;
  // NaN is tested first because clamping would let it through to the cast, where it has no defined
  // integer result. Clamping before the cast keeps large values and infinities in range: for
  // uint8_t, 300.0 gives 255 and -2.5 rounds to -3, then gives 0.
  if (!std::isnan(value)) result = static_cast<T>(std::clamp(std::round(value), low, high));
  std::memcpy(at, &result, sizeof(T));
}

template <typename T>
void storeFloat(unsigned char* at, double value) {
  // Fractions, infinities and NaN carry over; a float result is rounded to float precision.
  T result = static_cast<T>(value);
  std::memcpy(at, &result, sizeof(T));
}

void writeSample(unsigned char* at, int32_t type, double value) {
  switch (type) {
    // Gives 0 or 1: 0.4 becomes 0, while 0.5 and 255 become 1.
    case KPX_U1:
      storeInteger<uint8_t>(at, value, 0.0, 1.0);
      break;
    case KPX_U8:
      storeInteger<uint8_t>(at, value, 0.0, 255.0);
      break;
    case KPX_S8:
      storeInteger<int8_t>(at, value, -128.0, 127.0);
      break;
    case KPX_U16:
      storeInteger<uint16_t>(at, value, 0.0, 65535.0);
      break;
    case KPX_S16:
      storeInteger<int16_t>(at, value, -32768.0, 32767.0);
      break;
    case KPX_U32:
      storeInteger<uint32_t>(at, value, 0.0, 4294967295.0);
      break;
    case KPX_S32:
      storeInteger<int32_t>(at, value, -2147483648.0, 2147483647.0);
      break;
    case KPX_F32:
      storeFloat<float>(at, value);
      break;
    default:
      storeFloat<double>(at, value);
      break;
  }
}

}  // namespace

extern "C" {

KHOST_API void kpxm_ConvertPixels(void* destination, int32_t destinationType, const void* source,
                                  int32_t sourceType, int32_t count, KErrReport** slot) {
  const size_t toBytes = sampleBytes(destinationType);
  const size_t fromBytes = sampleBytes(sourceType);
  // A size of 0 marks a type that cannot be converted. Null pointers are reported even when count
  // is 0.
  if (toBytes == 0 || fromBytes == 0 || destination == nullptr || source == nullptr) {
    if (slot != nullptr) {
      *slot = kerr_CreateErrorReport("kpxm_ConvertPixels", __LINE__, 2, *slot,
                                     "Cannot convert pixel type %d to %d", sourceType,
                                     destinationType, nullptr);
    }
    return;
  }
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  // A zero or negative count writes nothing. Going forward, a buffer may be converted in place if
  // the new samples are no wider: from 2 bytes to 1, sample 1 is read from bytes 2 and 3 and
  // written to byte 1.
  for (int32_t i = 0; i < count; ++i) {
    writeSample(to + size_t(i) * toBytes, destinationType,
                readSample(from + size_t(i) * fromBytes, sourceType));
  }
}

}  // extern "C"
