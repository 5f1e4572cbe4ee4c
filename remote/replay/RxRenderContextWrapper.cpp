/*
 * Turns the arguments kept by parsed render commands into the raw pointers and counts that
 * RxRenderContext takes. Text arrives either as separate vectors, whose lengths are compared here,
 * or as an RxGlyphRun, which is passed on without such a check; both routes end in a
 * GCDrawTextGlyphs overload chosen by the pointer type, glyph ids or characters. A call that fails
 * a check returns before the context is touched.
 */
#include "remote/replay/RxRenderContextWrapper.h"

#include "base/system/PlatformUtil.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/text/RxFont.h"
#include "remote/replay/RxGraphicsContext.h"
#include "remote/images/RxImage.h"
#include "remote/context/RxLogText.h"
#include "remote/replay/RxPath.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/elements/RxRenderLayer.h"
#include "remote/replay/RxRenderNode.h"

namespace quorvex {

// Takes a const void* so that one check serves every object class. RxRenderContextCall::Run also
// calls it with a literal null, just to log, once it has found an argument missing; the message
// therefore says arg0 whichever argument that was.
bool RxRenderContextWrapper::Require(const void* object, const char* operation) const {
  if (object) return true;
  DebugStringPrintf("RxRenderContextWrapper[%p]::%s detect NULL args at arg0", static_cast<const void*>(this),
                    operation);
  return false;
}

void RxRenderContextWrapper::GCEnterScrollNode(const RxVersionPointerT<RxScrollNode>& node,
                                               const RxIntSize& remoteScrollOffset) {
  if (!Require(node.Get(), "GCEnterScrollNode")) return;
  // Stored before the node is entered, so the context already finds the new offset on it. Nothing
  // here puts the old offset back afterwards.
  node.Get()->SetRemoteScrollOffset(remoteScrollOffset);
  m_context->GCEnterScrollNode(node.Get());
}

void RxRenderContextWrapper::GCDrawTextGlyphsWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                          const std::vector<uint16_t>& glyphs,
                                                          const std::vector<float>& advances) {
  if (!Require(font.get(), "GCDrawTextGlyphsWithAdvances")) return;
  // The context gets a single count for both arrays, so with 3 glyphs and 2 advances it would read
  // past the end of the advances. Two empty vectors pass and give a count of 0.
  if (glyphs.size() != advances.size()) {
    // The sizes are narrowed because %u reads an unsigned int, while size_t can be wider.
    DebugStringPrintf("RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvances glyphs len (%u) not match advances len (%u)",
                      static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()),
                      static_cast<unsigned>(advances.size()));
    return;
  }
  // Null offsets mark a run placed by its advances alone.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(glyphs.size()), glyphs.data(), advances.data(),
                              nullptr);
}

void RxRenderContextWrapper::GCDrawTextGlyphsWithAdvancesAndOffsets(const SmartPointer<RxFont>& font,
                                                                    const RxFloatPoint& origin,
                                                                    const std::vector<uint16_t>& glyphs,
                                                                    const std::vector<float>& advances,
                                                                    const std::vector<RxFloatPoint>& offsets) {
  if (!Require(font.get(), "GCDrawTextGlyphsWithAdvancesAndOffsets")) return;
  if (glyphs.size() != advances.size()) {
    DebugStringPrintf(
        "RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (%u) not match advances len (%u)",
        static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()), static_cast<unsigned>(advances.size()));
    return;
  }
  // Compared with glyphs only, which is enough: advances already matched glyphs above, so all
  // three lengths agree from here on.
  if (glyphs.size() != offsets.size()) {
    DebugStringPrintf(
        "RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (%u) not match offsets len (%u)",
        static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()), static_cast<unsigned>(offsets.size()));
    return;
  }
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(glyphs.size()), glyphs.data(), advances.data(),
                              offsets.data());
}

void RxRenderContextWrapper::GCDrawTextGlyphsFallbackWithAdvances(const SmartPointer<RxFont>& font,
                                                                  const RxFloatPoint& origin, const std::string& text,
                                                                  const std::vector<float>& advances) {
  if (!Require(font.get(), "GCDrawTextGlyphsFallbackWithAdvances")) return;
  // The count is the number of advances, and the byte length of text is not compared with it: 3
  // advances give a count of 3 even for a text of 5 bytes. The character pointer selects a
  // different overload from the glyph id one that RxRenderContextCGPrinter overrides.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(advances.size()), text.c_str(), advances.data(),
                              nullptr);
}

void RxRenderContextWrapper::GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(const SmartPointer<RxFont>& font,
                                                                            const RxFloatPoint& origin,
                                                                            const std::string& text,
                                                                            const std::vector<float>& advances,
                                                                            const std::vector<RxFloatPoint>& offsets) {
  if (!Require(font.get(), "GCDrawTextGlyphsFallbackWithAdvancesAndOffsets")) return;
  // Unlike the glyph forms, a mismatch here drops the draw without a log line.
  if (advances.size() != offsets.size()) return;
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(advances.size()), text.c_str(), advances.data(),
                              offsets.data());
}

void RxRenderContextWrapper::GCDrawTextGlyphRun(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                const RxGlyphRun& run) {
  // The name logged is that of the matching vector form, chosen by whether the run has offsets, so
  // a missing font reads the same in the log for either route.
  if (!Require(font.get(), run.HasOffsets() ? "GCDrawTextGlyphsWithAdvancesAndOffsets" : "GCDrawTextGlyphsWithAdvances")) {
    return;
  }
  // One count covers all the arrays, relying on the run to keep them equal in length.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(run.GetCount()), run.GetGlyphs(), run.GetAdvances(),
                              run.GetOffsets());
}

void RxRenderContextWrapper::GCDrawTextGlyphRunFallback(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                        const std::string& text, const RxGlyphRun& run) {
  if (!Require(font.get(), run.HasOffsets() ? "GCDrawTextGlyphsFallbackWithAdvancesAndOffsets"
                                            : "GCDrawTextGlyphsFallbackWithAdvances")) {
    return;
  }
  // The characters come from text, but the count still comes from the run, as in the vector forms.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(run.GetCount()), text.c_str(), run.GetAdvances(),
                              run.GetOffsets());
}

void RxRenderContextWrapper::GCDebug(const std::string& text) {
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands. The escaped temporary lives until the call returns, which keeps its c_str() valid.
  DebugStringPrintf("RxRenderContextWrapper::%s[%p] %s", "GCDebug", static_cast<const void*>(this),
                    RxEscapeLogText(text).c_str());
}

}  // namespace quorvex
