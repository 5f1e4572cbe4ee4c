#pragma once

// The demo's delegates of the page's native elements: they narrate what the
// text fields and render layers tell the client library, in plain words.

#include <cstdint>
#include <functional>

namespace quorvex {
class RxRenderLayerRemoteDelegateFactory;
class RxTextControlRemote;
class RxTextControlRemoteDelegate;
}  // namespace quorvex

namespace talvo_demo {

// What the narrating delegates saw (main thread).
struct ElementCounts {
  int textFields = 0;
  // The last text field created and not yet deleted (0: none).
  uint32_t textFieldId = 0;
  int layersSeparated = 0;
  int layerChanges = 0;
};

// Registers the narrating factories of text fields and render layers; call
// on the main thread before a session starts. They live for the whole
// process. The render layers' narration wraps the client library's factory
// when one is given: the library's views get every event too; so does the
// text fields' when a maker of the library's text field delegates is given.
void RegisterElementNarration(quorvex::RxRenderLayerRemoteDelegateFactory* libraryLayers = nullptr,
                              std::function<quorvex::RxTextControlRemoteDelegate*()> libraryTextFields = {});

// Main thread.
const ElementCounts& GetElementCounts();

}  // namespace talvo_demo
