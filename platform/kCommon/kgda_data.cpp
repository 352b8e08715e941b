// Generic data: base data matrices, stacks of them, and the stack operations
// that convert HSV and CMYK samples to red, green and blue.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kpixel.h"

namespace {

using khost::sampleBytes;

bool isFloat(int32_t type) { return type == KPX_F32 || type == KPX_F64; }

// The largest value of an integer type; 1 for the float types.
double typeTop(int32_t type) {
  switch (type) {
    case KPX_U1:
      return 1.0;
    case KPX_U8:
      return 255.0;
    case KPX_S8:
      return 127.0;
    case KPX_U16:
      return 65535.0;
    case KPX_S16:
      return 32767.0;
    case KPX_U32:
      return 4294967295.0;
    case KPX_S32:
      return 2147483647.0;
    default:
      return 1.0;
  }
}

template <typename T>
T load(const void* samples, size_t index) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(samples) + index * sizeof(T), sizeof(T));
  return value;
}

double sampleAt(const void* samples, int32_t type, size_t index) {
  switch (type) {
    case KPX_U1:
    case KPX_U8:
      return load<uint8_t>(samples, index);
    case KPX_S8:
      return load<int8_t>(samples, index);
    case KPX_U16:
      return load<uint16_t>(samples, index);
    case KPX_S16:
      return load<int16_t>(samples, index);
    case KPX_U32:
      return load<uint32_t>(samples, index);
    case KPX_S32:
      return load<int32_t>(samples, index);
    case KPX_F32:
      return load<float>(samples, index);
    case KPX_F64:
      return load<double>(samples, index);
    default:
      return 0.0;
  }
}

template <typename T>
void store(void* samples, T value) {
  std::memcpy(samples, &value, sizeof(T));
}

// Truncates value toward zero into T's range; NaN gives 0 (a plain cast of an
// out-of-range double would be undefined).
template <typename T>
T saturate(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<T>(std::clamp(std::trunc(value),
                                   static_cast<double>(std::numeric_limits<T>::min()),
                                   static_cast<double>(std::numeric_limits<T>::max())));
}

// Stores value as the first sample of the type.
void setFirst(void* samples, int32_t type, double value) {
  switch (type) {
    case KPX_U1:
      store<uint8_t>(samples, value != 0 && !std::isnan(value) ? 1 : 0);
      break;
    case KPX_U8:
      store<uint8_t>(samples, saturate<uint8_t>(value));
      break;
    case KPX_S8:
      store<int8_t>(samples, saturate<int8_t>(value));
      break;
    case KPX_U16:
      store<uint16_t>(samples, saturate<uint16_t>(value));
      break;
    case KPX_S16:
      store<int16_t>(samples, saturate<int16_t>(value));
      break;
    case KPX_U32:
      store<uint32_t>(samples, saturate<uint32_t>(value));
      break;
    case KPX_S32:
      store<int32_t>(samples, saturate<int32_t>(value));
      break;
    case KPX_F32:
      store<float>(samples, static_cast<float>(value));
      break;
    case KPX_F64:
      store<double>(samples, value);
      break;
    default:
      break;
  }
}

void report(KErrReport** slot, const char* routine, int line, const char* format, int a = 0,
            int b = 0) {
  if (slot != nullptr)
    *slot = kerr_CreateErrorReport(routine, line, 2, *slot, format, a, b, nullptr);
}

int64_t sampleCount(const KBaseData* data) { return int64_t{data->rows} * int64_t{data->columns}; }

std::mutex scalarLock;
std::vector<double> lastScalars;
std::atomic<int64_t> operationCount{0};

// Layer 0 of operand i, or null when the operand list does not hold one.
const KBaseData* operandData(const KOperandList* operands, int32_t i) {
  if (operands == nullptr || operands->stacks == nullptr || i >= operands->count) return nullptr;
  const KStack* stack = operands->stacks[i];
  if (stack == nullptr || stack->layerCount < 1 || stack->layers == nullptr) return nullptr;
  const KBaseData* data = stack->layers[0];
  return data != nullptr && data->samples != nullptr && sampleBytes(data->pixelType) != 0 ? data
                                                                                          : nullptr;
}

// A sample as a fraction of its type's largest value, clamped to 0..1.
double fraction(const KBaseData* data, size_t index) {
  double value = sampleAt(data->samples, data->pixelType, index);
  if (!isFloat(data->pixelType)) value /= typeTop(data->pixelType);
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

// Standard HSV to RGB: hue 0..1 once round the circle in six sectors.
// Returns the component asked for (0 red, 1 green, 2 blue).
double hsvComponent(double h, double s, double v, int component) {
  double h6 = h * 6.0;
  if (h6 >= 6.0) h6 = 0.0;
  int sector = static_cast<int>(std::floor(h6));
  double f = h6 - sector;
  double p = v * (1.0 - s);
  double q = v * (1.0 - s * f);
  double t = v * (1.0 - s * (1.0 - f));
  const double rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
  return rgb[sector][component];
}

void recordScalars(const KOperandList* operands, int32_t scalarCount) {
  std::vector<double> values;
  for (int32_t i = 0; i < scalarCount; ++i) {
    const KBaseData* data = operandData(operands, i);
    values.push_back(data != nullptr ? sampleAt(data->samples, data->pixelType, 0) : 0.0);
  }
  std::lock_guard<std::mutex> guard(scalarLock);
  lastScalars.swap(values);
}

// True when image is usable as an operand of the given size and the output
// layer can take one f64 per pixel of it.
bool imageFits(const KBaseData* image, const KBaseData* like) {
  return image != nullptr && image->rows == like->rows && image->columns == like->columns &&
         image->pixelType == like->pixelType;
}

}  // namespace

extern "C" {

KHOST_API KBaseData* kgda_BaseDataCreate(int32_t rows, int32_t columns, int32_t pixelType, int32_t,
                                         int32_t, KErrReport** slot) {
  size_t bytes = sampleBytes(pixelType);
  if (bytes == 0 || rows <= 0 || columns <= 0) {
    report(slot, "kgda_BaseDataCreate", __LINE__, "Invalid base data %d x %d", rows, columns);
    return nullptr;
  }
  auto* data = static_cast<KBaseData*>(kmsc_HeapCalloc(1, sizeof(KBaseData)));
  void* samples = kmsc_HeapCalloc(size_t(rows) * size_t(columns), bytes);
  if (data == nullptr || samples == nullptr) {
    kmsc_HeapFree(data);
    kmsc_HeapFree(samples);
    report(slot, "kgda_BaseDataCreate", __LINE__, "Cannot allocate base data %d x %d", rows,
           columns);
    return nullptr;
  }
  *data = KBaseData{rows, columns, pixelType, 0, samples};
  return data;
}

KHOST_API void kgda_BaseDataDelete(KBaseData* data, KErrReport**) {
  if (data == nullptr) return;
  kmsc_HeapFree(data->samples);
  kmsc_HeapFree(data);
}

KHOST_API void kgda_BaseDataSet(KBaseData* data, const void* samples, int32_t, int32_t,
                                KErrReport** slot) {
  if (data == nullptr || data->samples == nullptr || samples == nullptr ||
      sampleBytes(data->pixelType) == 0) {
    report(slot, "kgda_BaseDataSet", __LINE__, "Invalid base data or samples");
    return;
  }
  // The base data keeps its own copy: the caller still owns its buffer.
  std::memcpy(data->samples, samples, size_t(sampleCount(data)) * sampleBytes(data->pixelType));
}

KHOST_API void kgda_BaseDataSetScalar(KBaseData* data, double value, int32_t, int32_t,
                                      KErrReport** slot) {
  if (data == nullptr || data->samples == nullptr || sampleBytes(data->pixelType) == 0) {
    report(slot, "kgda_BaseDataSetScalar", __LINE__, "Invalid base data");
    return;
  }
  setFirst(data->samples, data->pixelType, value);
}

KHOST_API KStack* kgda_BaseDataStackCreate(int32_t layers, int32_t rows, int32_t columns,
                                           int32_t pixelType, int32_t kind, KErrReport** slot) {
  if (layers <= 0) {
    report(slot, "kgda_BaseDataStackCreate", __LINE__, "Invalid layer count %d", layers);
    return nullptr;
  }
  auto* stack = static_cast<KStack*>(kmsc_HeapCalloc(1, sizeof(KStack)));
  auto* array = static_cast<KBaseData**>(kmsc_HeapCalloc(size_t(layers), sizeof(KBaseData*)));
  if (stack == nullptr || array == nullptr) {
    kmsc_HeapFree(stack);
    kmsc_HeapFree(array);
    report(slot, "kgda_BaseDataStackCreate", __LINE__, "Cannot allocate a stack of %d layers",
           layers);
    return nullptr;
  }
  *stack = KStack{layers, 0, array, 0};
  for (int32_t i = 0; i < layers; ++i) {
    array[i] = kgda_BaseDataCreate(rows, columns, pixelType, kind, 0, slot);
    if (array[i] == nullptr) {
      kgda_BaseDataStackDelete(stack, nullptr);
      report(slot, "kgda_BaseDataStackCreate", __LINE__, "Cannot make layer %d", i);
      return nullptr;
    }
  }
  return stack;
}

KHOST_API void kgda_BaseDataStackDelete(KStack* stack, KErrReport** slot) {
  if (stack == nullptr) return;
  if (stack->layers != nullptr) {
    for (int32_t i = 0; i < stack->layerCount; ++i) kgda_BaseDataDelete(stack->layers[i], slot);
  }
  kmsc_HeapFree(stack->layers);
  kmsc_HeapFree(stack);
}

KHOST_API void kgda_BaseDataStackOperation(int32_t code, KStack* output,
                                           const KOperandList* operands, KErrReport** slot) {
  operationCount.fetch_add(1, std::memory_order_relaxed);
  const bool hsv = code >= KGDA_OP_HSV_RED && code <= KGDA_OP_HSV_BLUE;
  const bool cmyk = code >= KGDA_OP_CMYK_RED && code <= KGDA_OP_CMYK_BLUE;
  if (!hsv && !cmyk) {
    report(slot, "kgda_BaseDataStackOperation", __LINE__, "Unknown stack operation %d", code);
    return;
  }
  const int32_t scalarCount = hsv ? 3 : 2;
  const int32_t needed = hsv ? 6 : 4;
  if (operands == nullptr || operands->count < needed) {
    report(slot, "kgda_BaseDataStackOperation", __LINE__, "Operation %d needs %d operands", code,
           needed);
    return;
  }
  recordScalars(operands, scalarCount);
  // Images: HSV value, hue, saturation; CMYK the channel, then black.
  const KBaseData* first = operandData(operands, scalarCount);
  KBaseData* out = output != nullptr && output->layerCount >= 1 && output->layers != nullptr
                       ? output->layers[0]
                       : nullptr;
  bool usable = first != nullptr && out != nullptr && out->samples != nullptr &&
                out->pixelType == KPX_F64 && sampleCount(out) >= sampleCount(first);
  for (int32_t i = scalarCount + 1; usable && i < needed; ++i) {
    usable = imageFits(operandData(operands, i), first);
  }
  if (!usable) {
    report(slot, "kgda_BaseDataStackOperation", __LINE__, "Invalid operands for operation %d",
           code);
    return;
  }
  auto* result = static_cast<double*>(out->samples);
  const size_t count = size_t(sampleCount(first));
  if (hsv) {
    const KBaseData* value = first;
    const KBaseData* hue = operandData(operands, 4);
    const KBaseData* saturation = operandData(operands, 5);
    for (size_t i = 0; i < count; ++i) {
      result[i] = hsvComponent(fraction(hue, i), fraction(saturation, i), fraction(value, i),
                               code - KGDA_OP_HSV_RED);
    }
    return;
  }
  const KBaseData* channel = first;
  const KBaseData* black = operandData(operands, 3);
  const double top = typeTop(channel->pixelType);
  for (size_t i = 0; i < count; ++i) {
    double c = sampleAt(channel->samples, channel->pixelType, i);
    double k = sampleAt(black->samples, black->pixelType, i);
    result[i] = (top - c) * (top - k) / top;
  }
}

KHOST_API int32_t kgda_TestLastScalarCount(void) {
  std::lock_guard<std::mutex> guard(scalarLock);
  return static_cast<int32_t>(lastScalars.size());
}

KHOST_API double kgda_TestLastScalar(int32_t index) {
  std::lock_guard<std::mutex> guard(scalarLock);
  return index >= 0 && size_t(index) < lastScalars.size() ? lastScalars[size_t(index)] : 0.0;
}

KHOST_API int64_t kgda_TestOperationCount(void) { return operationCount.load(); }

}  // extern "C"
