#pragma once

// Shared by the tests of the stores, the request channel and the upload
// stream: a call log the callbacks write to, and a fake replication context
// playing the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeRepContext.h"

namespace quorvex {
namespace store_test {

// Every callback operation as one line: "Name(arg|arg|...)".
class CallLog {
 public:
  template <class... Args>
  void Add(const std::string& name, const Args&... args) {
    std::ostringstream line;
    line << name << "(";
    [[maybe_unused]] const char* separator = "";
    ((line << separator << args, separator = "|"), ...);
    line << ")";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line.str());
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// Hex with a space after each byte, upper case.
inline std::string SpacedHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
    hex += ' ';
  }
  return hex;
}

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
