#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Gradient.h"
#include "remote/context/RxValueTypes.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

// How a gradient repeats beyond its span as the server describes it; kept
// with the gradient, drawing always extends the end colours.
using RxGradientSpreadMethod = int32_t;

// A linear or radial colour gradient (type 1004) the server fills and
// strokes with. Versioned: a change while a recorded trace still refers to
// the gradient first moves that trace to a frozen clone.
//
// Threads: packages on the "RxContext" runner; drawing threads read it while
// that runner is parked. Ownership and death as RxObject: the self reference
// goes when the server deletes it; version pointers keep it (and clones)
// alive after that.
class RxGradient : public RxVersionObjectImpl<RxContextType::kGradient> {
 public:
  enum PackageKind : uint8_t {
    kSetGradient = 0,
    kSetTransform = 1,
  };

  static void CreateRemote(SmartPointer<RepObject> repObject);

  RxVersionObject* CreateClone() override { return Clone(); }
  virtual RxVersionObject* Clone() const { return nullptr; }
  virtual void SetGradient(bool radial, const RxFloatPoint& startPoint, const RxFloatPoint& endPoint,
                           float startRadius, float endRadius, const std::vector<RxGradientColorStop>& stops,
                           RxGradientSpreadMethod spreadMethod, const RxTransformationMatrix& transform) {
    (void)radial, (void)startPoint, (void)endPoint, (void)startRadius, (void)endRadius, (void)stops,
        (void)spreadMethod, (void)transform;
  }
  virtual void SetTransform(const RxTransformationMatrix&) {}

 protected:
  explicit RxGradient(SmartPointer<RepObject> repObject);
  ~RxGradient() override = default;

  // Drops the registry's reference.
  void OnDelete(SmartPointer<RepObject> repObject);
};

// Applies the server's packages to the gradient.
class RxGradientRemote : public RxGradient {
 protected:
  explicit RxGradientRemote(SmartPointer<RepObject> repObject);
  ~RxGradientRemote() override = default;

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
};

// The geometry and colour stops a gradient's shading evaluates, shared by the
// gradient and the colour function of its current shading. Evaluation sorts
// the stops on first use and remembers where the last search ended.
//
// Threads: written by SetGradient on the "RxContext" runner; evaluated by one
// drawing thread at a time while that runner is parked. Ownership: reference
// counted (the gradient and each colour function hold one); dies with the
// last of them on any thread.
class RxGradientCGInfo : public SmartObjectBase {
 public:
  // Red, green, blue, alpha at t, each within [0, 1].
  void ColorAt(float t, float rgba[4]);

  bool radial = false;
  float startPoint[2] = {0, 0};
  float endPoint[2] = {0, 0};
  float startRadius = 0;
  float endRadius = 0;
  std::vector<RxGradientColorStop> stops;
  RxGradientSpreadMethod spreadMethod = 0;
  platform::AffineTransform transform{0, 0, 0, 0, 0, 0};
  bool sorted = false;
  size_t searchHint = 0;
};

// The gradient as a platform shading, rebuilt by every SetGradient.
class RxGradientCG : public RxGradientRemote {
 public:
  RxVersionObject* Clone() const override;
  void SetGradient(bool radial, const RxFloatPoint& startPoint, const RxFloatPoint& endPoint, float startRadius,
                   float endRadius, const std::vector<RxGradientColorStop>& stops,
                   RxGradientSpreadMethod spreadMethod, const RxTransformationMatrix& transform) override;

  // None before the first SetGradient. Both ends always extend.
  const platform::RefPtr<platform::Shading>& GetShading() const { return m_shading; }
  // To concatenate before drawing the shading.
  platform::AffineTransform GetCGAffineTransform() const { return m_info->transform; }
  const SmartPointer<RxGradientCGInfo>& GetInfo() const { return m_info; }

 protected:
  explicit RxGradientCG(SmartPointer<RepObject> repObject);
  ~RxGradientCG() override = default;

 private:
  friend class RxGradient;

  platform::RefPtr<platform::Shading> m_shading;
  SmartPointer<RxGradientCGInfo> m_info;
};

}  // namespace quorvex
