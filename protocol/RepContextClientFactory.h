#pragma once

#include "base/memory/SmartPointer.h"
#include "protocol/RepContext.h"

namespace quorvex {

// The context factory the browser client installs before any session
// connects: client contexts are socket contexts; there are no server
// contexts.
class RepContextClientFactory : public RepContextFactory {
 public:
  RepContextClientFactory() = default;
  virtual ~RepContextClientFactory() = default;

  // Null.
  SmartPointer<RepContext> CreateServerContext() override;
  // A socket client context with the configured replication interval and
  // compression.
  SmartPointer<RepContext> CreateClientContext() override;
};

}  // namespace quorvex
