#pragma once

#include <cstdint>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/elements/RxHTMLElementObject.h"

namespace quorvex {

class RxTextControlRemote;

// A remote text input (type 1014): an input field or a text area of the page
// that the device shows as a native field. Reads its style attributes when
// asked, reads the server's packages and calls one handler per kind, and
// sends packages of the same kinds back.
//
// Threads: attribute getters and the sending operations on any thread (the
// client library calls them on the main thread); handlers on the "RxContext"
// runner. Ownership and death as RxObject.
class RxTextControl : public RxHTMLElementObjectImpl<RxContextType::kTextControl> {
 public:
  enum Package : uint8_t {
    kParentFramePackage = 0,
    kVisiblePackage = 1,
    kTextPackage = 2,
    kSelectionPackage = 3,
    kFocusPackage = 4,
    kFrameRectPackage = 5,
    kLayerInfoPackage = 8,
  };

  enum Attribute : int32_t {
    kMultiLineAttribute = 0,
    kPasswordAttribute = 1,
    kDisabledAttribute = 2,
    kReadOnlyAttribute = 3,
    kFontNameAttribute = 4,
    kFontSizeAttribute = 5,
    kTextColorAttribute = 6,
    kFontFileAttribute = 8,
    kZIndexAttribute = 9,
    kRTLAttribute = 10,
    kPlaceholderAttribute = 11,
    kAutoCompleteAttribute = 12,
    kNameAttribute = 13,
    kIdAttribute = 14,
    kMaxLengthAttribute = 15,
    kTextAlignAttribute = 16,
    kWrapAttribute = 17,
    kSpellCheckAttribute = 18,
    kTypeAttribute = 19,
  };

  // The server's alignment values; anything else counts as kAlignStart.
  enum TextAlign : int32_t {
    kAlignLeft = 1,
    kAlignRight = 2,
    kAlignCenter = 3,
    kAlignStart = 4,
    kAlignEnd = 5,
  };

  // A colour's channels, each 0 to 1.
  struct Color {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
  };

  static void CreateRemote(SmartPointer<RepObject> repObject);

  // Where the native field aligns its text: kAlignLeft, kAlignRight or
  // kAlignCenter, start and end resolved by the direction.
  static TextAlign ResolveTextAlign(int32_t align, bool rightToLeft);
  // The colour of an attribute value: alpha in bits 24 to 31, then red,
  // green and blue.
  static Color ColorOf(uint32_t argb);

  // Sends package 5; nothing is stored (the server answers with its own).
  void SetFrameRect(const RxIntRect& rect) override;
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }
  // Resumes the replicated object.
  virtual void SetAttributesReady();
  virtual void SetParentFrameId(uint32_t frameId);
  virtual void SetVisible(bool visible);
  virtual void SetText(const std::string& text) = 0;
  virtual void SetFocus(bool focused, bool fromUserGesture);
  virtual void SetSelection(int32_t start, int32_t end);

  virtual void OnSetParentFrameId(uint32_t) {}
  virtual void OnSetFrameRect(const RxIntRect&) {}
  virtual void OnSetVisible(bool) {}
  virtual void OnSetText(const std::string& text, uint32_t revision) = 0;
  virtual void OnSetFocus(bool focused, bool fromUserGesture) = 0;
  virtual void OnSetSelection(int32_t start, int32_t end) = 0;

  // Attributes, read at each call; absent or of another kind they read as
  // false, 0 or empty.
  bool IsMultiLine() const;
  bool IsPassword() const;
  bool IsDisabled() const;
  bool IsReadOnly() const;
  std::string GetFontName() const;
  float GetFontSize() const;
  uint32_t GetTextColor() const;
  std::string GetFontFile() const;
  int32_t GetZIndex() const;
  bool IsRTL() const;
  std::string GetPlaceholder() const;
  bool IsAutoComplete() const;
  std::string GetName() const;
  std::string GetId() const;
  // −1 (no maximum) when the server sent none.
  int32_t GetMaxLength() const;
  int32_t GetTextAlign() const;
  bool IsWrap() const;
  bool SpellCheckEnabled() const;
  std::string GetType() const;
  // The name when there is one, else the id.
  std::string GetNameForAutoComplete() const;

  // Sends package 2: the revision, then the text's bytes.
  void SetTextWithRevision(const std::string& text, uint32_t revision);

  // The package handler ("RxContext" runner).
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxTextControl() override = default;

  void Send(BlockStream* package);

  // Written by the main-thread half of package 5 and read on the main
  // thread only, so that the reference GetFrameRect hands out is never
  // written under its reader.
  RxIntRect m_frameRect;

 private:
  PackValue Attribute(int32_t key) const;
};

// The native field of a text control, implemented by the client library.
// Every call comes on the main thread; create comes first and will-delete
// last, once each. The element never destroys its delegate; a delegate that
// owns itself lets go in RxTextControlRemoteWillDelete.
class RxTextControlRemoteDelegate {
 public:
  virtual void RxTextControlRemoteDidCreate(RxTextControlRemote*) {}
  virtual void RxTextControlRemoteDidSetParentFrame(RxTextControlRemote*, uint32_t /*frameId*/) {}
  // A watched attribute changed: read the getters again.
  virtual void RxTextControlRemoteDidChangeAttributes(RxTextControlRemote*) {}
  virtual void RxTextControlRemoteDidSetVisible(RxTextControlRemote*, bool) {}
  virtual void RxTextControlRemoteDidSetFocus(RxTextControlRemote*, bool /*focused*/, bool /*fromUserGesture*/) {}
  virtual void RxTextControlRemoteDidSetFrame(RxTextControlRemote*, const RxIntRect&) {}
  virtual void RxTextControlRemoteDidSetText(RxTextControlRemote*, const std::string&) {}
  virtual void RxTextControlRemoteDidSetSelection(RxTextControlRemote*, int32_t /*start*/, int32_t /*end*/) {}
  virtual void RxTextControlRemoteDidSetClipRect(RxTextControlRemote*, const RxFloatRect&) {}
  virtual void RxTextControlRemoteWillDelete(RxTextControlRemote*) {}

 protected:
  ~RxTextControlRemoteDelegate() = default;
};

// Makes one delegate per element; registered once at start-up, not owned.
// Called on the main thread.
class RxTextControlRemoteDelegateFactory {
 public:
  virtual RxTextControlRemoteDelegate* CreateRxTextControlRemoteDelegate() = 0;

 protected:
  ~RxTextControlRemoteDelegateFactory() = default;
};

// The device mirror of a text control: keeps the field's last text,
// selection, focus, visibility, parent frame and clip rectangle, applies the
// text revision rule (a server text counts only when it carries the
// revision of the device's latest edit), and tells its delegate.
//
// Threads: replication callbacks on the "RxContext" runner; SetClipRect on
// a drawing thread or the runner; SetText, SetSelection, SetFocus, the
// Delegate* halves and the delegate on the main thread. The element's state
// lock guards every stored value both sides touch; the delegate pointer and
// the deleted flag belong to the main thread. Ownership: holds one
// reference on itself until DelegateDelete gives it up after the server's
// deletion; every posted task holds one. Death as RxObject.
class RxTextControlRemote : public RxTextControl {
 public:
  explicit RxTextControlRemote(SmartPointer<RepObject> repObject);

  // Set once at start-up, before any element exists; null removes it.
  static void SetDelegateFactory(RxTextControlRemoteDelegateFactory* factory);

  void SetText(const std::string& text) override;
  void SetFocus(bool focused, bool fromUserGesture) override;
  void SetSelection(int32_t start, int32_t end) override;

  void OnSetParentFrameId(uint32_t frameId) override;
  void OnSetFrameRect(const RxIntRect& rect) override;
  void OnSetVisible(bool visible) override;
  void OnSetText(const std::string& text, uint32_t revision) override;
  void OnSetFocus(bool focused, bool fromUserGesture) override;
  void OnSetSelection(int32_t start, int32_t end) override;

  // The frame rectangle's origin relative to the element's render layer.
  RxIntPoint GetPositionBasedOnRenderLayer() const;
  using RxHTMLElementObject::GetPositionBasedOnRenderLayer;

  // The visible part of the control in the graphics context's creation
  // space, or an empty rectangle; from the render replay.
  void SetClipRect(const RxFloatRect& rect);
  RxFloatRect GetClipRect() const;

  uint32_t GetParentFrameId() const;
  std::string GetText() const;
  uint32_t GetTextRevision() const;
  bool IsVisible() const;
  bool IsFocused() const;
  bool IsFromUserGesture() const;
  int32_t GetSelectionStart() const;
  int32_t GetSelectionEnd() const;
  // Main thread.
  RxTextControlRemoteDelegate* GetDelegate() const;

  // Main-thread halves.
  void DelegateCreate();
  void DelegateSetParentFrameId(uint32_t frameId);
  void DelegateChangeAttributes();
  void DelegateSetVisible(bool visible);
  void DelegateSetFocus(bool focused, bool fromUserGesture);
  void DelegateSetFrame(const RxIntRect& rect);
  void DelegateSetText(const std::string& text);
  void DelegateSetSelection(int32_t start, int32_t end);
  void DelegateSetClipRect(const RxFloatRect& rect);
  void DelegateDelete();

 protected:
  ~RxTextControlRemote() override = default;

  virtual void OnDelete(SmartPointer<RepObject> repObject);
  virtual void OnSetAttribute(SmartPointer<RepObject> repObject, const PackValue& value);

 private:
  template <class F>
  void PostToMain(F half);

  mutable Lock m_stateLock;
  uint32_t m_parentFrameId GUARDED_BY(m_stateLock) = 0;
  std::string m_text GUARDED_BY(m_stateLock);
  bool m_visible GUARDED_BY(m_stateLock) = false;
  bool m_focused GUARDED_BY(m_stateLock) = false;
  bool m_fromUserGesture GUARDED_BY(m_stateLock) = false;
  int32_t m_selectionStart GUARDED_BY(m_stateLock) = 0;
  int32_t m_selectionEnd GUARDED_BY(m_stateLock) = 0;
  uint32_t m_textRevision GUARDED_BY(m_stateLock) = 0;
  RxFloatRect m_clipRect GUARDED_BY(m_stateLock);

  // Main thread.
  RxTextControlRemoteDelegate* m_delegate = nullptr;
  bool m_deleted = false;
};

}  // namespace quorvex
