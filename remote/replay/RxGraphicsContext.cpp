/*
 * Supplies the default transform, a single identity matrix that is never freed.
 */
#include "remote/replay/RxGraphicsContext.h"

namespace quorvex {

const RxTransformationMatrix& RxGraphicsContext::GetCTM() const {
  static const RxTransformationMatrix* const identity = new RxTransformationMatrix;
  return *identity;
}

}  // namespace quorvex
