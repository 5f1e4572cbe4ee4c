#include "remote/replay/RxRenderTrace.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxGeometry.h"
#include "remote/images/RxImage.h"
#include "remote/replay/RxRenderCommandRemote.h"
#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderContextManager.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/replay/RxRenderNode.h"
#include "remote/elements/RxScrollNode.h"

namespace quorvex {

namespace {

// The hit-test id of a render node: FNV-1a (32 bit) over its absolute
// rectangle as four little-endian 32-bit integers; 0 is made 1.
uint32_t NodeId(const RxIntRect& rect) {
  uint32_t hash = 2166136261u;
  for (int32_t value : {rect.x, rect.y, rect.width, rect.height}) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (v >> shift) & 0xFFu;
      hash *= 16777619u;
    }
  }
  return hash == 0 ? 1 : hash;
}

constexpr uint32_t kEnterRenderNode = RxRenderCommand::kGCEnterRenderNode;
constexpr uint32_t kLeaveRenderNode = RxRenderCommand::kGCLeaveRenderNode;
constexpr uint32_t kDrawImageBitmap = RxRenderCommand::kGCDrawImageBitmap;
constexpr uint32_t kDrawImagePattern = RxRenderCommand::kGCDrawImagePattern;
constexpr uint32_t kClearObjectBackground = RxRenderCommand::kGCClearObjectBackground;

// The node's rectangle moved by the enclosing node's origin, wrapping as the
// server's 32-bit coordinates do.
RxIntRect AbsoluteNodeRect(const RxRenderCommand* command, const RxIntRect& parent) {
  const auto* enter = dynamic_cast<const RxRenderCommandRemoteEnterRenderNode*>(command);
  const RxRenderNode* node = enter ? enter->GetRenderNode().get() : nullptr;
  if (!node) return RxIntRect();
  RxIntRect rect = node->GetRect();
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
  if (RxContext::SharedTaskRunner()->IsCurrentThread() ||
      !RxContext::PostClosure(FROM_HERE, [this] { delete this; })) {
    delete this;
  }
}

void RxRenderTrace::UpdateRenderTraceInfo(RxRenderCommand* command) {
  if (!command || command->GetType() != kClearObjectBackground) return;
  const auto* clear = dynamic_cast<const RxRenderCommandRemoteClearObjectBackground*>(command);
  if (!clear || !clear->HasPosition()) return;
  ScopeLocker locker(m_infoLock);
  m_clearBackgroundPositions[clear->GetObjectId()] = clear->GetPosition();
}

RxIntPoint RxRenderTrace::GetClearBackgroundPosition(uint32_t objectId) const {
  ScopeLocker locker(m_infoLock);
  auto it = m_clearBackgroundPositions.find(objectId);
  return it == m_clearBackgroundPositions.end() ? RxIntPoint() : it->second;
}

bool RxRenderTrace::Patch(const SmartPointer<RxRenderTracePatch>& patch) {
  if (!patch) return false;
  ScopeLocker locker(m_executionLock);
  // Every position refers to the trace before the patch, and an operation
  // that starts below the position reached goes on from there. An operation
  // that reaches beyond the end means the patch was made for another trace:
  // nothing of it is applied.
  const uint64_t length = m_commands.size();
  uint64_t position = 0;
  for (const auto& operation : patch->GetOperations()) {
    if (!operation) continue;
    const uint64_t start = std::max<uint64_t>(position, operation->GetIndex());
    if (start > length || operation->GetCount() > length - start) {
      DebugStringPrintf("WARNING! RenderTracePatch operation (%u, %u) beyond a trace of %u commands.",
                        operation->GetIndex(), operation->GetCount(), static_cast<uint32_t>(length));
      return false;
    }
    position = start + operation->GetCount();
  }

  RxRenderCommandArena::Scope arena;
  position = 0;
  auto cursor = m_commands.begin();
  for (const auto& operation : patch->GetOperations()) {
    if (!operation) {
      DebugStringPrintf("WARNING! null operation in RenderTracePatch.");
      continue;
    }
    for (; position < operation->GetIndex(); ++position) ++cursor;
    for (uint32_t removed = 0; removed < operation->GetCount(); ++removed, ++position) {
      cursor = m_commands.erase(cursor);
    }
    for (const auto& command : operation->GetCommands()) {
      m_commands.insert(cursor, command);
      UpdateRenderTraceInfo(command.get());
    }
  }
  IndexRenderNodes();
  return true;
}

bool RxRenderTrace::HitTest(const RxIntPoint& point, HitTestResult& result) const {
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
        SkipRenderNode(it, m_commands.end());
        if (it == m_commands.end()) break;
        continue;
      }
      nodes.push_back(rect);
      touch = touch || ListensForTouch(it->get());
      const int64_t area = static_cast<int64_t>(rect.width) * rect.height;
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
  result.listensForTouch = touch;
  if (found) {
    result.rect = best;
    result.objectId = NodeId(best);
  }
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
      if (RxImage* image = CompressedImageOf(it->get())) images.emplace_back(image);
    }
  }
}

bool RxRenderTrace::UpgradeCompressedImages(const RxIntRect& rect) {
  std::list<SmartPointer<RxImage>> images;
  FindCompressedImages(rect, images);
  bool requested = false;
  for (const auto& image : images) {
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
  RxRenderCommandArena::Scope arena;
  for (;;) {
    uint32_t index = 0;
    uint32_t count = 0;
    it >> index >> count;
    if (it.HasParseError()) break;
    SmartPointer<Operation> operation = Operation::Create(index, count);
    RxRenderCommandRemote::ReadCommands(it, operation->GetCommands(), nullptr);
    if (index == 0 && count == 0 && operation->GetCommands().empty()) break;
    patch->m_operations.push_back(std::move(operation));
  }
  return patch;
}

// Replay.

namespace {

using CommandIterator = RxRenderTrace::CommandIterator;

constexpr uint32_t kSave = RxRenderCommand::kGCSave;
constexpr uint32_t kRestore = RxRenderCommand::kGCRestore;
constexpr uint32_t kEnterScrollNode = RxRenderCommand::kGCEnterScrollNode;
constexpr uint32_t kLeaveScrollNode = RxRenderCommand::kGCLeaveScrollNode;
constexpr uint32_t kLeaveScrollPart = RxRenderCommand::kGCLeaveScrollPart;
constexpr uint32_t kEnterRenderLayerNode = RxRenderCommand::kGCEnterRenderLayerNode;
constexpr uint32_t kLeaveRenderLayerNode = RxRenderCommand::kGCLeaveRenderLayerNode;

// Layers nested deeper than this are drawn in place rather than through
// further levels, so that a hostile trace cannot exhaust the stack.
constexpr int kMaxLayerLevels = 64;

// The enter-render-node command under type kEnterRenderNode, or null. The
// class is final: comparing the dynamic type is the whole cast, without the
// hierarchy search of dynamic_cast.
const RxRenderCommandRemoteEnterRenderNode* AsEnterRenderNode(const RxRenderCommand* command) {
  static_assert(std::is_final_v<RxRenderCommandRemoteEnterRenderNode>);
  if (command && typeid(*command) == typeid(RxRenderCommandRemoteEnterRenderNode))
    return static_cast<const RxRenderCommandRemoteEnterRenderNode*>(command);
  return nullptr;
}

bool IsCancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

bool IsLayerOrStateCommand(uint32_t type) { return RxRenderOperationKindOf(type) == RxRenderOperationKind::kState; }

// What runs while drawing is suppressed: node nesting and the graphics state.
bool RunsWhileSkipping(uint32_t type) {
  return type == kEnterRenderNode || type == kLeaveRenderNode || type == kSave || type == kRestore ||
         IsLayerOrStateCommand(type);
}

void Execute(const SmartPointer<RxRenderCommand>& command, RxRenderContext* context) {
  // Every command of a trace comes from the command parser.
  static_cast<const RxRenderCommandRemote*>(command.get())->Execute(context);
}

RxRenderLayerRemote* LayerOf(const RxRenderCommand* command) {
  const auto* enter = dynamic_cast<const RxRenderCommandRemoteEnterRenderLayerNode*>(command);
  // Every render layer on the device is made by its remote class.
  return enter ? static_cast<RxRenderLayerRemote*>(enter->GetRenderLayer().Get()) : nullptr;
}

RxScrollNode* ScrollNodeOf(const RxRenderCommand* command) {
  const auto* enter = dynamic_cast<const RxRenderCommandRemoteEnterScrollNode*>(command);
  return enter ? enter->GetScrollNode().Get() : nullptr;
}

int32_t Wrapped(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The paint setters that CulledSetters may hold back, each with its slot:
// none takes an object (whose absence would drop the call), none writes state
// only for some arguments, and none reads what a setter of another slot
// writes. The shadow's two setters write the same state and share a slot.
constexpr int kSetterSlots = 12;
constexpr std::array<int8_t, 256> HeldSetterSlots() {
  std::array<int8_t, 256> slots{};
  for (int8_t& slot : slots) slot = -1;
  int next = 0;
  for (uint32_t type : {RxRenderCommand::kGCSetAlpha, RxRenderCommand::kGCSetCompositeOperation,
                        RxRenderCommand::kGCSetImageInterpolationQuality, RxRenderCommand::kGCSetLineDash,
                        RxRenderCommand::kGCSetFillColor, RxRenderCommand::kGCSetFillRule,
                        RxRenderCommand::kGCSetStrokeColor, RxRenderCommand::kGCSetStrokeStyle,
                        RxRenderCommand::kGCSetStrokeThickness, RxRenderCommand::kGCSetTextDrawingMode,
                        RxRenderCommand::kGCSetShouldAntialias, RxRenderCommand::kGCSetShadow}) {
    slots[type] = static_cast<int8_t>(next++);
  }
  slots[RxRenderCommand::kGCClearShadow] = slots[RxRenderCommand::kGCSetShadow];
  return slots;
}
constexpr std::array<int8_t, 256> kHeldSetterSlots = HeldSetterSlots();
static_assert(kHeldSetterSlots[RxRenderCommand::kGCSetShadow] == kSetterSlots - 1);

// The types the walk over a whole render layer handles itself; every other
// command of the walk only runs (when not skipped), after the held setters.
constexpr std::array<bool, 256> WalkHandledTypes() {
  std::array<bool, 256> handled{};
  for (uint32_t type : {kEnterRenderNode, kLeaveRenderNode, kEnterScrollNode, kLeaveScrollNode, kClearObjectBackground,
                        kEnterRenderLayerNode, kLeaveRenderLayerNode}) {
    handled[type] = true;
  }
  return handled;
}
constexpr std::array<bool, 256> kWalkHandledTypes = WalkHandledTypes();

bool WalkHandles(uint32_t type) { return type >= kWalkHandledTypes.size() || kWalkHandledTypes[type]; }

}  // namespace

// The state commands of culled render nodes on their way to the context.
// Rows of culled nodes each setting the same colours and line width are
// common; a context whose setters replace their state gets, of a run of held
// setters, only the last of each slot, before the next command from outside
// a culled node runs (or when the walk ends). Any other command runs at once,
// after the setters held before it. At most one setter a slot is held.
class RxRenderTrace::CulledSetters {
 public:
  explicit CulledSetters(RxRenderContext* context)
      : m_context(context), m_hold(context->SettersReplaceTheirState()) {}
  ~CulledSetters() { Flush(); }
  CulledSetters(const CulledSetters&) = delete;
  CulledSetters& operator=(const CulledSetters&) = delete;

  void Add(const SmartPointer<RxRenderCommand>& command) {
    const uint32_t type = command->GetType();
    const int slot = type < kHeldSetterSlots.size() ? kHeldSetterSlots[type] : -1;
    if (!m_hold || slot < 0) {
      Flush();
      Execute(command, m_context);
      return;
    }
    // A later setter of a slot replaces the one held there.
    m_held[slot] = &command;
    m_filled |= 1u << slot;
  }

  void Flush() {
    // Slots are independent of each other: their order does not matter.
    for (uint32_t filled = m_filled; filled != 0; filled &= filled - 1) {
      Execute(*m_held[std::countr_zero(filled)], m_context);
    }
    m_filled = 0;
  }

 private:
  RxRenderContext* const m_context;
  const bool m_hold;
  // Elements of the trace's command list, which outlives the walk.
  std::array<const SmartPointer<RxRenderCommand>*, kSetterSlots> m_held{};
  uint32_t m_filled = 0;
};

void RxRenderTrace::ExecuteInRect(RxRenderContext* context, DrawInfo& info,
                                  SmartPointer<RxRenderContextManager> manager, bool lock) {
  if (!context) return;
  if (lock) {
    ScopeLocker locker(m_executionLock);
    DoExecuteInRect(context, info, manager);
  } else {
    DoExecuteInRect(context, info, manager);
  }
}

void RxRenderTrace::DoExecuteInRect(RxRenderContext* context, DrawInfo& info,
                                    const SmartPointer<RxRenderContextManager>& manager) {
  info.stopped = false;
  context->BeginRender();
  // Offscreen surfaces are budgeted per outermost replay, across the
  // contexts of its render layers too.
  if (context->GetRenderDepth() == 1) context->GetEffectBudget()->StartReplay();
  context->m_drawInfo[0] = static_cast<uint32_t>(info.layerOffsetX);
  context->m_drawInfo[1] = static_cast<uint32_t>(info.layerOffsetY);
  CommandIterator it = m_commands.begin();
  if (it != m_commands.end()) {
    if (info.target && info.target->kind == DrawTarget::kRenderLayerContent) {
      ExecuteInRectForTargetRenderLayer(context, info, it, m_commands.end());
    } else {
      ExecuteInRectForWholeRenderLayer(context, info, manager, it, m_commands.end(), 0, 0);
    }
  }
  context->EndRender();
}

void RxRenderTrace::ExecuteInRectForTargetRenderLayer(RxRenderContext* context, DrawInfo& info,
                                                      CommandIterator& it, CommandIterator end) {
  for (; it != end; ++it) {
    if (IsCancelled(info.cancel)) return;
    if ((*it)->GetType() != kEnterRenderLayerNode) continue;
    RxRenderLayerRemote* layer = LayerOf(it->get());
    if (!layer || layer->ObjectId() != info.target->renderLayerId) continue;
    const int16_t level = layer->GetSeparationLevel();
    if (level < 1) continue;
    SmartPointer<RxRenderContextManager> dummy(new DummyRxRendereContextManager);
    ExecuteInRectForWholeRenderLayer(context, info, dummy, it, end, level, 1);
    return;
  }
}

void RxRenderTrace::ExecuteInRectForWholeRenderLayer(RxRenderContext* context, DrawInfo& info,
                                                     const SmartPointer<RxRenderContextManager>& manager,
                                                     CommandIterator& it, CommandIterator end, int level,
                                                     int depth) {
  if (it == end) return;
  const uint32_t firstType = (*it)->GetType();
  const int32_t targetKind = info.target ? info.target->kind : 0;
  const bool scrollTarget =
      targetKind == DrawTarget::kScrollNodeSurroundings || targetKind == DrawTarget::kScrollNodeContent;
  std::vector<RxIntRect> nodes;
  std::vector<RxScrollNode*> scrollNodes;
  RxIntRect clip = info.rect;
  RxRenderLayerRemote* currentLayer = nullptr;
  size_t currentLayerDepth = 0;
  int layerNesting = 0;
  bool skipping = false;
  CulledSetters setters(context);

  for (; it != end; ++it) {
    if (IsCancelled(info.cancel) || info.stopped) return;
    const SmartPointer<RxRenderCommand>& command = *it;
    const uint32_t type = command->GetType();
    if (!WalkHandles(type)) {
      // Most commands: what the end of the loop does with them, without the
      // tests for the types handled below.
      setters.Flush();
      if (!skipping || RunsWhileSkipping(type)) Execute(command, context);
      continue;
    }
    // Whatever runs next sees the state the culled nodes before it set.
    if (type != kEnterRenderNode) setters.Flush();

    if (type == kEnterRenderNode) {
      const RxRenderCommandRemoteEnterRenderNode* enter = AsEnterRenderNode(command.get());
      RxIntRect rect;
      if (enter && enter->GetRenderNode()) {
        rect = enter->GetRenderNode()->GetRect();
        if (!nodes.empty()) {
          rect.x = Wrapped(rect.x, nodes.back().x);
          rect.y = Wrapped(rect.y, nodes.back().y);
        }
        if (currentLayer && nodes.size() == currentLayerDepth) {
          const RxRenderLayerValues values = currentLayer->GetValues();
          if (values.fixedPosition) {
            rect.x = Wrapped(rect.x, -values.size.width);
            rect.y = Wrapped(rect.y, -values.size.height);
          }
        }
        if (!rect.HasIntersect(clip)) {
          SkipRenderNodeCommands(it, end, setters, info.cancel);
          if (it == end) return;
          continue;
        }
      } else {
        // A node without bounds culls nothing.
        rect = nodes.empty() ? clip : nodes.back();
      }
      setters.Flush();
      nodes.push_back(rect);
    } else if (type == kLeaveRenderNode) {
      if (!nodes.empty()) nodes.pop_back();
      Execute(command, context);
      continue;
    } else if (type == kEnterScrollNode && scrollTarget) {
      RxScrollNode* node = ScrollNodeOf(command.get());
      const bool isTarget = node && node->ObjectId() == info.target->objectId;
      if (isTarget && targetKind == DrawTarget::kScrollNodeSurroundings) {
        RxIntRect frame = node->GetFrameRect();
        if (!nodes.empty()) {
          frame.x = Wrapped(frame.x, -nodes.back().x);
          frame.y = Wrapped(frame.y, -nodes.back().y);
        }
        context->GCClearRect(ToRxFloatRect(frame));
        SkipCommands(it, end, context, info.cancel);
        if (it == end) return;
        continue;
      }
      scrollNodes.push_back(node);
      if (skipping && !isTarget) continue;
      skipping = false;
      Execute(command, context);
      if (isTarget && info.target->scrollOffset) {
        const RxIntSize offset = node->GetRemoteScrollOffset();
        info.target->scrollOffset[0] = offset.width;
        info.target->scrollOffset[1] = offset.height;
      }
      continue;
    } else if (type == kLeaveScrollNode && scrollTarget) {
      if (!skipping) Execute(command, context);
      if (scrollNodes.empty()) continue;
      RxScrollNode* popped = scrollNodes.back();
      scrollNodes.pop_back();
      if (popped && popped->ObjectId() == info.target->objectId && targetKind == DrawTarget::kScrollNodeContent) {
        skipping = true;
      }
      continue;
    } else if (type == kClearObjectBackground && targetKind == DrawTarget::kObjectBackground) {
      const auto* clear = dynamic_cast<const RxRenderCommandRemoteClearObjectBackground*>(command.get());
      if (clear && clear->GetObjectId() == info.target->objectId) {
        if (clear->HasPosition()) {
          context->StopRender();
          info.stopped = true;
          return;
        }
        continue;
      }
    } else if (type == kLeaveRenderLayerNode) {
      --layerNesting;
      if (manager && firstType == kEnterRenderLayerNode) {
        manager->RenderIsDone(context, SmartPointer<RxRenderLayerRemote>(currentLayer));
        return;
      }
      continue;
    } else if (type == kEnterRenderLayerNode) {
      RxRenderLayerRemote* layer = LayerOf(command.get());
      ++layerNesting;
      if (!manager || depth >= kMaxLayerLevels) continue;
      // A layer that no longer exists is treated as part of the base content.
      const int paintOrder = layer ? layer->GetSeparationLevel() : 0;
      if (paintOrder <= 0) {
        if (firstType == kEnterRenderLayerNode) {
          SkipBaseRenderLayer(context, info, manager, it, end, level, depth + 1);
          return;
        }
        continue;
      }
      if (paintOrder == level) {
        Execute(command, context);
        if (layer->IsFixedPosition()) {
          clip.x = Wrapped(clip.x, -info.layerOffsetX);
          clip.y = Wrapped(clip.y, -info.layerOffsetY);
        }
        currentLayer = layer;
        currentLayerDepth = nodes.size();
        continue;
      }
      RxRenderContext* layerContext =
          manager->GetRenderContext(context, SmartPointer<RxRenderLayerRemote>(layer), clip);
      if (layerContext) {
        layerContext->SetEffectBudget(context->GetEffectBudget());
        ExecuteInRectForWholeRenderLayer(layerContext, info, manager, it, end, paintOrder, depth + 1);
      } else {
        SkipBaseRenderLayer(context, info, manager, it, end, level, depth + 1);
      }
      if (it == end) return;
      if (firstType == kEnterRenderLayerNode && layerNesting < 2) return;
      continue;
    }

    if (!skipping || RunsWhileSkipping(type)) Execute(command, context);
  }
}

void RxRenderTrace::SkipBaseRenderLayer(RxRenderContext* context, DrawInfo& info,
                                        const SmartPointer<RxRenderContextManager>& manager, CommandIterator& it,
                                        CommandIterator end, int level, int depth) {
  if (it == end || (*it)->GetType() != kEnterRenderLayerNode) return;
  int layerDepth = 0;
  for (; it != end; ++it) {
    if (IsCancelled(info.cancel) || info.stopped) return;
    const uint32_t type = (*it)->GetType();
    if (type == kEnterRenderLayerNode) {
      if (layerDepth == 0 || depth >= kMaxLayerLevels) {
        ++layerDepth;
        continue;
      }
      ExecuteInRectForWholeRenderLayer(context, info, manager, it, end, level, depth + 1);
      if (it == end) return;
      if ((*it)->GetType() != kLeaveRenderLayerNode) ++layerDepth;
    } else if (type == kLeaveRenderLayerNode) {
      if (--layerDepth <= 0) return;
    }
  }
}

size_t RxRenderTrace::NodeSkipTable::SlotOf(const SmartPointer<RxRenderCommand>* key) const {
  // List elements are 8-aligned: the bits above those, spread by Fibonacci
  // hashing, pick the slot.
  const uint64_t bits = reinterpret_cast<uintptr_t>(key) >> 3;
  return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> m_shift);
}

void RxRenderTrace::NodeSkipTable::Build(const std::vector<Entry>& entries) {
  m_slots.clear();
  m_shift = 64;
  if (entries.empty()) return;
  unsigned bits = 1;
  while ((size_t{1} << bits) < 2 * entries.size()) ++bits;
  m_shift = 64 - bits;
  m_slots.assign(size_t{1} << bits, Entry{});
  const size_t mask = m_slots.size() - 1;
  for (const Entry& entry : entries) {
    size_t slot = SlotOf(entry.first);
    while (m_slots[slot].first) slot = (slot + 1) & mask;
    m_slots[slot] = entry;
  }
}

const RxRenderTrace::NodeSkip* RxRenderTrace::NodeSkipTable::Find(const SmartPointer<RxRenderCommand>* key) const {
  if (m_slots.empty()) return nullptr;
  const size_t mask = m_slots.size() - 1;
  for (size_t slot = SlotOf(key);; slot = (slot + 1) & mask) {
    const Entry& entry = m_slots[slot];
    if (entry.first == key) return &entry.second;
    // At most half full: a probe always reaches a free slot.
    if (!entry.first) return nullptr;
  }
}

// Nodes that execute more than kMaxRun commands while skipped, or that are
// nested deeper than kTracked inside another open node, stay out of the
// index and are walked.
class RxRenderTrace::NodeIndexer {
 public:
  explicit NodeIndexer(RxRenderTrace* trace) : m_trace(trace) { m_trace->m_skipRuns.clear(); }
  NodeIndexer(const NodeIndexer&) = delete;
  NodeIndexer& operator=(const NodeIndexer&) = delete;

  // Whether Add does anything with a command of type: drawing commands
  // (most of a trace) change nothing, nor does anything outside a node.
  bool Indexes(uint32_t type) const {
    if (type == kEnterRenderNode) return true;
    if (m_depth == 0) return false;
    return type == kLeaveRenderNode || type == kSave || type == kRestore || IsLayerOrStateCommand(type);
  }

  // Kept out of line: the test above is the usual path, which then needs no
  // registers saved.
  [[gnu::noinline]] void Add(CommandIterator it, uint32_t type) {
    if (type == kEnterRenderNode) {
      // Entries past the depth are reused as they are: only the fields
      // read before being written are set.
      if (m_depth == m_open.size()) m_open.emplace_back();
      Open& node = m_open[m_depth++];
      node.enter = it;
      node.saveDepth = 0;
      node.indexed = true;
      node.runCount = 0;
      if (m_depth > kTracked) m_open[m_depth - kTracked - 1].indexed = false;
      return;
    }
    if (type == kLeaveRenderNode) {
      if (m_depth == 0) return;
      Open& node = m_open[m_depth - 1];
      if (node.indexed) {
        NodeSkip skip;
        skip.leave = it;
        std::vector<CommandIterator>& runs = m_trace->m_skipRuns;
        skip.firstRun = static_cast<uint32_t>(runs.size());
        skip.runCount = node.runCount;
        runs.insert(runs.end(), node.run.begin(), node.run.begin() + node.runCount);
        m_skips.emplace_back(&*node.enter, skip);
      }
      --m_depth;
      return;
    }
    // What SkipCommands does with this command for each open node; most
    // commands (drawing) it passes over in every node.
    const bool save = type == kSave;
    const bool restore = type == kRestore;
    if (!save && !restore && !IsLayerOrStateCommand(type)) return;
    for (size_t i = m_depth > kTracked ? m_depth - kTracked : 0; i < m_depth; ++i) {
      Open& node = m_open[i];
      if (!node.indexed) continue;
      if (save) {
        ++node.saveDepth;
      } else if (restore) {
        --node.saveDepth;
      } else if (node.saveDepth == 0) {
        if (node.runCount == kMaxRun) {
          node.indexed = false;
        } else {
          node.run[node.runCount++] = it;
        }
      }
    }
  }

  // Makes the index the trace's.
  void Finish() { m_trace->m_nodeSkips.Build(m_skips); }

 private:
  static constexpr size_t kMaxRun = 8;
  static constexpr size_t kTracked = 16;
  struct Open {
    CommandIterator enter;
    int saveDepth = 0;
    bool indexed = true;
    uint32_t runCount = 0;
    std::array<CommandIterator, kMaxRun> run;
  };

  RxRenderTrace* const m_trace;
  std::vector<NodeSkipTable::Entry> m_skips;
  // The open nodes are the first m_depth.
  std::vector<Open> m_open;
  size_t m_depth = 0;
};

void RxRenderTrace::IndexRenderNodes() {
  NodeIndexer indexer(this);
  for (auto it = m_commands.begin(); it != m_commands.end(); ++it) indexer.Add(it, (*it)->GetType());
  indexer.Finish();
}

SmartPointer<RxRenderTrace> RxRenderTrace::CreateFromStream(BlockStream::Iterator& it) {
  SmartPointer<RxRenderTrace> trace(new RxRenderTrace);
  RxRenderCommandArena::Scope arena;
  // Render nodes are indexed as their commands are read, while each is at
  // hand, instead of in a second walk.
  NodeIndexer indexer(trace.get());
  trace->m_indexer = &indexer;
  RxRenderCommandRemote::ReadCommands(it, trace->m_commands, trace.get());
  trace->m_indexer = nullptr;
  indexer.Finish();
  return trace;
}

void RxRenderTrace::CommandRead(CommandIterator it) {
  RxRenderCommand* command = it->get();
  const uint32_t type = command->GetType();
  if (type == kClearObjectBackground) UpdateRenderTraceInfo(command);
  if (m_indexer && m_indexer->Indexes(type)) m_indexer->Add(it, type);
}

void RxRenderTrace::SkipRenderNodeCommands(CommandIterator& it, CommandIterator end, CulledSetters& setters,
                                           const std::atomic<bool>* cancel) const {
  if (end == m_commands.end() && it != end) {
    if (const NodeSkip* found = m_nodeSkips.Find(&*it)) {
      const NodeSkip& skip = *found;
      for (uint32_t i = 0; i < skip.runCount; ++i) {
        const CommandIterator& command = m_skipRuns[skip.firstRun + i];
        if (IsCancelled(cancel)) {
          it = command;
          return;
        }
        setters.Add(*command);
      }
      it = skip.leave;
      return;
    }
  }
  SkipCommandsWith(it, end, cancel, [&setters](const SmartPointer<RxRenderCommand>& command) { setters.Add(command); });
}

uint32_t RxRenderTrace::SkipCommands(CommandIterator& it, CommandIterator end, RxRenderContext* context,
                                     const std::atomic<bool>* cancel) {
  return SkipCommandsWith(it, end, cancel,
                          [context](const SmartPointer<RxRenderCommand>& command) { Execute(command, context); });
}

template <class Run>
uint32_t RxRenderTrace::SkipCommandsWith(CommandIterator& it, CommandIterator end, const std::atomic<bool>* cancel,
                                         const Run& run) {
  if (it == end) return 0;
  const uint32_t opening = (*it)->GetType();
  const uint32_t closing = opening == kEnterRenderNode    ? kLeaveRenderNode
                           : opening == kEnterScrollNode ? kLeaveScrollNode
                                                         : kLeaveScrollPart;
  uint32_t skipped = 1;
  int nesting = 1;
  int saveDepth = 0;
  for (++it; it != end && !IsCancelled(cancel); ++it) {
    const uint32_t type = (*it)->GetType();
    if (type == opening) {
      ++nesting;
    } else if (type == closing) {
      if (--nesting == 0) return skipped;
    } else if (type == kSave) {
      ++saveDepth;
    } else if (type == kRestore) {
      --saveDepth;
    } else if (saveDepth == 0 && IsLayerOrStateCommand(type)) {
      run(*it);
    }
    ++skipped;
  }
  return skipped;
}

}  // namespace quorvex
