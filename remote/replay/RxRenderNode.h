#pragma once

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "remote/replay/RxRenderCommandArena.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// A node of a render trace that commands enter and leave while replaying: a
// rectangle relative to the enclosing node, and whether the page listens for
// touches on it.
//
// Threads: made by the command parser on the "RxContext" runner, then only
// read. Ownership: reference counted, shared by the command that enters it
// and its deferred call; dies with the last reference. Made beside its
// command in the parse's arena when there is one.
class RxRenderNode : public SmartObjectBase {
 public:
  static void* operator new(size_t size) { return RxRenderCommandArena::Allocate(size); }
  static void operator delete(void* block) noexcept { RxRenderCommandArena::Free(block); }

  static SmartPointer<RxRenderNode> CreateRemote(const RxIntRect& rect, bool listensForTouch) {
    return SmartPointer<RxRenderNode>(new RxRenderNode(rect, listensForTouch));
  }

  const RxIntRect& GetRect() const { return m_rect; }
  bool ListensForTouch() const { return m_listensForTouch; }

 protected:
  RxRenderNode() = default;
  RxRenderNode(const RxIntRect& rect, bool listensForTouch) : m_rect(rect), m_listensForTouch(listensForTouch) {}
  ~RxRenderNode() override = default;

 private:
  RxIntRect m_rect;
  bool m_listensForTouch = false;
};

}  // namespace quorvex
