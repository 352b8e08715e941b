// The on-disk FIT header: its fields, its decoder and its encoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format/layout.h"
#include "kCommon.h"

namespace fit {

// Byte offsets of the big-endian header fields.
namespace header {
inline constexpr int kSize = 80;      // bytes the header occupies
inline constexpr int kReadSize = 76;  // bytes an open reads and decodes
inline constexpr int kMagic = 0;
inline constexpr int kVersion = 2;
inline constexpr int kWidth = 4;
inline constexpr int kHeight = 8;
inline constexpr int kDepth = 12;
inline constexpr int kChannels = 16;
inline constexpr int kPixelType = 20;
inline constexpr int kInterleave = 24;
inline constexpr int kCoordinateSpace = 28;
inline constexpr int kColourModel = 32;
inline constexpr int kTileWidth = 36;
inline constexpr int kTileHeight = 40;
inline constexpr int kTileDepth = 44;  // not read; other readers want 1
inline constexpr int kTileChannels = 48;
inline constexpr int kMinimum = 56;
inline constexpr int kMaximum = 64;
inline constexpr int kDataOffset = 72;

// The two characters a FIT file begins with, and the one version it may have.
#define FIT_HEADER_MAGIC "IT"
inline constexpr char kMagicText[] = FIT_HEADER_MAGIC;
inline constexpr char kVersionText[] = "02";

// The routine every report about a header names.
inline constexpr const char* kRoutine = "readParameters";
}  // namespace header

using HeaderBytes = std::array<uint8_t, header::kSize>;

// True when bytes begin with the magic characters.
bool headerMagicMatches(std::span<const uint8_t> bytes);

// True when bytes begin with the magic characters and a version of two ASCII
// digits, known or not: a FIT header, as a host claims one among other
// formats' files (whose bytes may begin "IT" by chance) before the plug-in
// says whether it opens it.
bool headerBeginsAsFit(std::span<const uint8_t> bytes);

// Decodes the first header::kReadSize bytes into *layout: every field and the
// geometry that follows. A refused header leaves a report in *caller and *layout
// unchanged; the magic is not looked at.
void headerDecode(const HeaderBytes& bytes, FitLayout* layout, KErrReport** caller);

// The header of layout: magic, version, depth 1, tile depth 1, the pixel-type
// word of its index (0 for an index past 31), the stored fields, and at the
// tile channel count the channel count for BIP and BIL (other readers take
// the word for every interleave); the other unread bytes are 0. One channel
// is marked BIP (1), whatever layout.interleave says: its bytes are the same
// in every interleave, and some readers take only 1.
HeaderBytes headerEncode(const FitLayout& layout);

// The header's minimum and maximum fields, which begin at header::kMinimum:
// what a host rewrites of the header of a file whose tiles it changed in place.
std::array<uint8_t, 16> headerRangeEncode(double minimum, double maximum);

}  // namespace fit
