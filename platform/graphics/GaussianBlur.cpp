#include "platform/graphics/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One box of the three-box approximation: output x averages inputs
// x - lo .. x + hi.
struct Box {
  int lo;
  int hi;
};

bool UseBoxes(double sigma) { return sigma >= 2.0; }

// The planes one thread's blurs work in, kept for its next blur while they
// hold at most kKeptScratchBytes (a 256 x 256 four-channel tile with a wide
// box blur takes about 3.5 MiB), larger ones freed when the blur ends. Blurring
// shadow after shadow then takes no fresh pages from the system: a large
// block freed at the end of each blur goes back to it, and the next one
// faults in every page again, which cost several times the blur itself.
constexpr size_t kKeptScratchBytes = size_t{4} << 20;

struct Scratch {
  std::vector<float> plane;
  std::vector<float> a;
  std::vector<float> b;

  size_t Bytes() const { return (plane.capacity() + a.capacity() + b.capacity()) * sizeof(float); }
  void ReleaseIfLarge() {
    if (Bytes() <= kKeptScratchBytes) return;
    std::vector<float>().swap(plane);
    std::vector<float>().swap(a);
    std::vector<float>().swap(b);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

void BoxesFor(double sigma, Box boxes[3]) {
  int d = static_cast<int>(std::floor(sigma * 3 * std::sqrt(2 * kPi) / 4 + 0.5));
  if (d % 2) {
    for (int i = 0; i < 3; ++i) boxes[i] = {(d - 1) / 2, (d - 1) / 2};
  } else {
    boxes[0] = {d / 2, d / 2 - 1};
    boxes[1] = {d / 2 - 1, d / 2};
    boxes[2] = {d / 2, d / 2};
  }
}

std::vector<float> KernelFor(double sigma) {
  int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += std::exp(-(i * i) / (2 * sigma * sigma));
  for (int i = -r; i <= r; ++i) k[i + r] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)) / sum);
  return k;
}

// Horizontal passes over rows of interleaved channels.
void BlurRows(std::vector<float>& plane, int width, int height, int channels, double sigma) {
  int ext = GaussianBlur::Extent(sigma);
  std::vector<float> line(width + 2 * ext), tmp(line.size()), out(width);
  Box boxes[3];
  std::vector<float> kernel;
  if (UseBoxes(sigma))
    BoxesFor(sigma, boxes);
  else
    kernel = KernelFor(sigma);
  int kr = static_cast<int>(kernel.size() / 2);
  for (int y = 0; y < height; ++y) {
    float* row = plane.data() + static_cast<size_t>(y) * width * channels;
    for (int c = 0; c < channels; ++c) {
      std::fill(line.begin(), line.end(), 0.f);
      for (int x = 0; x < width; ++x) line[x + ext] = row[x * channels + c];
      if (UseBoxes(sigma)) {
        // The padded line is blurred three times; the zero margins take up
        // the spread.
        for (const Box& b : boxes) {
          double acc = 0;
          int n = static_cast<int>(line.size());
          float inv = 1.f / static_cast<float>(b.lo + b.hi + 1);
          for (int i = 0; i <= b.hi && i < n; ++i) acc += line[i];
          for (int i = 0; i < n; ++i) {
            tmp[i] = static_cast<float>(acc) * inv;
            int add = i + b.hi + 1, sub = i - b.lo;
            if (add < n) acc += line[add];
            if (sub >= 0) acc -= line[sub];
          }
          line.swap(tmp);
        }
        for (int x = 0; x < width; ++x) row[x * channels + c] = line[x + ext];
      } else {
        for (int x = 0; x < width; ++x) {
          float s = 0;
          const float* src = &line[x + ext - kr];
          for (size_t k = 0; k < kernel.size(); ++k) s += kernel[k] * src[k];
          out[x] = s;
        }
        for (int x = 0; x < width; ++x) row[x * channels + c] = out[x];
      }
    }
  }
}

// Vertical passes, row by row so that memory is read in order; the result
// ends in scratch.plane.
void BlurColumns(Scratch& scratch, int width, int height, int channels, double sigma) {
  std::vector<float>& plane = scratch.plane;
  size_t rowLen = static_cast<size_t>(width) * channels;
  auto row = [&](std::vector<float>& p, int y) { return p.data() + static_cast<size_t>(y) * rowLen; };
  if (UseBoxes(sigma)) {
    Box boxes[3];
    BoxesFor(sigma, boxes);
    std::vector<double> acc(rowLen);
    // Work on a copy padded by the full extent above and below, so spread
    // beyond the edges is kept while the later boxes run.
    int ext = GaussianBlur::Extent(sigma);
    int ph = height + 2 * ext;
    std::vector<float>& a = scratch.a;
    std::vector<float>& b = scratch.b;
    a.resize(static_cast<size_t>(ph) * rowLen);
    b.resize(a.size());
    std::fill(a.begin(), a.begin() + static_cast<size_t>(ext) * rowLen, 0.f);
    std::fill(a.begin() + static_cast<size_t>(ext + height) * rowLen, a.end(), 0.f);
    for (int y = 0; y < height; ++y)
      std::copy(row(plane, y), row(plane, y) + rowLen, a.data() + (y + ext) * rowLen);
    for (const Box& bx : boxes) {
      std::fill(acc.begin(), acc.end(), 0.0);
      float inv = 1.f / static_cast<float>(bx.lo + bx.hi + 1);
      for (int j = 0; j <= bx.hi && j < ph; ++j) {
        const float* s = a.data() + j * rowLen;
        for (size_t i = 0; i < rowLen; ++i) acc[i] += s[i];
      }
      for (int y = 0; y < ph; ++y) {
        float* d = b.data() + y * rowLen;
        for (size_t i = 0; i < rowLen; ++i) d[i] = static_cast<float>(acc[i]) * inv;
        int add = y + bx.hi + 1, sub = y - bx.lo;
        if (add < ph) {
          const float* s = a.data() + add * rowLen;
          for (size_t i = 0; i < rowLen; ++i) acc[i] += s[i];
        }
        if (sub >= 0) {
          const float* s = a.data() + sub * rowLen;
          for (size_t i = 0; i < rowLen; ++i) acc[i] -= s[i];
        }
      }
      a.swap(b);
    }
    for (int y = 0; y < height; ++y)
      std::copy(a.data() + (y + ext) * rowLen, a.data() + (y + ext + 1) * rowLen, row(plane, y));
    return;
  }
  std::vector<float> kernel = KernelFor(sigma);
  int kr = static_cast<int>(kernel.size() / 2);
  std::vector<float>& out = scratch.a;
  out.resize(plane.size());
  for (int y = 0; y < height; ++y) {
    float* d = row(out, y);
    std::fill(d, d + rowLen, 0.f);
    for (int k = -kr; k <= kr; ++k) {
      int sy = y + k;
      if (sy < 0 || sy >= height) continue;
      float w = kernel[k + kr];
      const float* s = row(plane, sy);
      for (size_t i = 0; i < rowLen; ++i) d[i] += w * s[i];
    }
  }
  plane.swap(out);
}

void Blur(uint8_t* data, int width, int height, size_t stride, int channels, double sigma) {
  if (!data || width <= 0 || height <= 0 || !(sigma > 0)) return;
  // Below this the kernel is a single tap: nothing changes.
  if (sigma < 0.2) return;
  size_t rowLen = static_cast<size_t>(width) * channels;
  Scratch& scratch = ThreadScratch();
  std::vector<float>& plane = scratch.plane;
  plane.resize(rowLen * height);
  for (int y = 0; y < height; ++y)
    for (size_t i = 0; i < rowLen; ++i) plane[y * rowLen + i] = data[y * stride + i];
  BlurRows(plane, width, height, channels, sigma);
  BlurColumns(scratch, width, height, channels, sigma);
  for (int y = 0; y < height; ++y)
    for (size_t i = 0; i < rowLen; ++i) {
      float v = plane[y * rowLen + i] + 0.5f;
      data[y * stride + i] = static_cast<uint8_t>(std::clamp(v, 0.f, 255.f));
    }
  scratch.ReleaseIfLarge();
}

}  // namespace

int GaussianBlur::Extent(double sigma) {
  if (!(sigma > 0)) return 0;
  if (UseBoxes(sigma)) {
    Box boxes[3];
    BoxesFor(sigma, boxes);
    return std::max(boxes[0].lo + boxes[1].lo + boxes[2].lo, boxes[0].hi + boxes[1].hi + boxes[2].hi);
  }
  return static_cast<int>(std::ceil(3 * sigma));
}

void GaussianBlur::BlurAlpha8(uint8_t* data, int width, int height, size_t stride, double sigma) {
  Blur(data, width, height, stride, 1, sigma);
}

void GaussianBlur::BlurPremultipliedBGRA(uint8_t* data, int width, int height, size_t stride,
                                         double sigma) {
  Blur(data, width, height, stride, 4, sigma);
  // Rounding may leave a colour a step above its alpha; keep them valid.
  for (int y = 0; y < height; ++y) {
    uint8_t* p = data + y * stride;
    for (int x = 0; x < width; ++x, p += 4) {
      p[0] = std::min(p[0], p[3]);
      p[1] = std::min(p[1], p[3]);
      p[2] = std::min(p[2], p[3]);
    }
  }
}

}  // namespace platform
