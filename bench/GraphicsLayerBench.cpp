// The graphics layer against Cairo used directly, in the same run: a 256 x 256
// tile of mixed primitives (rectangles, paths, text, images), without and
// with one shadow (work Cairo does not do), and the shared Gaussian blur
// against the same algorithm written plainly (and, to show what the
// algorithm saves, a naive separable convolution with the full kernel).
// Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/GaussianBlur.h"
#include "platform/graphics/GraphicsContext.h"

namespace {

using namespace platform;

constexpr int kTile = 256;

struct Scene {
  RefPtr<Font> font;
  std::vector<cairo_glyph_t> glyphs;  // three lines of text
  RefPtr<Image> image;
};

const Scene& GetScene() {
  static Scene scene = [] {
    Scene s;
    s.font = Font::CreateWithName("Helvetica", 12);
    const char* lines[] = {"The quick brown fox jumps", "over the lazy dog 0123456", "Talvo draws this tile"};
    for (int l = 0; l < 3; ++l) {
      std::u16string u = Utf8ToUtf16(lines[l]);
      std::vector<uint16_t> g(u.size());
      s.font->GetGlyphsForCharacters(u.data(), g.data(), u.size());
      double x = 10;
      for (uint16_t id : g) {
        s.glyphs.push_back({id, x, 200.0 + l * 16});
        x += s.font->Advance(id);
      }
    }
    std::vector<uint32_t> px(64 * 64);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) px[y * 64 + x] = 0xFF000000u | (x * 4u << 16) | (y * 4u << 8) | 128u;
    s.image = Image::CreateCopyOfData(px.data(), 64, 64, 256, PixelFormat::kPremultipliedBGRA);
    return s;
  }();
  return scene;
}

void DrawWithLayer(GraphicsContext& c, bool shadow) {
  const Scene& s = GetScene();
  c.SetFillColor(Color(1, 1, 1, 1));
  c.FillRect(Rect(0, 0, kTile, kTile));
  for (int i = 0; i < 20; ++i) {
    c.SetFillColor(Color(i / 20.0, 0.5, 1 - i / 20.0, 0.8));
    c.FillRect(Rect(5 + i * 11, 5 + (i % 5) * 9, 30, 20));
  }
  c.SetFillColor(Color(0.2, 0.6, 0.2, 1));
  c.MoveToPoint({60, 60});
  c.AddLineToPoint({100, 150});
  c.AddLineToPoint({20, 95});
  c.AddLineToPoint({100, 95});
  c.AddLineToPoint({20, 150});
  c.ClosePath();
  c.FillPath();
  c.SetStrokeColor(Color(0.8, 0.1, 0.1, 1));
  c.SetLineWidth(3);
  c.MoveToPoint({120, 150});
  c.AddCurveToPoint({140, 60}, {200, 60}, {240, 150});
  c.StrokePath();
  c.SaveGState();
  c.TranslateCTM(150, 70 + 64);
  c.ScaleCTM(1, -1);
  c.DrawImage(Rect(0, 0, 64, 64), *s.image);
  c.RestoreGState();
  c.SaveGState();
  c.TranslateCTM(200, 160 + 32);
  c.ScaleCTM(1, -1);
  c.DrawImage(Rect(0, 0, 48, 32), *s.image);
  c.RestoreGState();
  if (shadow) {
    c.SaveGState();
    c.SetShadowWithColor({4, -4}, 8, Color(0, 0, 0, 0.5));
    c.SetFillColor(Color(0.9, 0.8, 0.1, 1));
    c.FillRect(Rect(30, 160, 60, 25));
    c.RestoreGState();
  } else {
    c.SetFillColor(Color(0.9, 0.8, 0.1, 1));
    c.FillRect(Rect(30, 160, 60, 25));
  }
  c.SetFillColor(Color(0, 0, 0, 1));
  c.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
  c.SetFont(s.font->FaceRef());
  c.SetFontSize(12);
  std::vector<uint16_t> ids;
  std::vector<Point> pos;
  for (const cairo_glyph_t& g : s.glyphs) {
    ids.push_back(static_cast<uint16_t>(g.index));
    pos.push_back({g.x, g.y});
  }
  c.ShowGlyphsAtPositions(ids.data(), pos.data(), ids.size());
}

void DrawWithCairo(cairo_t* cr) {
  const Scene& s = GetScene();
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, kTile, kTile);
  cairo_fill(cr);
  for (int i = 0; i < 20; ++i) {
    cairo_set_source_rgba(cr, i / 20.0, 0.5, 1 - i / 20.0, 0.8);
    cairo_rectangle(cr, 5 + i * 11, 5 + (i % 5) * 9, 30, 20);
    cairo_fill(cr);
  }
  cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 1);
  cairo_move_to(cr, 60, 60);
  cairo_line_to(cr, 100, 150);
  cairo_line_to(cr, 20, 95);
  cairo_line_to(cr, 100, 95);
  cairo_line_to(cr, 20, 150);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0.8, 0.1, 0.1, 1);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, 120, 150);
  cairo_curve_to(cr, 140, 60, 200, 60, 240, 150);
  cairo_stroke(cr);
  const struct {
    double x, y, w, h;
  } images[] = {{150, 70, 64, 64}, {200, 160, 48, 32}};
  for (const auto& r : images) {
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    cairo_scale(cr, r.w / 64, r.h / 64);
    cairo_set_source_surface(cr, s.image->CairoSurface(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_set_source_rgba(cr, 0.9, 0.8, 0.1, 1);
  cairo_rectangle(cr, 30, 160, 60, 25);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_font_face(cr, s.font->Face().CairoFace());
  cairo_set_font_size(cr, 12);
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, o);
  cairo_font_options_destroy(o);
  cairo_show_glyphs(cr, s.glyphs.data(), static_cast<int>(s.glyphs.size()));
}

void BM_Tile_Layer(benchmark::State& state) {
  RefPtr<GraphicsContext> c =
      GraphicsContext::CreateBitmap(kTile, kTile, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
  for (auto _ : state) {
    DrawWithLayer(*c, false);
    c->Flush();
  }
}

void BM_Tile_LayerWithShadow(benchmark::State& state) {
  RefPtr<GraphicsContext> c =
      GraphicsContext::CreateBitmap(kTile, kTile, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
  for (auto _ : state) {
    DrawWithLayer(*c, true);
    c->Flush();
  }
}

void BM_Tile_Cairo(benchmark::State& state) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTile, kTile);
  cairo_t* cr = cairo_create(s);
  for (auto _ : state) {
    DrawWithCairo(cr);
    cairo_surface_flush(s);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// The earlier reference, kept to show what the algorithm saves: a
// straightforward separable Gaussian, the full sampled kernel per pixel, in
// double precision, columns walked one by one.
void NaiveBlur(uint8_t* data, int w, int h, double sigma) {
  int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-(i * i) / (2 * sigma * sigma));
  for (double& v : k) v /= sum;
  std::vector<double> tmp(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      for (int i = -r; i <= r; ++i)
        if (x + i >= 0 && x + i < w) acc += k[i + r] * data[y * w + x + i];
      tmp[y * w + x] = acc;
    }
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      double acc = 0;
      for (int i = -r; i <= r; ++i)
        if (y + i >= 0 && y + i < h) acc += k[i + r] * tmp[(y + i) * w + x];
      data[y * w + x] = static_cast<uint8_t>(std::min(255.0, acc + 0.5));
    }
}

// The reference: the algorithm the shared blur implements, written plainly
// for one channel, with the same arithmetic so that it makes the same bytes.
// Below sigma 2, the sampled Gaussian of radius ceil(3 sigma) along each row,
// then down the columns a row at a time; from 2 up, three box blurs of the
// shared blur's widths (d = floor(sigma * 3 * sqrt(2 pi) / 4 + 0.5)) as
// running sums along each row and then down the columns, each pass over
// zero margins as wide as the three boxes spread, so that what spreads past
// an edge is kept until the last box. Float pixels, double sums, rounded once.
// Its planes are kept from one call to the next, as the shared blur keeps its
// own: planes freed at the end of each blur go back to the system, and the
// next blur's page faults then take longer than the blur.
struct PlainBlurPlanes {
  std::vector<float> plane, out, a, b;
};

void PlainBlur(PlainBlurPlanes& planes, uint8_t* data, int w, int h, double sigma) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<float>& plane = planes.plane;
  plane.assign(data, data + n);
  if (sigma < 2) {
    const int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<float> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += std::exp(-(i * i) / (2 * sigma * sigma));
    for (int i = -r; i <= r; ++i) k[i + r] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)) / sum);
    std::vector<float> line(w + 2 * r, 0.f);
    for (int y = 0; y < h; ++y) {
      float* row = &plane[static_cast<size_t>(y) * w];
      std::copy(row, row + w, line.begin() + r);
      for (int x = 0; x < w; ++x) {
        float s = 0;
        for (int i = 0; i <= 2 * r; ++i) s += k[i] * line[x + i];
        row[x] = s;
      }
    }
    std::vector<float>& out = planes.out;
    out.assign(n, 0.f);
    for (int y = 0; y < h; ++y) {
      float* d = &out[static_cast<size_t>(y) * w];
      for (int i = -r; i <= r; ++i) {
        if (y + i < 0 || y + i >= h) continue;
        const float* s = &plane[static_cast<size_t>(y + i) * w];
        for (int x = 0; x < w; ++x) d[x] += k[i + r] * s[x];
      }
    }
    plane.swap(out);
  } else {
    // Each box averages lo pixels before, the pixel and hi after.
    const int d = static_cast<int>(std::floor(sigma * 3 * std::sqrt(2 * 3.14159265358979323846) / 4 + 0.5));
    int lo[3], hi[3];
    for (int b = 0; b < 3; ++b) lo[b] = hi[b] = (d - 1) / 2;
    if (d % 2 == 0) {
      lo[0] = d / 2, hi[0] = d / 2 - 1;
      lo[1] = d / 2 - 1, hi[1] = d / 2;
      lo[2] = d / 2, hi[2] = d / 2;
    }
    const int e = std::max(lo[0] + lo[1] + lo[2], hi[0] + hi[1] + hi[2]);
    // Rows.
    const int lw = w + 2 * e;
    std::vector<float> line(lw), next(lw);
    for (int y = 0; y < h; ++y) {
      float* row = &plane[static_cast<size_t>(y) * w];
      std::fill(line.begin(), line.end(), 0.f);
      std::copy(row, row + w, line.begin() + e);
      for (int b = 0; b < 3; ++b) {
        const float inv = 1.f / static_cast<float>(lo[b] + hi[b] + 1);
        double acc = 0;
        for (int i = 0; i <= hi[b] && i < lw; ++i) acc += line[i];
        for (int i = 0; i < lw; ++i) {
          next[i] = static_cast<float>(acc) * inv;
          if (i + hi[b] + 1 < lw) acc += line[i + hi[b] + 1];
          if (i - lo[b] >= 0) acc -= line[i - lo[b]];
        }
        line.swap(next);
      }
      std::copy(line.begin() + e, line.begin() + e + w, row);
    }
    // Columns, a row of sums at a time.
    const int ph = h + 2 * e;
    std::vector<float>& a = planes.a;
    std::vector<float>& b = planes.b;
    a.resize(static_cast<size_t>(ph) * w);
    b.resize(a.size());
    std::fill(a.begin(), a.begin() + static_cast<size_t>(e) * w, 0.f);
    std::copy(plane.begin(), plane.end(), a.begin() + static_cast<size_t>(e) * w);
    std::fill(a.begin() + static_cast<size_t>(e + h) * w, a.end(), 0.f);
    std::vector<double> acc(w);
    for (int box = 0; box < 3; ++box) {
      const float inv = 1.f / static_cast<float>(lo[box] + hi[box] + 1);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int y = 0; y <= hi[box] && y < ph; ++y)
        for (int x = 0; x < w; ++x) acc[x] += a[static_cast<size_t>(y) * w + x];
      for (int y = 0; y < ph; ++y) {
        float* out = &b[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x) out[x] = static_cast<float>(acc[x]) * inv;
        if (y + hi[box] + 1 < ph) {
          const float* in = &a[static_cast<size_t>(y + hi[box] + 1) * w];
          for (int x = 0; x < w; ++x) acc[x] += in[x];
        }
        if (y - lo[box] >= 0) {
          const float* in = &a[static_cast<size_t>(y - lo[box]) * w];
          for (int x = 0; x < w; ++x) acc[x] -= in[x];
        }
      }
      a.swap(b);
    }
    std::copy(a.begin() + static_cast<size_t>(e) * w, a.begin() + static_cast<size_t>(e + h) * w, plane.begin());
  }
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(std::clamp(plane[i] + 0.5f, 0.f, 255.f));
}

std::vector<uint8_t> BlurInput() {
  std::vector<uint8_t> buf(kTile * kTile, 0);
  for (int y = 64; y < 192; ++y)
    for (int x = 48; x < 200; ++x) buf[y * kTile + x] = 255;
  return buf;
}

void BM_Blur_Shared(benchmark::State& state) {
  double sigma = static_cast<double>(state.range(0));
  std::vector<uint8_t> input = BlurInput(), buf;
  for (auto _ : state) {
    buf = input;
    GaussianBlur::BlurAlpha8(buf.data(), kTile, kTile, kTile, sigma);
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_Blur_Plain(benchmark::State& state) {
  double sigma = static_cast<double>(state.range(0));
  std::vector<uint8_t> input = BlurInput(), buf = input, shared = input;
  PlainBlurPlanes planes;
  // The reference must make the shared blur's bytes.
  PlainBlur(planes, buf.data(), kTile, kTile, sigma);
  GaussianBlur::BlurAlpha8(shared.data(), kTile, kTile, kTile, sigma);
  if (buf != shared) return state.SkipWithError("the plain blur's bytes differ from the shared blur's");
  for (auto _ : state) {
    buf = input;
    PlainBlur(planes, buf.data(), kTile, kTile, sigma);
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_Blur_Naive(benchmark::State& state) {
  double sigma = static_cast<double>(state.range(0));
  std::vector<uint8_t> input = BlurInput(), buf;
  for (auto _ : state) {
    buf = input;
    NaiveBlur(buf.data(), kTile, kTile, sigma);
    benchmark::DoNotOptimize(buf.data());
  }
}

BENCHMARK(BM_Tile_Layer);
BENCHMARK(BM_Tile_LayerWithShadow);
BENCHMARK(BM_Tile_Cairo);
BENCHMARK(BM_Blur_Shared)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_Blur_Plain)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_Blur_Naive)->Arg(1)->Arg(4)->Arg(12);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_Tile_Layer", "BM_Tile_Cairo"},
                                           {"BM_Tile_LayerWithShadow", "BM_Tile_Cairo"},
                                           {"BM_Blur_Shared/1", "BM_Blur_Plain/1"},
                                           {"BM_Blur_Shared/4", "BM_Blur_Plain/4"},
                                           {"BM_Blur_Shared/12", "BM_Blur_Plain/12"},
                                           {"BM_Blur_Shared/1", "BM_Blur_Naive/1"},
                                           {"BM_Blur_Shared/4", "BM_Blur_Naive/4"},
                                           {"BM_Blur_Shared/12", "BM_Blur_Naive/12"}});
}
