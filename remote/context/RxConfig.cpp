/*
 * Hands out one heap-allocated settings object, built once even when first calls race.
 */
#include "remote/context/RxConfig.h"

namespace quorvex {

RxConfig* RxConfig::Instance() {
  static RxConfig* const config = new RxConfig;
  return config;
}

}  // namespace quorvex
