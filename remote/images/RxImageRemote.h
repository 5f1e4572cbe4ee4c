#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "graphics/GxBitmap.h"
#include "protocol/RepObject.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/images/RxImage.h"

namespace quorvex {

class RxGraphicsContextRemote;
class RxImageDecoderRemote;
// The codec byte of server content (remote/elements/RxEmbeddedObject.h): a remote
// image takes 3 as PNG and every other value as JPEG.
enum CodecType : int32_t;

// The replication side of a remote image: reads kind, decoder and graphics
// context at creation, decompresses the bitmaps the server sends (each
// acknowledged before it is decoded, in arrival order, on the process-wide
// "ImageDecompressor" runner) and takes graphics-context snapshots. As a
// dynamic resource it tells the graphics contexts that drew it when its
// bitmap changes.
//
// Packages from the server: 0 bitmap (acknowledgement id, codec, two unused
// values, the compressed bytes); 2 take a snapshot. To the server: 1
// acknowledgement (the id).
//
// Threads: created on the replication context's socket thread; packages,
// snapshots and deletion on the "RxContext" runner; decompression on
// "ImageDecompressor"; the content read by drawing threads. The bitmap lock
// guards the bitmap. Ownership: reference counted, with a self reference
// until the server deletes the object; posted tasks hold references. Death as
// RxObject.
class RxImageRemote : public RxImage, public RxDynamicResourceImpl {
 public:
  enum PackageKind : uint8_t {
    kBitmap = 0,
    kAcknowledgement = 1,
    kSnapshot = 2,
  };
  // Kind, acknowledgement id, codec and the two unused values.
  static constexpr uint32_t kBitmapHeaderSize = 14;

  // The registry's factory for type 1005: makes the platform image, which
  // keeps itself alive until the server deletes it.
  static void CreateRemote(SmartPointer<RepObject> repObject);

  const SmartPointer<RxImageDecoderRemote>& GetImageDecoder() const { return m_decoder; }
  const SmartPointer<RxGraphicsContextRemote>& GetGraphicsContext() const { return m_graphicsContext; }
  // An image without content fetches its decoder's data: from the disk
  // cache, else from the server.
  void LoadImage();

  bool IsServerCompressed() const override;
  void RequestOriginalData() override;

  // "RxContext" runner: takes a snapshot now, or after the render trace is
  // unlocked.
  virtual void OnSyncGraphicsContext();
  virtual void PlatformSyncGraphicsContext() = 0;

  // "ImageDecompressor" runner: acknowledges, then decodes the bytes (taken)
  // and replaces the bitmap with the result, charged to the session's image
  // budget. A bitmap the budget refuses leaves none (the placeholder is
  // drawn) and one log line.
  void DecompressContent(BlockStream* data, CodecType codec, int unused1, int unused2, unsigned int ackId);
  void SendAck(unsigned int ackId);

  SmartPointer<GxBitmap> GetBitmap() const;
  // Waits until every bitmap posted so far has been decompressed.
  static bool WaitForDecompressorForTesting(uint32_t timeoutMs);

 protected:
  explicit RxImageRemote(SmartPointer<RepObject> repObject);
  ~RxImageRemote() override;

  mutable Lock m_bitmapLock;
  SmartPointer<GxBitmap> m_bitmap GUARDED_BY(m_bitmapLock);

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);
  static ThreadTaskRunner* DecompressorRunner();

  SmartPointer<RxImageDecoderRemote> m_decoder;
  SmartPointer<RxGraphicsContextRemote> m_graphicsContext;
};

}  // namespace quorvex
