/*
 * Has a page put one question to its user (a dialog, a drop-down list or a file input), answers it
 * through the client's own controls and narrates what the server received. PreparePageAsks comes
 * first: it loads the file to upload and installs the file chooser hook; RunPageAsks then asks the
 * question the options choose. With a bundled peer, the question goes out as a command and the
 * peer's output lines confirm the answer; without one, the code waits for the server's page to ask
 * and stops at the client's side. The upload's state is shared between the two calls and the hook
 * through one process-wide pointer. Everything runs on the main thread, and waits turn the main
 * loop so that the client keeps working.
 */
#include "tools/demo/PageDialogs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "app/RepView.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRWebPopupMenuController.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Popover.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "tools/demo/PageFile.h"
#include "tools/demo/PageWindow.h"
#include "tools/demo/RenderPeer.h"
#include "tools/demo/RunSupport.h"
#include "tools/demo/SessionNarrators.h"

namespace talvo_demo {

namespace {

// A file larger than this is not read for an upload.
constexpr size_t kMaxUploadBytes = size_t{256} << 20;
// Bounds a scripted tap and also the wait for the screen to come to rest.
constexpr int kTapWaitMs = 10000;

// One dialog the peer can be told to raise: the option's value, the command that raises it and the
// package that answers it.
struct DialogKind {
  const char* name;
  const char* viewKind;
  // Spliced into the command as it stands, so it has to be a complete JSON object, "{}" when there
  // is nothing to say.
  const char* fields;
  // The view package the page's answer comes back in.
  const char* answer;
};
// The names are the values --dialog accepts; PageAsksUsage spells them out again, so a new row
// needs a change there too.
const DialogKind kDialogs[] = {
    {"alert", "alert", R"({"message":"The demo page says hello."})", "script_dialog_answer"},
    {"confirm", "confirm", R"({"message":"Send the demo page's form?"})", "script_dialog_answer"},
    {"prompt", "prompt", R"({"message":"Your name, please?","default":"Ada"})", "script_dialog_answer"},
    {"before-unload", "before_unload", R"({"message":"The demo page has changes that are not saved."})",
     "script_dialog_answer"},
    {"repost", "repost_form", "{}", "script_dialog_answer"},
    {"save-login", "ask_save_login", R"({"value":false})", "save_login_answer"},
};

// Null for an unknown name; the match is exact, case included. ParsePageAskOption refuses unknown
// names, which is why AskDialog uses the result unchecked.
const DialogKind* FindDialog(const std::string& name) {
  for (const DialogKind& kind : kDialogs) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

// Compares byte by byte, ignoring case as tolower knows it. The size test comes first because this
// form of std::equal reads as many bytes from b as a has. The casts are needed because tolower is
// undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The elements of an array field of a peer line, as the line spells them;
// elements in the tagged value form ({"t":..,"v":V}) by their values.
std::string ArrayField(const std::string& line, const std::string& key) {
  // The marker has no spaces, so it finds only a field written compactly. The first ']' after it
  // ends the array, which suits flat arrays; a missing field gives an empty string.
  const std::string marker = "\"" + key + "\":[";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  const size_t end = line.find(']', start);
  if (end == std::string::npos) return "";
  const std::string elements = line.substr(start, end - start);
  if (elements.find("\"v\":") == std::string::npos) return elements;
  std::string values;
  // Takes the text from behind each "v": up to the next comma or brace:
  // [{"t":..,"v":2},{"t":..,"v":5}] becomes "2, 5". A plain [2,5] was already returned above as
  // "2,5".
  for (size_t v = elements.find("\"v\":"); v != std::string::npos; v = elements.find("\"v\":", v + 4)) {
    const size_t from = v + 4;
    values += (values.empty() ? "" : ", ") + elements.substr(from, elements.find_first_of(",}", from) - from);
  }
  return values;
}

// Goes by the text after the last dot, in any case: "Photo.JPG" gives image/jpeg. A name without a
// dot, or with an extension not listed, gets the general binary type.
std::string MimeTypeOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "txt") return "text/plain";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// The upload the run answers the page's file input with.
struct UploadRun {
  // Empty when the file could not be read, was too large or has no bytes; all three count as
  // having no file to answer with.
  std::vector<uint8_t> data;
  std::string name;
  std::string type;
  // Set at the first request the hook takes, so that a second one is declined.
  bool asked = false;
  // Set by the upload's completion callback; ok means something only once this is true.
  bool done = false;
  bool ok = false;
};
// Allocated once and never freed, so it is not destroyed at process exit. The hook and its
// callbacks hold their own references, so replacing the current run does not pull the data from
// under them.
std::shared_ptr<UploadRun>& CurrentUpload() {
  static auto* upload = new std::shared_ptr<UploadRun>();
  return *upload;
}

// The middle of a view in display points (where a finger lands on it).
platform::Point DisplayMiddle(const platform::ui::View& view) {
  // Converting to no view gives a point within the window, so the window's own origin is added: a
  // middle at y 100 in a window placed at y 500 is tapped at 600.
  platform::Point p = view.Convert(platform::Point{view.Bounds().MidX(), view.Bounds().MidY()}, nullptr);
  if (auto window = view.Window()) {
    p.x += window->Frame().x;
    p.y += window->Frame().y;
  }
  return p;
}

// Plays a scripted tap and turns the main loop until it ends. True means that the finger movement
// finished, not that the view reacted; callers check the effect themselves.
bool TapOn(const platform::ui::View& view, const char* what) {
  const platform::Point p = DisplayMiddle(view);
  Say("client: a finger taps %s at (%g, %g)", what, p.x, p.y);
  auto script = platform::ui::InputScript::Tap(p);
  bool done = false;
  script->Start([&done] { done = true; });
  if (platform::RunLoop::Main().RunUntil([&] { return done; }, std::chrono::milliseconds(kTapWaitMs))) return true;
  // The completion callback refers to a local of this function, so the script must not run on
  // after the return.
  script->Cancel();
  Say("client: the tap on %s did not end in time", what);
  return false;
}

// Searches the layer tree depth first; one moving layer anywhere below is enough.
bool Animating(const platform::ui::Layer& layer) {
  if (layer.IsAnimating()) return true;
  for (const auto& sublayer : layer.Sublayers()) {
    if (sublayer && Animating(*sublayer)) return true;
  }
  return false;
}

// The picture: once what was shown has come to rest, the page's tiles
// painted, then the whole screen with what is shown over the page; later
// pictures leave the file as it is.
void DrawScreen(PageFile& file, const std::string& png, const std::string& what) {
  if (png.empty()) return;
  // Running out of time is not a failure here: the picture is still taken, with a warning printed.
  if (!WaitUntil(
          [] {
            for (const auto& window : platform::ui::Application::Shared()->Windows()) {
              if (Animating(*window->Layer())) return false;
            }
            return true;
          },
          kTapWaitMs)) {
    Say("page: the screen was still moving; the picture may catch it mid-way");
  }
  file.WriteNow(("with " + what + " over the page").c_str());
  platform::RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
  if (!image || !image->WritePng(png)) {
    Say("page: the screen with %s could not be written to %s", what.c_str(), png.c_str());
    return;
  }
  Say("page: the screen (%d x %d pixels) with %s over the page drawn into %s; it stays the picture", image->Width(),
      image->Height(), what.c_str(), png.c_str());
  // Reached only when the PNG was written. After a failed write the file is not kept, so a later
  // picture may still fill it.
  file.Keep();
}

// Where the system shows a responder's input views: its accessory over its
// input panel, in the keyboard's frame. The kit keeps them as the keyboard's
// model only, so the run shows them in a window of their own.
std::shared_ptr<platform::ui::Window> ShowKeyboardPlace(talvo::ZRBrowserPageView& pageView) {
  // Null when the page view has no input panel, so callers test the result. Whoever gets a window
  // hides it when the taps are done.
  auto panel = pageView.InputPanel();
  auto accessory = pageView.InputAccessory();
  if (!panel) return nullptr;
  const platform::Rect frame = platform::ui::Keyboard::Shared()->Frame();
  auto place = platform::ui::Window::Create();
  place->SetFrame(frame);
  place->SetLevel(1000);
  // The accessory keeps its height at the top and the panel gets the rest: in a frame 300 points
  // tall, a 44 point accessory leaves the panel 256 points starting at 44. Without an accessory
  // the panel fills the frame.
  const double top = accessory ? accessory->Frame().height : 0;
  if (accessory) {
    accessory->SetFrame(platform::Rect(0, 0, frame.width, top));
    place->AddChild(accessory);
  }
  panel->SetFrame(platform::Rect(0, top, frame.width, frame.height - top));
  place->AddChild(panel);
  place->Show();
  // Lets the new window settle, so that the views have their places before they are drawn or
  // tapped.
  platform::RunLoop::Main().RunUntilIdle();
  return place;
}

// The peer's lines of the page's answers and uploads, narrated as they come.
class AnswerListener {
 public:
  // Hooks itself in front of the narrator's current line handler and puts that handler back when
  // destroyed. The installed handler points to this object, so the narrator must outlive it, and
  // handlers installed later must be removed first.
  explicit AnswerListener(PeerNarrator& narrator) : m_narrator(narrator), m_previous(narrator.onAnyLine) {
    m_narrator.onAnyLine = [this](const std::string& line) {
      // The earlier handler still sees every line, and sees it first.
      if (m_previous) m_previous(line);
      Hear(line);
    };
  }
  ~AnswerListener() { m_narrator.onAnyLine = m_previous; }

  // How often a recorded name was heard since the listener was made. Waits compare it with a count
  // taken before the question, so an older answer cannot be mistaken for the new one.
  int Count(const std::string& name) const {
    return static_cast<int>(std::count(m_heard.begin(), m_heard.end(), name));
  }

 private:
  // A view package is known by its "name" field, any other line by its event.
  void Hear(const std::string& line) {
    const std::string event = Field(line, "event");
    const std::string name = event == "view_package" ? Field(line, "name") : event;
    if (name == "script_dialog_answer") {
      Say("server: the page's dialog was answered: accepted %s, text \"%s\" (view package 6)",
          Field(line, "ok").c_str(), Field(line, "text").c_str());
    } else if (name == "save_login_answer") {
      const std::string result = Field(line, "result");
      // Only "1" and "2" have a meaning of their own; any other result is told as "not now".
      Say("server: the save-login question was answered %s (%s; view package 30)", result.c_str(),
          result == "1" ? "save" : result == "2" ? "never for this site" : "not now");
    } else if (name == "select_popup_items") {
      Say("server: the page's drop-down list was answered with the items [%s] (view package 12)",
          ArrayField(line, "indexes").c_str());
    } else if (name == "close_popup_menu") {
      Say("server: the page's drop-down list was closed without a choice (view package 11)");
    } else if (name == "file_chooser_answer") {
      Say("server: the page's file input was answered: accepted %s, paths [%s] (view package 21)",
          Field(line, "ok").c_str(), ArrayField(line, "paths").c_str());
    } else if (name == "upload_start") {
      Say("server: an upload of \"%s\" (%s, %s bytes) starts; the server accepts it", Field(line, "name").c_str(),
          Field(line, "mime_type").c_str(), Field(line, "size").c_str());
    } else if (name == "upload_chunk") {
      Say("server: received a chunk of %s bytes, %s in all; %s", Field(line, "size").c_str(),
          Field(line, "received").c_str(),
          Field(line, "acknowledged") == "true" ? "acknowledged them" : "does not acknowledge them");
    } else if (name == "upload_received") {
      Say("server: the upload of \"%s\" ended: %s bytes in %s chunks, SHA-256 %s", Field(line, "name").c_str(),
          Field(line, "size").c_str(), Field(line, "chunks").c_str(), Field(line, "sha256").c_str());
    } else if (name == "upload_aborted") {
      Say("server: the upload was aborted after %s bytes", Field(line, "received").c_str());
    } else {
      // Other lines are not recorded, so their count stays 0.
      return;
    }
    m_heard.push_back(name);
  }

  PeerNarrator& m_narrator;
  std::function<void(const std::string&)> m_previous;
  std::vector<std::string> m_heard;
};

// Raises the dialog, photographs the alert, presses the chosen button and, with a peer, waits
// until the peer reports the answer. False when a step fails or the alert lacks the button or the
// text field asked for.
bool AskDialog(const PageAskOptions& options, PeerProcess* peer, const std::string& viewId, const std::string& png,
               PageFile& file, const AnswerListener& listener) {
  const DialogKind* kind = FindDialog(options.dialog);
  // Taken before the question is sent, so that a quick answer is not counted as an old one.
  const int answersBefore = listener.Count(kind->answer);
  if (peer) {
    Say("server: the page asks: %s (view package \"%s\" %s)", kind->name, kind->viewKind, kind->fields);
    if (!peer->Send(std::string("{\"cmd\":\"view\",\"id\":") + viewId + ",\"kind\":\"" + kind->viewKind +
                    "\",\"priority\":16,\"fields\":" + kind->fields + "}")) {
      return false;
    }
  } else {
    Say("talvo: waits for the server's page to ask (%s)", kind->name);
  }
  if (!WaitUntil([] {
        auto alert = platform::ui::AlertDialog::Topmost();
        return alert && alert->Visible();
      })) {
    Fail("the page's dialog");
    return false;
  }
  auto alert = platform::ui::AlertDialog::Topmost();
  std::string buttons;
  for (int i = 0; i < alert->ButtonCount(); ++i) {
    buttons += std::string(i ? ", " : "") + "\"" + alert->ButtonTitle(i) + "\"" +
               (i == alert->CancelIndex() ? " (cancel)" : "");
  }
  Say("page: an alert over the page: \"%s\"; buttons %s%s", alert->Title().c_str(), buttons.c_str(),
      alert->FieldCount() > 0 ? "; one text field" : "");
  // Drawn before the button is pressed, while the alert is still on the screen.
  DrawScreen(file, png, "the " + std::string(kind->name) + " alert");

  std::string button = options.answer;
  std::string text;
  // Splits at the first colon: "OK:Ada" presses OK with "Ada" typed, and "OK:a:b" types "a:b".
  // With ":Ada" the button part is empty, so the text is typed and the cancel button pressed.
  const size_t colon = button.find(':');
  if (colon != std::string::npos) {
    text = button.substr(colon + 1);
    button.resize(colon);
  }
  // Without a button name the cancel button is the choice. A name is matched against all titles
  // without regard to case, and if two titles match the later one wins.
  int index = alert->CancelIndex();
  if (!button.empty()) {
    index = platform::ui::AlertDialog::kNoButton;
    for (int i = 0; i < alert->ButtonCount(); ++i) {
      if (SameText(alert->ButtonTitle(i), button)) index = i;
    }
  }
  if (index == platform::ui::AlertDialog::kNoButton) {
    Say("talvo: the alert has no button \"%s\"; the system cancels it", button.c_str());
    // Closes the alert before giving up, so that it does not stay over the page.
    alert->CancelBySystem();
    return false;
  }
  if (!text.empty()) {
    auto field = alert->FieldView(0);
    if (!field) {
      Say("talvo: the alert has no text field to type \"%s\" into", text.c_str());
      alert->CancelBySystem();
      return false;
    }
    // The keyboard types into whatever has the focus, so the field takes it first; the loop then
    // runs idle before the field's text is read back.
    field->TakeFocus();
    platform::ui::Keyboard::Shared()->Type(text);
    platform::RunLoop::Main().RunUntilIdle();
    Say("client: types \"%s\" into the alert's field (it holds \"%s\")", text.c_str(), alert->FieldText(0).c_str());
  }
  Say("client: the user taps \"%s\"", alert->ButtonTitle(index).c_str());
  alert->PressButton(index);
  // Without a bundled peer there are no lines to confirm the receipt, so pressing the button ends
  // the step.
  if (!peer) return true;
  if (!WaitUntil([&] { return listener.Count(kind->answer) > answersBefore; })) {
    Fail("the server's receipt of the answer");
    return false;
  }
  return true;
}

// Opens the page's drop-down list, chooses an item by touch as a user would and waits for the list
// to close. The device idiom picks the path: a popover with rows on a tablet, a wheel with a Done
// button on a phone.
bool AskSelect(const PageAskOptions& options, PeerProcess* peer, const std::string& pageScript,
               const std::string& viewId, const std::string& png, PageFile& file, const AnswerListener& listener) {
  std::shared_ptr<talvo::ZRBrowserPageView> pageView =
      file.Window() && file.Window()->View() ? file.Window()->View()->BrowserPageView() : nullptr;
  if (!pageView) {
    Say("talvo: no page view shows the page's drop-down list");
    return false;
  }
  const bool tablet = platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad;
  // Both outcomes are counted together, since the list can be answered with a choice or closed
  // without one; either ends the wait for the receipt.
  const int answersBefore = listener.Count("select_popup_items") + listener.Count("close_popup_menu");
  if (peer) {
    Say("server: the user opened the page's drop-down list; the server describes it (view package 10)");
    if (SendPageCommands(*peer, pageScript, {"--select", viewId}) < 0) return false;
  } else {
    Say("talvo: waits for the server's page to open a drop-down list");
  }
  // The controller alone is not enough: the popover, or the keyboard with its input panel, must be
  // up before anything can be drawn or tapped.
  if (!WaitUntil([&] {
        auto controller = pageView->WebPopupMenuController();
        if (!controller) return false;
        if (tablet) return pageView->WebPopupMenuPopover() && pageView->WebPopupMenuPopover()->Visible();
        return platform::ui::Keyboard::Shared()->IsVisible() && pageView->InputPanel() != nullptr;
      })) {
    Fail("the page's drop-down list");
    return false;
  }
  auto controller = pageView->WebPopupMenuController();
  const auto& items = controller->Menu()->items;
  std::string shown;
  int checked = -1;
  for (const auto& item : items) {
    shown += std::string(shown.empty() ? "" : ", ") + "\"" + item.label + "\"" + (item.checked ? " (chosen)" : "") +
             (item.enabled ? "" : " (disabled)");
    // Keeps the first chosen item only; -1 stays when none is chosen.
    if (item.checked && checked < 0) checked = item.index;
  }
  Say("page: the drop-down list's %zu items: %s", items.size(), shown.c_str());
  std::shared_ptr<platform::ui::Window> keyboardPlace;
  if (tablet) {
    Say("page: a tablet shows the list in a popover next to the element");
  } else {
    // The wheel has to be in a window on the screen, both for the picture and for the taps further
    // down.
    keyboardPlace = ShowKeyboardPlace(*pageView);
    Say("page: a phone shows a wheel under its Done toolbar in the keyboard's place (%g points tall at the bottom)",
        keyboardPlace ? keyboardPlace->Frame().height : 0.0);
  }
  DrawScreen(file, png, tablet ? "the drop-down list's popover" : "the drop-down list's wheel");

  int row = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    // Without a label, takes the first enabled item after the chosen one: with A chosen, B
    // disabled and C enabled, row 2 is taken. With nothing chosen, checked is -1 and the search
    // starts at the first item. A given label is matched by its text alone.
    if (options.answer.empty() ? (static_cast<int>(i) > checked && items[i].enabled)
                               : SameText(items[i].label, options.answer)) {
      row = static_cast<int>(i);
      break;
    }
  }
  if (row < 0) {
    Say("talvo: the list has no item \"%s\" to choose", options.answer.empty() ? "after the chosen one"
                                                                                : options.answer.c_str());
    if (keyboardPlace) keyboardPlace->Hide();
    return false;
  }
  Say("client: the user chooses \"%s\"", items[row].label.c_str());
  bool tapped = false;
  if (tablet) {
    auto list = controller->List();
    // Scrolls without animation and lets the loop settle, so that the row has a cell at its final
    // place to tap.
    list->ScrollToRow(platform::ui::IndexPath{0, row}, platform::ui::ListView::Position::kMiddle, false);
    platform::RunLoop::Main().RunUntilIdle();
    auto cell = list->CellAt(platform::ui::IndexPath{0, row});
    tapped = cell && TapOn(*cell, "the item's row");
  } else {
    auto picker = controller->PickerView();
    // Turns the wheel to the row first, so that the row's view is shown and can be tapped; Done
    // then confirms it.
    picker->SelectRow(row, 0, false);
    platform::RunLoop::Main().RunUntilIdle();
    auto rowView = picker->ShownRowView(row, 0);
    std::shared_ptr<platform::ui::View> done;
    for (const auto& item : controller->PickerToolbar()->Items()) {
      if (item->TitleText() == "Done") done = item->ShownView();
    }
    // Stops at the first failure, so Done is not tapped after a row that was missing or whose tap
    // did not end.
    tapped = rowView && TapOn(*rowView, "the item's row on the wheel") && done && TapOn(*done, "Done");
  }
  // Hidden only now, because the taps above need these views on the screen.
  if (keyboardPlace) keyboardPlace->Hide();
  if (!tapped) {
    Say("talvo: the item's row or the Done button was not on the screen to tap");
    // Closes the list that was left open by the failed taps.
    pageView->DismissWebPopupMenuController();
    return false;
  }
  // The page view drops its controller when the list closes, which shows that the client has taken
  // the choice.
  if (!WaitUntil([&] { return !pageView->WebPopupMenuController(); })) {
    Fail("the list's answer");
    return false;
  }
  if (!peer) return true;
  if (!WaitUntil([&] {
        return listener.Count("select_popup_items") + listener.Count("close_popup_menu") > answersBefore;
      })) {
    Fail("the server's receipt of the choice");
    return false;
  }
  return true;
}

// Only triggers the request and waits: the hook that PreparePageAsks installed answers it and
// moves the data. That call must therefore come first, or there is no file here and the step
// fails.
bool AskUpload(PeerProcess* peer, const std::string& pageScript, const std::string& viewId,
               const AnswerListener& listener) {
  std::shared_ptr<UploadRun> run = CurrentUpload();
  if (!run || run->data.empty()) {
    Say("talvo: no file to answer the page's file input with");
    return false;
  }
  if (peer) {
    Say("server: keeps the page's uploads: it accepts each upload and acknowledges every chunk");
    // Sent before the file is asked for, so that the peer already keeps uploads when the first one
    // starts.
    if (!peer->Send("{\"cmd\":\"upload_store\"}")) return false;
    Say("server: the page's file input asks for a file (view package 20)");
    if (SendPageCommands(*peer, pageScript, {"--file-chooser", viewId}) < 0) return false;
  } else {
    Say("talvo: waits for the server's page to ask for a file");
  }
  // A chunk a round trip: time for the file's chunks on a busy machine.
  const int chunks = static_cast<int>(run->data.size() / talvo::ZRBrowserPageView::kUploadChunkSize) + 1;
  // Adds 200 ms for each chunk to the usual bound: a file of nine full chunks and a bit counts as
  // 10 and gets 2 s more.
  if (!WaitUntil([&] { return run->done; }, kStepTimeoutMs + chunks * 200)) {
    Fail("the upload");
    return false;
  }
  // The completion callback has already printed why the upload failed.
  if (!run->ok) return false;
  // The listener is made anew for each RunPageAsks, so any answer counted belongs to this request.
  if (peer && !WaitUntil([&] { return listener.Count("file_chooser_answer") > 0; })) {
    Fail("the server's receipt of the file input's answer");
    return false;
  }
  return true;
}

}  // namespace

// Decides what may go to ParsePageAskOption, which does not reject a name it does not know but
// uses up its value and succeeds. The two must list the same options.
bool IsPageAskOption(const std::string& arg) {
  return arg == "--dialog" || arg == "--answer" || arg == "--select" || arg == "--upload";
}

bool ParsePageAskOption(const std::string& arg, const std::function<bool(std::string&)>& next,
                        PageAskOptions& options) {
  // Handled before a value is fetched, because --select takes none and would otherwise swallow the
  // next argument.
  if (arg == "--select") {
    options.select = true;
    return true;
  }
  std::string value;
  // A value has to be 1 to 256 bytes long; a longer file path is refused too.
  if (!next(value) || value.empty() || value.size() > 256) return false;
  if (arg == "--dialog") {
    if (!FindDialog(value)) return false;
    options.dialog = value;
  } else if (arg == "--answer") {
    options.answer = value;
  } else if (arg == "--upload") {
    options.uploadFile = value;
  }
  return true;
}

// Allows at most one question a run, and an answer only with a dialog or a list: --upload with
// --answer is refused, no options at all is fine.
bool PageAskOptionsValid(const PageAskOptions& options) {
  const int questions = (options.dialog.empty() ? 0 : 1) + (options.select ? 1 : 0) + (options.uploadFile.empty() ? 0 : 1);
  if (questions > 1) return false;
  return options.answer.empty() || !options.dialog.empty() || options.select;
}

std::string PageAsksUsage() {
  return "--dialog alert|confirm|prompt|before-unload|repost|save-login [--answer BUTTON]: once the page is\n"
         "drawn, the bundled peer has the page ask (another server asks by itself); the alert is shown over\n"
         "the page (the --png picture keeps it), the user taps BUTTON (default: the cancel button; a prompt\n"
         "takes \"OK:TEXT\", TEXT typed into its field first) and the run narrates the answer the peer got.\n"
         "--select [--answer LABEL]: the page's drop-down list opens: a wheel under its Done toolbar on a\n"
         "phone, a popover list with TALVO_DEVICE_IDIOM=pad; the user chooses LABEL (default: the item after\n"
         "the chosen one) and the run narrates the indices the peer got.\n"
         "--upload FILE: the page's file input asks for a file and the run answers with FILE's bytes; the\n"
         "bundled peer keeps the upload and the run narrates each chunk and acknowledgement.\n";
}

// Has to run before the page can ask for its file, as the hook must be in place by then. The hook
// keeps a reference to file, so file must stay alive while the hook is installed.
void PreparePageAsks(const PageAskOptions& options, PageFile& file) {
  PLATFORM_MAIN_ONLY();
  // Drops the upload of an earlier run even when this one has none.
  CurrentUpload() = nullptr;
  if (options.uploadFile.empty()) return;
  PageWindow* window = file.Window();
  if (!window || !window->ViewNarrator()) return;
  auto run = std::make_shared<UploadRun>();
  std::ifstream in(options.uploadFile, std::ios::binary);
  // Seeks to the end to learn the size, so that a file over the limit is refused before any of it
  // is read. A file that cannot be opened comes out as -1.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0 || static_cast<uint64_t>(size) > kMaxUploadBytes) {
    Say("talvo: %s cannot be uploaded: %s", options.uploadFile.c_str(),
        size < 0 ? "it cannot be read" : "it is larger than 256 MiB");
  } else {
    in.seekg(0);
    run->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const size_t slash = options.uploadFile.rfind('/');
    run->name = slash == std::string::npos ? options.uploadFile : options.uploadFile.substr(slash + 1);
    run->type = MimeTypeOf(run->name);
  }
  // Stored even when reading failed: its data is then empty, and AskUpload reports that there is
  // no file.
  CurrentUpload() = run;
  window->ViewNarrator()->onFileChooser = [run, &file](talvo::TalvoView&, const std::string&, bool) {
    // Returning false leaves the request unanswered by this run: a second request, or one with no
    // data to give.
    if (run->asked || run->data.empty()) return false;
    run->asked = true;
    Say("client: the user picks %s (%zu bytes, %s)", run->name.c_str(), run->data.size(), run->type.c_str());
    // Answered after the request's call returns, as a picker would.
    platform::Executor::Main().Post([run, &file] {
      // Looked up again when the task runs, because the window or its view may have gone since the
      // request. In that case done is never set and AskUpload ends by its time-out.
      std::shared_ptr<talvo::TalvoView> view = file.Window() ? file.Window()->View() : nullptr;
      if (!view) return;
      const size_t total = run->data.size();
      view->FinishUploadFileChooserWithData(
          run->data, run->name, run->type,
          [total](float fraction) {
            Say("client: the upload stands at %.1f%% of %zu bytes", fraction * 100.0, total);
            return true;
          },
          [run](bool ok, const std::string& error) {
            run->done = true;
            run->ok = ok;
            Say("client: the upload %s%s%s", ok ? "succeeded" : "failed", error.empty() ? "" : ": ", error.c_str());
          });
    });
    return true;
  };
}

// True when there was nothing to ask or the session has already ended; otherwise the outcome of
// the question.
bool RunPageAsks(const PageAskOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator,
                 const std::string& pageScript, const std::string& png, PageFile& file, const Narrator& narrator) {
  PLATFORM_MAIN_ONLY();
  if (!options.Any() || narrator.Ended()) return true;
  quorvex::BrowserPage* page = file.WindowPage();
  quorvex::RepView* repView = page ? page->GetRepView() : nullptr;
  // The rep object is needed for its id, which tells the peer which view is to ask.
  if (!file.Window() || !repView || !repView->GetRepObject()) {
    Say("talvo: no page view to ask the user through");
    return false;
  }
  const std::string viewId = std::to_string(repView->GetRepObject()->GetObjectId());
  // Lives until the return, so the narrator's own line handler is back once the question is over.
  AnswerListener listener(peerNarrator);
  bool ok = true;
  // PageAskOptionsValid lets through one question at most, so a later result does not overwrite an
  // earlier one.
  if (!options.dialog.empty()) ok = AskDialog(options, peer, viewId, png, file, listener);
  if (options.select) ok = AskSelect(options, peer, pageScript, viewId, png, file, listener);
  if (!options.uploadFile.empty()) ok = AskUpload(peer, pageScript, viewId, listener);
  // The hook refers to file and belongs to this question, so it is taken out once the question is
  // over; the window is looked up again because it may have closed meanwhile.
  if (auto* viewNarrator = file.Window() ? file.Window()->ViewNarrator() : nullptr) viewNarrator->onFileChooser = nullptr;
  return ok;
}

}  // namespace talvo_demo
