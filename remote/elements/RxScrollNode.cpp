/*
 * Mirrors a server-side scroll node by decoding its packages and attribute 0 on the shared context
 * runner and storing the results under one lock that the getters also take. Each package handler
 * replaces a whole record, so readers get complete copies. Clones are built without a replicated
 * object and hold copied geometry, but for the two offsets they first look up the live node and
 * fall back to their own fields when none is listed. Calls to the live node and the final release
 * are made with this node's lock free.
 */
#include "remote/elements/RxScrollNode.h"


#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {

// Writes the low byte first whatever the host's byte order, so 258 becomes 02 01 00 00 and -1
// becomes four FF bytes. The unsigned copy keeps the shifts free of sign extension.
void AppendInt(std::string& out, int32_t value) {
  char bytes[4];
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  out.append(bytes, 4);
}

void AppendSize(std::string& out, const RxIntSize& size) {
  AppendInt(out, size.width);
  AppendInt(out, size.height);
}

void AppendRect(std::string& out, const RxIntRect& rect) {
  AppendInt(out, rect.x);
  AppendInt(out, rect.y);
  AppendInt(out, rect.width);
  AppendInt(out, rect.height);
}

void AppendBar(std::string& out, const RxScrollNode::ScrollBarInfo& bar) {
  AppendSize(out, bar.size);
  AppendRect(out, bar.firstRect);
  AppendRect(out, bar.secondRect);
}

}  // namespace

void RxScrollNode::CreateRemote(SmartPointer<RepObject> repObject) {
  // The new pointer is not kept here: the node holds a reference on itself, which OnDelete gives
  // up.
  if (repObject) new RxScrollNode(std::move(repObject));
}

RxScrollNode::RxScrollNode(SmartPointer<RepObject> repObject) : RxVersionObjectImpl(std::move(repObject)) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  // CreateClone passes null, so a clone stops here and registers no callbacks.
  if (!rep) return;
  rep->SetAttributeCallback(kScrollOffsetAttribute, this, &RxScrollNode::OnSetScrollOffset,
                            RxContext::SharedTaskRunner());
  RxReceiveOnContextRunner(rep, this, &RxScrollNode::OnPackage, this, &RxScrollNode::OnDelete);
}

void RxScrollNode::OnSetScrollOffset(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Anything but an 8-byte blob reads as 0, 0.
  const RxIntSize offset = value.As<RxIntSize>();
  ScopeLocker locker(m_lock);
  m_scrollOffset = offset;
}

void RxScrollNode::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  // Fields are read first and handed on only when Whole accepts the read, so a package cut short
  // leaves the stored values as they were. Unknown kinds are ignored.
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kFrameRectPackage: {
      RxIntRect rect;
      it >> rect;
      if (reader.Whole("RxScrollNode", ObjectId(), kind)) OnSetFrameRect(rect);
      break;
    }
    case kContentSizePackage: {
      RxIntSize size;
      it >> size;
      if (reader.Whole("RxScrollNode", ObjectId(), kind)) OnSetContentSize(size);
      break;
    }
    case kHorizontalScrollBarPackage:
    case kVerticalScrollBarPackage: {
      ScrollBarInfo info;
      // Both bars share one layout, and the kind travels along so that OnSetScrollBarInfo can pick
      // the record.
      it >> info.size >> info.firstRect >> info.secondRect;
      if (reader.Whole("RxScrollNode", ObjectId(), kind)) OnSetScrollBarInfo(kind, info);
      break;
    }
    default:
      break;
  }
}

void RxScrollNode::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  {
    // The inner scope frees the lock before Release, which may destroy the node and the lock with
    // it.
    ScopeLocker locker(m_lock);
    m_deleted = true;
  }
  Release();
}

void RxScrollNode::OnSetFrameRect(const RxIntRect& rect) {
  ScopeLocker locker(m_lock);
  m_frameRect = rect;
}

void RxScrollNode::OnSetContentSize(const RxIntSize& size) {
  ScopeLocker locker(m_lock);
  m_contentSize = size;
}

void RxScrollNode::OnSetScrollBarInfo(int kind, const ScrollBarInfo& info) {
  ScopeLocker locker(m_lock);
  if (kind == kVerticalScrollBarPackage) {
    m_vertical = info;
  } else if (kind == kHorizontalScrollBarPackage) {
    m_horizontal = info;
  }
}

std::string RxScrollNode::GetStateSignature() const {
  std::string out;
  // Counts four-byte integers: 4 for the frame, 2 for the content size and 10 for each bar (2 + 4
  // + 4), so 26 integers or 104 bytes.
  out.reserve(4 * (4 + 2 + 2 * 10));
  ScopeLocker locker(m_lock);
  AppendRect(out, m_frameRect);
  AppendSize(out, m_contentSize);
  AppendBar(out, m_vertical);
  AppendBar(out, m_horizontal);
  return out;
}

RxVersionObject* RxScrollNode::CreateClone() {
  auto* clone = new RxScrollNode(nullptr);
  ScopeLocker locker(m_lock);
  // The deleted flag and the remote scroll offset are not copied and keep their defaults in the
  // clone.
  ScopeLocker cloneLocker(clone->m_lock);
  clone->m_frameRect = m_frameRect;
  clone->m_contentSize = m_contentSize;
  clone->m_vertical = m_vertical;
  clone->m_horizontal = m_horizontal;
  clone->m_scrollOffset = m_scrollOffset;
  return clone;
}

SmartPointer<RxScrollNode> RxScrollNode::LiveNode() const {
  if (!IsCloneObject()) return nullptr;
  return RxContext::Instance()->GetObject<RxScrollNode>(ObjectId());
}

RxIntSize RxScrollNode::GetScrollOffset() const {
  // Goes one level deep at most, because LiveNode returns null on a node that is not a clone.
  if (SmartPointer<RxScrollNode> live = LiveNode()) return live->GetScrollOffset();
  ScopeLocker locker(m_lock);
  return m_scrollOffset;
}

RxIntSize RxScrollNode::GetRemoteScrollOffset() const {
  if (SmartPointer<RxScrollNode> live = LiveNode()) return live->GetRemoteScrollOffset();
  ScopeLocker locker(m_lock);
  return m_remoteScrollOffset;
}

void RxScrollNode::SetRemoteScrollOffset(const RxIntSize& offset) {
  {
    ScopeLocker locker(m_lock);
    if (!(m_remoteScrollOffset == offset)) m_remoteScrollOffset = offset;
  }
  // Runs after the own lock is released, so the two nodes' locks are not held together here.
  if (SmartPointer<RxScrollNode> live = LiveNode()) live->SetRemoteScrollOffset(offset);
}

RxIntRect RxScrollNode::GetFrameRect() const {
  ScopeLocker locker(m_lock);
  return m_frameRect;
}

RxIntSize RxScrollNode::GetContentSize() const {
  ScopeLocker locker(m_lock);
  return m_contentSize;
}

RxScrollNode::ScrollBarInfo RxScrollNode::GetVerticalScrollBar() const {
  ScopeLocker locker(m_lock);
  return m_vertical;
}

RxScrollNode::ScrollBarInfo RxScrollNode::GetHorizontalScrollBar() const {
  ScopeLocker locker(m_lock);
  return m_horizontal;
}

bool RxScrollNode::IsDeleted() const {
  ScopeLocker locker(m_lock);
  return m_deleted;
}

}  // namespace quorvex
