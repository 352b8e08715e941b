#include "output/crs.h"

#include <proj.h>

#include <climits>
#include <cstring>
#include <memory>

#include "base/failure.h"

namespace fithost {
namespace {

struct ContextFree {
  void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct ObjectFree {
  void operator()(PJ* p) const { proj_destroy(p); }
};
struct ListFree {
  void operator()(PJ_OBJ_LIST* l) const { proj_list_destroy(l); }
};
struct ConfidenceFree {
  void operator()(int* c) const { proj_int_list_destroy(c); }
};
using Context = std::unique_ptr<PJ_CONTEXT, ContextFree>;
using Object = std::unique_ptr<PJ, ObjectFree>;

// PROJ rates a match 70 when it is the same system under another name;
// below that the match is only approximate.
constexpr int kLeastConfidence = 70;
// GeoTIFF keys are shorts, and 32767 means "user-defined".
constexpr int kUserDefined = 32767;

// The EPSG code crs carries itself; 0 when it carries none.
int ownEpsgCode(const PJ* crs) {
  const char* authority = proj_get_id_auth_name(crs, 0);
  const char* code = proj_get_id_code(crs, 0);
  if (!authority || !code || std::strcmp(authority, "EPSG") != 0) return 0;
  char* end = nullptr;
  const long number = std::strtol(code, &end, 10);
  return end != code && *end == '\0' && number >= INT_MIN && number <= INT_MAX
             ? static_cast<int>(number)
             : 0;
}

// The EPSG code of the best match PROJ finds for crs; 0 when none is close.
int identifiedEpsgCode(PJ_CONTEXT* context, const PJ* crs) {
  int* raw = nullptr;
  std::unique_ptr<PJ_OBJ_LIST, ListFree> matches(
      proj_identify(context, crs, "EPSG", nullptr, &raw));
  std::unique_ptr<int, ConfidenceFree> confidence(raw);
  if (!matches || !confidence || proj_list_get_count(matches.get()) == 0) return 0;
  if (confidence.get()[0] < kLeastConfidence) return 0;
  const Object best(proj_list_get(context, matches.get(), 0));
  return best ? ownEpsgCode(best.get()) : 0;
}

}  // namespace

GeoCrs crsNamed(const std::string& text) {
  const Context context(proj_context_create());
  if (!context) throw Failure("PROJ cannot start");
  proj_log_level(context.get(), PJ_LOG_NONE);
  Object crs(proj_create(context.get(), text.c_str()));
  if (!crs || !proj_is_crs(crs.get()))
    throw UsageError("--srs takes EPSG:n or WKT of a coordinate system, not " + text);
  // A system given with its shift to WGS 84 is the system itself.
  if (proj_get_type(crs.get()) == PJ_TYPE_BOUND_CRS)
    crs.reset(proj_get_source_crs(context.get(), crs.get()));
  const PJ_TYPE type = crs ? proj_get_type(crs.get()) : PJ_TYPE_UNKNOWN;
  if (type != PJ_TYPE_PROJECTED_CRS && type != PJ_TYPE_GEOGRAPHIC_2D_CRS)
    throw UsageError("--srs takes a projected or two-dimensional geographic coordinate system; " +
                     text + " is neither");
  GeoCrs out;
  out.projected = type == PJ_TYPE_PROJECTED_CRS;
  out.epsg = ownEpsgCode(crs.get());
  if (out.epsg == 0) out.epsg = identifiedEpsgCode(context.get(), crs.get());
  if (out.epsg <= 0 || out.epsg >= kUserDefined)
    throw UsageError("--srs " + text +
                     " is no coordinate system with an EPSG code below 32767, which is what "
                     "GeoTIFF keys name; give EPSG:n");
  const char* name = proj_get_name(crs.get());
  out.name = name ? name : "EPSG:" + std::to_string(out.epsg);
  return out;
}

}  // namespace fithost
