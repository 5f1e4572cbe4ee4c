/*
 * Setters only store geometry; the work happens in the getter, which asks RepFrame for an origin
 * and saves it, so reading a prediction changes state.
 */
#include "client/browser/ViewportPredictor.h"

#include "app/RepFrame.h"

namespace quorvex {

void ViewportPredictor::SetContent(const RxIntSize& content) { m_content = content; }

void ViewportPredictor::SetServerViewport(const RxIntRect& viewport) { m_serverViewport = viewport; }

void ViewportPredictor::SetClientViewport(const RxIntRect& viewport) { m_clientViewport = viewport; }

RxIntRect ViewportPredictor::GetServerViewport() {
  const RxIntPoint origin = RepFrame::PredictServerViewportOrigin(m_content, m_serverViewport, m_clientViewport);
  // Overwrites the stored origin, so earlier predictions carry over until SetServerViewport
  // replaces the whole rectangle.
  m_serverViewport.x = origin.x;
  m_serverViewport.y = origin.y;
  return m_serverViewport;
}

}  // namespace quorvex
