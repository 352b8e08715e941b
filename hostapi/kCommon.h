// kCommon: the host's common services as the plug-in calls them.
// The platform's stand-in compiles against this same header, so a signature
// cannot drift between the two sides.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KHOST_API __attribute__((visibility("default")))
#else
#define KHOST_API
#endif

/* Host pixel-type codes, as base data, stacks and pixel conversion use them. */
enum {
  KPX_U1 = 0,
  KPX_U8 = 3,
  KPX_S8 = 4,
  KPX_U16 = 5,
  KPX_S16 = 6,
  KPX_U32 = 7,
  KPX_S32 = 8,
  KPX_F32 = 9,
  KPX_F64 = 10
};

/* ---- Error reports ---------------------------------------------------- */

/* One report of a chain; the newest report holds the older ones. */
typedef struct KErrReport KErrReport;

/* Makes a report of routine, line and severity whose message is printf-style
   from format and the arguments up to a closing null; chains previous beneath
   it and returns the new head. */
KHOST_API KErrReport* kerr_CreateErrorReport(const char* routine, int line, int severity,
                                             KErrReport* previous, const char* format, ...);
/* Writes the whole chain to stderr, newest first, one line a report. */
KHOST_API void kerr_PrintErrorReport(KErrReport* report, int flags, int reserved);
/* Frees the chain held by *variable and leaves the variable null. */
KHOST_API void kerr_DeleteErrorReportEx(KErrReport** variable);
/* Returns a deep copy of the chain, or null when it cannot be made. */
KHOST_API KErrReport* kerr_ErrorReportDuplicate(const KErrReport* report);

/* ---- Memory ----------------------------------------------------------- */

/* Returns a zero-filled block of count * size bytes, or null. */
KHOST_API void* kmsc_HeapCalloc(size_t count, size_t size);
/* Releases a block of the host heap; null is accepted. */
KHOST_API void kmsc_HeapFree(void* block);
/* Returns a host-heap copy of size bytes at address, or null. */
KHOST_API void* kmsc_MemDup(const void* address, size_t size);

/* ---- Strings and text ------------------------------------------------- */

/* Returns a host-heap copy of text, or null. */
KHOST_API char* kstr_Duplicate(const char* text);
/* Returns a host-heap copy of the environment variable's value, or null when unset. */
KHOST_API char* kstr_GetEnv(const char* name);
/* Formats printf-style; with a null buffer returns a new host-heap string. */
KHOST_API char* kstr_Sprintf(char* buffer, const char* format, ...);
/* Returns the first occurrence of part in text, or null. */
KHOST_API const char* kstr_SubString(const char* text, const char* part);
/* Compares two texts; 0 when equal. Null sorts before any text. */
KHOST_API int ktxt_Text_strcmp(const char* a, const char* b);
/* Returns the first occurrence of character in text, or null. */
KHOST_API const char* ktxt_Text_strchr(const char* text, int character);
/* Returns the leading decimal integer of text (0 when there is none). */
KHOST_API long ktxt_Text_atol(const char* text);

/* ---- Files ------------------------------------------------------------ */

typedef struct KFile KFile;

/* Opens path in mode "rb", "r+b" or "w+b"; null with a report on failure. */
KHOST_API KFile* kfio_Open(const char* path, const char* mode, KErrReport** slot);
/* Closes the handle; null is accepted. */
KHOST_API void kfio_Close(KFile* file, KErrReport** slot);
/* Answers 1 for a name the host skips as a file (a directory), else 0. */
KHOST_API int kfio_FileNameExistAsFileOrDir(const char* path, int flags);
/* Non-zero when path exists. */
KHOST_API int kfio_FileExists(const char* path, KErrReport** slot);
/* Size of the file in bytes; a report for a missing file or one of 2 GiB or more. */
KHOST_API int32_t kfio_FileSizeGet(const char* path, KErrReport** slot);
/* Moves the sequential position; whence 0 start, 1 current, 2 end. */
KHOST_API int kfio_Seek(KFile* file, int32_t offset, int whence, KErrReport** slot);
/* Reads count bytes at the sequential position; returns the number read. */
KHOST_API int32_t kfio_ReadSeq(KFile* file, void* buffer, int32_t count, KErrReport** slot);
/* fseek-compatible move of the sequential position; 0 on success. */
KHOST_API int kfio_CompatibleFseek(KFile* file, int32_t offset, int whence);
/* Current sequential position. */
KHOST_API int32_t kfio_Tell(KFile* file, KErrReport** slot);
/* Positioned read; leaves the sequential position alone; returns bytes read. */
KHOST_API int32_t kfio_ReadDirect(KFile* file, uint32_t offset, void* buffer, uint32_t count,
                                  KErrReport** slot);
/* Positioned write; leaves the sequential position alone; returns bytes written. */
KHOST_API int32_t kfio_WriteDirect(KFile* file, uint32_t offset, const void* buffer, uint32_t count,
                                   KErrReport** slot);
/* Maps [*offset, *offset + *length) shared, aligning *offset down to a page and
   growing *length to match; returns the address of *offset, or (void*)-1
   (also when the host's table of live mappings, which its guard reads, is full). */
KHOST_API void* kfio_Mmap(KFile* file, uint32_t* offset, uint32_t* length, int write,
                          KErrReport** slot);
/* Gives a mapping made by kfio_Mmap back. */
KHOST_API void kfio_Munmap(void* address, uint32_t length, KErrReport** slot);
/* 1 when the mapping of kfio_Mmap that holds address has lost pages: its file
   shrank under it and a read or write touched a page the file no longer has,
   which the host's mapping guard then filled with zeros; else 0. */
KHOST_API int kfio_MmapPagesLost(const void* address);

/* ---- Files past 2 GiB ------------------------------------------------- */
/* The same calls with 64-bit sizes and offsets, for files of 2 GiB and more.
   Counts stay 32-bit: one call moves at most INT32_MAX bytes. */

/* Size of the file in bytes, at any size; -1 with a report for a missing file. */
KHOST_API int64_t kfio_FileSizeGet64(const char* path, KErrReport** slot);
/* kfio_Seek with a 64-bit offset; the position may be anywhere from 0 to INT64_MAX. */
KHOST_API int kfio_Seek64(KFile* file, int64_t offset, int whence, KErrReport** slot);
/* Current sequential position, at any size; -1 with a report on failure. */
KHOST_API int64_t kfio_Tell64(KFile* file, KErrReport** slot);
/* Positioned read at a 64-bit offset; leaves the sequential position alone. */
KHOST_API int32_t kfio_ReadDirect64(KFile* file, uint64_t offset, void* buffer, uint32_t count,
                                    KErrReport** slot);
/* Positioned write at a 64-bit offset; leaves the sequential position alone.
   A write past the end extends the file, and the bytes between read as zeros. */
KHOST_API int32_t kfio_WriteDirect64(KFile* file, uint64_t offset, const void* buffer,
                                     uint32_t count, KErrReport** slot);
/* kfio_Mmap with a 64-bit offset and length: maps [*offset, *offset + *length)
   at any offset of the file, aligning *offset down to a page and growing
   *length to match; returns the address of *offset, or (void*)-1. */
KHOST_API void* kfio_Mmap64(KFile* file, uint64_t* offset, uint64_t* length, int write,
                            KErrReport** slot);
/* Gives a mapping made by kfio_Mmap64 back. */
KHOST_API void kfio_Munmap64(void* address, uint64_t length, KErrReport** slot);

/* ---- Preferences ------------------------------------------------------ */

/* The boolean preference name of category, or def when it is unset. */
KHOST_API int kpmg_GetBooleanPreference(const char* category, const char* name, int def,
                                        KErrReport** slot);

/* ---- Linked lists ----------------------------------------------------- */

/* Every list node begins with these links. */
typedef struct KListNode {
  struct KListNode* next;
  struct KListNode* prev;
} KListNode;

/* Adds node to list; where 2 puts it first. Returns the new head. */
KHOST_API KListNode* kllm_AddToList(KListNode* list, int where, KListNode* node);
/* Unlinks node and returns the head of the list that remains. */
KHOST_API KListNode* kllm_DeleteFromList(KListNode* node);
/* Unlinks node without freeing it. */
KHOST_API void kllm_Delete(KListNode* node);
/* Last node of the list, or null. */
KHOST_API KListNode* kllm_End(KListNode* list);
/* Number of nodes in the list. */
KHOST_API int32_t kllm_Count(KListNode* list);

/* ---- Generic data ------------------------------------------------------ */

/* A matrix of samples, row-major. */
typedef struct KBaseData {
  int32_t rows;
  int32_t columns;
  int32_t pixelType;
  int32_t reserved;
  void* samples;
} KBaseData;

/* A stack of base data layers. */
typedef struct KStack {
  int32_t layerCount;
  int32_t reserved;
  KBaseData** layers;
  int32_t reserved2;
} KStack;

/* The operands of a stack operation. */
typedef struct KOperandList {
  int32_t count;
  KStack** stacks;
  int32_t reserved;
} KOperandList;

/* Kinds of base data: a tile of samples, or a single value. */
enum { KGDA_KIND_SCALAR = 0, KGDA_KIND_TILE = 3 };

/* Codes of the stack operation: red, green and blue of an HSV image, then of a CMYK image. */
enum {
  KGDA_OP_HSV_RED = 110,
  KGDA_OP_HSV_GREEN = 111,
  KGDA_OP_HSV_BLUE = 112,
  KGDA_OP_CMYK_RED = 113,
  KGDA_OP_CMYK_GREEN = 114,
  KGDA_OP_CMYK_BLUE = 115
};

/* Makes a rows x columns base data of pixelType with zero-filled samples. */
KHOST_API KBaseData* kgda_BaseDataCreate(int32_t rows, int32_t columns, int32_t pixelType,
                                         int32_t kind, int32_t flags, KErrReport** slot);
/* Frees the base data and its samples; null is accepted. */
KHOST_API void kgda_BaseDataDelete(KBaseData* data, KErrReport** slot);
/* Copies rows x columns samples from the buffer into the base data's own storage. */
KHOST_API void kgda_BaseDataSet(KBaseData* data, const void* samples, int32_t a, int32_t b,
                                KErrReport** slot);
/* Sets the single value of a 1 x 1 base data. */
KHOST_API void kgda_BaseDataSetScalar(KBaseData* data, double value, int32_t a, int32_t b,
                                      KErrReport** slot);
/* Makes a stack of layers base data of rows x columns of a KGDA_KIND_* kind. */
KHOST_API KStack* kgda_BaseDataStackCreate(int32_t layers, int32_t rows, int32_t columns,
                                           int32_t pixelType, int32_t kind, KErrReport** slot);
/* Frees the stack and the base data of its layers; null is accepted. */
KHOST_API void kgda_BaseDataStackDelete(KStack* stack, KErrReport** slot);
/* Runs a KGDA_OP_* operation into layer 0 of output from the operands. */
KHOST_API void kgda_BaseDataStackOperation(int32_t code, KStack* output,
                                           const KOperandList* operands, KErrReport** slot);

/* ---- Dictionaries and designs ----------------------------------------- */

typedef struct KMifDictionary KMifDictionary;

/* One self-describing design; the name is its third field. */
typedef struct KMifDesign {
  int32_t kind;
  int32_t valueCount;
  char* name;
  double* values;
} KMifDesign;

/* Makes an empty dictionary. */
KHOST_API KMifDictionary* kmif_DictionaryCreate(KErrReport** slot);
/* Adds a copy of the design to the dictionary. */
KHOST_API void kmif_DictionaryAddDesign(KMifDictionary* dictionary, const KMifDesign* design,
                                        KErrReport** slot);
/* Encodes the dictionary as JSON text in a new host-heap string. */
KHOST_API char* kmif_DictionaryEncodeToString(const KMifDictionary* dictionary, KErrReport** slot);
/* Frees the dictionary; null is accepted. */
KHOST_API void kmif_DictionaryDestroy(KMifDictionary* dictionary);
/* Frees a design made by the host; null is accepted. */
KHOST_API void kmif_DesignDestroy(KMifDesign* design);

#ifdef __cplusplus
}
#endif
