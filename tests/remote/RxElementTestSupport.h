#pragma once

// A bound rendering context for remote-element tests: packages delivered
// and their main-thread halves run before a check.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "testing/Hex.h"
#include "testing/render/RemoteElements.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {

class RxElementFixture : public RxContextFixture {
 protected:
  // Lets the "RxContext" runner and then the main thread run what is queued.
  void Settle() {
    ASSERT_TRUE(DrainSharedRunner());
    platform::RunLoop::Main().RunUntilIdle();
  }
  void Deliver(uint32_t id, const std::vector<uint8_t>& package) {
    ASSERT_TRUE(m_rep->DeliverPackage(id, package));
    Settle();
  }
  void DeliverHex(uint32_t id, const std::string& hex) { Deliver(id, testing_support::HexBytes(hex)); }
  void SetAttribute(uint32_t id, int32_t key, const PackValue& value) {
    ASSERT_TRUE(m_rep->SetRemoteAttribute(id, key, value));
    Settle();
  }
  // Runs the function on the "RxContext" runner and waits for it.
  static void OnRunner(const std::function<void()>& function) {
    testing_support::Event done;
    RxContext::PostClosure(FROM_HERE, [&] {
      function();
      done.Signal();
    });
    EXPECT_TRUE(done.Wait());
  }
  // The packages the device sent for the object, in order.
  std::vector<std::vector<uint8_t>> Sent(uint32_t id) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : m_rep->SentEvents()) {
      if (e.kind == testing_support::FakeRepContext::Sent::kPackage && e.objectId == id) out.push_back(e.bytes);
    }
    return out;
  }
};

}  // namespace quorvex
