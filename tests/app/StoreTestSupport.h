#pragma once

// Shared by the tests of the stores, the request channel and the upload
// stream: a call log the callbacks write to, and a fake replication context
// playing the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fixtures/CallRecorder.h"

namespace quorvex {
namespace store_test {

// Every callback operation as one line: "Name(arg|arg|...)".
using CallLog = testing_support::CallRecorder;

// Hex with a space after each byte, upper case.
using testing_support::SpacedHex;

inline std::vector<uint8_t> StreamBytes(BlockStream& stream) {
  std::vector<uint8_t> bytes(stream.GetSize());
  BlockStream::Iterator it = stream.GetIterator();
  if (!bytes.empty()) it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

inline void FillStream(BlockStream& stream, const std::vector<uint8_t>& bytes) {
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { m_context = testing_support::FakeRepContext::Create(); }
  void TearDown() override { m_context->Shutdown(); }

  // The packages sent so far for the object, as spaced hex.
  std::vector<std::string> PackagesOf(uint32_t objectId) const {
    std::vector<std::string> packages;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == testing_support::FakeRepContext::Sent::kPackage && sent.objectId == objectId) {
        packages.push_back(SpacedHex(sent.bytes));
      }
    }
    return packages;
  }
  void Deliver(uint32_t objectId, const std::string& hex) {
    ASSERT_TRUE(m_context->DeliverPackage(objectId, testing_support::HexBytes(hex)));
  }

  quorvex::SmartPointer<testing_support::FakeRepContext> m_context;
};

}  // namespace store_test
}  // namespace quorvex
