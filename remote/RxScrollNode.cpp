/*
 * Keeps a scroll node's frame and offset, and lets clones held by traces share the live node's
 * offset. Setting on a clone writes its own copy and then the live node; reading prefers the live
 * node.
 */
#include "remote/RxScrollNode.h"

#include "base/thread/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxScrollNode::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxScrollNode(std::move(repObject));
}

RxScrollNode::RxScrollNode(SmartPointer<RepObject> repObject) : RxVersionObjectImpl(std::move(repObject)) {
  // A clone is built with null and so gets no delete callback.
  if (GetRepObject()) {
    GetRepObject()->SetDeleteCallback(this, &RxScrollNode::OnRepObjectDeleted, RxContext::SharedTaskRunner());
  }
}

void RxScrollNode::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

RxVersionObject* RxScrollNode::CreateClone() {
  auto* clone = new RxScrollNode(nullptr);
  // The frame is frozen in the clone, whereas the offset copied next serves only when no live node
  // is found.
  clone->m_frameRect = m_frameRect;
  clone->m_remoteScrollOffset = m_remoteScrollOffset;
  return clone;
}

void RxScrollNode::SetRemoteScrollOffset(const RxIntSize& offset) {
  if (offset == m_remoteScrollOffset) return;
  m_remoteScrollOffset = offset;
  if (!IsCloneObject()) return;
  if (SmartPointer<RxScrollNode> live = RxContext::Instance()->GetObject<RxScrollNode>(ObjectId())) {
    live->SetRemoteScrollOffset(offset);
  }
}

RxIntSize RxScrollNode::GetRemoteScrollOffset() const {
  if (IsCloneObject()) {
    if (SmartPointer<RxScrollNode> live = RxContext::Instance()->GetObject<RxScrollNode>(ObjectId())) {
      return live->GetRemoteScrollOffset();
    }
  }
  // Reached by a live node, or by a clone whose live node is gone.
  return m_remoteScrollOffset;
}

}  // namespace quorvex
