// The LIBFIT driver's dataset and band: one open FitFile, one band per layer,
// one GDAL block per FIT tile (turned in the upright view). Pixels are read
// through the plug-in and written by a PixelWriter that the writing room
// gives a new file or one opened for update; georeferencing and metadata go
// to the PAM sidecar.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/plugin.h"
#include "base/remote_fetch.h"
#include "common/file_layout.h"
#include "common/layers.h"
#include "common/statistics.h"
#include "gdal_pam.h"
#include "reading/upright.h"

namespace fitgdal {

// What a band knows of its layer when it is opened.
struct BandLayer {
  std::string name;
  int32_t channel = 0;  // the layer's place in the file's list, its stored channel
  LayerHandle handle;
  fit::host::LayerGeometry geometry;
  fit::host::SampleType sampleType;  // how its samples are counted
  double minimum = 0;
  double maximum = 0;
};

class FitRasterBand;

// What writes a dataset's pixels into its file, tile by tile, in place.
class PixelWriter {
 public:
  virtual ~PixelWriter() = default;
  // Writes block (x, y) of band from image into its stored tile; CE_Failure
  // after a CPLError.
  virtual CPLErr writeBlock(FitRasterBand& band, int x, int y, const void* image) = 0;
  // Ends the writing once every block is written, before the plug-in closes
  // the file: the header's range and, for a new file, its place at its path.
  // CE_Failure after a CPLError.
  virtual CPLErr close() = 0;
};

class FitDataset final : public GDALPamDataset {
 public:
  // GDAL's identify: TRUE when the plug-in identifies the file.
  static int Identify(GDALOpenInfo* info);
  // GDAL's open: the dataset, or null after a CPLError saying why.
  static GDALDataset* Open(GDALOpenInfo* info);
  // A new file being written at file, whose header is complete and whose
  // tiles are all there, opened for update and described as path, where it
  // will go; null after a CPLError.
  static std::unique_ptr<FitDataset> OpenNew(const std::string& file, const std::string& path);

  FitDataset(const FitDataset&) = delete;
  FitDataset& operator=(const FitDataset&) = delete;
  ~FitDataset() override;
  // The first of: the .aux.xml's geotransform, a world file's, the inverse of
  // the plug-in's map-to-pixel transform; turned north-up in the upright view.
  // CE_Failure when none is known.
  CPLErr GetGeoTransform(double* transform) override;
  // Keeps the geotransform in the .aux.xml; refused in the upright view,
  // since sidecars describe the file as stored.
  CPLErr SetGeoTransform(double* transform) override;
  // The world file, when one places the file, beside PAM's list.
  char** GetFileList() override;
  // The FIT and IMAGE_STRUCTURE domains come from the header and stay out of
  // the .aux.xml; every other domain is PAM's.
  char** GetMetadata(const char* domain) override;
  const char* GetMetadataItem(const char* name, const char* domain) override;
  char** GetMetadataDomainList() override;
  // Pixels are never written: a write is refused with a CPLError.
  CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                   int bufferWidth, int bufferHeight, GDALDataType type, int bandCount, int* bands,
                   GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                   GDALRasterIOExtraArg* extra) override;
  // Announces the window's tiles of the listed bands to the plug-in's read-ahead.
  CPLErr AdviseRead(int x, int y, int width, int height, int bufferWidth, int bufferHeight,
                    GDALDataType type, int bandCount, int* bands, char** options) override;

  const Plugin& plugin() const { return *plugin_; }
  // True when reads are announced ahead (the READ_AHEAD open option).
  bool readAhead() const { return readAhead_; }
  // True when tiles the file does not hold read as zeros (ALLOW_MISSING, or
  // pixels being written: a write into such a tile keeps zeros around it).
  bool allowMissing() const { return allowMissing_ || writer_; }
  // What the header says and the tiles the file holds.
  const fit::host::FileLayout& fileLayout() const { return fileLayout_; }
  // The turn of the upright view, or null in the view of the file as stored.
  const Turn* turn() const { return turn_ ? &*turn_ : nullptr; }
  // Refuses a pixel write with a CPLError naming the file and why.
  CPLErr refuseWrite() const;
  // On a network file system, starts fetching the stored tiles of the listed
  // bands (all when null) under the window that are not at hand, and with
  // read-ahead those of the window below it too; nothing elsewhere.
  void fetchAhead(int x, int y, int width, int height, int bandCount, const int* bands);

  // Gives the dataset the writer of its pixels.
  void setPixelWriter(std::unique_ptr<PixelWriter> writer);
  // Why pixel writes are refused, when no writer can be given.
  void setWriteRefusal(std::string why) { writeRefusal_ = std::move(why); }
  // The writer of the pixels; null when they are read-only.
  PixelWriter* pixelWriter() const { return writer_.get(); }
  // The band of a stored channel; null for none.
  FitRasterBand* bandOfChannel(int32_t channel) const;
  // After a write of stored tile (r, c) of channel (of every channel for
  // BIP and BIL), which leaves tiles in the file: withdraws its announced
  // reads, and has the plug-in open the file again before its next read when
  // it may keep the old samples or does not know of the new tiles.
  void tileRewritten(int32_t channel, int32_t r, int32_t c, const fit::TileCount& tiles);
  // True once the plug-in reads the file as it is now, opening it again when
  // a write made that necessary; false after a CPLError.
  bool pluginCurrent();

 private:
  FitDataset(const Plugin& plugin, FileHandle file, fit::host::FileLayout fileLayout);
  // The plug-in's file at path, opened for reading, and for writing when
  // asked and the file holds all its tiles (its close then writes nothing);
  // null after a CPLError. *writable says which.
  static FitFile* openPluginFile(const Plugin& plugin, const std::string& path, bool useMemmap,
                                 bool wantWritable, bool* writable);
  // Opens path through the plug-in with its layers and bands, with access;
  // the plug-in opens it for writing when pixelsWritable and the file holds
  // all its tiles. fetcher, made before the open, serves a remote file's
  // reads. Null after a CPLError.
  static std::unique_ptr<FitDataset> openBands(const Plugin& plugin, const std::string& path,
                                               const fit::host::LayoutRead& layout, bool useMemmap,
                                               GDALAccess access, bool pixelsWritable,
                                               std::unique_ptr<RemoteFetcher> fetcher);
  // Opens every layer of the file; false after a CPLError.
  bool openLayers(std::vector<BandLayer>* layers);
  // Adds one band per layer; false after a CPLError for an unusable geometry.
  bool addBands(std::vector<BandLayer>& layers);
  // Reads the geotransform through the first layer's map-to-pixel transform.
  void readGeoTransform(FitLayer* layer);
  // Reads a world file beside the file, when there is one.
  void readWorldFile(GDALOpenInfo* info);
  // Puts the header's items and the band order into the FIT and IMAGE_STRUCTURE domains.
  void describeLayout(const std::vector<BandLayer>& layers);
  // The geotransform of the file as stored, by the order GetGeoTransform gives.
  bool storedGeoTransform(double* transform);
  // The listed bands when all of them read the request directly (see
  // readsDirect); empty otherwise.
  std::vector<FitRasterBand*> directBands(int x, int y, int width, int height, int bufferWidth,
                                          int bufferHeight, GDALDataType type, int bandCount,
                                          const int* bands);
  // True when every listed band reads the window as zeros (see FitRasterBand::readsAsZeros).
  bool bandsReadAsZeros(int x, int y, int width, int height, int bandCount, const int* bands);
  // Turns the raster north-up; false after a CPLError when no turn does.
  bool turnUpright();

  const Plugin* plugin_;
  FileHandle file_;
  fit::host::FileLayout fileLayout_;
  // Where the plug-in opens the file, how, and whether it must open it again.
  std::string pluginFilePath_;
  bool useMemmap_ = false;
  bool pluginWritable_ = false;
  bool pluginStale_ = false;
  std::unique_ptr<PixelWriter> writer_;
  std::string writeRefusal_;
  bool readAhead_ = false;
  bool allowMissing_ = false;
  std::optional<GeoTransform> geoTransform_;
  std::optional<GeoTransform> worldTransform_;
  std::string worldFile_;
  std::optional<Turn> turn_;
  GDALMultiDomainMetadata layoutMetadata_;
  std::unique_ptr<RemoteFetcher> fetcher_;  // for a file on a network file system
};

// Writes zeros of type into a width by height buffer with GDAL's spacings.
void fillZeros(uint8_t* data, int width, int height, GDALDataType type, GSpacing pixelSpace,
               GSpacing lineSpace);

// The GDAL colour of what a layer name means.
GDALColorInterp colourOf(fit::host::LayerMeaning meaning);

class FitRasterBand final : public GDALPamRasterBand {
 public:
  // Band number band of dataset over layer; type is its GDAL type.
  FitRasterBand(FitDataset* dataset, int band, BandLayer layer, GDALDataType type);
  FitRasterBand(const FitRasterBand&) = delete;
  FitRasterBand& operator=(const FitRasterBand&) = delete;
  ~FitRasterBand() override;

  // Reads the tile (x, y) into image with one fitLayerRasterRead; in the
  // upright view, the stored tiles under the turned block.
  CPLErr IReadBlock(int x, int y, void* image) override;
  // Writes the tile (x, y) through the dataset's pixel writer; refused when
  // the pixels are read-only.
  CPLErr IWriteBlock(int x, int y, void* image) override;
  // Refuses writes of read-only pixels at once, before GDAL's cache takes them.
  CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                   int bufferWidth, int bufferHeight, GDALDataType type, GSpacing pixelSpace,
                   GSpacing lineSpace, GDALRasterIOExtraArg* extra) override;
  // With read-ahead on, withdraws this band's earlier unread announcements
  // and announces the stored tiles under the window.
  CPLErr AdviseRead(int x, int y, int width, int height, int bufferWidth, int bufferHeight,
                    GDALDataType type, char** options) override;
  // Statistics counted by the host library over the band's tiles (a sample of
  // them when approxOK, the blocks GDAL's own computation samples), stored
  // in PAM as GDAL stores them; GDAL's own computation where a no-data value
  // or mask, an overview or the upright view's turn decides what it reads.
  CPLErr ComputeStatistics(int approxOK, double* minimum, double* maximum, double* mean,
                           double* standardDeviation, GDALProgressFunc progress,
                           void* progressData) override;
  // The extremes as ComputeStatistics counts them; with approxOK the known
  // ones first, as GDAL's own computation.
  CPLErr ComputeRasterMinMax(int approxOK, double* minMax) override;
  // The header's statistics, when it holds any.
  double GetMinimum(int* success) override;
  double GetMaximum(int* success) override;
  // The colour the .aux.xml gives the band, else the meaning the layer name
  // holds, as the host library reads it; grey for the first band only.
  GDALColorInterp GetColorInterpretation() override;
  // Sets the block size and the band size of the upright view.
  void turn(const Turn& turn);

  // The file's channel this band reads.
  int32_t storedChannel() const { return layer_.channel; }
  // The band's layer; null once closed.
  FitLayer* layer() const { return layer_.handle.get(); }
  // The stored channel the band shows.
  int32_t channel() const { return layer_.channel; }
  // Withdraws unread announcements and closes the layer; later reads fail.
  void closeLayer();
  // Opens the band's layer again in file; false when the plug-in refuses.
  bool reopenLayer(FitFile* file);
  // Withdraws the announced read of tile (r, c) and forgets its decoded samples.
  void forgetTile(int32_t r, int32_t c);
  // True when the window lies wholly in tiles the file lacks and they may read as zeros.
  bool readsAsZeros(int x, int y, int width, int height) const;
  const FitDataset& dataset() const;
  // The layer's geometry as the plug-in opened it.
  const fit::host::LayerGeometry& geometry() const { return layer_.geometry; }
  // With read-ahead on, announces the tiles of tile row r from firstColumn
  // to lastColumn that are not announced yet, not at hand and held by the file.
  void announceRow(int64_t r, int32_t firstColumn, int32_t lastColumn);
  // The samples of tile (r, c) as the band shows them, in *samples: GDAL's
  // block when it holds one (*locked, whose lock the caller drops), else
  // decoded by the plug-in into `into` (a whole tile); null for a tile the
  // file lacks that reads as zeros. CE_Failure, and a CPLError, when the
  // file lacks it and it may not read as zeros, as IReadBlock.
  CPLErr tileSamples(int32_t r, int32_t c, uint8_t* into, const uint8_t** samples,
                     GDALRasterBlock** locked);
  // With read-ahead on, withdraws this band's unread announcements before a
  // new window; false after a CPLError for a window outside the band.
  bool startAnnouncing(int x, int y, int width, int height);
  // With read-ahead on, announces stored tile (r, c) unless it is at hand or missing.
  void announce(int32_t r, int32_t c);

  // Stored tile rows and columns, first to last.
  struct TileRange {
    int32_t firstRow, lastRow, firstColumn, lastColumn;
  };
  // The stored tiles under a window of this band, turned or not.
  TileRange storedTilesUnder(int x, int y, int width, int height) const;
  // Adds the byte ranges of the stored tiles under the window that are
  // neither in GDAL's block cache nor decoded by the upright view.
  void addStoredTileBytes(int x, int y, int width, int height, std::vector<ByteRange>* out);

 private:
  void cancelAnnounced();
  const Plugin& plugin() const;
  // True when the file holds every stored tile that tile (r, c) of this layer decodes from.
  bool tileHeld(int32_t r, int32_t c) const;
  // Stored tile (r, c) into destination; zeros, or a CPLError, when the file lacks it.
  CPLErr readTile(int32_t r, int32_t c, void* destination);
  // The view's block (x, y) from the stored tiles under it.
  CPLErr readTurnedBlock(int x, int y, void* image);
  // Stored tile (r, c), decoded once while it stays among the last few used.
  const std::vector<uint8_t>* cachedTile(int32_t r, int32_t c);
  // How many decoded stored tiles the upright view keeps.
  size_t decodedTilesKept() const;
  // Copies the pixels of the block at view (x0, y0), columns by rows, that
  // come from stored tile (r, c) into out.
  void copyTurnedFrom(const std::vector<uint8_t>& tile, int32_t r, int32_t c, int64_t x0,
                      int64_t y0, int64_t columns, int64_t rows, uint8_t* out) const;

  // True when the host library's statistics may stand for GDAL's over the
  // tiles that approxOK chooses.
  bool countsOwnStatistics(bool approxOK);
  // Counts the samples of the tiles GDAL's computation reads (every stored
  // tile, or with approxOK its sample of them) into *counted, *sampled the
  // pixels they cover; CE_Failure after a CPLError.
  CPLErr countSamples(bool approxOK, GDALProgressFunc progress, void* progressData,
                      fit::host::StatisticsAccumulator* counted, int64_t* sampled);

  // True when stored tile (r, c) is in GDAL's block cache, or decoded by the upright view.
  bool tileAtHand(int32_t r, int32_t c);

  struct DecodedTile {
    int64_t key;
    std::vector<uint8_t> samples;
  };

  BandLayer layer_;
  int32_t tileBytes_;
  // Bytes of decoded stored tiles the upright view may keep.
  int64_t keptBytes_ = 0;
  // The upright view's last decoded stored tiles, most recent first: a turned
  // block that straddles stored tiles shares them with its neighbours.
  std::list<DecodedTile> decoded_;
  // The layer's tiles across, known from the start (GDAL sets nBlocksPerRow
  // only at the first block access, after an AdviseRead may have come).
  int64_t tilesAcross_;
  // Tiles announced and not yet read, as row * tiles across + column.
  std::unordered_set<int64_t> announced_;
};

}  // namespace fitgdal
