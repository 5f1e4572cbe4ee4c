/*
 * Carries a render layer's packages from the context runner to a native view on the main thread.
 * OnPackage decodes the values; OnSetLayerInfo records the differences, stores the values and lets
 * the old and new separation levels decide which halves are posted. The halves run later and read
 * the layer's state again under the lock, so they act on what holds then, not on what held at
 * posting.
 */
#include "remote/elements/RxRenderLayerRemote.h"

#include <atomic>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {
std::atomic<RxRenderLayerRemoteDelegateFactory*> s_delegateFactory{nullptr};
}  // namespace

void RxRenderLayerRemote::Create(SmartPointer<RepObject> repObject) {
  if (repObject) new RxRenderLayerRemote(std::move(repObject));
}

void RxRenderLayerRemote::SetDelegateFactory(RxRenderLayerRemoteDelegateFactory* factory) {
  s_delegateFactory.store(factory, std::memory_order_release);
}

RxRenderLayerRemote::RxRenderLayerRemote(SmartPointer<RepObject> repObject) : RxRenderLayer(std::move(repObject)) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxRenderLayerRemote::OnPackage, this,
                           &RxRenderLayerRemote::OnDelete);
}

RxRenderLayerRemote::ChangedFlags RxRenderLayerRemote::GetChangedFlags() const {
  ScopeLocker locker(m_lock);
  return m_changed;
}

void RxRenderLayerRemote::ResetChangedFlags() {
  ScopeLocker locker(m_lock);
  m_changed = ChangedFlags();
}

RxRenderLayerRemoteDelegate* RxRenderLayerRemote::GetDelegate() const {
  ScopeLocker locker(m_lock);
  return m_delegate;
}

// The id constructor registers no handlers, so packages keep reaching this object and the clone
// receives none.
RxVersionObject* RxRenderLayerRemote::CreateClone() {
  auto* clone = new RxRenderLayerRemote(GetLayerId());
  ScopeLocker locker(m_lock);
  ScopeLocker cloneLocker(clone->m_lock);
  clone->m_values = m_values;
  clone->m_delegate = m_delegate;
  clone->m_changed = m_changed;
  clone->m_deleted = m_deleted;
  return clone;
}

void RxRenderLayerRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind) || kind != kLayerPackage) return;
  BlockStream::Iterator& it = reader.It();
  RxRenderLayerValues values;
  int8_t fixedPosition = 0;
  uint8_t lengthType = 0;
  // Decoded into locals in the order the fields are sent; a package that fails the check below
  // returns before the layer is touched.
  it >> values.parentFrameId >> values.size >> values.rect >> fixedPosition >> values.separationLevel >>
      lengthType >> values.firstLengthValue >> values.secondLengthValue;
  if (!reader.Whole("RxRenderLayer", ObjectId(), kind)) return;
  values.fixedPosition = fixedPosition != 0;
  values.lengthType = static_cast<CSSLengthType>(lengthType);
  OnSetLayerInfo(values);
}

void RxRenderLayerRemote::OnSetLayerInfo(const RxRenderLayerValues& values) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Traces recorded so far keep the values they were recorded with.
  CreateCloneIfNeed();
  int16_t oldLevel;
  bool anything;
  {
    ScopeLocker locker(m_lock);
    const RxRenderLayerValues& old = m_values;
    const bool frame = old.parentFrameId != values.parentFrameId;
    const bool rect = !(old.rect == values.rect);
    const bool fixed = old.fixedPosition != values.fixedPosition;
    const bool level = old.separationLevel != values.separationLevel;
    // The flags add up across packages until they are reset: a rectangle moved by one package
    // stays flagged when the next changes just the level. The size has no flag, but a change of it
    // still causes a notice.
    m_changed.parentFrame |= frame;
    m_changed.rect |= rect;
    m_changed.fixedPosition |= fixed;
    m_changed.separationLevel |= level;
    anything = frame || rect || fixed || level || !(old.size == values.size);
    oldLevel = old.separationLevel;
    m_values = values;
  }
  // Level 0 to 2 posts two halves, the first providing the delegate that the second calls; 2 to 3
  // posts just the value change; 2 to 0 posts the detach. A new rectangle at level 0 is posted as
  // well, and DelegateDidChangeValues drops it if the level is still not above 0.
  const bool wasSeparated = oldLevel > 0;
  const bool separated = values.separationLevel > 0;
  if (!wasSeparated && separated) {
    PostToMain(&RxRenderLayerRemote::DelegateNeedSeparatedView);
    PostToMain(&RxRenderLayerRemote::DelegateDidChangeValues);
  } else if (wasSeparated && !separated) {
    PostToMain(&RxRenderLayerRemote::DelegateDontNeedSeparatedView);
  } else if (anything) {
    PostToMain(&RxRenderLayerRemote::DelegateDidChangeValues);
  }
}

bool RxRenderLayerRemote::IsWillDelete() const {
  ScopeLocker locker(m_lock);
  return m_deleted;
}

void RxRenderLayerRemote::PostToMain(void (RxRenderLayerRemote::*half)()) {
  // The captured reference keeps the layer alive until the half has run, even when the layer gives
  // up its own reference first.
  SmartPointer<RxRenderLayerRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, half] { (self.get()->*half)(); });
}

void RxRenderLayerRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  PostToMain(&RxRenderLayerRemote::DelegateWillDelete);
}

void RxRenderLayerRemote::DelegateNeedSeparatedView() {
  QV_ASSERT_MAIN_THREAD();
  RxRenderLayerRemoteDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    if (m_deleted) return;
    delegate = m_delegate;
  }
  // A delegate made earlier is used again, since falling to level 0 leaves the pointer set. If
  // none can be made, the layer stays without one and the next rise above 0 tries again.
  if (!delegate) {
    RxRenderLayerRemoteDelegateFactory* factory = s_delegateFactory.load(std::memory_order_acquire);
    if (!factory) return;
    delegate = factory->CreateRxRenderLayerRemoteDelegate();
    if (!delegate) return;
    // The delegate is made and set on this thread only.
    ScopeLocker locker(m_lock);
    m_delegate = delegate;
  }
  delegate->RxRenderLayerRemoteNeedSeparatedView(this);
}

void RxRenderLayerRemote::DelegateDontNeedSeparatedView() {
  QV_ASSERT_MAIN_THREAD();
  if (RxRenderLayerRemoteDelegate* delegate = GetDelegate()) delegate->RxRenderLayerRemoteDontNeedSeparatedView(this);
}

void RxRenderLayerRemote::DelegateDidChangeValues() {
  QV_ASSERT_MAIN_THREAD();
  RxRenderLayerRemoteDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    // The level may have fallen since this was posted, for instance from 2 to 0 by a later
    // package.
    if (m_values.separationLevel <= 0) return;
    delegate = m_delegate;
  }
  if (delegate) delegate->RxRenderLayerRemoteDidChangeValues(this);
}

void RxRenderLayerRemote::DelegateWillDelete() {
  QV_ASSERT_MAIN_THREAD();
  RxRenderLayerRemoteDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    // A second run stops here, so the notice goes out once and the layer's own reference is
    // released once.
    if (m_deleted) return;
    m_deleted = true;
    delegate = m_delegate;
    m_delegate = nullptr;
  }
  if (delegate) delegate->RxRenderLayerRemoteWillDelete(this);
  Release();
}

}  // namespace quorvex
