#pragma once

#include <cstdint>
#include <string>

#include "base/net/HostAddr.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/elements/RxHTMLElementObject.h"

namespace quorvex {

// A remote plug-in object (type 1016): the element's placement and state as
// attributes, and the coordinates of its plug-in host connection. Its full
// device-side form, which opens the plug-in display, lives with the plug-in
// displays (pepper/RxPepperObjectRemote.h) and is made through the creator
// registered here; without one the element keeps only its rectangles and
// its deletion.
//
// Threads: the attribute readers on any thread; SetFrameRect and
// GetFrameRect on the main thread; SetClipRect on drawing threads.
// Ownership and death as RxObject.
class RxPepperObject : public RxHTMLElementObjectImpl<RxContextType::kPepperObject> {
 public:
  enum AttributeKey : int32_t {
    kHostAttribute = 0,
    kSessionIdAttribute = 1,
    kInstanceIdAttribute = 2,
    kParentFrameAttribute = 3,
    kVisibleAttribute = 4,
    kZIndexAttribute = 5,
    kTransparentAttribute = 6,
    kOpacityAttribute = 7,
    kFocusedAttribute = 8,
    kErrorAttribute = 9,
    kSuspendedAttribute = 11,
  };
  enum Package : uint8_t {
    kExternalVideoPackage = 0,
    kShowKeyboardPackage = 1,
    kCaretPackage = 2,
    kFrameRectPackage = 3,
    kLayerInfoPackage = 6,
    kEnterTheaterPackage = 7,
    kExitTheaterPackage = 8,
  };

  // A video the plug-in plays, with what is needed to fetch it.
  struct ExternalVideoInfo {
    std::string url;
    std::string cookies;
    std::string extraHeaders;
  };

  using RemoteCreator = void (*)(SmartPointer<RepObject> repObject);
  // The maker of the full element; set once at start-up (null: the least
  // form).
  static void SetRemoteCreator(RemoteCreator creator);
  static void CreateRemote(SmartPointer<RepObject> repObject);

  // Sends package 3 when the rectangle differs from the stored one.
  void SetFrameRect(const RxIntRect& rect) override;
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }

  // The visible part of the element, from the render replay.
  virtual void SetClipRect(const RxFloatRect& rect);
  RxFloatRect GetClipRect() const;

  // Attributes, read at each call; absent or of another kind they read as
  // empty, 0 or false.
  HostAddr GetPepperHost() const;
  std::string GetSessionId() const;
  uint32_t GetInstanceId() const;
  uint32_t GetParentFrameId() const;
  bool IsTransparent() const;
  uint32_t GetError() const;
  bool IsSuspended() const;

  // Conversions of attribute values shared with the full element.
  static bool ToBool(const PackValue& value);
  static float ToFloat(const PackValue& value);
  static uint32_t ToUnsigned(const PackValue& value);
  static std::string ToText(const PackValue& value);

 protected:
  // Sets attribute 9 to 1, which the server sees when it holds another
  // value.
  explicit RxPepperObject(SmartPointer<RepObject> repObject);
  ~RxPepperObject() override = default;

  PackValue Attribute(int32_t key) const;

  // Main thread only: the reference GetFrameRect hands out is never written
  // under its reader.
  RxIntRect m_frameRect;

 private:
  mutable Lock m_clipLock;
  RxFloatRect m_clipRect GUARDED_BY(m_clipLock);
};

}  // namespace quorvex
