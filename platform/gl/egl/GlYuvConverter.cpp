/*
 * Turns planar YUV frames into BGRA images by drawing a rectangle that fills the viewport through
 * a fragment shader into an off-screen texture, then reading the pixels back to memory. State
 * holds the context and its GL objects. Init sets up what stays fixed (program, sampler units,
 * vertex layout, pixel alignment), and the context keeps it between calls, so a conversion sets
 * only what depends on the frame. Convert makes the context current, sizes the target, uploads the
 * planes, draws, reads back and lets the context go again. It must run on the thread that built
 * the converter.
 */
#include "platform/gl/egl/GlYuvConverter.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gl/PixelLayer.h"

namespace platform::gl {

namespace {

// Positions are already clip coordinates, so corners at -1 and 1 cover the viewport and the
// fragment shader runs for each output pixel.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)";

// The coefficients are the CPU path's (sixty-fourths, blue's capped at 2).
// Each 2 x 2 block of pixels takes the one chroma sample under it (no
// interpolation), as the CPU path does. Rows are uploaded first row first
// and read back the same way, so no flip is needed. The output is written
// B, G, R, A so that RGBA read-back bytes are the images' B, G, R, A order.
// With an alpha plane the colour is premultiplied by it, as the CPU path's
// attenuation does; without one alpha is 1.
constexpr const char* kFragmentShader = R"(
precision highp float;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform sampler2D planeA;
uniform float hasAlpha;
uniform vec2 lumaSize;
uniform vec2 chromaSize;
void main() {
  vec2 at = gl_FragCoord.xy;
  float y = texture2D(planeY, at / lumaSize).r * 255.0;
  float u = texture2D(planeU, at / (2.0 * chromaSize)).r * 255.0 - 128.0;
  float v = texture2D(planeV, at / (2.0 * chromaSize)).r * 255.0 - 128.0;
  float l = 1.164 * (y - 16.0);
  vec3 rgb = clamp(vec3(l + 1.59375 * v, l - 0.8125 * v - 0.390625 * u, l + 2.0 * u) / 255.0, 0.0, 1.0);
  float a = hasAlpha > 0.5 ? texture2D(planeA, at / lumaSize).r : 1.0;
  gl_FragColor = vec4(rgb.bgr * a, a);
}
)";

// Returns 0 on failure, with the shader object already deleted. Needs a current context.
GLuint CompileShader(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Uploads one plane as a luminance texture, repacking padded rows (GLES2
// has no row length for uploads).
void UploadPlane(GLuint texture, const uint8_t* data, int stride, int width, int height,
                 std::vector<uint8_t>& scratch) {
  // The texture binds to whichever unit is active, so the caller selects the unit first. It stays
  // bound there for the draw.
  glBindTexture(GL_TEXTURE_2D, texture);
  const uint8_t* pixels = data;
  // With width 5 and stride 8, source rows start at 0, 8 and 16 and land in scratch at 0, 5 and
  // 10. When the two are equal, the frame's memory is uploaded directly.
  if (stride != width) {
    scratch.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row)
      std::memcpy(scratch.data() + static_cast<size_t>(row) * static_cast<size_t>(width),
                  data + static_cast<size_t>(row) * static_cast<size_t>(stride), static_cast<size_t>(width));
    pixels = scratch.data();
  }
  // GL copies the pixels before this returns, which is why one scratch buffer can serve each plane
  // in turn and the frame need not outlive the call.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

// The GL names below belong to this context and mean nothing in another, so code that uses them
// makes the context current first.
struct GlYuvConverter::State {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint program = 0;
  // Y, U, V and alpha, in that order; the index is also the texture unit each one is bound to.
  GLuint planes[4] = {0, 0, 0, 0};
  GLuint target = 0;
  GLuint framebuffer = 0;
  GLuint quad = 0;
  // The size the target was last allocated with; 0 by 0 means there is no usable allocation.
  int targetWidth = 0;
  int targetHeight = 0;
  GLint lumaSize = -1;
  GLint chromaSize = -1;
  GLint hasAlpha = -1;
  std::vector<uint8_t> scratch;

  ~State() {
    // A failed Init also ends here, with some names still 0; the GL delete calls ignore zeros.
    if (context != EGL_NO_CONTEXT && MakeCurrent()) {
      glDeleteProgram(program);
      glDeleteTextures(4, planes);
      glDeleteTextures(1, &target);
      glDeleteFramebuffers(1, &framebuffer);
      glDeleteBuffers(1, &quad);
      // A context that is still current is only marked for destruction, so it is unbound first.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(display, context);
    }
    // The display is the process's, shared by every converter: it stays
    // initialised (terminating it would end the others' contexts too).
  }

  // Several converters may share a thread: each makes its own context
  // current before it touches GL.
  bool MakeCurrent() {
    if (eglGetCurrentContext() == context) return true;
    return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
  }

  bool Init() {
    // This is an extension entry point, so it is looked up at run time and its absence fails Init.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) return false;
    display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return false;
    EGLint major = 0, minor = 0;
    // Initialising an initialised display is harmless; it is never
    // terminated.
    if (!eglInitialize(display, &major, &minor)) {
      // Create unbinds the context on any display that is not EGL_NO_DISPLAY, so one that failed
      // to initialise is forgotten here.
      display = EGL_NO_DISPLAY;
      return false;
    }
    // The bound API is per-thread state and decides which kind of context eglCreateContext makes.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return false;
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // Off screen only: no surface, so no configuration is needed.
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) return false;
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return false;

    GLuint vertex = CompileShader(GL_VERTEX_SHADER, kVertexShader);
    GLuint fragment = CompileShader(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!vertex || !fragment) {
      // One of the two may have compiled; deleting the other's 0 does nothing.
      glDeleteShader(vertex);
      glDeleteShader(fragment);
      return false;
    }
    program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Takes effect only at the next link, so it must come before glLinkProgram. Location 0 is the
    // one the vertex array setup below uses.
    glBindAttribLocation(program, 0, "position");
    glLinkProgram(program);
    // Attached shaders are only flagged here; they go when the program does.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) return false;
    // glUniform calls write to the program in use. It stays in use for the life of the context, so
    // Convert can set uniforms and draw without selecting it again.
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "planeY"), 0);
    glUniform1i(glGetUniformLocation(program, "planeU"), 1);
    glUniform1i(glGetUniformLocation(program, "planeV"), 2);
    glUniform1i(glGetUniformLocation(program, "planeA"), 3);
    hasAlpha = glGetUniformLocation(program, "hasAlpha");
    lumaSize = glGetUniformLocation(program, "lumaSize");
    chromaSize = glGetUniformLocation(program, "chromaSize");

    glGenTextures(4, planes);
    for (int i = 0; i < 4; ++i) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, planes[i]);
      // GLES2 samples a texture whose sides are not powers of two only with a filter without
      // mipmaps and edge clamping; otherwise it reads as black. Nearest filtering also keeps
      // neighbouring samples from blending.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glActiveTexture(GL_TEXTURE0);
    // Rows are packed tightly. Under the default alignment of 4, GL would take a 5-byte luminance
    // row to be 8 bytes long and skew the plane.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    // Strip order: bottom left, bottom right, top left, top right, which makes two triangles.
    const GLfloat corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenBuffers(1, &quad);
    glBindBuffer(GL_ARRAY_BUFFER, quad);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // The null pointer is an offset of 0 into the buffer bound above, and the attribute remembers
    // that buffer.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    glGenFramebuffers(1, &framebuffer);
    glGenTextures(1, &target);
    return glGetError() == GL_NO_ERROR;
  }

  // Gives the target texture storage of the frame's size and attaches it to the framebuffer.
  // Frames of an unchanged size reuse it.
  bool SizeTarget(int width, int height) {
    if (width == targetWidth && height == targetHeight) return true;
    // Unit 4 lies outside the four units the shader samples, so the planes' bindings are left
    // alone and the target is never read while it is drawn to.
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glActiveTexture(GL_TEXTURE0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      // Clearing the size makes the next call allocate again, even for the same dimensions.
      targetWidth = targetHeight = 0;
      return false;
    }
    targetWidth = width;
    targetHeight = height;
    return true;
  }
};

std::unique_ptr<GlYuvConverter> GlYuvConverter::Create() {
  auto state = std::make_unique<State>();
  const bool made = state->Init();
  // Done on success and failure alike, so creating a converter leaves no context current on the
  // thread. If Init failed, the state's destructor makes the context current once more to free its
  // objects.
  if (state->display != EGL_NO_DISPLAY) eglMakeCurrent(state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (!made) return nullptr;
  return std::unique_ptr<GlYuvConverter>(new GlYuvConverter(std::move(state)));
}

GlYuvConverter::GlYuvConverter(std::unique_ptr<State> state)
    : m_state(std::move(state)), m_thread(std::this_thread::get_id()) {}

// m_state is destroyed after this body, and that is when the GL objects are released, so the
// thread matters here too.
GlYuvConverter::~GlYuvConverter() { assert(OnOwnThread()); }

bool GlYuvConverter::OnOwnThread() const { return std::this_thread::get_id() == m_thread; }

RefPtr<Image> GlYuvConverter::Convert(const YuvFrame& f) {
  // The assert vanishes in builds with NDEBUG; the test after it still turns the call away with
  // null.
  assert(OnOwnThread());
  if (!OnOwnThread()) return nullptr;
  if (!YuvRenderer::IsWellFormed(f)) return nullptr;
  // Rounds up so that an odd last column or row keeps its chroma sample: width 5 gives 3.
  const int chromaWidth = (f.width + 1) / 2;
  const int chromaHeight = (f.height + 1) / 2;
  State& s = *m_state;
  if (!s.MakeCurrent()) return nullptr;
  // The context is not left current: another GL user of this thread (a
  // window's renderer) may need the thread's current context.
  struct Release {
    EGLDisplay display;
    // Runs on each return below, the early ones included.
    ~Release() { eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
  } release{s.display};
  // The driver's limit may be lower than the largest size IsWellFormed accepts.
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (f.width > maxSize || f.height > maxSize) return nullptr;
  if (!s.SizeTarget(f.width, f.height)) return nullptr;

  glActiveTexture(GL_TEXTURE0);
  UploadPlane(s.planes[0], f.y, f.yStride, f.width, f.height, s.scratch);
  glActiveTexture(GL_TEXTURE1);
  UploadPlane(s.planes[1], f.u, f.uStride, chromaWidth, chromaHeight, s.scratch);
  glActiveTexture(GL_TEXTURE2);
  UploadPlane(s.planes[2], f.v, f.vStride, chromaWidth, chromaHeight, s.scratch);
  // Without an alpha plane, texture 3 keeps what an earlier frame left there; hasAlpha at 0 makes
  // the shader ignore it.
  if (f.a) {
    glActiveTexture(GL_TEXTURE3);
    UploadPlane(s.planes[3], f.a, f.aStride, f.width, f.height, s.scratch);
  }
  glActiveTexture(GL_TEXTURE0);

  glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  glViewport(0, 0, f.width, f.height);
  glUniform2f(s.lumaSize, static_cast<GLfloat>(f.width), static_cast<GLfloat>(f.height));
  // The shader divides by twice the rounded-up chroma size, not by the luma size. For width 5,
  // pixel 3 has its centre at 3.5, and 3.5 / 6 of 3 texels is 1.75, so sample 1 as wanted; 3.5 / 5
  // would give 2.1 and pick sample 2.
  glUniform2f(s.chromaSize, static_cast<GLfloat>(chromaWidth), static_cast<GLfloat>(chromaHeight));
  glUniform1f(s.hasAlpha, f.a ? 1.0f : 0.0f);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  const size_t stride = static_cast<size_t>(f.width) * 4;
  const size_t size = stride * static_cast<size_t>(f.height);
  auto* pixels = static_cast<uint8_t*>(std::malloc(size));
  if (!pixels) return nullptr;
  // Waits for the draw to finish before it copies the pixels out.
  glReadPixels(0, 0, f.width, f.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  // GL keeps an error flag until it is read, so a failed upload or draw above is caught here as
  // well.
  if (glGetError() != GL_NO_ERROR) {
    std::free(pixels);
    return nullptr;
  }
  // The image takes over the buffer, and the callback frees it with the call that matches malloc.
  return Image::CreateWithData(pixels, f.width, f.height, stride, PixelFormat::kPremultipliedBGRA,
                               [pixels] { std::free(pixels); });
}

bool GlYuvConverter::Render(const YuvFrame& frame, PixelLayer& layer) {
  RefPtr<Image> image = Convert(frame);
  if (!image) return false;
  layer.Present(std::move(image));
  return true;
}

}  // namespace platform::gl
