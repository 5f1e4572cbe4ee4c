/*
 * Puts a narrator between each of the page's text fields or render layers and the client library's
 * own delegate for it. RegisterElementNarration installs two process-wide factories; each delegate
 * they are asked for is a new narrator holding the library's delegate, or null when there is none.
 * A narrator forwards its events, prints some of them through Say and deletes itself at
 * will-delete. The narrators share one set of counts, which GetElementCounts exposes; it has no
 * lock, so it belongs to the main thread.
 */
#include "tools/demo/ElementNarration.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "base/thread/ThreadCheck.h"
#include "remote/context/RxLogText.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/elements/RxTextControl.h"
#include "tools/demo/Say.h"

using namespace quorvex;

namespace talvo_demo {

namespace {

// Made on first use and never deleted, so a reference handed out by GetElementCounts stays valid
// until the process ends.
ElementCounts& Counts() {
  static ElementCounts* counts = new ElementCounts();
  return *counts;
}

using talvo_demo::Say;

// Size first, then origin: x 10, y 20, width 300, height 40 reads "300 x 40 at (10, 20)".
std::string RectText(const RxIntRect& r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " +
         std::to_string(r.y) + ")";
}

// One per text field; passes every event on to the client library's delegate
// of the field (when there is one) after narrating it, and frees itself at
// the field's will-delete.
class TextFieldNarrator final : public RxTextControlRemoteDelegate {
 public:
  explicit TextFieldNarrator(RxTextControlRemoteDelegate* inner) : m_inner(inner) {}
  void RxTextControlRemoteDidCreate(RxTextControlRemote* field) override {
    QV_ASSERT_MAIN_THREAD();
    // Counts creations and is not lowered at will-delete, while textFieldId follows the newest
    // field.
    ++Counts().textFields;
    Counts().textFieldId = field->ObjectId();
    // Strings that come from the page pass through RxEscapeLogText before printing. The
    // temporaries behind c_str() live until the Say call ends, which is long enough.
    Say("page: text field 0x%08x appeared (form name \"%s\", placeholder \"%s\", font %s %.0f px)",
        field->ObjectId(), RxEscapeLogText(field->GetNameForAutoComplete()).c_str(),
        RxEscapeLogText(field->GetPlaceholder()).c_str(), RxEscapeLogText(field->GetFontName()).c_str(),
        field->GetFontSize());
    if (m_inner) m_inner->RxTextControlRemoteDidCreate(field);
  }
  void RxTextControlRemoteDidSetParentFrame(RxTextControlRemote* field, uint32_t frameId) override {
    if (m_inner) m_inner->RxTextControlRemoteDidSetParentFrame(field, frameId);
  }
  void RxTextControlRemoteDidChangeAttributes(RxTextControlRemote* field) override {
    if (m_inner) m_inner->RxTextControlRemoteDidChangeAttributes(field);
  }
  void RxTextControlRemoteDidSetVisible(RxTextControlRemote* field, bool visible) override {
    if (m_inner) m_inner->RxTextControlRemoteDidSetVisible(field, visible);
  }
  void RxTextControlRemoteDidSetFocus(RxTextControlRemote* field, bool focused, bool fromUserGesture) override {
    if (m_inner) m_inner->RxTextControlRemoteDidSetFocus(field, focused, fromUserGesture);
  }
  void RxTextControlRemoteDidSetFrame(RxTextControlRemote* field, const RxIntRect& rect) override {
    Say("page: text field 0x%08x placed: %s", field->ObjectId(), RectText(rect).c_str());
    if (m_inner) m_inner->RxTextControlRemoteDidSetFrame(field, rect);
  }
  void RxTextControlRemoteDidSetText(RxTextControlRemote* field, const std::string& text) override {
    Say("page: text field 0x%08x shows the server's text \"%s\"", field->ObjectId(), RxEscapeLogText(text).c_str());
    if (m_inner) m_inner->RxTextControlRemoteDidSetText(field, text);
  }
  void RxTextControlRemoteDidSetSelection(RxTextControlRemote* field, int32_t start, int32_t end) override {
    if (m_inner) m_inner->RxTextControlRemoteDidSetSelection(field, start, end);
  }
  void RxTextControlRemoteDidSetClipRect(RxTextControlRemote* field, const RxFloatRect& rect) override {
    if (m_inner) m_inner->RxTextControlRemoteDidSetClipRect(field, rect);
  }
  void RxTextControlRemoteWillDelete(RxTextControlRemote* field) override {
    QV_ASSERT_MAIN_THREAD();
    // Only the newest field's deletion clears the id. With fields 5 and then 6 created, deleting 5
    // leaves 6 in place; deleting 6 gives 0, not 5, even if 5 still exists.
    if (Counts().textFieldId == field->ObjectId()) Counts().textFieldId = 0;
    if (m_inner) m_inner->RxTextControlRemoteWillDelete(field);
    // Must stay the last statement, since no member may be touched afterwards. The inner delegate
    // is not deleted here; it has just had its own will-delete.
    delete this;
  }

 private:
  // May be null, hence the test before each forward.
  RxTextControlRemoteDelegate* const m_inner;
};

// Wraps the library's delegate maker (empty: narration alone).
class TextFieldFactory final : public RxTextControlRemoteDelegateFactory {
 public:
  // Called once per text field, so each narrator gets whatever delegate the maker returns for that
  // field, which may be null.
  std::function<RxTextControlRemoteDelegate*()> library;
  RxTextControlRemoteDelegate* CreateRxTextControlRemoteDelegate() override {
    return new TextFieldNarrator(library ? library() : nullptr);
  }
};

// One per render layer; passes every event on to the client library's
// delegate of the layer (when there is one) after narrating it, and frees
// itself at will-delete.
class LayerNarrator final : public RxRenderLayerRemoteDelegate {
 public:
  explicit LayerNarrator(RxRenderLayerRemoteDelegate* inner) : m_inner(inner) {}
  void RxRenderLayerRemoteNeedSeparatedView(RxRenderLayerRemote* layer) override {
    QV_ASSERT_MAIN_THREAD();
    // The library's delegate goes first in this class, so the values read below are those that
    // hold after it has handled the event.
    if (m_inner) m_inner->RxRenderLayerRemoteNeedSeparatedView(layer);
    ++Counts().layersSeparated;
    const RxRenderLayerValues values = layer->GetValues();
    Say("page: render layer 0x%08x needs a separated view (level %d): %s", layer->GetLayerId(),
        values.separationLevel, RectText(values.rect).c_str());
  }
  void RxRenderLayerRemoteDontNeedSeparatedView(RxRenderLayerRemote* layer) override {
    if (m_inner) m_inner->RxRenderLayerRemoteDontNeedSeparatedView(layer);
    Say("page: render layer 0x%08x no longer needs a separated view", layer->GetLayerId());
  }
  void RxRenderLayerRemoteDidChangeValues(RxRenderLayerRemote* layer) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxRenderLayerRemoteDidChangeValues(layer);
    ++Counts().layerChanges;
    const RxRenderLayerValues values = layer->GetValues();
    // Taken as a copy after the library's delegate has run and before the reset at the end,
    // because the text below is built from it.
    const RxRenderLayerRemote::ChangedFlags changed = layer->GetChangedFlags();
    std::string what;
    if (changed.parentFrame) what += " frame";
    if (changed.rect) what += " rectangle";
    if (changed.fixedPosition) what += " fixed-position";
    if (changed.separationLevel) what += " level";
    // Each part added above starts with a space, and the + 1 skips the first one: rect and
    // separationLevel together give "rectangle level". With none of the four flags set the line
    // says "size".
    Say("page: render layer 0x%08x changed (%s): its view goes to %s in frame 0x%08x", layer->GetLayerId(),
        what.empty() ? "size" : what.c_str() + 1, RectText(values.rect).c_str(), values.parentFrameId);
    // Comes last so that both the library's delegate and the narration can read the flags first.
    // Flags left set would be named again at the next change.
    layer->ResetChangedFlags();
  }
  void RxRenderLayerRemoteWillDelete(RxRenderLayerRemote* layer) override {
    if (m_inner) m_inner->RxRenderLayerRemoteWillDelete(layer);
    delete this;
  }

 private:
  RxRenderLayerRemoteDelegate* const m_inner;
};

// Wraps the library's factory (null: narration alone).
class LayerFactory final : public RxRenderLayerRemoteDelegateFactory {
 public:
  // Not owned. It is used whenever a layer's delegate is made, so it must stay valid as long as
  // layers can appear.
  RxRenderLayerRemoteDelegateFactory* library = nullptr;
  RxRenderLayerRemoteDelegate* CreateRxRenderLayerRemoteDelegate() override {
    return new LayerNarrator(library ? library->CreateRxRenderLayerRemoteDelegate() : nullptr);
  }
};

}  // namespace

void RegisterElementNarration(RxRenderLayerRemoteDelegateFactory* libraryLayers,
                              std::function<RxTextControlRemoteDelegate*()> libraryTextFields) {
  QV_ASSERT_MAIN_THREAD();
  // A second call reuses these two factories and only replaces what they wrap; narrators that
  // already exist keep the inner delegate they were made with.
  static TextFieldFactory* textFields = new TextFieldFactory();
  static LayerFactory* layers = new LayerFactory();
  // The wrapped makers are set before the factories are registered, so no element can get a
  // narrator that lacks its library delegate.
  layers->library = libraryLayers;
  textFields->library = std::move(libraryTextFields);
  RxTextControlRemote::SetDelegateFactory(textFields);
  RxRenderLayerRemote::SetDelegateFactory(layers);
}

// A live reference, not a snapshot: values read through it later include events that came in
// between.
const ElementCounts& GetElementCounts() {
  QV_ASSERT_MAIN_THREAD();
  return Counts();
}

}  // namespace talvo_demo
