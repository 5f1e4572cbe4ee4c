#pragma once

#include "base/memory/SmartPointer.h"
#include "protocol/RepObject.h"
#include "remote/context/RxValueTypes.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

class RxImage;

// A remote image pattern (type 1008), a versioned object: a tile image, the
// repeat flags and the pattern transform. Threads, ownership and death as
// RxVersionObject.
class RxPattern : public RxVersionObjectImpl<RxContextType::kPattern> {
 public:
  // The registry's factory for type 1008: makes the platform pattern, which
  // keeps itself alive until the server deletes it.
  static void CreateRemote(SmartPointer<RepObject> repObject);

  RxVersionObject* CreateClone() override { return Clone(); }
  // The tile image, repeat x and y, the pattern transform and a second
  // transform that is not kept.
  virtual void SetPattern(RxImage*, bool, bool, const RxTransformationMatrix&, const RxTransformationMatrix&) {}
  virtual RxPattern* Clone() const { return nullptr; }
  virtual RxImage* GetTileImage() const { return nullptr; }

  // "RxContext" runner: releases the creation reference.
  void OnDelete(SmartPointer<RepObject> repObject);

 protected:
  using RxVersionObjectImpl::RxVersionObjectImpl;
  ~RxPattern() override = default;
};

}  // namespace quorvex
