#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "remote/replay/RxPattern.h"

namespace quorvex {

// The replication side of a pattern: package 0 (tile image id, repeat x,
// repeat y, the pattern transform and a second transform) replaces the whole
// state, after moving the old state into a clone when a recorded render
// trace still refers to it. A package that fails to parse, or names no live
// image, changes nothing.
//
// Threads: created on the replication context's socket thread; packages and
// deletion on the "RxContext" runner. Ownership and death as RxPattern; a
// clone has no replicated object and registers nothing.
class RxPatternRemote : public RxPattern {
 public:
  enum PackageKind : uint8_t { kSetPattern = 0 };

 protected:
  explicit RxPatternRemote(SmartPointer<RepObject> repObject);
  ~RxPatternRemote() override = default;

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
};

}  // namespace quorvex
