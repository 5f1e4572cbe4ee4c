#pragma once

#include <string>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/context/RxValueTypes.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

// A remote scroll node (type 1013): a scrollable box of the page with its
// geometry, its scroll bars and two scroll offsets: the server's current one
// (attribute 0) and the one the last replayed command entering the node
// carried (the remote scroll offset). Render-trace walks read its frame
// rectangle; the frame views read everything.
//
// Threads: created on the socket thread; attribute, package and delete
// callbacks on the "RxContext" runner; the remote scroll offset set and read
// on drawing threads; read on the main thread. Every field is guarded by the
// node's lock. Ownership and death as RxObject: the server's deletion drops
// the self reference, and the node keeps answering its last values to the
// holders of other references.
class RxScrollNode : public RxVersionObjectImpl<RxContextType::kScrollNode> {
 public:
  static constexpr int32_t kScrollOffsetAttribute = 0;
  static constexpr uint8_t kFrameRectPackage = 0;
  static constexpr uint8_t kContentSizePackage = 1;
  static constexpr uint8_t kHorizontalScrollBarPackage = 2;
  static constexpr uint8_t kVerticalScrollBarPackage = 3;

  // One scroll bar: the room it takes (the vertical bar's width and the
  // horizontal bar's height come off the node's viewport) and two rectangles
  // kept as received.
  struct ScrollBarInfo {
    RxIntSize size;
    RxIntRect firstRect;
    RxIntRect secondRect;
    bool operator==(const ScrollBarInfo& other) const = default;
  };

  static void CreateRemote(SmartPointer<RepObject> repObject);

  // The frame rectangle, content size and both scroll-bar records; the
  // offsets are not part of it.
  std::string GetStateSignature() const override;
  // A node without a replicated object with a copy of the geometry and the
  // scroll offset (not the remote scroll offset).
  RxVersionObject* CreateClone() override;

  // Package handlers ("RxContext" runner).
  virtual void OnSetFrameRect(const RxIntRect& rect);
  virtual void OnSetContentSize(const RxIntSize& size);
  // Kind 3 sets the vertical record, kind 2 the horizontal one.
  virtual void OnSetScrollBarInfo(int kind, const ScrollBarInfo& info);

  // On a clone, the live node's offsets while one is listed under the id.
  RxIntSize GetScrollOffset() const;
  RxIntSize GetRemoteScrollOffset() const;
  // Stores a different offset; a clone passes the offset on to the live
  // node too.
  void SetRemoteScrollOffset(const RxIntSize& offset);

  RxIntRect GetFrameRect() const;
  RxIntSize GetContentSize() const;
  ScrollBarInfo GetVerticalScrollBar() const;
  ScrollBarInfo GetHorizontalScrollBar() const;
  bool IsDeleted() const;

 protected:
  explicit RxScrollNode(SmartPointer<RepObject> repObject);
  ~RxScrollNode() override = default;

 private:
  void OnSetScrollOffset(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);
  // The node listed under this clone's id, or null (also on a live node).
  SmartPointer<RxScrollNode> LiveNode() const;

  mutable Lock m_lock;
  bool m_deleted GUARDED_BY(m_lock) = false;
  RxIntRect m_frameRect GUARDED_BY(m_lock);
  RxIntSize m_contentSize GUARDED_BY(m_lock);
  ScrollBarInfo m_vertical GUARDED_BY(m_lock);
  ScrollBarInfo m_horizontal GUARDED_BY(m_lock);
  RxIntSize m_scrollOffset GUARDED_BY(m_lock);
  RxIntSize m_remoteScrollOffset GUARDED_BY(m_lock);
};

}  // namespace quorvex
