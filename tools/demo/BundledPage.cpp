#include "tools/demo/BundledPage.h"

#include <cstdio>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/system/FileSystem.h"
#include "clientlib/TalvoClientConfig.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Window.h"
#include "client/public/BrowserFrame.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxLogText.h"
#include "remote/elements/RxTextControl.h"
#include "tools/demo/ElementNarration.h"
#include "tools/demo/MediaNarration.h"
#include "tools/demo/PageMouse.h"
#include "tools/demo/TapAckNarration.h"
#include "tools/demo/VideoNarration.h"

namespace talvo_demo {

void BindRendering(RepSessionClient* session, const HostAddr& server) {
  RxContext::Instance()->InitRemote(session->GetContext().get(), server, {}, FileSystem::PathString(kFontDirectory),
                                    4u << 20);
  // Clip rectangles of frames reach them through the frame registry.
  RepFrame::InstallRenderingHooks();
  // The page's text fields and render layers tell the narrating delegates.
  talvo_demo::RegisterElementNarration();
  // So do its media player and document element.
  talvo_demo::RegisterMediaNarration();
}

namespace {

// The server raises the text field's render layer to a separated view.
bool RaiseFieldLayer(PeerProcess& peer, const std::string& pageScript) {
  const int separated = talvo_demo::GetElementCounts().layersSeparated;
  const int changes = talvo_demo::GetElementCounts().layerChanges;
  const int sent = SendPageCommands(peer, pageScript, {"--separate"});
  if (sent < 0) return false;
  Say("server: raises the text field's render layer to separation level 1 (layer package 0)");
  if (!WaitUntil([&] {
        return talvo_demo::GetElementCounts().layersSeparated > separated &&
               talvo_demo::GetElementCounts().layerChanges > changes;
      })) {
    Fail("the render layer's separated view");
    return false;
  }
  return true;
}


// The page's native elements: the user types into the text field (two edits,
// revisions 1 and 2 reach the server), then the server raises the field's
// render layer to a separated view. False when a step did not happen in
// time.
bool NarrateElements(PeerProcess& peer, PeerNarrator& peerNarrator, const std::string& pageScript,
                     bool typedAlready) {
  if (!WaitUntil([] { return talvo_demo::GetElementCounts().textFieldId != 0; })) {
    Fail("the page's text field");
    return false;
  }
  // The user typed into the field already (--type).
  if (typedAlready) return RaiseFieldLayer(peer, pageScript);
  int revisions = 0;
  peerNarrator.onElementPackage = [&](const std::string& line) {
    if (Field(line, "name") != "text") return;
    ++revisions;
    Say("server: the text field's text is now \"%s\" (text package, revision %s)",
        RxEscapeLogText(Field(line, "text")).c_str(), Field(line, "revision").c_str());
  };
  const uint32_t fieldId = talvo_demo::GetElementCounts().textFieldId;
  SmartPointer<RxTextControlRemote> field = RxContext::Instance()->GetObject<RxTextControlRemote>(fieldId);
  if (!field) {
    Fail("the page's text field");
    return false;
  }
  Say("client: the user types \"Hi\" into text field 0x%08x, one letter at a time", fieldId);
  field->SetText("H");
  field->SetText("Hi");
  field = nullptr;
  const bool received = WaitUntil([&] { return revisions >= 2; });
  peerNarrator.onElementPackage = nullptr;
  if (!received) {
    Fail("the server's receipt of the typed text");
    return false;
  }
  return RaiseFieldLayer(peer, pageScript);
}

// The page's media player and document element (tools/demo/MediaNarration):
// the peer plays, pauses and seeks the player, and each change brings one
// position report from the device.
bool NarrateMedia(PeerProcess& peer, PeerNarrator& peerNarrator, const std::string& pageScript,
                  const std::function<bool()>& ended) {
  talvo_demo::MediaNarrationHooks hooks;
  hooks.sendPageCommands = [&](const std::vector<std::string>& arguments) {
    return SendPageCommands(peer, pageScript, arguments);
  };
  // A session the server ends meanwhile ends the wait too: the run then
  // writes the page as it stood.
  hooks.waitUntil = [ended](const std::function<bool()>& predicate) {
    return WaitUntil([&] { return predicate() || ended(); }) && !ended();
  };
  hooks.listenToPlayerPackages = [&](std::function<void(const std::string&, const std::string&)> listener) {
    if (!listener) {
      peerNarrator.onElementPackage = nullptr;
      return;
    }
    peerNarrator.onElementPackage = [listener](const std::string& line) {
      if (Field(line, "type") == "media_player") listener(Field(line, "name"), Field(line, "value"));
    };
  };
  return talvo_demo::NarrateMedia(hooks);
}

// The page's video in its view (tools/demo/VideoNarration), played once
// more by the peer into its YUV bitmap view.
bool NarrateVideo(PeerProcess& peer, const std::string& pageScript, PageFile& file, const Narrator& narrator) {
  talvo_demo::VideoNarrationHooks hooks;
  hooks.window = [&file]() -> std::shared_ptr<platform::ui::View> { return file.KitWindow(); };
  hooks.sendPageCommands = [&](const std::vector<std::string>& arguments) {
    return SendPageCommands(peer, pageScript, arguments);
  };
  hooks.waitUntil = [&](const std::function<bool()>& predicate) {
    return WaitUntil([&] { return predicate() || narrator.Ended(); }) && !narrator.Ended();
  };
  return talvo_demo::NarrateVideo(hooks) || narrator.Ended();
}

// Says the page's frame tree, each frame under its parent.
void SayFrameTree(BrowserFrame* frame, int depth) {
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  if (!repFrame) return;
  const std::string indent(2 * depth, ' ');
  const uint32_t canvas = repFrame->GetCanvasId();
  char text[64] = "";
  if (canvas) snprintf(text, sizeof text, ", its canvas the graphics context 0x%08x", canvas);
  Say("page: %s%s%s, %s%s", indent.c_str(), FrameName(SmartPointer<RepFrame>(repFrame)).c_str(),
      depth == 0 ? " (the main frame)" : "", RectText(repFrame->GetFrameRect()).c_str(), text);
  for (const SmartPointer<BrowserFrame>& child : frame->GetChildren()) SayFrameTree(child.get(), depth + 1);
}

}  // namespace

// Opens one page through the browser client and navigates it to url; null
// when the client made none. When the page is drawn, a page view in the
// run's window opens it instead, as the app does.
SmartPointer<BrowserPage> OpenPage(BrowserClient* client, const std::string& url, PageFile& file) {
  if (file.Drawing()) {
    file.OpenWindow(url);
    if (!WaitUntil([&] { return file.WindowPage() != nullptr; })) {
      Say("client: the page view got no page from the browser client");
      return nullptr;
    }
    SmartPointer<BrowserPage> page(file.WindowPage());
    Say("client: the page view opened page %d (view 0x%08x) and loads %s", page->GetPageID(),
        page->GetRepView() ? page->GetRepView()->GetRepObject()->GetObjectId() : 0u, url.c_str());
    return page;
  }
  SmartPointer<BrowserPage> page = client->NewPage("", RxIntSize(kPageWidth, kPageHeight),
                                                   BrowserPage::kBrowserModeDefault, nullptr, 0, false, nullptr);
  if (!page || !page->GetRepView()) {
    Say("client: the browser client made no page");
    return nullptr;
  }
  Say("client: opened page %d (view 0x%08x, %d x %d) and navigates it to %s", page->GetPageID(),
      page->GetRepView()->GetRepObject()->GetObjectId(), kPageWidth, kPageHeight, url.c_str());
  page->NavigateToUrl(url);
  return page;
}

// The graphics context the page's main frame names as its canvas (0: none
// yet).
uint32_t MainFrameCanvas(BrowserPage* page) {
  BrowserFrame* frame = page ? page->GetFrame() : nullptr;
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  return repFrame ? repFrame->GetCanvasId() : 0;
}


// The bundled run's page: opened and navigated to --url, its frames as the
// peer's answer to the load makes them, a script request in the main frame,
// the deletion of the child frame, input through the side channel and, with
// --png, the picture, the page's elements and its media. False when a step
// did not happen (said).
bool RunBundledPage(BrowserClientImpl* client, const RunOptions& options, PeerProcess& peer,
                    PeerNarrator& peerNarrator, Narrator& narrator, PageFile& file,
                    SmartPointer<BrowserPage>& page) {
  page = OpenPage(client, options.url, file);
  if (!page) return false;
  // A page view's page names its address when it is made.
  if (!WaitUntil([&] { return peerNarrator.viewPackages >= 1 || peerNarrator.pageLoads >= 1; })) {
    Fail("the server's receipt of the page's URL");
    return false;
  }
  if (!WaitUntil([&] { return MainFrameCanvas(page.get()) != 0 && !page->GetFrame()->GetChildren().empty(); })) {
    Fail("the page's frames");
    return false;
  }
  SayFrameTree(page->GetFrame(), 0);
  file.NarrateFrameViews();
  file.SetCanvasSource([page] { return MainFrameCanvas(page.get()); });
  SmartPointer<RepFrame> mainFrame(page->GetFrame()->GetRepFrame());
  // A script request in the main frame, answered by the peer by its id.
  peerNarrator.answerScript = [&](const std::string& frameId, const std::string& request) {
    peer.Send("{\"cmd\":\"frame\",\"id\":" + frameId + ",\"kind\":\"script_answer\",\"fields\":{\"request\":" +
              request + ",\"result\":\"Talvo demo page\"}}");
  };
  Say("client: runs \"document.title\" in %s and waits for the result", FrameName(mainFrame).c_str());
  std::string result;
  bool answered = false;
  page->GetFrame()->ExecuteJavaScriptAsync("document.title", [&result, &answered](const std::string& text) {
    result = text;
    answered = true;
  });
  WaitUntil([&] { return answered; }, 2 * kStepTimeoutMs);
  peerNarrator.answerScript = nullptr;
  if (result.empty()) {
    Fail("the script's result");
    return false;
  }
  Say("client: the script's result: \"%s\"", result.c_str());
  // The server deletes the child frame; a picture shows it in place instead.
  const std::vector<SmartPointer<RepFrame>> children = mainFrame->GetChildren();
  if (!children.empty() && (!options.png.empty() || !options.print.empty())) {
    Say("page: the child %s stays, so that the picture shows it in its place", FrameName(children.front()).c_str());
  } else if (!children.empty()) {
    const std::string childId = std::to_string(children.front()->GetObjectId());
    Say("server: deletes the child %s", FrameName(children.front()).c_str());
    peer.Send("{\"cmd\":\"delete\",\"id\":" + childId + ",\"priority\":16}");
    if (!WaitUntil([&] { return page->GetFrame() && page->GetFrame()->GetChildren().empty(); })) {
      Fail("the deletion of the child frame");
      return false;
    }
    Say("page: the main frame has no child frame left");
  }
  // The fast event channel: input also goes as datagrams, probes both ways.
  if (!narrator.fastChannel.Run([&](const std::string& command) { return peer.Send(command); },
                                [](const std::function<bool()>& predicate) { return WaitUntil(predicate); },
                                client->GetRepContext(), page->GetRepView(), kServerObjectBase + 0x3F)) {
    return false;
  }
  if (!options.print.empty() && !narrator.Ended()) {
    // The video's view prints the frame it shows: the print waits for it.
    if (!NarrateVideo(peer, options.pageScript, file, narrator)) return false;
    if (!narrator.Ended() && !RunPrint(options, file, narrator)) return false;
  }
  // In a window the user clicks into the native text field, which lies
  // under the page's picture: the page leaves its place clear.
  if (options.window && options.typeText.empty() &&
      SendPageCommands(peer, options.pageScript, {"--clear-field"}) < 0) {
    return false;
  }
  if (options.png.empty()) return true;
  file.Watch(kQuietMs, [&] { return file.settled() > 0; }, kStepTimeoutMs);
  if (file.settled() == 0 && !narrator.Ended()) {
    Fail("the page");
    return false;
  }
  if (options.print.empty() && !narrator.Ended() && !NarrateVideo(peer, options.pageScript, file, narrator)) {
    return false;
  }
  if ((options.scroll || options.pageZoom > 0) && !narrator.Ended()) {
    if (!file.ZoomAndScroll(options.pageZoom, options.scrollX, options.scrollY)) return false;
    file.WriteNow("after the drag");
  }
  if (options.gesture != RunOptions::Gesture::kNone && !narrator.Ended() &&
      !RunGesture(options, &peer, peerNarrator, file, page.get(), narrator)) {
    return false;
  }
  if (!options.typeText.empty() && !narrator.Ended() &&
      !RunTyping(options, &peer, peerNarrator, file, narrator)) {
    return false;
  }
  if (options.mouse && !narrator.Ended() && !RunMouse(options, &peer, peerNarrator, file, narrator)) return false;
  if (!narrator.Ended() && !NarrateElements(peer, peerNarrator, options.pageScript, !options.typeText.empty())) {
    return false;
  }
  if (!narrator.Ended() &&
      !NarrateMedia(peer, peerNarrator, options.pageScript, [&] { return narrator.Ended(); }) &&
      !narrator.Ended()) {
    return false;
  }
  return true;
}

// --tap, --drag, --long-press. The bundled peer plays the page's side of
// the input (a long press: the element under the finger, which opens the
// menu or, after a second, the selection handles); with another server that
// server does. The page must say that
// it handles touches; a finger then acts on the drawn page, and the run
// waits until the bundled peer received the gesture's last event (a click
// or a touch end; a drag that scrolls sends none) and, when the click
// pressed the page's button, for the picture of it; with another server for
// the page to settle.
bool RunGesture(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
                BrowserPage* page, const Narrator& narrator) {
  if (peer) {
    if (!peer->Send("{\"cmd\":\"page_input\"}")) return false;
    Say("server: plays the page's side of the input and tells the page view that its page handles touches");
  }
  // A page owns touches on its listening blocks only in the mobile mode.
  talvo::TalvoClientConfig::SharedInstance()->SetEnableMobileBrowserMode(true);
  Say("client: the mobile mode is on, so taps on blocks listening to touches may go as the page's touch events");
  StartTapAckNarration();
  if (!WaitUntil([&] { return page->GetRepView() && page->GetRepView()->HasTouchEventHandler(); })) {
    Say("page: the page says it handles no touches");
  }
  const int clicks = peerNarrator.pageClicks;
  const int touchEnds = peerNarrator.pageTouchEnds;
  const int settled = file.settled();
  if (options.gesture == RunOptions::Gesture::kLongPress) {
    // The page's side answers the press with the element under it; the
    // flash, the menu or the handles are told and drawn.
    const int highlights = peerNarrator.pageHighlights;
    if (!file.LongPress({options.gestureFrom[0], options.gestureFrom[1]})) return false;
    if (peer && !WaitUntil([&] { return peerNarrator.pageHighlights > highlights || narrator.Ended(); })) {
      Fail("the page's answer to the long press");
      return false;
    }
    return true;
  }
  using Gesture = PageWindow::Gesture;
  const Gesture gesture = options.gesture == RunOptions::Gesture::kTap    ? Gesture::kTap
                          : options.gesture == RunOptions::Gesture::kDrag ? Gesture::kDrag
                                                                          : Gesture::kLongPress;
  if (!file.Touch(gesture, {options.gestureFrom[0], options.gestureFrom[1]},
                  {options.gestureTo[0], options.gestureTo[1]})) {
    return false;
  }
  if (peer && gesture != Gesture::kDrag &&
      !WaitUntil([&] {
        return peerNarrator.pageClicks > clicks || peerNarrator.pageTouchEnds > touchEnds || narrator.Ended();
      })) {
    Fail("the page's receipt of the gesture");
    return false;
  }
  // The page's acknowledgement of a tap's press reaches the main frame view.
  if (peer && !WaitUntil([&] { return TapsAcknowledged() >= TapsTracked() || narrator.Ended(); })) {
    Fail("the acknowledgement of the tap's press");
    return false;
  }
  if ((!peer || peerNarrator.pageButtonPressed) && !narrator.Ended()) {
    file.Watch(kQuietMs, [&] { return file.settled() > settled; }, kStepTimeoutMs);
  }
  return true;
}

// --type TEXT: a finger taps the page's native text field, then TEXT is
// typed on the kit's keyboard one character at a time; with the bundled
// peer the run narrates the focus, selections and texts the server receives
// and waits for each text.
bool RunTyping(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
               const Narrator& narrator) {
  if (peer) {
    // The native field lies under the page's picture and takes a touch only
    // where the page leaves it clear, as an engine does for its text inputs.
    const int settled = file.settled();
    if (SendPageCommands(*peer, options.pageScript, {"--clear-field"}) < 0) return false;
    Say("server: clears the text field's place in the page (graphics context patch)");
    file.Watch(kQuietMs, [&] { return file.settled() > settled; }, kStepTimeoutMs);
  }
  platform::Point middle;
  if (!WaitUntil([&] { return file.TextFieldMiddle(&middle) || narrator.Ended(); }) || narrator.Ended()) {
    Fail("the page's native text field");
    return false;
  }
  int focused = 0;
  int texts = 0;
  if (peer) {
    peerNarrator.onElementPackage = [&](const std::string& line) {
      if (Field(line, "type") != "text_control") return;
      const std::string name = Field(line, "name");
      if (name == "focus") {
        if (Field(line, "focused") == "true") ++focused;
        Say("server: the text field's focus is now %s (from a user gesture: %s)", Field(line, "focused").c_str(),
            Field(line, "from_user_gesture").c_str());
      } else if (name == "text") {
        ++texts;
        Say("server: the text field's text is now \"%s\" (text package, revision %s)",
            RxEscapeLogText(Field(line, "text")).c_str(), Field(line, "revision").c_str());
      } else {
        Say("server: received the text field's %s package", name.c_str());
      }
    };
  }
  struct Unlisten {
    PeerNarrator& narrator;
    ~Unlisten() { narrator.onElementPackage = nullptr; }
  } unlisten{peerNarrator};
  if (!file.Touch(PageWindow::Gesture::kTap, middle, middle)) return false;
  if (peer && !WaitUntil([&] { return focused > 0 || narrator.Ended(); })) {
    Fail("the server's receipt of the field's focus");
    return false;
  }
  // One character at a time: a UTF-8 lead byte and its continuation bytes.
  const std::string& text = options.typeText;
  for (size_t at = 0; at < text.size() && !narrator.Ended();) {
    size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string character = text.substr(at, end - at);
    at = end;
    Say("client: types \"%s\" on the keyboard", RxEscapeLogText(character).c_str());
    const int before = texts;
    platform::ui::Keyboard::Shared()->Type(character);
    if (peer && !WaitUntil([&] { return texts > before || narrator.Ended(); })) {
      Fail("the server's receipt of the typed text");
      return false;
    }
  }
  return true;
}

}  // namespace talvo_demo
