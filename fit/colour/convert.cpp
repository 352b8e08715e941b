// HSV and CMYK to RGB: the host's stack operation does the colour arithmetic;
// these routines pick the operation, scale and convert its f64 result.
#include <array>

#include "colour/colour.h"
#include "kraster.h"
#include "support/report.h"

namespace fit {
namespace {

struct Conversion {
  const char* routine;
  std::array<int32_t, 3> codes;  // operation code of red, green, blue
  double scale;                  // applied to the host's results (1 leaves them)
  const char* allocationMessage;
  const char* layerMessage;
};

constexpr Conversion kHsv{"HSVtoRGB",
                          {KGDA_OP_HSV_RED, KGDA_OP_HSV_GREEN, KGDA_OP_HSV_BLUE},
                          255.0,
                          "Memory allocation error. Cannot convert HSV image",
                          "Undefined layer request for HSV to RGB conversion"};
constexpr Conversion kCmyk{"CYMKtoRGB",
                           {KGDA_OP_CMYK_RED, KGDA_OP_CMYK_GREEN, KGDA_OP_CMYK_BLUE},
                           1.0,
                           "Memory allocation error. Cannot convert CMYK image",
                           "Undefined layer request for CYMK to RGB conversion"};

// Deletes the output stack at scope end, into the caller's slot.
class OutputStack {
 public:
  OutputStack(KStack* stack, KErrReport** slot) : stack_(stack), slot_(slot) {}
  ~OutputStack() {
    if (stack_) kgda_BaseDataStackDelete(stack_, slot_);
  }
  OutputStack(const OutputStack&) = delete;
  OutputStack& operator=(const OutputStack&) = delete;
  KStack* get() const { return stack_; }

 private:
  KStack* stack_;
  KErrReport** slot_;
};

int32_t convert(const Conversion& how, void** pixelBlock, const KOperandList* operands, int32_t k,
                KErrReport** slot) {
  OwnedReport local;  // the conversion's own reports, printed here
  const KBaseData* image = operands->stacks[3]->layers[0];
  const int32_t rows = image->rows;
  const int32_t columns = image->columns;
  const int32_t pixelType = image->pixelType;

  KStack* made = kgda_BaseDataStackCreate(1, rows, columns, KPX_F64, KGDA_KIND_TILE, local.get());
  if (local.failed() || !made) {
    if (made) kgda_BaseDataStackDelete(made, local.get());
    FIT_REPORT(local.get(), how.routine, how.allocationMessage);
    return -1;
  }
  if (k < 0 || k > 2) {
    FIT_REPORT(local.get(), how.routine, how.layerMessage);
    kgda_BaseDataStackDelete(made, local.get());  // the caller's slot stays as it was
    return -1;
  }
  OutputStack output(made, slot);

  // From here the host calls report into the caller's slot, which the caller tests.
  kgda_BaseDataStackOperation(how.codes[k], output.get(), operands, slot);
  const int64_t count = int64_t{rows} * columns;
  auto* values = static_cast<double*>(output.get()->layers[0]->samples);
  if (how.scale != 1.0) {
    for (int64_t i = 0; i < count; ++i) values[i] *= how.scale;
  }
  kpxm_ConvertPixels(*pixelBlock, pixelType, values, KPX_F64, static_cast<int32_t>(count), slot);
  return 0;
}

}  // namespace

int32_t HSVtoRGB(void** pixelBlock, const KOperandList* operands, int32_t k, KErrReport** slot) {
  return convert(kHsv, pixelBlock, operands, k, slot);
}

int32_t CYMKtoRGB(void** pixelBlock, const KOperandList* operands, int32_t k, KErrReport** slot) {
  return convert(kCmyk, pixelBlock, operands, k, slot);
}

}  // namespace fit
