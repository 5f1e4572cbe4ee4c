#pragma once

#include "remote/RxRenderEnums.h"
#include "remote/RxValueTypes.h"
#include "remote/RxVersionObject.h"

namespace quorvex {

// A remote scroll node (type 1013): a versioned object whose frame rectangle
// render-trace walks read and whose remote scroll offset scroll commands set.
// Threads: created on the socket thread, changed on the "RxContext" runner or
// by a drawing thread holding the shared lock. Ownership and death as
// RxObject: the server's deletion drops the self reference.
class RxScrollNode : public RxVersionObjectImpl<RxContextType::kScrollNode> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

  RxVersionObject* CreateClone() override;

  // Stores a different offset; on a clone, the live node of the same id
  // takes it too.
  void SetRemoteScrollOffset(const RxIntSize& offset);
  // On a clone, the live node's offset when it still exists.
  RxIntSize GetRemoteScrollOffset() const;

  const RxIntRect& GetFrameRect() const { return m_frameRect; }
  void SetFrameRect(const RxIntRect& rect) { m_frameRect = rect; }

 protected:
  explicit RxScrollNode(SmartPointer<RepObject> repObject);
  ~RxScrollNode() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);

  RxIntRect m_frameRect;
  RxIntSize m_remoteScrollOffset;
};

}  // namespace quorvex
