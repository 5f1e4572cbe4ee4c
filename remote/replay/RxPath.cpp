/*
 * Builds vector paths on the device, mostly from the server's packages. RxPathRemote decodes a
 * package into one call to an abstract building operation, and RxPathCG carries it out on the
 * platform path it holds. The rectangle factories skip the packages and write straight into the
 * platform path of a new local object. An operation with operands runs only once they have parsed,
 * so a truncated package leaves the path as it was.
 */
#include "remote/replay/RxPath.h"

#include <cmath>
#include <memory>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {

// The path an Assign package names; a missing id or another type is a parse
// error.
SmartPointer<RxPath> ReadPathReference(BlockStream::Iterator& it) {
  uint32_t id = 0;
  it >> id;
  if (it.HasParseError()) return nullptr;
  // Looked up as a plain RxObject first, so that an unknown id and an id of another type fail
  // separately; the warning is for the unknown id alone.
  SmartPointer<RxObject> object = RxContext::Instance()->GetObject<RxObject>(id);
  if (!object) {
    DebugStringPrintf("WARNING! deserialize RxObject:%u failed.", id);
    it.SetParseError(true);
    return nullptr;
  }
  // Must precede the static_cast below, which does no check of its own.
  if (!object->IsBaseOf<RxPath>()) {
    it.SetParseError(true);
    return nullptr;
  }
  return SmartPointer<RxPath>(static_cast<RxPath*>(object.get()));
}

}  // namespace

// Both cases make an RxPathCG; the replicated object decides whether the path takes packages and a
// delete callback. The caller gets a raw pointer, not a smart one.
RxPath* RxPath::CreateRemote(SmartPointer<RepObject> repObject) {
  if (!repObject) return new RxPathCG();
  return new RxPathCG(std::move(repObject));
}

RxPath::RxPath(SmartPointer<RepObject> repObject) : RxHashObjectImpl(std::move(repObject)) {
  // Asks GetRepObject() because the parameter has already been moved into the base. A local path
  // has no replicated object and sets no callback.
  if (GetRepObject()) GetRepObject()->SetDeleteCallback(this, &RxPath::OnDelete, nullptr);
}

// May drop the last reference and destroy the path, so nothing may touch the object after it.
void RxPath::OnDelete(SmartPointer<RepObject>) { Release(); }

RxPathRemote::RxPathRemote(SmartPointer<RepObject> repObject) : RxPath(std::move(repObject)) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxPathRemote::OnPackage, static_cast<RxPath*>(this),
                           &RxPathRemote::OnDelete);
}

// Reads the kind byte, then the operands in the order the server wrote them. Changing the order or
// type of a read shifts every later operand of that package. Each case tests for a parse error
// after its last read, so no operation runs on half-read values.
void RxPathRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kAddArc: {
      RxFloatPoint center;
      float radius = 0, start = 0, end = 0;
      bool clockwise = false;
      it >> center >> radius >> start >> end >> clockwise;
      if (!it.HasParseError()) AddArc(center, radius, start, end, clockwise);
      break;
    }
    case kAddArcTo: {
      RxFloatPoint p1, p2;
      float radius = 0;
      it >> p1 >> p2 >> radius;
      if (!it.HasParseError()) AddArcTo(p1, p2, radius);
      break;
    }
    case kAddBezierCurveTo: {
      RxFloatPoint c1, c2, end;
      it >> c1 >> c2 >> end;
      if (!it.HasParseError()) AddBezierCurveTo(c1, c2, end);
      break;
    }
    // Both kinds carry a single rectangle, so they share the read and part only at the call.
    case kAddEllipse:
    case kAddRect: {
      RxFloatRect rect;
      it >> rect;
      if (it.HasParseError()) break;
      if (kind == kAddEllipse) {
        AddEllipse(rect);
      } else {
        AddRect(rect);
      }
      break;
    }
    case kAddLineTo:
    case kMoveTo: {
      RxFloatPoint point;
      it >> point;
      if (it.HasParseError()) break;
      if (kind == kAddLineTo) {
        AddLineTo(point);
      } else {
        MoveTo(point);
      }
      break;
    }
    case kAddQuadCurveTo: {
      RxFloatPoint control, end;
      it >> control >> end;
      if (!it.HasParseError()) AddQuadCurveTo(control, end);
      break;
    }
    case kAssign: {
      // The smart pointer holds the source path while Assign copies it; null means the error is
      // already set on the iterator.
      SmartPointer<RxPath> other = ReadPathReference(it);
      if (other) Assign(other.get());
      break;
    }
    // Clear and CloseSubpath carry no operands, so there is nothing to test.
    case kClear:
      Clear();
      break;
    case kCloseSubpath:
      CloseSubpath();
      break;
    case kTranslate: {
      RxFloatSize size;
      it >> size;
      if (!it.HasParseError()) Translate(size);
      break;
    }
    case kTransform: {
      RxTransformationMatrix matrix;
      it >> matrix;
      if (!it.HasParseError()) Transform(matrix);
      break;
    }
    // An unknown kind is ignored and the path keeps its shape.
    default:
      break;
  }
}

RxPathCG::RxPathCG() : RxPathCG(nullptr) {}

// Starts with an empty platform path, so the building operations use m_path without a null test.
RxPathCG::RxPathCG(SmartPointer<RepObject> repObject)
    : RxPathRemote(std::move(repObject)), m_path(platform::MutablePath::Create()) {}

namespace {

// Appends the four corners as a closed subpath, beginning at (x, y). A rectangle at (10, 20) of 30
// by 40 gives (10, 20), (40, 20), (40, 60), (10, 60). A zero or negative side adds nothing.
void AddRectangleTo(platform::MutablePath& path, const RxFloatRect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return;
  path.MoveTo(platform::Point{rect.x, rect.y});
  path.AddLineTo(platform::Point{rect.x + rect.width, rect.y});
  path.AddLineTo(platform::Point{rect.x + rect.width, rect.y + rect.height});
  path.AddLineTo(platform::Point{rect.x, rect.y + rect.height});
  path.CloseSubpath();
}

}  // namespace

SmartPointer<RxPathCG> RxPathCG::CreateRectangle(const RxFloatRect& rect) {
  SmartPointer<RxPathCG> path(new RxPathCG());
  // The smart pointer holds its own reference, so the creation reference is given up here. Without
  // this the path would outlive its last user.
  path->Release();
  AddRectangleTo(*path->m_path, rect);
  return path;
}

// The bottom-left radius comes before the bottom-right one, although the outline is drawn the
// other way round; swapped arguments would still compile.
SmartPointer<RxPathCG> RxPathCG::CreateRoundedRectangle(const RxFloatRect& rect, const RxFloatSize& tl,
                                                        const RxFloatSize& tr, const RxFloatSize& bl,
                                                        const RxFloatSize& br) {
  SmartPointer<RxPathCG> path(new RxPathCG());
  path->Release();
  AddRoundedRectangle(*path->m_path, rect, tl, tr, bl, br);
  return path;
}

// Appends one closed subpath, running from the end of the top-left corner along the top, down the
// right side, back along the bottom and up the left. Width and height of a radius are used
// separately, so corners may be elliptical.
void RxPathCG::AddRoundedRectangle(platform::MutablePath& path, const RxFloatRect& rect, const RxFloatSize& tl,
                                   const RxFloatSize& tr, const RxFloatSize& bl, const RxFloatSize& br) {
  // Control-point distance of each corner curve, as a share of its radius.
  constexpr float k = 0.448f;
  const float x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (w <= 0 || h <= 0) return;
  // Tests the two radii on each side against its length. With a width of 100, top radii of 60 and
  // 50 need 110, so all four corners become square instead of being scaled down. Radii of 50 and
  // 50 still fit and leave no straight part between them.
  if (w < tl.width + tr.width || w < bl.width + br.width || h < bl.height + tl.height ||
      h < br.height + tr.height) {
    AddRectangleTo(path, rect);
    return;
  }
  const float right = x + w, bottom = y + h;
  using platform::Point;
  path.MoveTo(Point{x + tl.width, y});
  path.AddLineTo(Point{right - tr.width, y});
  // The share k is measured from the rectangle's corner, not from the point where the curve
  // starts. For a radius of 10 at the corner (100, 0), the curve leaves (90, 0), has its control
  // points at (95.52, 0) and (100, 4.48), and ends at (100, 10).
  path.AddCurveTo(Point{right - tr.width * k, y}, Point{right, y + tr.height * k}, Point{right, y + tr.height});
  path.AddLineTo(Point{right, bottom - br.height});
  path.AddCurveTo(Point{right, bottom - br.height * k}, Point{right - br.width * k, bottom},
                  Point{right - br.width, bottom});
  path.AddLineTo(Point{x + bl.width, bottom});
  path.AddCurveTo(Point{x + bl.width * k, bottom}, Point{x, bottom - bl.height * k}, Point{x, bottom - bl.height});
  path.AddLineTo(Point{x, y + tl.height});
  path.AddCurveTo(Point{x, y + tl.height * k}, Point{x + tl.width * k, y}, Point{x + tl.width, y});
  path.CloseSubpath();
}

platform::RefPtr<platform::Path> RxPathCG::GetCGPathByOrigin(const RxFloatPoint& origin) const {
  // At (0, 0) the caller shares the live path, so later in-place additions such as AddLineTo show
  // in it. A translated copy is independent.
  if (origin.x == 0 && origin.y == 0) return platform::RefPtr<platform::Path>(m_path.get());
  return m_path->CreateCopyByTransforming(platform::AffineTransform::MakeTranslation(origin.x, origin.y));
}

void RxPathCG::AddArc(const RxFloatPoint& center, float radius, float startAngle, float endAngle,
                      bool clockwise) {
  // An arc with an infinite or NaN angle is dropped whole, leaving the path and its current point
  // as they were.
  if (std::isinf(endAngle) || std::isnan(endAngle) || std::isnan(startAngle) || std::isinf(startAngle)) return;
  m_path->AddArc(ToPlatform(center), radius, startAngle, endAngle, clockwise);
}

void RxPathCG::AddArcTo(const RxFloatPoint& p1, const RxFloatPoint& p2, float radius) {
  m_path->AddArcToPoint(ToPlatform(p1), ToPlatform(p2), radius);
}

void RxPathCG::AddBezierCurveTo(const RxFloatPoint& control1, const RxFloatPoint& control2,
                                const RxFloatPoint& end) {
  m_path->AddCurveTo(ToPlatform(control1), ToPlatform(control2), ToPlatform(end));
}

void RxPathCG::AddEllipse(const RxFloatRect& rect) { m_path->AddEllipseInRect(ToPlatform(rect)); }

void RxPathCG::AddLineTo(const RxFloatPoint& point) { m_path->AddLineTo(ToPlatform(point)); }

void RxPathCG::AddQuadCurveTo(const RxFloatPoint& control, const RxFloatPoint& end) {
  m_path->AddQuadCurveTo(ToPlatform(control), ToPlatform(end));
}

void RxPathCG::AddRect(const RxFloatRect& rect) { m_path->AddRect(ToPlatform(rect)); }

void RxPathCG::Assign(const RxPath* other) {
  // Every path on the device is a platform path.
  const auto* source = static_cast<const RxPathCG*>(other);
  // Null and self-assignment change nothing. The copy is needed because both paths may go on being
  // edited in place.
  if (!source || source == this) return;
  m_path = source->m_path->CreateMutableCopy();
}

void RxPathCG::Clear() { m_path = platform::MutablePath::Create(); }

void RxPathCG::CloseSubpath() {
  // An empty path has no subpath to close, so the call does nothing.
  if (!m_path->IsEmpty()) m_path->CloseSubpath();
}

void RxPathCG::MoveTo(const RxFloatPoint& point) { m_path->MoveTo(ToPlatform(point)); }

// Moves what has been built so far; points added later are taken as given. After a line to (5, 5)
// and a translation by (10, 0), that point is at (15, 5), while a new line to (5, 5) really ends
// at (5, 5).
void RxPathCG::Translate(const RxFloatSize& size) {
  ReplaceTransformed(platform::AffineTransform::MakeTranslation(size.width, size.height));
}

void RxPathCG::Transform(const RxTransformationMatrix& matrix) { ReplaceTransformed(RxAffineTransformOf(matrix)); }

// Fills a new path from the old one and swaps last, since m_path is still being read during
// AddPath.
void RxPathCG::ReplaceTransformed(const platform::AffineTransform& transform) {
  platform::RefPtr<platform::MutablePath> path = platform::MutablePath::Create();
  path->AddPath(*m_path, &transform);
  m_path = std::move(path);
}

}  // namespace quorvex
