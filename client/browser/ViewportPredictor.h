#pragma once

#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Where a frame's server viewport will be once the server has followed the
// client's viewport: the last server viewport keeps its size and moves the
// least that covers the client viewport clamped into the content. Each
// prediction becomes the starting point of the next.
// Threads: a plain value, no lock; its frame uses it from one thread.
class ViewportPredictor {
 public:
  void SetContent(const RxIntSize& content);
  void SetServerViewport(const RxIntRect& viewport);
  void SetClientViewport(const RxIntRect& viewport);
  RxIntRect GetServerViewport();

 private:
  RxIntRect m_serverViewport;
  RxIntRect m_clientViewport;
  RxIntSize m_content;
};

}  // namespace quorvex
