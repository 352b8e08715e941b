// The operations a host raster framework calls on the FIT format plug-in,
// found by name ("fit" + operation). The loader and the plug-in share this
// header so that the two sides agree on every signature.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FIT_EXPORT __attribute__((visibility("default")))
#else
#define FIT_EXPORT
#endif

/* Opaque handles the host keeps. */
typedef struct FitFile FitFile;
typedef struct FitLayer FitLayer;

/* Instance queries: lists and flag bytes allocated on the host heap, owned by the host. */
FIT_EXPORT int fitInstanceTitleListGet(int32_t* count, char*** list);
FIT_EXPORT int fitInstanceExtListGet(char*** list);
FIT_EXPORT int fitInstanceShortNameListGet(char*** list);
FIT_EXPORT int fitInstanceTemplateListGet(char*** list, int32_t* value);
FIT_EXPORT int fitInstanceMagicListGet(char*** list);
FIT_EXPORT int fitInstanceIsDirFlagsGet(uint8_t** flags);
FIT_EXPORT int fitInstanceFilterFlagsGet(uint8_t** flags);
FIT_EXPORT int fitInstanceCompressionTypesGet(int32_t* count, char*** list);
FIT_EXPORT int fitInstancePixelTypesGet(int32_t* count, char*** list);
FIT_EXPORT int fitInstanceLayerTypesGet(int32_t* count, char*** list);
FIT_EXPORT int fitInstanceSupportsUnicode(void);

/* Files. */
FIT_EXPORT int fitFileTitleIdentify(const char* path);
FIT_EXPORT FitFile* fitFileOpen(const char* path, const char* mode);
FIT_EXPORT int fitFileClose(FitFile* file);
FIT_EXPORT int fitFileLayerNamesGet(FitFile* file, int32_t* count, char*** names);

/* Layers. */
FIT_EXPORT int fitLayerOpen(FitFile* file, const char* name, int32_t* pixelType, int32_t* width,
                            int32_t* height, int32_t* zero, int32_t* tileWidth, int32_t* tileHeight,
                            FitLayer** layer);
FIT_EXPORT int fitLayerCreate(FitFile* file, char** name, int32_t pixelType, int32_t width,
                              int32_t height, int32_t ignored, const int32_t* tileWidth,
                              const int32_t* tileHeight, FitLayer** layer);
FIT_EXPORT int fitLayerClose(FitLayer* layer);
FIT_EXPORT int fitLayerDestroy(FitLayer* layer);
FIT_EXPORT int fitLayerLayerTypeRead(FitLayer* layer, int32_t* type);
FIT_EXPORT int fitLayerScalarStatisticsRead(FitLayer* layer, double* minimum, double* maximum);
FIT_EXPORT int fitLayerScalarStatisticsModTimeGet(FitLayer* layer, int64_t* time);

/* Tile reads. pixelBlock is the address of a word holding the destination. */
FIT_EXPORT void fitLayerRasterReadInitiate(FitLayer* layer, int32_t tileRow, int32_t tileColumn);
FIT_EXPORT int fitLayerRasterRead(FitLayer* layer, int32_t tileRow, int32_t tileColumn,
                                  void** pixelBlock);
FIT_EXPORT void fitLayerRasterReadCancel(FitLayer* layer, int32_t tileRow, int32_t tileColumn);

/* Map-to-pixel transform. */
FIT_EXPORT int fitLayerMapToPixelTransformRead(FitLayer* layer, char** projection, char** units,
                                               int32_t* count, void*** first, void*** second,
                                               void** block, char*** encoded, char*** names);

#ifdef __cplusplus
}
#endif
