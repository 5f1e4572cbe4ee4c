#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"

namespace quorvex {

class RepObject;

// Told of a new value of one attribute.
using RepObjectAttributeCallback = Callback<void(SmartPointer<RepObject>, const PackValue&)>;
// Handed a received package; the callee owns (and deletes) the stream.
using RepObjectPackageCallback = Callback<void(SmartPointer<RepObject>, BlockStream*)>;
// Told that the object was deleted by the peer, a release or its context.
using RepObjectDeleteCallback = Callback<void(SmartPointer<RepObject>)>;

// The callbacks below call a member of an owner they do not keep alive. With
// a runner they post the call there (the owner's member runs later, in
// posting order); without one they call at once on the reporting thread. An
// owner that is a WeakReceiver is bound weakly: a call posted before it died
// runs nothing (a package is freed unread).
namespace internal {

template <class T>
bool RepOwnerAlive(const SmartPointer<WeakFlag>& flag) {
  return !flag || flag->IsValid();
}

template <class T>
SmartPointer<WeakFlag> RepOwnerFlag(T* owner) {
  if constexpr (std::is_base_of_v<WeakReceiver, T>) {
    return owner->GetWeakFlagOwner().GetFlag();
  } else {
    (void)owner;
    return nullptr;
  }
}

}  // namespace internal

template <class T>
RepObjectAttributeCallback MakeRepObjectAttributeCallback(T* owner,
                                                          void (T::*method)(SmartPointer<RepObject>, const PackValue&),
                                                          TaskRunner* runner) {
  if (!runner) return [owner, method](SmartPointer<RepObject> object, const PackValue& value) {
    (owner->*method)(std::move(object), value);
  };
  return [owner, method, runner](SmartPointer<RepObject> object, const PackValue& value) {
    runner->PostClosure(FROM_HERE, [flag = internal::RepOwnerFlag(owner), owner, method, object = std::move(object),
                                    value]() mutable {
      if (internal::RepOwnerAlive<T>(flag)) (owner->*method)(std::move(object), value);
    });
  };
}

template <class T>
RepObjectPackageCallback MakeRepObjectPackageCallback(T* owner,
                                                      void (T::*method)(SmartPointer<RepObject>, BlockStream*),
                                                      TaskRunner* runner) {
  if (!runner) return [owner, method](SmartPointer<RepObject> object, BlockStream* package) {
    (owner->*method)(std::move(object), package);
  };
  return [owner, method, runner](SmartPointer<RepObject> object, BlockStream* package) {
    // A package whose closure is dropped unrun, or whose owner died, is
    // freed with it.
    runner->PostClosure(FROM_HERE, [flag = internal::RepOwnerFlag(owner), owner, method, object = std::move(object),
                                    owned = std::unique_ptr<BlockStream>(package)]() mutable {
      if (internal::RepOwnerAlive<T>(flag)) (owner->*method)(std::move(object), owned.release());
    });
  };
}

template <class T>
RepObjectDeleteCallback MakeRepObjectDeleteCallback(T* owner, void (T::*method)(SmartPointer<RepObject>),
                                                    TaskRunner* runner) {
  if (!runner) return [owner, method](SmartPointer<RepObject> object) { (owner->*method)(std::move(object)); };
  return [owner, method, runner](SmartPointer<RepObject> object) {
    runner->PostClosure(FROM_HERE,
                        [flag = internal::RepOwnerFlag(owner), owner, method, object = std::move(object)]() mutable {
                          if (internal::RepOwnerAlive<T>(flag)) (owner->*method)(std::move(object));
                        });
  };
}

}  // namespace quorvex
