#pragma once

#include <memory>
#include <utility>

#include "base/BlockStream.h"
#include "base/PackValue.h"
#include "base/RunnableMethod.h"
#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"
#include "base/TaskRunner.h"

namespace quorvex {

class RepObject;

// Told of a new value of one attribute.
class RepObjectAttributeCallbackFunctor : public SmartObjectBase {
 public:
  virtual void operator()(SmartPointer<RepObject> object, const PackValue& value) = 0;
};

// Handed a received package; the callee owns (and deletes) the stream.
class RepObjectPackageCallbackFunctor : public SmartObjectBase {
 public:
  virtual void operator()(SmartPointer<RepObject> object, BlockStream* package) = 0;
};

// Told that the object was deleted by the peer, a release or its context.
class RepObjectDeleteCallbackFunctor : public SmartObjectBase {
 public:
  virtual void operator()(SmartPointer<RepObject> object) = 0;
};

// The functors below call a member of an owner they do not keep alive. With a
// runner they post the call there (the owner's member runs later, in posting
// order); without one they call at once on the reporting thread.

template <class T>
class RepObjectAttributeCallback : public RepObjectAttributeCallbackFunctor {
 public:
  using Method = void (T::*)(SmartPointer<RepObject>, const PackValue&);

  RepObjectAttributeCallback(T* object, Method method, TaskRunner* runner)
      : m_object(object), m_method(method), m_runner(runner) {}

  void operator()(SmartPointer<RepObject> object, const PackValue& value) override {
    if (m_runner) {
      m_runner->PostTask(FROM_HERE, NewCallbackMethod(m_object, m_method, object, value));
    } else {
      (m_object->*m_method)(object, value);
    }
  }

 private:
  T* m_object;
  Method m_method;
  TaskRunner* m_runner;
};

template <class T>
class RepObjectPackageCallback : public RepObjectPackageCallbackFunctor {
 public:
  using Method = void (T::*)(SmartPointer<RepObject>, BlockStream*);

  RepObjectPackageCallback(T* object, Method method, TaskRunner* runner)
      : m_object(object), m_method(method), m_runner(runner) {}

  void operator()(SmartPointer<RepObject> object, BlockStream* package) override {
    if (m_runner) {
      // A package whose closure is dropped unrun is freed with it.
      m_runner->PostClosure(FROM_HERE, [owner = m_object, method = m_method, object = std::move(object),
                                        owned = std::unique_ptr<BlockStream>(package)]() mutable {
        (owner->*method)(object, owned.release());
      });
    } else {
      (m_object->*m_method)(object, package);
    }
  }

 private:
  T* m_object;
  Method m_method;
  TaskRunner* m_runner;
};

template <class T>
class RepObjectDeleteCallback : public RepObjectDeleteCallbackFunctor {
 public:
  using Method = void (T::*)(SmartPointer<RepObject>);

  RepObjectDeleteCallback(T* object, Method method, TaskRunner* runner)
      : m_object(object), m_method(method), m_runner(runner) {}

  void operator()(SmartPointer<RepObject> object) override {
    if (m_runner) {
      m_runner->PostTask(FROM_HERE, NewCallbackMethod(m_object, m_method, object));
    } else {
      (m_object->*m_method)(object);
    }
  }

 private:
  T* m_object;
  Method m_method;
  TaskRunner* m_runner;
};

}  // namespace quorvex
