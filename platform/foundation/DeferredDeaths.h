#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/Object.h"

namespace platform {

namespace detail {
// How many DeathsDeferred scopes are open, and how many deaths wait for the
// outermost one to end; main thread only.
extern int g_deathsDeferredDepth;
extern size_t g_deferredDeathCount;
void RunDeferredDeaths();
}  // namespace detail

// While one lives, a kit object whose last reference goes on the main thread
// dies when the outermost scope ends (WillDestroy and delete then run in the
// order the references went) instead of at once. With it a caller on the
// main thread may call a kit object it found alive through a weak reference
// without taking a reference: the object stays alive to the end of the
// scope, whether the call itself lets it go or another thread does (a last
// release elsewhere posts its death to the main loop anyway).
// Thread: main thread only (checked). Made on the stack; scopes nest.
class DeathsDeferred {
 public:
  DeathsDeferred() {
    PLATFORM_MAIN_ONLY();
    ++detail::g_deathsDeferredDepth;
  }
  ~DeathsDeferred() {
    if (--detail::g_deathsDeferredDepth == 0 && detail::g_deferredDeathCount != 0) detail::RunDeferredDeaths();
  }
  DeathsDeferred(const DeathsDeferred&) = delete;
  DeathsDeferred& operator=(const DeathsDeferred&) = delete;
};

// The object a weak reference names when it is a live kit object owned as
// one (made by Make<T>, so its death waits for the main thread and for
// DeathsDeferred), else null.
template <class T>
T* KitObjectOf(const Weak<T>& weak) {
  if constexpr (std::is_polymorphic_v<T>) {
    std::shared_ptr<T> strong = weak.Lock();
    auto* object = dynamic_cast<Object*>(strong.get());
    if (object && weak.Is(object->weak_from_this().lock())) return strong.get();
  }
  return nullptr;
}

}  // namespace platform
