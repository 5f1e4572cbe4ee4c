#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "remote/replay/RxRenderCommand.h"
#include "remote/replay/RxRenderCommandArena.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxImage;
class RxRenderContext;
class RxRenderContextManager;
class RxRenderTracePatch;

// Everything the rendering server painted on one graphics context: the
// parsed render commands in trace order, plus small indexes the rest of the
// system queries (where the background of each transparent embedded object
// was cleared) and the walks over render nodes (hit tests, compressed
// images). Commands are shared with the patches that brought them.
//
// Threads: parsed, patched and walked on the "RxContext" runner; replayed by
// a drawing thread while the runner is parked by the shared lock;
// GetClearBackgroundPosition from any thread. Ownership: reference counted
// (the graphics context holds the current trace; deferred updates hold new
// ones). Death: the last release destroys it on the "RxContext" runner
// (posted there from any other thread), releasing its commands and through
// them the remote objects they draw.
class RxRenderTrace : public SmartObjectBase {
 public:
  using CommandList = RxRenderCommandList;

  struct HitTestResult {
    // In trace coordinates, nesting resolved.
    RxIntRect rect;
    bool listensForTouch = false;
    // Names the winning node while its place stays: the 32-bit FNV-1a hash
    // of its absolute rectangle (x, y, width, height as little-endian 32-bit
    // integers), never 0. Render nodes carry no id on the wire.
    uint32_t objectId = 0;
  };

  // Restricts a replay to one part of the trace.
  struct DrawTarget {
    enum Kind : int32_t {
      kScrollNodeSurroundings = 1,
      kScrollNodeContent = 2,
      kObjectBackground = 3,
      kRenderLayerContent = 4,
    };
    // Any other value restricts nothing.
    int32_t kind = 0;
    // Kinds 1 and 2: the scroll node; kind 3: the transparent embedded object.
    uint32_t objectId = 0;
    // Kind 4.
    uint32_t renderLayerId = 0;
    // Kind 2, or null: receives the target scroll node's remote scroll offset.
    int32_t* scrollOffset = nullptr;
  };

  // One replay request.
  struct DrawInfo {
    // Offset of the fixed-position render layer being drawn.
    int32_t layerOffsetX = 0;
    int32_t layerOffsetY = 0;
    // The part of the content to draw, in content coordinates.
    RxIntRect rect;
    // Another thread may set it; the replay stops before its next command.
    const std::atomic<bool>* cancel = nullptr;
    // Null draws the whole trace.
    DrawTarget* target = nullptr;
    // Set by the replay once a target's background has ended it.
    bool stopped = false;
  };

  // Parses commands up to the first zero-length command or the end of the
  // data; never null (a trace may be empty).
  static SmartPointer<RxRenderTrace> CreateFromStream(BlockStream::Iterator& it);

  // Applies the patch when every operation fits the trace as it was before
  // the patch; a patch that reaches beyond the end changes nothing and
  // returns false.
  bool Patch(const SmartPointer<RxRenderTracePatch>& patch);

  // The smallest render node containing the point (the first of equal
  // areas); the touch flag is the OR over every containing node walked.
  bool HitTest(const RxIntPoint& point, HitTestResult& result) const;
  // (0, 0) when the object's background was never cleared with a position.
  RxIntPoint GetClearBackgroundPosition(uint32_t objectId) const;
  // Appends the server-compressed images drawn by commands inside render
  // nodes that intersect the rectangle (and by commands outside any node).
  void FindCompressedImages(const RxIntRect& rect, std::list<SmartPointer<RxImage>>& images) const;
  // Requests the full data of those images; true when one request went out.
  bool UpgradeCompressedImages(const RxIntRect& rect);
  void UpdateRenderTraceInfo(RxRenderCommand* command);

  const CommandList& GetCommands() const { return m_commands; }
  // Held while patching, and by replays that ask for it.
  Lock& GetExecutionLock() { return m_executionLock; }

  // Replays the commands that the draw information lets through into the
  // render context, between BeginRender and EndRender: render nodes outside
  // the rectangle are passed over except for their state commands, and
  // separately composited render layers go to the manager's contexts (or, with
  // no manager, are drawn in place). The manager's contexts share the
  // context's effect budget, which an outermost replay starts anew. With lock
  // set the execution lock is held throughout. A drawing thread that holds
  // the shared lock.
  void ExecuteInRect(RxRenderContext* context, DrawInfo& info, SmartPointer<RxRenderContextManager> manager,
                     bool lock);

  using CommandIterator = CommandList::const_iterator;
  // From the opening command under it (enter render node, enter scroll node
  // or enter scroll part) to its closing command, executing only the
  // layer, shadow and state commands outside saved blocks; returns how many
  // commands were passed over.
  static uint32_t SkipCommands(CommandIterator& it, CommandIterator end, RxRenderContext* context,
                               const std::atomic<bool>* cancel);
  // The command parser's report of each command it has just appended to
  // this trace's list in CreateFromStream (on the parsing thread): notes a
  // cleared background and indexes render nodes while the command is at
  // hand.
  void CommandRead(CommandIterator it);

 protected:
  RxRenderTrace();
  ~RxRenderTrace() override;
  void DeleteThis() const override;

 private:
  void DoExecuteInRect(RxRenderContext* context, DrawInfo& info, const SmartPointer<RxRenderContextManager>& manager);
  void ExecuteInRectForTargetRenderLayer(RxRenderContext* context, DrawInfo& info, CommandIterator& it,
                                         CommandIterator end);
  // One level: the base content (level 0) or the layers of one paint order;
  // leaves the iterator on the last command it handled.
  void ExecuteInRectForWholeRenderLayer(RxRenderContext* context, DrawInfo& info,
                                        const SmartPointer<RxRenderContextManager>& manager, CommandIterator& it,
                                        CommandIterator end, int level, int depth);
  void SkipBaseRenderLayer(RxRenderContext* context, DrawInfo& info,
                           const SmartPointer<RxRenderContextManager>& manager, CommandIterator& it,
                           CommandIterator end, int level, int depth);
  class CulledSetters;
  // SkipCommands for a render node, through the skip index when the node is
  // in it: only the commands SkipCommands would execute are touched, and
  // they go to the context through setters.
  void SkipRenderNodeCommands(CommandIterator& it, CommandIterator end, CulledSetters& setters,
                              const std::atomic<bool>* cancel) const;
  // SkipCommands handing each command it executes to run.
  template <class Run>
  static uint32_t SkipCommandsWith(CommandIterator& it, CommandIterator end, const std::atomic<bool>* cancel,
                                   const Run& run);
  // Rebuilds the skip index; after every change of the command list, before
  // any replay can see it.
  void IndexRenderNodes();
  // Builds the skip index from the commands handed to it in list order.
  class NodeIndexer;

  // A render node that SkipCommands would pass over executing only a few
  // commands: its closing command and the commands it executes (a run of
  // m_skipRuns).
  struct NodeSkip {
    CommandIterator leave;
    uint32_t firstRun = 0;
    uint32_t runCount = 0;
  };

  // NodeSkips keyed by the address of the node's list element, built whole
  // from a list of them: open-addressed with linear probing, at most half
  // full, so that a lookup reads a slot or two and building allocates once.
  class NodeSkipTable {
   public:
    using Entry = std::pair<const SmartPointer<RxRenderCommand>*, NodeSkip>;
    // Replaces the table with entries (each key once).
    void Build(const std::vector<Entry>& entries);
    const NodeSkip* Find(const SmartPointer<RxRenderCommand>* key) const;

   private:
    size_t SlotOf(const SmartPointer<RxRenderCommand>* key) const;

    std::vector<Entry> m_slots;  // a null key marks a free slot
    unsigned m_shift = 64;
  };

  CommandList m_commands;
  NodeSkipTable m_nodeSkips;
  // The index being built while CreateFromStream parses (parsing thread).
  NodeIndexer* m_indexer = nullptr;
  std::vector<CommandIterator> m_skipRuns;
  std::map<uint32_t, RxIntPoint> m_clearBackgroundPositions;
  mutable Lock m_infoLock;
  Lock m_executionLock;
};

// Replacements of runs of commands, addressed by their positions in the
// trace before the patch.
//
// Threads: parsed and applied on the "RxContext" runner. Ownership:
// reference counted; lives until applied (or until the deferred update that
// holds it has run); its commands live on in the trace.
class RxRenderTracePatch : public SmartObjectBase {
 public:
  class Operation : public SmartObjectBase {
   public:
    static SmartPointer<Operation> Create(unsigned long index, unsigned long count) {
      return SmartPointer<Operation>(new Operation(static_cast<uint32_t>(index), static_cast<uint32_t>(count)));
    }

    uint32_t GetIndex() const { return m_index; }
    uint32_t GetCount() const { return m_count; }
    const RxRenderTrace::CommandList& GetCommands() const { return m_commands; }
    RxRenderTrace::CommandList& GetCommands() { return m_commands; }

   private:
    Operation(uint32_t index, uint32_t count) : m_index(index), m_count(count) {}
    ~Operation() override;

    uint32_t m_index;
    uint32_t m_count;
    RxRenderTrace::CommandList m_commands;
  };
  using OperationList = std::list<SmartPointer<Operation>>;

  // Reads operations up to the closing one (index 0, count 0, no command).
  // Data that ends first keeps what was read; an index or count that cannot
  // be read whole starts no operation.
  static SmartPointer<RxRenderTracePatch> CreateFromStream(BlockStream::Iterator& it);

  const OperationList& GetOperations() const { return m_operations; }
  OperationList& GetOperations() { return m_operations; }

 protected:
  RxRenderTracePatch() = default;
  ~RxRenderTracePatch() override;

 private:
  OperationList m_operations;
};

}  // namespace quorvex
