#pragma once

#include "remote/RxObject.h"
#include "remote/RxValueTypes.h"

namespace quorvex {

// A remote image (type 1005). Threads, ownership and death as RxObject.
class RxImage : public RxObjectImpl<RxContextType::kImage> {
 public:
  // The image is shown through an image decoder whose data is still the
  // server's compressed form. "RxContext" runner.
  virtual bool IsServerCompressed() const { return false; }
  // Asks the server for the full, uncompressed data. "RxContext" runner.
  virtual void RequestOriginalData() {}
  virtual RxIntSize GetSize() const { return RxIntSize(); }

 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxImage() override = default;
};

}  // namespace quorvex
