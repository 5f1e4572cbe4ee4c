#pragma once

// How a remote object hears from its replicated object: packages and the
// deletion routed to its methods on the "RxContext" runner, and each package
// read from its leading kind byte.

#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "protocol/RepObject.h"
#include "remote/context/RxContext.h"

namespace quorvex {

// Routes the replicated object's packages to owner's onPackage and its
// deletion to deleteOwner's onDelete, both run on the "RxContext" runner.
// Nothing without a replicated object.
template <class T, class D>
void RxReceiveOnContextRunner(const SmartPointer<RepObject>& rep, T* owner,
                              void (T::*onPackage)(SmartPointer<RepObject>, BlockStream*), D* deleteOwner,
                              void (D::*onDelete)(SmartPointer<RepObject>)) {
  if (!rep) return;
  TaskRunner* runner = RxContext::SharedTaskRunner();
  rep->SetPackageCallback(owner, onPackage, runner);
  rep->SetDeleteCallback(deleteOwner, onDelete, runner);
}

// A package as an OnPackage callback receives it: takes ownership (the
// package dies with the reader) and reads from its start.
//
// Threads: "RxContext" runner only (made there, checked); lives on the
// callback's stack.
class RxPackageReader {
 public:
  explicit RxPackageReader(BlockStream* package) : m_package(package) {
    QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
    if (m_package) m_it = m_package->GetIterator();
  }
  RxPackageReader(const RxPackageReader&) = delete;
  RxPackageReader& operator=(const RxPackageReader&) = delete;

  // Reads the leading kind byte; false when there is no package or no byte.
  bool ReadKind(uint8_t& kind) {
    if (!m_package) return false;
    m_it >> kind;
    return !m_it.HasParseError();
  }

  // The bytes after what was read so far.
  BlockStream::Iterator& It() { return m_it; }

  // The one rule for a package cut short, wherever an element reads one:
  // true when everything read so far was there; otherwise the package is
  // dropped whole (the caller stores and forwards nothing of it) and one
  // line says so.
  bool Whole(const char* element, uint32_t objectId, uint8_t kind) {
    if (!m_it.HasParseError()) return true;
    DebugStringPrintf("WARNING! %s %u: a package of kind %u was cut short and dropped.", element, objectId, kind);
    return false;
  }

  // The package itself, still the reader's; null when there was none.
  BlockStream* Package() const { return m_package.get(); }

  // Hands the package over; nothing may be read through the reader after.
  std::unique_ptr<BlockStream> TakePackage() { return std::move(m_package); }

 private:
  std::unique_ptr<BlockStream> m_package;
  BlockStream::Iterator m_it;
};

}  // namespace quorvex
