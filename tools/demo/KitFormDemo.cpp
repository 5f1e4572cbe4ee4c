// The view kit's form: a name field typed into through the keyboard with an
// input method's composition underlined at its end, a secure password field
// and a text area wrapping a paragraph. One screen can focus one input, so
// the picture shows the form twice side by side: on the left while the name
// is being composed, on the right with a selection in the text area. The
// program prints what each input holds and where its caret is.

#include <cstdio>
#include <memory>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Label.h"
#include "platform/ui/Picture.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "tools/demo/KitDemo.h"

namespace {

using platform::Color;
using platform::Rect;
using platform::RefPtr;
using platform::ui::TextRange;

// RunKitFormDemo looks for "maps drawn by hand" in this text, so those words must stay in it. It
// is plain ASCII, so the report can cut it at byte 30 without splitting a character.
constexpr const char* kAbout =
    "I like long walks through the old town, maps drawn by hand and trains that leave on time. "
    "This paragraph wraps inside the text area; the selection covers a few of its words.";

// The text to print comes in apart from the input, because the secure field must not print what it
// holds; the unit count still comes from the input itself. The caret is measured at the start of
// the selection.
std::string Describe(const char* name, const platform::ui::TextInputClient& input, const std::string& shown) {
  TextRange sel = input.SelectedRange(), marked = input.MarkedRange();
  platform::Rect caret = input.CaretRect(sel.location);
  char buffer[400];
  snprintf(buffer, sizeof buffer, "  %-9s holds \"%s\" (%zu UTF-16 units); selection %lld+%lld", name, shown.c_str(),
           input.Text16().size(), static_cast<long long>(sel.location), static_cast<long long>(sel.length));
  std::string out = buffer;
  // A marked range is found just while an input method is composing, so this part is missing once
  // the text is committed.
  if (marked.Found()) {
    snprintf(buffer, sizeof buffer, "; marked %lld+%lld", static_cast<long long>(marked.location),
             static_cast<long long>(marked.length));
    out += buffer;
  }
  snprintf(buffer, sizeof buffer, "; caret at (%.1f, %.1f) %.1f pt high\n", caret.x, caret.y, caret.height);
  return out + buffer;
}

std::shared_ptr<platform::ui::Label> Caption(const std::string& text, Rect frame) {
  auto label = platform::ui::Label::Create(frame, text);
  label->SetFont(platform::ui::BoldSystemFont(13));
  label->SetTextColor(Color(0.3, 0.3, 0.38, 1));
  return label;
}

// The look shared by the two single-line fields; the text area repeats the border and corner
// radius by hand because it is another type.
std::shared_ptr<platform::ui::TextField> Field(Rect frame) {
  auto field = platform::ui::TextField::Create(frame);
  field->SetBackground(Color::White());
  field->Layer()->SetBorder(platform::ui::Border{1, Color(0.75, 0.75, 0.8, 1)});
  field->Layer()->SetCornerRadius(6);
  field->SetHorizontalPadding(8);
  return field;
}

}  // namespace

// Returns 0 once the picture is written and 1 when a screen, the drawing context or the file
// fails.
int RunKitFormDemo(const std::string& path) {
  platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  const double width = profile.displayWidth, height = profile.displayHeight, scale = profile.screenScale;
  auto window = platform::ui::Window::Create();
  window->MakeMain();
  auto root = platform::ui::View::Create();
  root->SetBackground(Color(0.93, 0.94, 0.96, 1));
  window->SetRootView(root);
  // Leaves a margin of 20 points on both sides: a display 320 points wide gives inputs of 280.
  const double inner = width - 40;

  auto title = platform::ui::Label::Create(Rect(20, 30, inner, 30), "A form");
  title->SetFont(platform::ui::BoldSystemFont(24));
  root->AddChild(title);
  root->AddChild(Caption("Name", Rect(20, 74, inner, 18)));
  auto name = Field(Rect(20, 94, inner, 34));
  name->SetPlaceholder("Your name");
  root->AddChild(name);
  root->AddChild(Caption("Password", Rect(20, 138, inner, 18)));
  auto password = Field(Rect(20, 158, inner, 34));
  password->SetSecure(true);
  password->SetClearButtonMode(platform::ui::ClearButtonMode::kAlways);
  root->AddChild(password);
  root->AddChild(Caption("About you", Rect(20, 202, inner, 18)));
  auto about = platform::ui::TextArea::Create(Rect(20, 222, inner, 150));
  about->SetBackground(Color::White());
  about->Layer()->SetBorder(platform::ui::Border{1, Color(0.75, 0.75, 0.8, 1)});
  about->Layer()->SetCornerRadius(6);
  about->SetFont(platform::ui::SystemFont(15));
  root->AddChild(about);

  // Everything is typed through the keyboard, as a person (or the window
  // presenter) types.
  auto keyboard = platform::ui::Keyboard::Shared();
  // The name comes last on purpose. Taking the focus moves it away from the input before, and the
  // composition has to be still open in the name field when the first picture is taken.
  password->TakeFocus();
  keyboard->Type("hunter2");
  about->TakeFocus();
  keyboard->Type(kAbout);
  name->TakeFocus();
  keyboard->Type("Ada Lovel");
  // The typed "Ada Lovel" is ordinary text, while "ace" stays marked at its end until something
  // commits it.
  keyboard->Compose("ace", 3);
  // Work queued by the typing is run before the carets are read and the screen is drawn.
  platform::RunLoop::Main().RunUntilIdle();

  std::string report = "talvo: the form, while the name is being composed:\n";
  report += Describe("name", *name, name->Text());
  // DisplayText is what the secure field shows in place of the password. The count beside it is of
  // the real text, 7 units for "hunter2".
  report += Describe("password", *password, platform::ui::Utf8FromUtf16(password->DisplayText()));
  report += Describe("about", *about, std::string(kAbout).substr(0, 30) + "...");
  // Has to be taken before the focus moves on, since that commits the composition.
  RefPtr<platform::Image> composing = platform::ui::Compositor::RenderScreen({});

  // Then the text area takes focus (committing the name) and a few words
  // are selected.
  about->TakeFocus();
  std::u16string text = about->Text16();
  // The search is done in UTF-16 because ranges count UTF-16 units. The words start at unit 40 and
  // are 18 units long, so the report gives the selection as 40+18.
  auto at = static_cast<int64_t>(text.find(u"maps drawn by hand"));
  about->SetSelectedRange(TextRange{at, 18});
  platform::RunLoop::Main().RunUntilIdle();
  report += "talvo: then with the text area focused and \"maps drawn by hand\" selected:\n";
  report += Describe("name", *name, name->Text());
  report += Describe("about", *about, std::string(kAbout).substr(0, 30) + "...");
  RefPtr<platform::Image> selecting = platform::ui::Compositor::RenderScreen({});

  int code = 0;
  const double gap = 12;
  // Room for two screens and the gap, in points: a display 320 wide needs 652, which at scale 2 is
  // 1304 pixels.
  auto dc = platform::ui::DrawingContext::Begin({2 * width + gap, height}, true, scale);
  if (dc && composing && selecting) {
    platform::GraphicsContext& ctx = dc->Context();
    // The dark fill is what shows in the gap between the two pictures.
    ctx.SetFillColor(Color(0.3, 0.3, 0.35, 1));
    ctx.FillRect(Rect(0, 0, 2 * width + gap, height));
    platform::ui::Picture(composing, scale).Draw(ctx, Rect(0, 0, width, height));
    platform::ui::Picture(selecting, scale).Draw(ctx, Rect(width + gap, 0, width, height));
    // The image is taken from the context while it is still open, and the context is ended before
    // the file is written.
    RefPtr<platform::Image> image = dc->Image();
    dc->End();
    if (image && image->WritePng(path)) {
      printf("%stalvo: wrote the form (two states side by side, %d x %d pixels) to %s\n", report.c_str(),
             image->Width(), image->Height(), path.c_str());
    } else {
      code = 1;
    }
  } else {
    code = 1;
  }
  // The report is printed together with the success line, so a failed run prints this line alone.
  if (code) printf("talvo: could not write the form to %s\n", path.c_str());
  // Runs on success and on failure, so that neither the focus nor the main window stays behind for
  // what runs next.
  about->ReleaseFocus();
  window->Hide();
  return code;
}
