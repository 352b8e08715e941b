// The LIBFIT driver's dataset and band: one open FitFile, one band per layer,
// one GDAL block per FIT tile.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/layers.h"
#include "gdal_pam.h"
#include "plugin.h"

namespace fitgdal {

// GDAL's order: x = g[0] + P g[1] + L g[2], y = g[3] + P g[4] + L g[5], where
// (P, L) count from the outer corner of the first pixel.
using GeoTransform = std::array<double, 6>;

// What a band knows of its layer when it is opened.
struct BandLayer {
  std::string name;
  LayerHandle handle;
  fit::host::LayerGeometry geometry;
  double minimum = 0;
  double maximum = 0;
};

class FitDataset final : public GDALPamDataset {
 public:
  // GDAL's identify: TRUE when the plug-in identifies the file.
  static int Identify(GDALOpenInfo* info);
  // GDAL's open: the dataset, or null after a CPLError saying why.
  static GDALDataset* Open(GDALOpenInfo* info);

  FitDataset(const FitDataset&) = delete;
  FitDataset& operator=(const FitDataset&) = delete;
  ~FitDataset() override;
  // The inverse of the plug-in's map-to-pixel transform; CE_Failure when the
  // file's coordinate space gives none.
  CPLErr GetGeoTransform(double* transform) override;
  // Announces the window's tiles of the listed bands to the plug-in's read-ahead.
  CPLErr AdviseRead(int x, int y, int width, int height, int bufferWidth, int bufferHeight,
                    GDALDataType type, int bandCount, int* bands, char** options) override;

  const Plugin& plugin() const { return *plugin_; }
  // True when reads are announced ahead (the READ_AHEAD open option).
  bool readAhead() const { return readAhead_; }

 private:
  FitDataset(const Plugin& plugin, FileHandle file, bool readAhead);
  // Opens every layer of the file; false after a CPLError.
  bool openLayers(std::vector<BandLayer>* layers);
  // Adds one band per layer; false after a CPLError for an unusable geometry.
  bool addBands(std::vector<BandLayer>& layers);
  // Reads the geotransform through the first layer's map-to-pixel transform.
  void readGeoTransform(FitLayer* layer);

  const Plugin* plugin_;
  FileHandle file_;
  bool readAhead_;
  std::optional<GeoTransform> geoTransform_;
};

class FitRasterBand final : public GDALPamRasterBand {
 public:
  // Band number band of dataset over layer; type is its GDAL type.
  FitRasterBand(FitDataset* dataset, int band, BandLayer layer, GDALDataType type);
  FitRasterBand(const FitRasterBand&) = delete;
  FitRasterBand& operator=(const FitRasterBand&) = delete;
  ~FitRasterBand() override;

  // Reads the tile (x, y) into image with one fitLayerRasterRead.
  CPLErr IReadBlock(int x, int y, void* image) override;
  // With read-ahead on, withdraws this band's earlier unread announcements
  // and announces the tiles of the window.
  CPLErr AdviseRead(int x, int y, int width, int height, int bufferWidth, int bufferHeight,
                    GDALDataType type, char** options) override;
  // The header's statistics, when it holds any.
  double GetMinimum(int* success) override;
  double GetMaximum(int* success) override;
  // The meaning the layer name holds, as the host library reads it.
  GDALColorInterp GetColorInterpretation() override;

  // The band's layer; null once closed.
  FitLayer* layer() const { return layer_.handle.get(); }
  // Withdraws unread announcements and closes the layer; later reads fail.
  void closeLayer();

 private:
  void cancelAnnounced();
  const Plugin& plugin() const;

  BandLayer layer_;
  // The layer's tiles across, known from the start (GDAL sets nBlocksPerRow
  // only at the first block access, after an AdviseRead may have come).
  int64_t tilesAcross_;
  // Tiles announced and not yet read, as row * tiles across + column.
  std::unordered_set<int64_t> announced_;
};

}  // namespace fitgdal
