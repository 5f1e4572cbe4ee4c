/*
 * Holds a list of render commands read from a stream, edits it with patches and walks it to answer
 * questions about points and images. Parsing appends commands until the stream yields none, and
 * both parsing and patching note the positions of clear-background commands in a map under its own
 * lock. The walks keep a stack of absolute node rectangles, pushed on enter and popped on leave,
 * and jump over nodes that miss the point or rectangle asked for. A patch is parsed into
 * operations first and applied later, against the indexes of the trace as it was.
 */
#include "remote/RxRenderTrace.h"

#include <algorithm>
#include <vector>

#include "base/PlatformUtil.h"
#include "remote/RxContext.h"
#include "remote/RxImage.h"
#include "remote/RxRenderCommandRemote.h"
#include "remote/RxRenderNode.h"

namespace quorvex {

namespace {

constexpr uint32_t kEnterRenderNode = 2;
constexpr uint32_t kLeaveRenderNode = 3;
constexpr uint32_t kDrawImageBitmap = 56;
constexpr uint32_t kDrawImagePattern = 57;
constexpr uint32_t kClearObjectBackground = 65;

// The node's rectangle moved by the enclosing node's origin, wrapping as the
// server's 32-bit coordinates do.
RxIntRect AbsoluteNodeRect(const RxRenderCommand* command, const RxIntRect& parent) {
  const auto* enter = dynamic_cast<const RxRenderCommandRemoteEnterRenderNode*>(command);
  const RxRenderNode* node = enter ? enter->GetRenderNode().get() : nullptr;
  if (!node) return RxIntRect();
  RxIntRect rect = node->GetRect();
  // Adding as unsigned makes the wrap defined, where signed overflow would not be: 2147483647
  // moved by 1 becomes -2147483648.
  rect.x = static_cast<int32_t>(static_cast<uint32_t>(rect.x) + static_cast<uint32_t>(parent.x));
  rect.y = static_cast<int32_t>(static_cast<uint32_t>(rect.y) + static_cast<uint32_t>(parent.y));
  return rect;
}

bool ListensForTouch(const RxRenderCommand* command) {
  const auto* enter = dynamic_cast<const RxRenderCommandRemoteEnterRenderNode*>(command);
  return enter && enter->GetRenderNode() && enter->GetRenderNode()->ListensForTouch();
}

// Steps the iterator from an enter-render-node command to its matching leave
// (or to the end).
template <class Iterator>
void SkipRenderNode(Iterator& it, Iterator end) {
  // The enter under the iterator counts as the first level. For enter A, enter B, leave B, leave A
  // the depth goes 1, 2, 1, 0, and the iterator rests on A's leave, so the caller's own step moves
  // past it.
  int depth = 1;
  while (depth > 0 && ++it != end) {
    const uint32_t type = (*it)->GetType();
    if (type == kEnterRenderNode) {
      ++depth;
    } else if (type == kLeaveRenderNode) {
      --depth;
    }
  }
}

// The image a draw-image command draws when it is still the server's
// compressed form.
RxImage* CompressedImageOf(const RxRenderCommand* command) {
  const auto* remote = dynamic_cast<const RxRenderCommandRemote*>(command);
  if (!remote) return nullptr;
  auto* image = dynamic_cast<RxImage*>(remote->GetObject().get());
  return image && image->IsServerCompressed() ? image : nullptr;
}

}  // namespace

// Trace.

RxRenderTrace::RxRenderTrace() = default;
RxRenderTrace::~RxRenderTrace() = default;

void RxRenderTrace::DeleteThis() const {
  // Destruction, and with it the release of the commands, is moved to the context runner. If the
  // closure cannot be posted, the trace is deleted on the current thread instead of being leaked.
  if (RxContext::SharedTaskRunner()->IsCurrentThread() ||
      !RxContext::PostClosure(FROM_HERE, [this] { delete this; })) {
    delete this;
  }
}

SmartPointer<RxRenderTrace> RxRenderTrace::CreateFromStream(BlockStream::Iterator& it) {
  SmartPointer<RxRenderTrace> trace(new RxRenderTrace);
  while (SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it)) {
    trace->m_commands.emplace_back(command.get());
    trace->UpdateRenderTraceInfo(command.get());
  }
  return trace;
}

void RxRenderTrace::UpdateRenderTraceInfo(RxRenderCommand* command) {
  if (!command || command->GetType() != kClearObjectBackground) return;
  const auto* clear = dynamic_cast<const RxRenderCommandRemoteClearObjectBackground*>(command);
  if (!clear || !clear->HasPosition()) return;
  ScopeLocker locker(m_infoLock);
  // A later command for the same object replaces the earlier position.
  m_clearBackgroundPositions[clear->GetObjectId()] = clear->GetPosition();
}

RxIntPoint RxRenderTrace::GetClearBackgroundPosition(uint32_t objectId) const {
  ScopeLocker locker(m_infoLock);
  auto it = m_clearBackgroundPositions.find(objectId);
  return it == m_clearBackgroundPositions.end() ? RxIntPoint() : it->second;
}

bool RxRenderTrace::Patch(const SmartPointer<RxRenderTracePatch>& patch) {
  if (!patch) return false;
  // Held over both passes, so the length checked in the first is still the length the second one
  // edits.
  ScopeLocker locker(m_executionLock);
  // Every position refers to the trace before the patch, and an operation
  // that starts below the position reached goes on from there. An operation
  // that reaches beyond the end means the patch was made for another trace:
  // nothing of it is applied.
  const uint64_t length = m_commands.size();
  uint64_t position = 0;
  for (const auto& operation : patch->GetOperations()) {
    if (!operation) continue;
    // An operation (5, 4) reaches position 9, so a following one with index 7 starts at 9.
    const uint64_t start = std::max<uint64_t>(position, operation->GetIndex());
    // The first test keeps the subtraction from going below zero, and subtracting avoids a sum
    // that could overflow. With 10 commands, (8, 3) starts at 8 and is refused because 3 is more
    // than the 2 left.
    if (start > length || operation->GetCount() > length - start) {
      DebugStringPrintf("WARNING! RenderTracePatch operation (%u, %u) beyond a trace of %u commands.",
                        operation->GetIndex(), operation->GetCount(), static_cast<uint32_t>(length));
      return false;
    }
    position = start + operation->GetCount();
  }

  position = 0;
  auto cursor = m_commands.begin();
  for (const auto& operation : patch->GetOperations()) {
    if (!operation) {
      DebugStringPrintf("WARNING! null operation in RenderTracePatch.");
      continue;
    }
    // The position counts commands of the old trace only, so insertions do not move it. For A B C
    // D, operation (1, 1) with X and then (3, 0) with Y erase B, put X before C, step to D and put
    // Y before it, giving A X C Y D.
    for (; position < operation->GetIndex(); ++position) ++cursor;
    for (uint32_t removed = 0; removed < operation->GetCount(); ++removed, ++position) {
      cursor = m_commands.erase(cursor);
    }
    for (const auto& command : operation->GetCommands()) {
      // Inserting before an unmoved cursor keeps the new commands in their order, but needs a
      // container whose insert leaves iterators valid, as std::list does.
      m_commands.insert(cursor, command);
      UpdateRenderTraceInfo(command.get());
    }
  }
  return true;
}

bool RxRenderTrace::HitTest(const RxIntPoint& point, HitTestResult& result) const {
  // One default rectangle stands at the bottom as the parent of top-level nodes, so back() has an
  // element to return.
  std::vector<RxIntRect> nodes(1);
  bool found = false;
  int64_t bestArea = 0;
  RxIntRect best;
  bool touch = false;
  for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
    const uint32_t type = (*it)->GetType();
    if (type == kEnterRenderNode) {
      const RxIntRect rect = AbsoluteNodeRect(it->get(), nodes.back());
      if (!rect.Contain(point)) {
        // The children are skipped with the node, even one whose own rectangle would contain the
        // point. The end test below is needed because the loop would otherwise step past the end
        // after an unmatched enter.
        SkipRenderNode(it, m_commands.end());
        if (it == m_commands.end()) break;
        continue;
      }
      nodes.push_back(rect);
      // Stays true once a node containing the point listens, even if a smaller node inside it does
      // not.
      touch = touch || ListensForTouch(it->get());
      const int64_t area = static_cast<int64_t>(rect.width) * rect.height;
      // The smallest node wins, and on equal areas the first one met. The product is 64-bit
      // because 100000 by 100000 already exceeds 32 bits.
      if (!found || area < bestArea) {
        found = true;
        bestArea = area;
        best = rect;
      }
    } else if (type == kLeaveRenderNode) {
      // An unmatched leave never pops the trace's own origin.
      if (nodes.size() > 1) nodes.pop_back();
    }
  }
  // Written on a miss too, while the rectangle is left as the caller had it.
  result.listensForTouch = touch;
  if (found) result.rect = best;
  return found;
}

void RxRenderTrace::FindCompressedImages(const RxIntRect& rect, std::list<SmartPointer<RxImage>>& images) const {
  std::vector<RxIntRect> nodes(1);
  for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
    const uint32_t type = (*it)->GetType();
    if (type == kEnterRenderNode) {
      const RxIntRect node = AbsoluteNodeRect(it->get(), nodes.back());
      if (!node.HasIntersect(rect)) {
        SkipRenderNode(it, m_commands.end());
        if (it == m_commands.end()) break;
        continue;
      }
      nodes.push_back(node);
    } else if (type == kLeaveRenderNode) {
      if (nodes.size() > 1) nodes.pop_back();
    } else if (type == kDrawImageBitmap || type == kDrawImagePattern) {
      // Appends without clearing the list or removing duplicates, so an image drawn twice is
      // listed twice.
      if (RxImage* image = CompressedImageOf(it->get())) images.emplace_back(image);
    }
  }
}

bool RxRenderTrace::UpgradeCompressedImages(const RxIntRect& rect) {
  std::list<SmartPointer<RxImage>> images;
  FindCompressedImages(rect, images);
  bool requested = false;
  for (const auto& image : images) {
    // Asked again just before the request, since the list was built earlier and may repeat an
    // image.
    if (!image->IsServerCompressed()) continue;
    image->RequestOriginalData();
    requested = true;
  }
  return requested;
}

// Patch.

RxRenderTracePatch::Operation::~Operation() = default;
RxRenderTracePatch::~RxRenderTracePatch() = default;

SmartPointer<RxRenderTracePatch> RxRenderTracePatch::CreateFromStream(BlockStream::Iterator& it) {
  SmartPointer<RxRenderTracePatch> patch(new RxRenderTracePatch);
  for (;;) {
    uint32_t index = 0;
    uint32_t count = 0;
    it >> index >> count;
    // A parse error ends the loop, but the operations read so far are still returned in a non-null
    // patch.
    if (it.HasParseError()) break;
    SmartPointer<Operation> operation = Operation::Create(index, count);
    while (SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it)) {
      operation->GetCommands().emplace_back(command.get());
    }
    // Only an operation with index 0, count 0 and no commands ends the patch; (0, 0) with commands
    // is an insertion at the front and is kept.
    if (index == 0 && count == 0 && operation->GetCommands().empty()) break;
    patch->m_operations.push_back(std::move(operation));
  }
  return patch;
}

}  // namespace quorvex
