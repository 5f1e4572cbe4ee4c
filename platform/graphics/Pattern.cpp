/*
 * Builds a Pattern complete in one call, since its accessors only read; steps lose their sign, and
 * an infinite or NaN step is stored as 0.
 */
#include "platform/graphics/Pattern.h"

#include <cmath>

namespace platform {

RefPtr<Pattern> Pattern::Create(const Rect& bounds, const AffineTransform& matrix, double xStep,
                                double yStep, DrawCallback draw) {
  RefPtr<Pattern> p = RefPtr<Pattern>::Adopt(new Pattern());
  p->m_bounds = bounds;
  p->m_matrix = matrix;
  p->m_xStep = std::isfinite(xStep) ? std::fabs(xStep) : 0;
  p->m_yStep = std::isfinite(yStep) ? std::fabs(yStep) : 0;
  p->m_draw = std::move(draw);
  return p;
}

}  // namespace platform
