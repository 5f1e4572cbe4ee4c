/*
 * Turns gradient packages into platform shadings. OnPackage decodes a package, has a clone made if
 * a trace still needs the current state, and calls SetGradient, which fills the shared colour info
 * and builds a shading whose colour function calls ColorAt on that info. ColorAt sorts the stops
 * lazily and stores a search hint, so evaluating a colour writes to the shared info and two
 * evaluations of one gradient must not overlap.
 */
#include "remote/replay/RxGradient.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxPath.h"

namespace quorvex {

void RxGradient::CreateRemote(SmartPointer<RepObject> repObject) {
  // The pointer is not kept here: the new object lives on its self reference until OnDelete
  // releases it.
  if (repObject) new RxGradientCG(std::move(repObject));
}

RxGradient::RxGradient(SmartPointer<RepObject> repObject) : RxVersionObjectImpl(std::move(repObject)) {
  if (GetRepObject()) GetRepObject()->SetDeleteCallback(this, &RxGradient::OnDelete, nullptr);
}

void RxGradient::OnDelete(SmartPointer<RepObject>) { Release(); }

RxGradientRemote::RxGradientRemote(SmartPointer<RepObject> repObject) : RxGradient(std::move(repObject)) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxGradientRemote::OnPackage, static_cast<RxGradient*>(this),
                           &RxGradientRemote::OnDelete);
}

void RxGradientRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kSetGradient: {
      bool radial = false;
      RxFloatPoint start, end;
      float startRadius = 0, endRadius = 0;
      PackValue stops;
      uint8_t spread = 0;
      RxTransformationMatrix matrix;
      it >> radial >> start >> end >> startRadius >> endRadius >> stops >> spread >> matrix;
      // Checked before cloning, so a package that fails to parse leaves the gradient and its
      // versions untouched.
      if (it.HasParseError()) break;
      // Elements that are not 20-byte blobs read as all-zero stops.
      std::vector<RxGradientColorStop> list;
      if (stops.IsArray()) list = stops.AsVector<RxGradientColorStop>();
      CreateCloneIfNeed();
      SetGradient(radial, start, end, startRadius, endRadius, list, spread, matrix);
      break;
    }
    case kSetTransform: {
      RxTransformationMatrix matrix;
      it >> matrix;
      if (it.HasParseError()) break;
      CreateCloneIfNeed();
      SetTransform(matrix);
      break;
    }
    default:
      break;
  }
}

void RxGradientCGInfo::ColorAt(float t, float rgba[4]) {
  if (stops.empty()) {
    std::fill(rgba, rgba + 4, 0.0f);
    return;
  }
  if (!sorted) {
    // Stability matters for equal offsets, which make a hard edge: with red and then blue both at
    // 0.5, colours just below 0.5 run towards red and those from 0.5 on start at blue.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const RxGradientColorStop& a, const RxGradientColorStop& b) { return a.offset < b.offset; });
    sorted = true;
  }
  const auto put = [rgba](float r, float g, float b, float a) {
    // Outside the function's range (or not a number, from a hostile offset)
    // clamps to it.
    const auto clamp = [](float v) { return v >= 0 ? std::min(v, 1.0f) : 0.0f; };
    rgba[0] = clamp(r);
    rgba[1] = clamp(g);
    rgba[2] = clamp(b);
    rgba[3] = clamp(a);
  };
  const RxGradientColorStop& first = stops.front();
  const RxGradientColorStop& last = stops.back();
  // Outside the stops the end colours hold: with stops at 0.2 and 0.8, t up to 0.2 gives the first
  // colour and t from 0.8 on the last.
  if (t <= 0 || first.offset >= t) return put(first.red, first.green, first.blue, first.alpha);
  if (t >= 1 || last.offset <= t) return put(last.red, last.green, last.blue, last.alpha);
  const size_t lastIndex = stops.size() - 1;
  if (searchHint >= lastIndex) searchHint = 0;
  // Resumes at the segment found last time unless it starts beyond t, in which case the search
  // restarts at the first. With offsets 0, 0.5, 1 and a hint of 1, t = 0.75 starts at index 2 and
  // is done; t = 0.25 goes back to index 1.
  size_t index = stops[searchHint].offset > t ? 1 : searchHint + 1;
  while (index < lastIndex && stops[index].offset <= t) ++index;
  const size_t i = index - 1;
  searchHint = i;
  const RxGradientColorStop& a = stops[i];
  const RxGradientColorStop& b = stops[i + 1];
  // For ordinary numeric offsets the search ends with a.offset <= t < b.offset, so the divisor is
  // above zero even where stops coincide. Offsets 0.5 and 1 with t = 0.75 give f = 0.5, an even
  // mix.
  const float f = (t - a.offset) / (b.offset - a.offset);
  put(a.red + f * (b.red - a.red), a.green + f * (b.green - a.green), a.blue + f * (b.blue - a.blue),
      a.alpha + f * (b.alpha - a.alpha));
}

RxGradientCG::RxGradientCG(SmartPointer<RepObject> repObject)
    : RxGradientRemote(std::move(repObject)), m_info(new RxGradientCGInfo) {}

void RxGradientCG::SetGradient(bool radial, const RxFloatPoint& startPoint, const RxFloatPoint& endPoint,
                               float startRadius, float endRadius, const std::vector<RxGradientColorStop>& stops,
                               RxGradientSpreadMethod spreadMethod, const RxTransformationMatrix& transform) {
  // Overwritten in place, so a shading this object built earlier would evaluate the new colours
  // too; a version that needs the old ones depends on the clone made beforehand.
  RxGradientCGInfo& info = *m_info;
  info.radial = radial;
  info.startPoint[0] = startPoint.x;
  info.startPoint[1] = startPoint.y;
  info.endPoint[0] = endPoint.x;
  info.endPoint[1] = endPoint.y;
  info.startRadius = startRadius;
  info.endRadius = endRadius;
  info.stops = stops;
  info.spreadMethod = spreadMethod;
  // The new stops come in the sender's order, so the sorted flag and the hint of the old list no
  // longer apply.
  info.sorted = false;
  info.searchHint = 0;
  info.transform = RxAffineTransformOf(transform);

  // The function keeps the colour information alive as long as the shading.
  platform::Shading::ColorFunction function = [info = m_info](double t, double rgba[4]) {
    float out[4];
    info->ColorAt(static_cast<float>(t), out);
    for (int i = 0; i < 4; ++i) rgba[i] = out[i];
  };
  const platform::Point p0{startPoint.x, startPoint.y};
  const platform::Point p1{endPoint.x, endPoint.y};
  m_shading = radial ? platform::Shading::CreateRadial(p0, startRadius, p1, endRadius, std::move(function), true, true)
                     : platform::Shading::CreateAxial(p0, p1, std::move(function), true, true);
}

// Goes through SetGradient so that the clone gets its own colour info and shading, which later
// changes to this gradient do not reach. The six affine values return to the matrix cells they
// stand for, with the translation in row 3.
RxVersionObject* RxGradientCG::Clone() const {
  auto* clone = new RxGradientCG(nullptr);
  const RxGradientCGInfo& info = *m_info;
  RxTransformationMatrix matrix;
  matrix.m[0][0] = info.transform.a;
  matrix.m[0][1] = info.transform.b;
  matrix.m[1][0] = info.transform.c;
  matrix.m[1][1] = info.transform.d;
  matrix.m[3][0] = info.transform.tx;
  matrix.m[3][1] = info.transform.ty;
  clone->SetGradient(info.radial, RxFloatPoint(info.startPoint[0], info.startPoint[1]),
                     RxFloatPoint(info.endPoint[0], info.endPoint[1]), info.startRadius, info.endRadius, info.stops,
                     info.spreadMethod, matrix);
  return clone;
}

}  // namespace quorvex
