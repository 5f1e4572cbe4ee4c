/*
 * Implements a text input that is mirrored between a server and a native field on the device.
 * Server packages arrive on the context runner, where OnPackage decodes them and calls a handler;
 * most handlers store the value under the state lock, then post a task that tells the delegate on
 * the main thread. Device edits go the other way: they start on the main thread, update the same
 * state and send a package, unless nothing worth sending changed. Creation is posted first and
 * deletion is also settled on the main thread, so the order of posted tasks decides what the
 * delegate sees.
 */
#include "remote/elements/RxTextControl.h"

#include <atomic>
#include <memory>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxAttributeValue.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

// Stored with release and loaded with acquire, so whatever was written to the factory before it
// was registered is visible to the main thread when DelegateCreate uses it.
std::atomic<RxTextControlRemoteDelegateFactory*> s_delegateFactory{nullptr};

}  // namespace

// RxTextControl.

void RxTextControl::CreateRemote(SmartPointer<RepObject> repObject) {
  // The result is not kept: the element holds a reference on itself until DelegateDelete releases
  // it.
  if (repObject) new RxTextControlRemote(std::move(repObject));
}

// Left, right and center pass through whatever the direction. End (5) gives right in left-to-right
// text and left in right-to-left text. The default branch covers start (4) and unknown values,
// including the 0 an absent attribute reads as, and gives the opposite side: 0 with rightToLeft
// true resolves to kAlignRight.
RxTextControl::TextAlign RxTextControl::ResolveTextAlign(int32_t align, bool rightToLeft) {
  switch (align) {
    case kAlignLeft:
    case kAlignRight:
    case kAlignCenter:
      return static_cast<TextAlign>(align);
    case kAlignEnd:
      return rightToLeft ? kAlignLeft : kAlignRight;
    default:
      return rightToLeft ? kAlignRight : kAlignLeft;
  }
}

// Each byte is divided by 255 so that 0xFF maps to exactly 1. For 0x80FF0000 the alpha is 128 /
// 255, about 0.502, red is 1, and green and blue are 0.
RxTextControl::Color RxTextControl::ColorOf(uint32_t argb) {
  Color color;
  color.alpha = static_cast<float>((argb >> 24) & 0xFF) / 255.0f;
  color.red = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
  color.green = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
  color.blue = static_cast<float>(argb & 0xFF) / 255.0f;
  return color;
}

// Without a replicated object this yields an empty value, which the typed getters turn into their
// defaults and GetMaxLength into -1.
PackValue RxTextControl::Attribute(int32_t key) const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  return rep ? rep->GetAttribute(key) : PackValue();
}

bool RxTextControl::IsMultiLine() const { return RxAttributeBool(Attribute(kMultiLineAttribute)); }
bool RxTextControl::IsPassword() const { return RxAttributeBool(Attribute(kPasswordAttribute)); }
bool RxTextControl::IsDisabled() const { return RxAttributeBool(Attribute(kDisabledAttribute)); }
bool RxTextControl::IsReadOnly() const { return RxAttributeBool(Attribute(kReadOnlyAttribute)); }
std::string RxTextControl::GetFontName() const { return RxAttributeString(Attribute(kFontNameAttribute)); }
float RxTextControl::GetFontSize() const { return RxAttributeFloat(Attribute(kFontSizeAttribute)); }
uint32_t RxTextControl::GetTextColor() const { return RxAttributeUnsigned(Attribute(kTextColorAttribute)); }
std::string RxTextControl::GetFontFile() const { return RxAttributeString(Attribute(kFontFileAttribute)); }
int32_t RxTextControl::GetZIndex() const { return RxAttributeInt(Attribute(kZIndexAttribute)); }
bool RxTextControl::IsRTL() const { return RxAttributeBool(Attribute(kRTLAttribute)); }
std::string RxTextControl::GetPlaceholder() const { return RxAttributeString(Attribute(kPlaceholderAttribute)); }
bool RxTextControl::IsAutoComplete() const { return RxAttributeBool(Attribute(kAutoCompleteAttribute)); }
std::string RxTextControl::GetName() const { return RxAttributeString(Attribute(kNameAttribute)); }
std::string RxTextControl::GetId() const { return RxAttributeString(Attribute(kIdAttribute)); }
int32_t RxTextControl::GetMaxLength() const {
  // A control whose server names no maximum has none (not a maximum of 0).
  const PackValue value = Attribute(kMaxLengthAttribute);
  return value.IsNull() ? -1 : RxAttributeInt(value);
}
int32_t RxTextControl::GetTextAlign() const { return RxAttributeInt(Attribute(kTextAlignAttribute)); }
bool RxTextControl::IsWrap() const { return RxAttributeBool(Attribute(kWrapAttribute)); }
bool RxTextControl::SpellCheckEnabled() const { return RxAttributeBool(Attribute(kSpellCheckAttribute)); }
std::string RxTextControl::GetType() const { return RxAttributeString(Attribute(kTypeAttribute)); }

std::string RxTextControl::GetNameForAutoComplete() const {
  std::string name = GetName();
  return name.empty() ? GetId() : name;
}

// Takes ownership of the package. With a replicated object the pointer is released to SendPackage;
// without one the unique_ptr frees it on return, so callers must not touch the package afterwards.
void RxTextControl::Send(BlockStream* package) {
  std::unique_ptr<BlockStream> owned(package);
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->SendPackage(owned.release());
}

// m_frameRect is left alone, so GetFrameRect keeps returning the old rectangle until
// DelegateSetFrame runs for a package from the server.
void RxTextControl::SetFrameRect(const RxIntRect& rect) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kFrameRectPackage) << rect;
  Send(package);
}

void RxTextControl::SetAttributesReady() {
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->Resume();
}

void RxTextControl::SetParentFrameId(uint32_t frameId) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kParentFramePackage) << frameId;
  Send(package);
}

void RxTextControl::SetVisible(bool visible) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kVisiblePackage) << static_cast<uint8_t>(visible ? 1 : 0);
  Send(package);
}

// The order of the two flags must match OnPackage, which reads the focus flag first and the
// gesture flag second.
void RxTextControl::SetFocus(bool focused, bool fromUserGesture) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kFocusPackage) << static_cast<uint8_t>(focused ? 1 : 0)
           << static_cast<uint8_t>(fromUserGesture ? 1 : 0);
  Send(package);
}

void RxTextControl::SetSelection(int32_t start, int32_t end) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kSelectionPackage) << start << end;
  Send(package);
}

void RxTextControl::SetTextWithRevision(const std::string& text, uint32_t revision) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kTextPackage) << revision;
  // No length is written: the receiver takes everything after the revision as text. An empty text
  // therefore sends just the kind and the revision, which reads back as an empty string.
  if (!text.empty()) package->PushBack(text.data(), static_cast<uint32_t>(text.size()));
  Send(package);
}

// Decodes one package and dispatches it to the virtual handler for its kind, which
// RxTextControlRemote overrides. Unknown kinds are ignored.
void RxTextControl::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  // A package cut short before a field it needs changes nothing; only the
  // focus package's second flag may be left out.
  switch (kind) {
    case kParentFramePackage: {
      uint32_t frameId = 0;
      it >> frameId;
      if (reader.Whole("RxTextControl", ObjectId(), kind)) OnSetParentFrameId(frameId);
      break;
    }
    case kVisiblePackage: {
      uint8_t visible = 0;
      it >> visible;
      if (reader.Whole("RxTextControl", ObjectId(), kind)) OnSetVisible(visible != 0);
      break;
    }
    case kTextPackage: {
      uint32_t revision = 0;
      it >> revision;
      // This check has to come before the text is sized, since the text is whatever remains once a
      // complete revision has been read.
      if (!reader.Whole("RxTextControl", ObjectId(), kind)) break;
      std::string text(it.GetRemainSize(), '\0');
      if (!text.empty()) it.GetData(text.data(), static_cast<uint32_t>(text.size()));
      OnSetText(text, revision);
      break;
    }
    case kSelectionPackage: {
      int32_t start = 0;
      int32_t end = 0;
      it >> start >> end;
      if (reader.Whole("RxTextControl", ObjectId(), kind)) OnSetSelection(start, end);
      break;
    }
    case kFocusPackage: {
      uint8_t focused = 0;
      it >> focused;
      if (!reader.Whole("RxTextControl", ObjectId(), kind)) break;
      // Starts at 1, so a package without the second flag counts as coming from a user gesture.
      uint8_t fromUserGesture = 1;
      if (it.GetRemainSize() > 0) it >> fromUserGesture;
      OnSetFocus(focused != 0, fromUserGesture != 0);
      break;
    }
    case kFrameRectPackage: {
      RxIntRect rect;
      it >> rect;
      if (reader.Whole("RxTextControl", ObjectId(), kind)) OnSetFrameRect(rect);
      break;
    }
    case kLayerInfoPackage:
      // The iterator already stands past the kind byte, and the inherited method reads the rest
      // itself.
      ReceiveLayerInfo(it);
      break;
    default:
      break;
  }
}

// RxTextControlRemote.

void RxTextControlRemote::SetDelegateFactory(RxTextControlRemoteDelegateFactory* factory) {
  s_delegateFactory.store(factory, std::memory_order_release);
}

RxTextControlRemote::RxTextControlRemote(SmartPointer<RepObject> repObject) : RxTextControl(std::move(repObject)) {
  // Posted before anything is registered, so that create precedes every
  // other delegate call.
  PostToMain([](RxTextControlRemote* self) { self->DelegateCreate(); });
  const SmartPointer<RepObject>& rep = GetRepObject();
  // The creation task is already queued at this point, so an element without a replicated object
  // still gets its delegate but receives no callbacks.
  if (!rep) return;
  // Attribute values and packages already there reach the delegate, in
  // that order, after its creation.
  ThreadTaskRunner* runner = RxContext::SharedTaskRunner();
  // Keys 0, 13, 14 and 19 are read only when asked for.
  for (int32_t key = kPasswordAttribute; key <= kSpellCheckAttribute; ++key) {
    // The loop runs from 1 to 18, so keys 0 and 19 fall outside it and 13 and 14 are skipped here.
    // A new attribute that the delegate must hear about has to lie in this range or be registered
    // separately.
    if (key == kNameAttribute || key == kIdAttribute) continue;
    rep->SetAttributeCallback(key, this, &RxTextControlRemote::OnSetAttribute, runner);
  }
  // OnPackage belongs to the base class, hence the cast; its virtual calls still reach the
  // overrides in this class.
  RxReceiveOnContextRunner(rep, static_cast<RxTextControl*>(this), &RxTextControl::OnPackage, this,
                           &RxTextControlRemote::OnDelete);
}

// Runs the given callable on the main thread with this element as its argument. The captured smart
// pointer keeps the element alive until the task has run, even if DelegateDelete has released the
// self reference meanwhile. Callables must capture their values by copy, because they run after
// the caller has returned.
template <class F>
void RxTextControlRemote::PostToMain(F half) {
  SmartPointer<RxTextControlRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, half = std::move(half)]() mutable { half(self.get()); });
}

// Device edits (main thread).

void RxTextControlRemote::SetText(const std::string& text) {
  QV_ASSERT_MAIN_THREAD();
  uint32_t revision;
  {
    ScopeLocker locker(m_stateLock);
    // A field that reports back the text the server has just set ends here, so it neither raises
    // the revision nor sends an echo.
    if (text == m_text) return;
    m_text = text;
    // Text and revision change under one lock, so OnSetText cannot compare against a revision that
    // belongs to another text. If the revision was 4, this edit makes it 5, and a server text
    // still carrying 4 no longer matches.
    revision = ++m_textRevision;
  }
  // Sent after the lock is released, using the local copy of the revision.
  SetTextWithRevision(text, revision);
}

void RxTextControlRemote::SetSelection(int32_t start, int32_t end) {
  QV_ASSERT_MAIN_THREAD();
  {
    ScopeLocker locker(m_stateLock);
    if (start == m_selectionStart && end == m_selectionEnd) return;
    // Has to be computed before the fields are overwritten. Moving from 3, 3 to 5, 5 sends
    // nothing, while 3, 3 to 3, 6 is sent, and so is 3, 6 to 6, 6, because the server must learn
    // that the range is gone.
    const bool wasCaret = m_selectionStart == m_selectionEnd;
    m_selectionStart = start;
    m_selectionEnd = end;
    // A caret that only moved stays local.
    if (wasCaret && start == end) return;
  }
  // The qualified call reaches the base class sender; an unqualified one would call this override
  // again.
  RxTextControl::SetSelection(start, end);
}

void RxTextControlRemote::SetFocus(bool focused, bool fromUserGesture) {
  QV_ASSERT_MAIN_THREAD();
  {
    ScopeLocker locker(m_stateLock);
    // Only a real change is sent, so a field that takes focus because the server asked for it does
    // not report it back. The gesture flag goes out with the package but is not stored:
    // m_fromUserGesture keeps the value from the last server package.
    if (focused == m_focused) return;
    m_focused = focused;
  }
  RxTextControl::SetFocus(focused, fromUserGesture);
}

// Server packages ("RxContext" runner).

void RxTextControlRemote::OnSetParentFrameId(uint32_t frameId) {
  {
    // The id is stored even if DelegateSetParentFrameId later finds the frame deleted and does not
    // tell the delegate, so GetParentFrameId can return an id the delegate never received.
    ScopeLocker locker(m_stateLock);
    m_parentFrameId = frameId;
  }
  PostToMain([frameId](RxTextControlRemote* self) { self->DelegateSetParentFrameId(frameId); });
}

// Nothing is stored on this thread, because GetFrameRect hands out a reference to m_frameRect on
// the main thread. The rectangle travels by copy and is written in DelegateSetFrame.
void RxTextControlRemote::OnSetFrameRect(const RxIntRect& rect) {
  PostToMain([rect](RxTextControlRemote* self) { self->DelegateSetFrame(rect); });
}

void RxTextControlRemote::OnSetVisible(bool visible) {
  {
    ScopeLocker locker(m_stateLock);
    m_visible = visible;
  }
  PostToMain([visible](RxTextControlRemote* self) { self->DelegateSetVisible(visible); });
}

// Accepting a text does not change the revision, so the server may send several texts for the same
// edit. With the device at revision 5, texts marked 5 are each applied and shown, while one marked
// 4 returns before the delegate task is posted.
void RxTextControlRemote::OnSetText(const std::string& text, uint32_t revision) {
  {
    ScopeLocker locker(m_stateLock);
    // A text the server computed before it saw the latest edit is dropped.
    if (revision != m_textRevision) return;
    m_text = text;
  }
  PostToMain([text](RxTextControlRemote* self) { self->DelegateSetText(text); });
}

// Does not compare with the stored state, unlike SetFocus, so a repeated package tells the
// delegate again and refreshes the gesture flag.
void RxTextControlRemote::OnSetFocus(bool focused, bool fromUserGesture) {
  {
    ScopeLocker locker(m_stateLock);
    m_focused = focused;
    m_fromUserGesture = fromUserGesture;
  }
  PostToMain([focused, fromUserGesture](RxTextControlRemote* self) {
    self->DelegateSetFocus(focused, fromUserGesture);
  });
}

// Stores and forwards each server selection, including plain caret moves, which SetSelection would
// keep local.
void RxTextControlRemote::OnSetSelection(int32_t start, int32_t end) {
  {
    ScopeLocker locker(m_stateLock);
    m_selectionStart = start;
    m_selectionEnd = end;
  }
  PostToMain([start, end](RxTextControlRemote* self) { self->DelegateSetSelection(start, end); });
}

// The key and value are not passed on: the delegate is told that something changed and reads the
// getters itself. Each changed attribute posts its own task.
void RxTextControlRemote::OnSetAttribute(SmartPointer<RepObject>, const PackValue&) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  PostToMain([](RxTextControlRemote* self) { self->DelegateChangeAttributes(); });
}

void RxTextControlRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Decided on the main thread, after a creation task still queued there.
  PostToMain([](RxTextControlRemote* self) { self->DelegateDelete(); });
}

// Keeps a copy for GetClipRect, which any thread may call under the lock, and posts another to the
// delegate. Nothing is sent to the server.
void RxTextControlRemote::SetClipRect(const RxFloatRect& rect) {
  {
    ScopeLocker locker(m_stateLock);
    m_clipRect = rect;
  }
  PostToMain([rect](RxTextControlRemote* self) { self->DelegateSetClipRect(rect); });
}

// Accessors.

RxIntPoint RxTextControlRemote::GetPositionBasedOnRenderLayer() const {
  // m_frameRect has no lock and is written on the main thread, so this read is valid only there.
  QV_ASSERT_MAIN_THREAD();
  return RxHTMLElementObject::GetPositionBasedOnRenderLayer(RxIntPoint(m_frameRect.x, m_frameRect.y));
}

RxFloatRect RxTextControlRemote::GetClipRect() const {
  ScopeLocker locker(m_stateLock);
  return m_clipRect;
}

uint32_t RxTextControlRemote::GetParentFrameId() const {
  ScopeLocker locker(m_stateLock);
  return m_parentFrameId;
}

// Returns a copy made under the lock; a reference would let the runner change the string while a
// caller reads it.
std::string RxTextControlRemote::GetText() const {
  ScopeLocker locker(m_stateLock);
  return m_text;
}

// Counts the device's own text edits, starting at 0; server texts do not raise it.
uint32_t RxTextControlRemote::GetTextRevision() const {
  ScopeLocker locker(m_stateLock);
  return m_textRevision;
}

bool RxTextControlRemote::IsVisible() const {
  ScopeLocker locker(m_stateLock);
  return m_visible;
}

bool RxTextControlRemote::IsFocused() const {
  ScopeLocker locker(m_stateLock);
  return m_focused;
}

bool RxTextControlRemote::IsFromUserGesture() const {
  ScopeLocker locker(m_stateLock);
  return m_fromUserGesture;
}

int32_t RxTextControlRemote::GetSelectionStart() const {
  ScopeLocker locker(m_stateLock);
  return m_selectionStart;
}

int32_t RxTextControlRemote::GetSelectionEnd() const {
  ScopeLocker locker(m_stateLock);
  return m_selectionEnd;
}

// Null before DelegateCreate has run, when no factory was registered at that time, and once
// DelegateDelete has begun.
RxTextControlRemoteDelegate* RxTextControlRemote::GetDelegate() const {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

// Main-thread halves.

void RxTextControlRemote::DelegateCreate() {
  QV_ASSERT_MAIN_THREAD();
  // A delegate attached after deletion would never get its will-delete call, since DelegateDelete
  // runs its body once.
  if (m_deleted) return;
  // Without a factory the pointer stays null and the other halves skip their notifications, though
  // DelegateSetFrame still stores the rectangle and DelegateDelete still releases the element.
  if (!m_delegate) {
    if (RxTextControlRemoteDelegateFactory* factory = s_delegateFactory.load(std::memory_order_acquire)) {
      m_delegate = factory->CreateRxTextControlRemoteDelegate();
    }
  }
  if (m_delegate) m_delegate->RxTextControlRemoteDidCreate(this);
}

void RxTextControlRemote::DelegateSetParentFrameId(uint32_t frameId) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_delegate) return;
  const SmartPointer<RepObject>& rep = GetRepObject();
  // Asked when the task runs rather than when the package arrived, since the frame may have been
  // deleted while the task was queued.
  if (RxRenderContextCG::IsFrameDeleted(rep ? rep->GetContext() : nullptr, frameId)) return;
  m_delegate->RxTextControlRemoteDidSetParentFrame(this, frameId);
}

void RxTextControlRemote::DelegateChangeAttributes() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidChangeAttributes(this);
}

void RxTextControlRemote::DelegateSetVisible(bool visible) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetVisible(this, visible);
}

void RxTextControlRemote::DelegateSetFocus(bool focused, bool fromUserGesture) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetFocus(this, focused, fromUserGesture);
}

void RxTextControlRemote::DelegateSetFrame(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  // Stored before the delegate is told, so a delegate that calls GetFrameRect from its callback
  // gets the new rectangle. It is stored without a delegate too.
  m_frameRect = rect;
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetFrame(this, rect);
}

void RxTextControlRemote::DelegateSetText(const std::string& text) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetText(this, text);
}

void RxTextControlRemote::DelegateSetSelection(int32_t start, int32_t end) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetSelection(this, start, end);
}

void RxTextControlRemote::DelegateSetClipRect(const RxFloatRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->RxTextControlRemoteDidSetClipRect(this, rect);
}

// Ends the element's link to its delegate and gives up the self reference. The flag ensures that a
// second call neither notifies nor releases again.
void RxTextControlRemote::DelegateDelete() {
  QV_ASSERT_MAIN_THREAD();
  if (m_deleted) return;
  m_deleted = true;
  RxTextControlRemoteDelegate* delegate = m_delegate;
  // Cleared before the callback, so GetDelegate returns null during it and tasks that run later
  // find no delegate to call. The local copy is what receives the last notification.
  m_delegate = nullptr;
  if (delegate) delegate->RxTextControlRemoteWillDelete(this);
  // Stays last because it may drop the final reference when no task or other holder has one; no
  // member may be touched after it.
  Release();
}

}  // namespace quorvex
