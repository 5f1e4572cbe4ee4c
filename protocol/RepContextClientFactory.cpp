/*
 * Makes contexts for the client side only: a client request gets a socket context, a server
 * request null.
 */
#include "protocol/RepContextClientFactory.h"

#include "protocol/RepSocketContext.h"

namespace quorvex {

SmartPointer<RepContext> RepContextClientFactory::CreateServerContext() { return nullptr; }

SmartPointer<RepContext> RepContextClientFactory::CreateClientContext() {
  return SmartPointer<RepContext>(RepSocketContext::CreateSocketClientContext(0));
}

}  // namespace quorvex
