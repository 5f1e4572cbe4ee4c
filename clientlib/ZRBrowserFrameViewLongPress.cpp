// The main frame view's long-press highlight: the engine's answer to a long
// press flashes the element under the finger and, while the press goes on,
// opens a menu of what can be done with its link or image (open it here, in
// a new page, in the background or in the outside document viewer, copy it,
// download it, save the image, select text). A press answered with neither
// falls back after a second to the selection handles, or in menu style 3 to
// a menu for the page's own address.

#include <cerrno>
#include <cmath>

#include "base/net/UrlParser.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRAlertCompletion.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRPasteboard.h"
#include "clientlib/ZRToastView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/String.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Animation.h"
#include "platform/ui/PhotoSave.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImageCG.h"

namespace talvo {

using quorvex::BrowserInputEvent;
using quorvex::RxIntPoint;

namespace {

// Menu styles: 0 no menu, 1 the full link menu, 2 and 3 the reduced one
// (3 also offers the page address's menu when nothing was pressed).
constexpr int kStyleNone = 0;
constexpr int kStyleFull = 1;
constexpr int kStylePageMenu = 3;
constexpr int kClientTypeWithoutViewer = 106;
// The limit counts characters, not bytes, so a title in a multi-byte script may be longer than 80
// bytes.
constexpr size_t kTitleCharacters = 80;
// Used both to recognise a link that already leads to the viewer and to build a new viewer
// address, so the two uses stay in step.
constexpr const char* kViewerPath = "/viewer";

// The settings the menu reads, their defaults while none were made.
struct MenuSettings {
  int style = 1;
  bool disableTextSelection = false;
  int32_t downloadResponse = TalvoClientConfigDownloadAsk;
  bool supportDownloadToCloud = false;
  std::string viewerHost;
  int clientType = 0;
};

// Each call takes a fresh copy, so a choice made in a menu is handled under the settings of that
// moment, not those the menu was built with. Without a config the client type stays 0, which is
// not 106, so the viewer entry is offered.
MenuSettings Settings() {
  MenuSettings settings;
  if (std::shared_ptr<TalvoClientConfig> config = TalvoClientConfig::IfExists()) {
    settings.style = config->highlightMenuStyle;
    settings.disableTextSelection = config->disableTextSelection;
    settings.downloadResponse = config->downloadResponse;
    settings.supportDownloadToCloud = config->supportDownloadToCloud;
    settings.viewerHost = config->documentViewerHost;
    settings.clientType = config->ClientType();
  }
  return settings;
}

bool ReducedOrFull(int style) { return style >= 1 && style <= 3; }

// A text shorter than the prefix compares unequal and gives false, so callers need no length
// check.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A URL from the engine that is not UTF-8 text counts as none.
std::string Text(const std::string& url) { return platform::IsValidUtf8(url) ? url : std::string(); }

// The menu's title: the link, its first 80 characters and " ..." when
// longer; none without a link.
std::string MenuTitle(const std::string& link) {
  // Finds the byte offset where the 81st character starts. A link of 80 characters comes back
  // whole; one of 81 is cut to its first 80 plus " ...".
  size_t characters = 0;
  for (size_t i = 0; i < link.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut lands on the first byte of a
    // character and splits none. With 81 two-byte characters it falls at byte 160.
    if ((static_cast<unsigned char>(link[i]) & 0xC0) == 0x80) continue;
    if (characters == kTitleCharacters) {
      return platform::FormatValues("%@ ...", {platform::Value(link.substr(0, i))});
    }
    ++characters;
  }
  return link;
}

BrowserInputEvent PointEvent(BrowserInputEvent::EventType type, const RxIntPoint& p, const RxIntPoint& s,
                             uint32_t modifiers) {
  return BrowserInputEvent(type, p.x, p.y, s.x, s.y, modifiers);
}

}  // namespace

// The prefix "http" covers https as well. An image with another kind of URL, such as a data: one,
// gets no save entry and opens no menu by itself.
bool ZRBrowserMainFrameView::HasImageURL() const { return !m_imageUrl.empty() && StartsWith(m_imageUrl, "http"); }

void ZRBrowserMainFrameView::ShowHighlightRect(const platform::Rect& r, const std::string& linkUrl, uint32_t imageId,
                                               const std::string& imageUrl) {
  PLATFORM_MAIN_ONLY();
  // Holds the view until the method returns, whatever the calls below release.
  auto self = shared_from_this();
  const platform::Rect bounds = Bounds();
  // The flash does not depend on the press still going on. An element covering too large a share
  // of the view is left unflashed, but it can still open the menu.
  if (m_highlightLayer && r.width * r.height <= kMaxFlashAreaFraction * bounds.width * bounds.height) {
    m_highlightLayer->SetFrame(r);
    auto flash = std::make_shared<platform::ui::KeyframeAnimation>("opacity");
    flash->duration = 1.0;
    // Opacity holds at 0.5 for the first 0.75 seconds, then falls to 0 over the last quarter
    // second.
    flash->values = {0.5, 0.5, 0.0};
    flash->times = {0.0, 0.75, 1.0};
    m_highlightLayer->AddAnimation(flash, kHighlightAnimationKey);
  }
  // Once a menu has opened for this press the flag is down, so a second answer to the same press
  // flashes but builds no second menu.
  if (!m_duringLongPress) return;
  const MenuSettings settings = Settings();
  if (!Window() || settings.style == kStyleNone) return;
  // Must be stored before HasImageURL() is asked below, since that reads the member and would
  // otherwise judge the previous press's image.
  m_imageUrl = Text(imageUrl);
  const std::string link = Text(linkUrl);
  if (!HasImageURL() && link.empty()) return;
  // Handles left from an earlier selection go first, and their selection is collapsed with them.
  HideSelectionMarker();
  // Lowering this flag also stops LongPressFallback, which would otherwise put up handles or
  // another menu a second after the press began.
  m_duringLongPress = false;
  m_longPressExecuted = true;
  // The image is remembered both by object id and by URL: saving to the device looks up the id,
  // saving to the cloud needs the URL.
  m_imageObjectId = imageId;
  m_linkUrl = link;
  // The buttons follow in display order. In style 2, a linked image gives Copy URL, Save Image
  // and, unless text selection is disabled, Select Text.
  std::shared_ptr<platform::ui::ChoiceSheet> sheet = NewHighlightMenu(link);
  if (!link.empty()) {
    if (settings.style == kStyleFull) {
      AddMenuButton(*sheet, kSlotOpen, "Open");
      AddMenuButton(*sheet, kSlotOpenInNewPage, "Open in New Tab");
      AddMenuButton(*sheet, kSlotOpenInBackground, "Open in Background");
      if (settings.clientType != kClientTypeWithoutViewer) AddMenuButton(*sheet, kSlotOpenInViewer, "Open in Google Docs");
    }
    if (ReducedOrFull(settings.style)) AddMenuButton(*sheet, kSlotCopyUrl, "Copy URL");
    if (settings.style == kStyleFull) AddMenuButton(*sheet, kSlotSaveLink, "Save Link");
  }
  if (ReducedOrFull(settings.style) && HasImageURL()) AddMenuButton(*sheet, kSlotSaveImage, "Save Image");
  if (ReducedOrFull(settings.style) && !settings.disableTextSelection) {
    AddMenuButton(*sheet, kSlotSelectText, "Select Text");
  }
  ShowHighlightMenu();
}

std::shared_ptr<platform::ui::ChoiceSheet> ZRBrowserMainFrameView::NewHighlightMenu(const std::string& link) {
  // The old sheet is dropped before the new one exists, so at most one menu can act on the stored
  // link and image.
  DropHighlightMenu();
  // Buttons differ from menu to menu. A slot left with its old index could match a button of the
  // new sheet and run the wrong action.
  m_menuButtonIndex.fill(kNoMenuButton);
  m_highlightMenu = platform::ui::ChoiceSheet::Create(MenuTitle(link));
  // The delegate is weak because this view owns the sheet; a strong reference back would keep both
  // alive.
  m_highlightMenu->SetDelegate(platform::Weak<platform::ui::ChoiceSheetDelegate>(SelfMain()));
  return m_highlightMenu;
}

void ZRBrowserMainFrameView::AddMenuButton(platform::ui::ChoiceSheet& sheet, int slot, const char* key) {
  // The index the sheet hands out is recorded under a fixed slot, which lets Clicked work without
  // knowing which entries were added. at() throws if a slot lies outside the table.
  m_menuButtonIndex.at(static_cast<size_t>(slot)) = sheet.AddButton(platform::Localized(key));
}

void ZRBrowserMainFrameView::ShowHighlightMenu() {
  std::shared_ptr<platform::ui::ChoiceSheet> sheet = m_highlightMenu;
  const platform::DeviceIdiom idiom = platform::CurrentDeviceProfile().idiom;
  // Cancel is added last and recorded in no slot, so choosing it matches nothing in Clicked. Other
  // device kinds get no such button.
  if (idiom == platform::DeviceIdiom::kPhone) sheet->SetCancelIndex(sheet->AddButton(platform::Localized("Cancel")));
  auto self = SelfMain();
  if (idiom == platform::DeviceIdiom::kPad) {
    const double zoom = ZoomScale();
    // The pressed point is in page coordinates and the sheet wants view coordinates. A press at
    // (100, 200) at zoom 2 anchors the sheet to a 1 by 1 rectangle at (200, 400).
    sheet->ShowFromRect(platform::Rect(m_highlightPos.x * zoom, m_highlightPos.y * zoom, 1, 1), self);
  } else {
    sheet->ShowInView(self);
  }
}

void ZRBrowserMainFrameView::DropHighlightMenu() {
  PLATFORM_MAIN_ONLY();
  // Moving the pointer out empties the member before Dismiss runs, so anything called from there
  // finds no current menu.
  std::shared_ptr<platform::ui::ChoiceSheet> sheet = std::move(m_highlightMenu);
  if (!sheet) return;
  // Its choices would act on what it no longer stands for: it goes without
  // telling this view.
  sheet->SetDelegate(nullptr);
  if (sheet->Visible()) sheet->Dismiss(sheet->CancelIndex());
}

void ZRBrowserMainFrameView::DidDismiss(platform::ui::ChoiceSheet& sheet, int /*buttonIndex*/) {
  PLATFORM_MAIN_ONLY();
  // A late dismissal of an older sheet must not clear the menu that has replaced it.
  if (&sheet == m_highlightMenu.get()) m_highlightMenu = nullptr;
}

void ZRBrowserMainFrameView::Clicked(platform::ui::ChoiceSheet& sheet, int index) {
  PLATFORM_MAIN_ONLY();
  // Choices from a sheet that is no longer current are ignored, because the stored link, image and
  // point may belong to another press by now.
  if (index == platform::ui::ChoiceSheet::kNoButton || &sheet != m_highlightMenu.get()) return;
  auto self = shared_from_this();
  // Turns the button index back into its slot. An index found in no slot, such as Cancel's, leaves
  // -1 and falls through to the default case.
  int slot = -1;
  for (size_t i = 0; i < m_menuButtonIndex.size(); ++i) {
    if (m_menuButtonIndex[i] == index) slot = static_cast<int>(i);
  }
  // A copy, so the action keeps its link even if something it calls changes m_linkUrl.
  const std::string link = m_linkUrl;
  switch (slot) {
    case kSlotOpen:
      // A click at the pressed point: move, down, up, move.
      if (!m_ownerPage) return;
      // The owner page is tested again before the next event, since handling one may take the page
      // away from this view.
      m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseMove, m_highlightPos, m_highlightScreen, 0));
      if (!m_ownerPage) return;
      m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseDown, m_highlightPos, m_highlightScreen, 0x40));
      if (!m_ownerPage) return;
      m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseUp, m_highlightPos, m_highlightScreen, 0x40));
      if (!m_ownerPage) return;
      m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseMove, m_highlightPos, m_highlightScreen, 0));
      break;
    case kSlotOpenInNewPage:
      OpenLinkInNewPage(link);
      break;
    case kSlotOpenInBackground:
      if (m_ownerPage) {
        m_ownerPage->InputEvent(
            PointEvent(BrowserInputEvent::kLongPressAction, m_highlightPos, m_highlightScreen, 0));
      }
      break;
    case kSlotOpenInViewer: {
      // The link travels as one query value: "&" or "#" in it must not end it.
      const std::string host = Settings().viewerHost;
      // A link already at the viewer, over either scheme, opens as it is; wrapping it would give
      // the viewer its own address as the document to show.
      const bool viewed = !host.empty() && (StartsWith(link, "https://" + host + kViewerPath) ||
                                            StartsWith(link, "http://" + host + kViewerPath));
      OpenLinkInNewPage(viewed ? link : "http://" + host + kViewerPath + "?url=" + quorvex::UrlEncode(link));
      break;
    }
    case kSlotCopyUrl:
      ZRPasteboard::Shared()->SetString(link, true);
      break;
    case kSlotSaveLink:
      SaveLinkAs(link);
      break;
    case kSlotSaveImage:
      SaveImage();
      break;
    case kSlotSelectText:
      if (m_browserFrame) ShowSelectionMarkerAround(m_highlightPos);
      break;
    default:
      break;
  }
}

void ZRBrowserMainFrameView::OpenLinkInNewPage(const std::string& url) {
  if (!m_ownerPage) return;
  std::shared_ptr<ZRBrowserClientApp> app = ZRBrowserClientApp::SharedInstance();
  // Without an app or a client, nothing is opened and the user is not told.
  quorvex::BrowserClient* client = app ? app->GetBrowserClient() : nullptr;
  if (!client) return;
  // The new page starts at this page view's size in whole units, fractions dropped, or at 0 by 0
  // when there is no page view.
  quorvex::RxIntSize size(0, 0);
  if (auto pageView = PageView()) {
    size = quorvex::RxIntSize(static_cast<int32_t>(std::trunc(pageView->Frame().width)),
                              static_cast<int32_t>(std::trunc(pageView->Frame().height)));
  }
  quorvex::RepView* repView = m_ownerPage->GetRepView();
  // The new page inherits the private mode of this one, so a link followed from a private page
  // does not open in an ordinary one.
  const bool incognito = repView && repView->IsIncognito();
  // Browser mode 0; the new page's view comes through the page factory, and
  // this reference is not kept.
  client->NewPage(url, size, quorvex::BrowserPage::kBrowserModeDesktop, nullptr, -1, incognito, nullptr);
}

// ---- Image saving.

void ZRBrowserMainFrameView::SaveImage() {
  const MenuSettings settings = Settings();
  int32_t response = settings.downloadResponse;
  // With no cloud support the device is the one place left, so the question is skipped. A cloud
  // choice already stored in the settings is followed without this test.
  if (response == TalvoClientConfigDownloadAsk && !settings.supportDownloadToCloud) {
    response = TalvoClientConfigDownloadToDevice;
  }
  if (response == TalvoClientConfigDownloadToDropbox || response == TalvoClientConfigDownloadToGoogleDrive) {
    SaveImageToCloud(response);
    return;
  }
  if (response == TalvoClientConfigDownloadToDevice) {
    SaveImageToLocal();
    return;
  }
  auto alert = platform::ui::AlertDialog::Create(platform::Localized("Download"),
                                                 platform::Localized("ChooseWhereToStoreDownloadFileMessage"));
  alert->SetCancelIndex(alert->AddButton(platform::Localized("Cancel")));
  const int device = alert->AddButton(platform::Localized("This Device"));
  const int dropbox = alert->AddButton(platform::Localized("Dropbox"));
  const int drive = alert->AddButton(platform::Localized("Google Drive"));
  // The alert may outlive the view. The weak reference lets the view go, and the answer is then
  // dropped.
  platform::Weak<ZRBrowserMainFrameView> weak = SelfMain();
  ShowAlertWithCompletion(alert, [weak, device, dropbox, drive](platform::ui::AlertDialog&, int button) {
    std::shared_ptr<ZRBrowserMainFrameView> view = weak.Lock();
    if (!view) return;
    // The image is read from the members when the user answers, not when the alert opens. Cancel
    // matches none of the three buttons and does nothing.
    if (button == device) {
      view->SaveImageToLocal();
    } else if (!view->m_imageUrl.empty() && button == dropbox) {
      view->SaveImageToCloud(TalvoClientConfigDownloadToDropbox);
    } else if (!view->m_imageUrl.empty() && button == drive) {
      view->SaveImageToCloud(TalvoClientConfigDownloadToGoogleDrive);
    }
  });
}

void ZRBrowserMainFrameView::SaveImageToLocal() {
  PLATFORM_MAIN_ONLY();
  // Holds its own reference, so the picture stays valid after the draw lock is released and can be
  // written without blocking drawing.
  quorvex::RetainPtr<platform::Image> picture;
  if (quorvex::RxContext* context = quorvex::RxContext::Instance()) {
    quorvex::SmartPointer<quorvex::RxImage> image = context->GetObject<quorvex::RxImage>(m_imageObjectId);
    // A missing image and one of another class both give null here, which ends in the failure
    // message below.
    if (auto* cg = dynamic_cast<quorvex::RxImageCG*>(image.get())) {
      quorvex::RxContext::BeginDraw();
      picture = cg->GetCGImage();
      quorvex::RxContext::EndDraw();
    }
  }
  if (!picture) {
    ShowToast(platform::Localized("Failed to save the image to Photos"));
    return;
  }
  // Cleared first so that a code left by some earlier call is not shown as the reason for this
  // failure. If the save fails without setting one, EIO is reported, because 0 would be taken for
  // success.
  errno = 0;
  const std::string path = platform::ui::SavePhoto(*picture);
  // The save reports no error of its own: the system's code tells why.
  ImageDidFinishSaving(path.empty() ? (errno != 0 ? errno : EIO) : 0);
}

void ZRBrowserMainFrameView::ImageDidFinishSaving(int errorCode) {
  PLATFORM_MAIN_ONLY();
  if (errorCode == 0) {
    ShowToast(platform::Localized("Successfully save the image to Photos"));
    return;
  }
  ShowToast(platform::FormatValues(
      "%@ (%ld)", {platform::Value(platform::Localized("Failed to save the image to Photos")),
                   platform::Value(static_cast<int64_t>(errorCode))}));
}

void ZRBrowserMainFrameView::SaveImageToCloud(int32_t provider) {
  PLATFORM_MAIN_ONLY();
  // Going to the cloud needs an address to download from, while saving to the device works from
  // the decoded image.
  if (!HasImageURL()) {
    auto alert = platform::ui::AlertDialog::Create(platform::Localized("Download"),
                                                   platform::Localized("Cannot download to cloud storage"));
    alert->SetCancelIndex(alert->AddButton(platform::Localized("Dismiss")));
    alert->Show();
    return;
  }
  const std::string url = m_imageUrl;
  // The provider is handed over for this URL before the save starts, because SaveLinkAs takes the
  // URL alone and cannot pass it on.
  ZRBrowserClientApp::SharedInstance()->AutoRespondToCloud(url, provider);
  SaveLinkAs(url);
}

void ZRBrowserMainFrameView::ShowToast(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  // Without a page view the message is dropped.
  if (auto pageView = PageView()) ZRToastView::Create()->MakeToast(text, pageView, "bottom", kToastSeconds);
}

// ---- The fallback a second after a long press began.

void ZRBrowserMainFrameView::LongPressFallback(const RxIntPoint& p) {
  PLATFORM_MAIN_ONLY();
  // Acts only for the press it was started for. If the press at (10, 20) ended and a new one began
  // at (30, 40), the first one's fallback finds another point and does nothing.
  if (!m_duringLongPress || p.x != m_highlightPos.x || p.y != m_highlightPos.y) return;
  auto self = shared_from_this();
  // m_duringLongPress stays up here, so a late answer from the engine can still replace the
  // handles or the page menu with the menu for the link or image.
  m_longPressExecuted = true;
  const int style = Settings().style;
  if (style == 1 || style == 2) {
    ShowSelectionMarkerAround(p);
  } else if (style == kStylePageMenu) {
    // The page's address takes the link's place, so the Copy URL branch in Clicked serves this
    // menu unchanged.
    m_linkUrl = Text(DocumentUrl());
    NewHighlightMenu(m_linkUrl);
    AddMenuButton(*m_highlightMenu, kSlotCopyUrl, "Copy URL");
    AddMenuButton(*m_highlightMenu, kSlotSelectText, "Select Text");
    ShowHighlightMenu();
  }
}

}  // namespace talvo
