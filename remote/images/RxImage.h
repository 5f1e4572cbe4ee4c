#pragma once

#include "remote/context/RxObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// A remote image (type 1005): according to its kind it shows the frames of
// an image decoder, a bitmap the server sends in the image's packages, or a
// snapshot of a graphics context. Threads, ownership and death as RxObject.
class RxImage : public RxObjectImpl<RxContextType::kImage> {
 public:
  enum Kind : int32_t {
    kKindNone = 0,
    kKindDecoded = 1,
    kKindServerBitmap = 2,
    kKindSnapshot = 3,
  };

  // Integer attributes, read at creation except the size.
  static constexpr int32_t kKindAttribute = 0;
  static constexpr int32_t kDecoderAttribute = 1;
  // RxIntSize blob, in points (kinds 2 and 3); read whenever asked for.
  static constexpr int32_t kSizeAttribute = 2;
  static constexpr int32_t kGraphicsContextAttribute = 3;

  int32_t GetKind() const { return m_kind; }

  // The image is shown through an image decoder whose data is still the
  // server's compressed form. "RxContext" runner.
  virtual bool IsServerCompressed() const { return false; }
  // Asks the server for the full, uncompressed data. "RxContext" runner.
  virtual void RequestOriginalData() {}
  virtual RxIntSize GetSize() const { return RxIntSize(); }

 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxImage() override = default;

  int32_t m_kind = kKindNone;
};

}  // namespace quorvex
