#include "protocol/RepContext.h"

#include <atomic>

namespace quorvex {

namespace {

// Installed once at start-up on the main thread, read on the protocol thread.
std::atomic<RepContextFactory*> s_factory{nullptr};

constexpr uint32_t kServerIdBit = 0x80000000u;

}  // namespace

RepContext::RepContext(ContextType type, int replicationInterval)
    : m_replicationInterval(replicationInterval), m_contextType(type) {}

void RepContext::SetFactory(RepContextFactory* factory) {
  s_factory.store(factory, std::memory_order_release);
}

RepContextFactory* RepContext::GetFactory() { return s_factory.load(std::memory_order_acquire); }

void RepContext::ResetFactoryForTesting() { s_factory.store(nullptr, std::memory_order_release); }

uint32_t RepContext::GenerateObjectId() {
  const int32_t type = static_cast<int32_t>(m_contextType);
  if (type == CONTEXT_TYPE_CLIENT) {
    // Skips 0 when the counter's low 31 bits wrap.
    for (;;) {
      uint32_t id = m_nextId & ~kServerIdBit;
      ++m_nextId;
      if (id != 0) return id;
    }
  }
  uint32_t id = kServerIdBit;
  if (type >= 0 && type <= 5) id = (m_nextId * 6u + static_cast<uint32_t>(type)) | kServerIdBit;
  ++m_nextId;
  return id;
}

}  // namespace quorvex
