#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "platform/graphics/Path.h"
#include "remote/context/RxGeometry.h"
#include "remote/context/RxHashObject.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Line style a stroke query measures with; no path on the device answers
// stroke queries, so nothing defines it here.
struct RxStrokeData;

// A vector path for filling, stroking and clipping: the server's path objects
// (type 1007, built one operation per package) and the device's own
// rectangles and glyph outlines. Building operations are abstract; the
// queries give fixed answers for every path on the device.
//
// Threads: a remote path is changed only on the "RxContext" runner and read
// by drawing threads while that runner is parked, so it has no lock; a local
// path belongs to the thread that made it. Ownership and death as RxObject:
// a remote path's self reference goes when the server deletes it; a local
// path's creation reference belongs to its creator.
class RxPath : public RxHashObjectImpl<RxContextType::kPath> {
 public:
  enum PackageKind : uint8_t {
    kAddArc = 0,
    kAddArcTo = 1,
    kAddBezierCurveTo = 2,
    kAddEllipse = 3,
    kAddLineTo = 4,
    kAddQuadCurveTo = 5,
    kAddRect = 6,
    kAssign = 7,
    kClear = 8,
    kCloseSubpath = 9,
    kMoveTo = 10,
    kTranslate = 11,
    kTransform = 12,
  };

  using ElementFunction = void (*)(void* info, const platform::Path::Element& element);

  // A remote path for the replicated object, or with none a local path whose
  // creation reference the caller owns.
  static RxPath* CreateRemote(SmartPointer<RepObject> repObject);

  virtual void AddArc(const RxFloatPoint& center, float radius, float startAngle, float endAngle,
                      bool clockwise) = 0;
  virtual void AddArcTo(const RxFloatPoint& p1, const RxFloatPoint& p2, float radius) = 0;
  virtual void AddBezierCurveTo(const RxFloatPoint& control1, const RxFloatPoint& control2,
                                const RxFloatPoint& end) = 0;
  virtual void AddEllipse(const RxFloatRect& rect) = 0;
  virtual void AddLineTo(const RxFloatPoint& point) = 0;
  virtual void AddQuadCurveTo(const RxFloatPoint& control, const RxFloatPoint& end) = 0;
  virtual void AddRect(const RxFloatRect& rect) = 0;
  virtual void Assign(const RxPath* other) = 0;
  virtual void Clear() = 0;
  virtual void CloseSubpath() = 0;
  virtual void MoveTo(const RxFloatPoint& point) = 0;
  virtual void Translate(const RxFloatSize& size) = 0;
  virtual void Transform(const RxTransformationMatrix& matrix) = 0;

  virtual void Apply(void*, ElementFunction) const {}
  virtual bool IsEmpty() const { return true; }
  virtual bool HasCurrentPoint() const { return false; }
  virtual RxFloatPoint GetCurrentPoint() const { return RxFloatPoint(); }
  virtual bool Contains(const RxFloatPoint&, RxWindRule) const { return false; }
  virtual RxFloatRect BoundingRect() const { return RxFloatRect(); }
  virtual RxFloatRect StrokeBoundingRect(const RxStrokeData*) const { return RxFloatRect(); }
  virtual bool StrokeContains(const RxFloatPoint&, const RxStrokeData*) const { return false; }

 protected:
  explicit RxPath(SmartPointer<RepObject> repObject);
  ~RxPath() override = default;

  // Drops the registry's reference.
  void OnDelete(SmartPointer<RepObject> repObject);
};

// Applies the server's packages to the path.
class RxPathRemote : public RxPath {
 protected:
  explicit RxPathRemote(SmartPointer<RepObject> repObject);
  ~RxPathRemote() override = default;

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
};

// The path as a platform path. The platform path is replaced, never edited,
// by Assign, Clear, Translate and Transform, so a path handed out earlier
// keeps the shape it had.
class RxPathCG : public RxPathRemote {
 public:
  // A local path, empty.
  RxPathCG();

  static SmartPointer<RxPathCG> CreateRectangle(const RxFloatRect& rect);
  // Corners as cubic curves; a plain rectangle when opposite radii overlap.
  static SmartPointer<RxPathCG> CreateRoundedRectangle(const RxFloatRect& rect, const RxFloatSize& topLeft,
                                                       const RxFloatSize& topRight, const RxFloatSize& bottomLeft,
                                                       const RxFloatSize& bottomRight);
  // The same shape appended to a platform path, for a one-off drawing that
  // needs no path object of its own.
  static void AddRoundedRectangle(platform::MutablePath& path, const RxFloatRect& rect, const RxFloatSize& topLeft,
                                  const RxFloatSize& topRight, const RxFloatSize& bottomLeft,
                                  const RxFloatSize& bottomRight);

  // The platform path placed at the origin: the path itself at (0, 0),
  // otherwise a translated copy.
  platform::RefPtr<platform::Path> GetCGPathByOrigin(const RxFloatPoint& origin) const;
  // The platform path itself, for reading.
  const platform::Path& GetCGPath() const { return *m_path; }

  void AddArc(const RxFloatPoint& center, float radius, float startAngle, float endAngle,
              bool clockwise) override;
  void AddArcTo(const RxFloatPoint& p1, const RxFloatPoint& p2, float radius) override;
  void AddBezierCurveTo(const RxFloatPoint& control1, const RxFloatPoint& control2,
                        const RxFloatPoint& end) override;
  void AddEllipse(const RxFloatRect& rect) override;
  void AddLineTo(const RxFloatPoint& point) override;
  void AddQuadCurveTo(const RxFloatPoint& control, const RxFloatPoint& end) override;
  void AddRect(const RxFloatRect& rect) override;
  void Assign(const RxPath* other) override;
  void Clear() override;
  void CloseSubpath() override;
  void MoveTo(const RxFloatPoint& point) override;
  void Translate(const RxFloatSize& size) override;
  void Transform(const RxTransformationMatrix& matrix) override;

 protected:
  explicit RxPathCG(SmartPointer<RepObject> repObject);
  ~RxPathCG() override = default;

 private:
  friend class RxPath;
  void ReplaceTransformed(const platform::AffineTransform& transform);

  platform::RefPtr<platform::MutablePath> m_path;
};

}  // namespace quorvex
