#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "remote/replay/RxRenderCommandArena.h"
#include "remote/replay/RxRenderOperations.h"

namespace quorvex {

// One drawing operation or state change of a render trace.
//
// Threads: built on the "RxContext" runner, then only read, by any thread.
// Ownership: reference counted; shared by traces, patches and the cache of
// field-less commands; dies with the last reference. Made in the memory of
// the trace or patch being parsed (RxRenderCommandArena) when there is one.
class RxRenderCommand : public SmartObjectBase {
 public:
  // One byte on the wire: kGC<Name> for each operation of
  // remote/replay/RxRenderOperations.def.
  enum RxRenderCommandType : uint32_t {
#define QV_RENDER_OPERATION(Name, Type, ...) kGC##Name = Type,
#include "remote/replay/RxRenderOperations.def"
  };

  explicit RxRenderCommand(RxRenderCommandType type = RxRenderCommandType(0)) : m_type(type) {}

  static void* operator new(size_t size) { return RxRenderCommandArena::Allocate(size); }
  static void operator delete(void* block) noexcept { RxRenderCommandArena::Free(block); }

  RxRenderCommandType GetType() const { return m_type; }
  // An empty text for every command.
  virtual const std::string& GetDebugInfo() const;
  virtual uint32_t GetSize() const { return 0; }

 protected:
  ~RxRenderCommand() override = default;

  RxRenderCommandType m_type;
};

// Commands in trace order, their list nodes carved beside them.
using RxRenderCommandList =
    std::list<SmartPointer<RxRenderCommand>, RxRenderCommandArenaAllocator<SmartPointer<RxRenderCommand>>>;

}  // namespace quorvex
