/*
 * Keeps one process-wide set of endpoint values, created on first use and reset in place.
 */
#include "client/session/ServiceEndpoints.h"

namespace quorvex {

ServiceEndpoints& ServiceEndpoints::Get() {
  static ServiceEndpoints* endpoints = new ServiceEndpoints;
  return *endpoints;
}

void ServiceEndpoints::RestoreForTesting() { Get() = ServiceEndpoints(); }

}  // namespace quorvex
