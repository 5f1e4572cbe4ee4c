#pragma once

// A bound rendering context over a fake replication context, reset before and
// after each test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/task/Closure.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {

// Waits until every task posted to the "RxContext" runner so far has run.
inline bool DrainSharedRunner() {
  auto done = std::make_shared<testing_support::Event>();
  RxContext::PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

class RxContextFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_context = RxContext::Instance();
    m_context->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    m_context->InitRemote(m_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  }

  void TearDown() override {
    m_context->ResetForTesting();
    if (m_rep) m_rep->Shutdown();
    // Delete callbacks posted by the shutdown, then deferred destructions on
    // the main thread.
    DrainSharedRunner();
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Pumps the main loop until the predicate holds (bounded).
  bool RunMainUntil(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(10000));
  }

  RxContext* m_context = nullptr;
  SmartPointer<testing_support::FakeRepContext> m_rep;
};

}  // namespace quorvex
