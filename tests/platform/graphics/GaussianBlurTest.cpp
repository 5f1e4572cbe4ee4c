#include "platform/graphics/GaussianBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using platform::GaussianBlur;

namespace {

// Fraction of a unit step at 0 that a Gaussian of deviation sigma spreads
// onto the pixel whose centre is at distance x (positive: outside).
double StepProfile(double x, double sigma) { return 0.5 * std::erfc(x / (sigma * std::sqrt(2.0))); }

}  // namespace

TEST(GaussianBlurTest, StepEdgesFollowTheGaussianProfile) {
  for (double sigma : {0.8, 1.5, 2.0, 4.0, 9.5}) {
    const int w = 160, h = 80;
    std::vector<uint8_t> buf(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) buf[y * w + x] = x < 80 ? 255 : 0;
    GaussianBlur::BlurAlpha8(buf.data(), w, h, w, sigma);
    int worst = 0;
    const uint8_t* row = &buf[(h / 2) * w];
    for (int x = 50; x < 110; ++x) {
      double expected = 255 * StepProfile(x + 0.5 - 80, sigma);
      worst = std::max(worst, static_cast<int>(std::lround(std::fabs(row[x] - expected))));
    }
    // The sampled kernel below 2, three boxes above: within 3 % of full scale.
    EXPECT_LE(worst, sigma < 2 ? 5 : 8) << "sigma " << sigma;
  }
}

TEST(GaussianBlurTest, SpreadStaysWithinTheStatedExtentAndKeepsTheMass) {
  for (double sigma : {1.0, 3.0, 12.0}) {
    int ext = GaussianBlur::Extent(sigma);
    int w = 2 * ext + 21;
    std::vector<uint8_t> buf(w * w, 0);
    for (int y = ext; y < ext + 21; ++y)
      for (int x = ext; x < ext + 21; ++x) buf[y * w + x] = 200;
    GaussianBlur::BlurAlpha8(buf.data(), w, w, w, sigma);
    long sum = 0;
    for (uint8_t v : buf) sum += v;
    EXPECT_NEAR(sum, 200L * 21 * 21, 0.02 * 200 * 21 * 21) << sigma;
    // Symmetric about the square's centre.
    int c = ext + 10;
    EXPECT_EQ(buf[c * w + c - 8], buf[c * w + c + 8]);
    EXPECT_EQ(buf[(c - 8) * w + c], buf[(c + 8) * w + c]);
  }
}

TEST(GaussianBlurTest, PremultipliedColourStaysValid) {
  std::vector<uint8_t> buf(32 * 8 * 4, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 8; x < 24; ++x) {
      uint8_t* p = &buf[(y * 32 + x) * 4];
      p[0] = 30, p[1] = 60, p[2] = 90, p[3] = 90;
    }
  GaussianBlur::BlurPremultipliedBGRA(buf.data(), 32, 8, 32 * 4, 3);
  for (size_t i = 0; i < buf.size(); i += 4) {
    EXPECT_LE(buf[i], buf[i + 3]);
    EXPECT_LE(buf[i + 2], buf[i + 3]);
  }
  EXPECT_GT(buf[(4 * 32 + 5) * 4 + 3], 0);
  EXPECT_EQ(GaussianBlur::SigmaForShadowBlur(6), 3);
}

TEST(GaussianBlurTest, ABlurMakesTheSameBytesWhateverTheThreadBlurredBefore) {
  // Each thread keeps its working planes from one blur to the next: what an
  // earlier blur of another size, channel count or content left in them
  // must not reach a later one.
  auto square = [](int w, int h, int channels, uint8_t value) {
    std::vector<uint8_t> buf(static_cast<size_t>(w) * h * channels, 0);
    for (int y = h / 4; y < 3 * h / 4; ++y)
      for (int x = w / 4; x < 3 * w / 4; ++x)
        for (int c = 0; c < channels; ++c) buf[(static_cast<size_t>(y) * w + x) * channels + c] = value;
    return buf;
  };
  auto blur = [](std::vector<uint8_t>& buf, int w, int h, int channels, double sigma) {
    if (channels == 1) {
      GaussianBlur::BlurAlpha8(buf.data(), w, h, w, sigma);
    } else {
      GaussianBlur::BlurPremultipliedBGRA(buf.data(), w, h, static_cast<size_t>(w) * 4, sigma);
    }
  };
  struct Case {
    int w, h, channels;
    double sigma;
  } cases[] = {{40, 30, 1, 1.0}, {40, 30, 1, 5.0}, {24, 36, 4, 1.5}, {24, 36, 4, 3.0}};
  for (const Case& c : cases) {
    // Alone on a fresh thread: nothing blurred before.
    std::vector<uint8_t> expected = square(c.w, c.h, c.channels, 180);
    std::thread([&] { blur(expected, c.w, c.h, c.channels, c.sigma); }).join();
    // After larger, smaller and differently shaped blurs on this thread,
    // one past what a thread keeps between blurs among them.
    const Case before[] = {{1100, 1100, 1, 2.5}, {90, 70, 4, 6.0}, {50, 60, 1, 0.9}, {12, 10, 4, 2.0}};
    for (const Case& b : before) {
      std::vector<uint8_t> other = square(b.w, b.h, b.channels, 255);
      blur(other, b.w, b.h, b.channels, b.sigma);
      std::vector<uint8_t> buf = square(c.w, c.h, c.channels, 180);
      blur(buf, c.w, c.h, c.channels, c.sigma);
      EXPECT_EQ(buf, expected) << c.w << "x" << c.h << " sigma " << c.sigma << " after " << b.w << "x" << b.h;
    }
  }
}
