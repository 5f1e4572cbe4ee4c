/*
 * Adapts the toolkit's list cell for the side panel. Creation sets colours and fonts, choosing the
 * text colour from the bookmark manager's client type; the accessory setter builds a matching
 * view; layout runs after the base class and moves only the image and caption sideways. A tap on
 * the detail button goes from the button to the cell and up its parents to the enclosing list,
 * whose delegate is told the row.
 */
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"

#include "platform/foundation/ActionList.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextLayout.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Utility/FileSystemUtils.h"

namespace talvo {

using platform::ui::Picture;

namespace {

Picture AccessoryPicture(const char* file) {
  return Picture::FromPngFile(FileSystemUtils::PathOfFileInBundle(file, "halden"));
}

// The caption's left edge without an image, and the image's.
constexpr double kCaptionX = 32;
constexpr double kImageX = 24;
constexpr double kImageGap = 8;

}  // namespace

std::shared_ptr<HLSideNavigationTableViewCell> HLSideNavigationTableViewCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLSideNavigationTableViewCell>(style, std::move(reuseId));
}

void HLSideNavigationTableViewCell::DidInit() {
  ListCell::DidInit();
  // The callback may be unset; the text is then white.
  auto clientType = HLBookmarkManager::DefaultManager()->GetLocations().clientType;
  platform::Color text = clientType && clientType() == kBlackTextClientType ? platform::Color::Black()
                                                                             : platform::Color::White();
  for (const auto& label : {TextLabel(), DetailLabel()}) {
    label->SetTextColor(text);
    label->SetFont(platform::ui::SystemFont(17));
  }
  SetSelectionStyle(SelectionStyle::kNone);
  SetBackground(platform::Color::Clear());
}

void HLSideNavigationTableViewCell::SetAccessoryType(Accessory type) {
  PLATFORM_MAIN_ONLY();
  m_accessoryType = type;
  switch (type) {
    case Accessory::kDisclosure:
    case Accessory::kCheckmark: {
      // Function statics load both pictures once, at the first arrow or check mark, and later
      // cells share them.
      static const Picture arrow = AccessoryPicture("bookmark-arrow.png");
      static const Picture check = AccessoryPicture("bookmark-checkmark.png");
      const Picture& picture = type == Accessory::kDisclosure ? arrow : check;
      SetAccessoryView(platform::ui::ImageView::Create(picture, {{0, 0}, picture.PointSize()}));
      break;
    }
    case Accessory::kDetailButton: {
      static const Picture more = AccessoryPicture("bookmark-more.png");
      auto button = platform::ui::Button::Create(platform::ui::Button::Kind::kPlain,
                                                 {0, 0, kDetailButtonSize, kDetailButtonSize});
      button->SetPicture(more);
      // The cell holds the button and the button its action, so a strong capture would make a
      // cycle that keeps the cell alive.
      auto weak = WeakSelf<HLSideNavigationTableViewCell>();
      button->AddAction(platform::control_event::kTouchUpInside, [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
        if (auto cell = weak.Lock()) cell->DetailButtonTapped();
      });
      SetAccessoryView(button);
      break;
    }
    default:
      SetAccessoryView(nullptr);
      break;
  }
}

void HLSideNavigationTableViewCell::DetailButtonTapped() {
  for (auto view = Parent(); view; view = view->Parent()) {
    auto list = std::dynamic_pointer_cast<platform::ui::ListView>(view);
    // Views between the cell and the list are passed over; the first list found ends the walk,
    // even if it has no path for the cell or no delegate.
    if (!list) continue;
    auto path = list->PathOf(*this);
    auto delegate = list->GetListDelegate();
    if (path && delegate) delegate->AccessoryTapped(*list, *path);
    return;
  }
}

void HLSideNavigationTableViewCell::SetIndicatorImage(bool on) {
  m_indicatorImage = on;
  InvalidateLayout();
}

void HLSideNavigationTableViewCell::Layout() {
  ListCell::Layout();
  const auto& image = Image();
  const auto& text = TextLabel();
  platform::Rect caption = text->Frame();
  // The right edge from the base layout stays fixed; only the caption's left edge moves. With the
  // edge at 300 and an image 20 wide, a leading image sits at 24 and the caption runs from 52 for
  // 248; as an indicator after text 60 wide, the image sits at 92 and the caption starts at 32.
  double right = caption.x + caption.width;
  bool hasImage = static_cast<bool>(image->GetPicture());
  double captionX = kCaptionX;
  if (hasImage) {
    platform::Rect f = image->Frame();
    if (m_indicatorImage) {
      double textWidth = text->PreferredSize({right - kCaptionX, caption.height}).width;
      f.x = textWidth + kCaptionX;
    } else {
      f.x = kImageX;
      captionX = f.x + f.width + kImageGap;
    }
    image->SetFrame(f);
  }
  // A row too narrow for the image gets a caption of width 0, not a negative one.
  text->SetFrame({captionX, caption.y, std::max(0.0, right - captionX), caption.height});
}

}  // namespace talvo
