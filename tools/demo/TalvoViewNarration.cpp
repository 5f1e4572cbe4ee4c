/*
 * Turns the page's command-line options into calls on a new TalvoView, then reports what that view
 * does. A history option is parsed into URLs and an index first; set-up gives the view its header
 * and either restores that history or loads the run's URL. From then on the view calls the
 * narrator, whose handlers print a line and hand back an answer. That answer matters: it tells the
 * view whether the event was dealt with here or is left to the view itself, and only the file
 * chooser can go either way.
 */
#include "tools/demo/TalvoViewNarration.h"

#include <cstdlib>

#include "platform/foundation/MainThread.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

constexpr double kHeaderHeight = 44;

// The answer for an event dealt with here. It differs from an empty answer, `{}`, which leaves the
// event to the view.
platform::Answer<void> Told() { return platform::AnswerFlag::Answered(); }

}  // namespace

bool ParseHistoryOption(const std::string& text, TalvoViewOptions& options) {
  std::string list = text;
  uint32_t index = 0;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size() &&
      text.find_first_not_of("0123456789", colon + 1) == std::string::npos && colon + 1 + 9 >= text.size()) {
    list = text.substr(0, colon);
    index = static_cast<uint32_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  }
  std::vector<std::string> urls;
  size_t start = 0;
  // The bound includes the size itself: after a trailing comma, start equals it, and the empty
  // piece found there rejects the list. Empty text and ",," fail the same way.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string url = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (url.empty()) return false;
    urls.push_back(url);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The index counts from 0, so a list of two URLs takes 0 or 1.
  if (urls.empty() || index >= urls.size()) return false;
  options.historyUrls = std::move(urls);
  options.historyIndex = index;
  return true;
}

// Expects a view that already has its width, since the header is made as wide as the view's bounds
// are now. A non-empty history wins over url, which is then only named in the message.
void SetUpTalvoView(talvo::TalvoView& view, const TalvoViewOptions& options, const std::string& url) {
  PLATFORM_MAIN_ONLY();
  if (options.header) {
    auto bar = platform::ui::View::Create(platform::Rect(0, 0, view.Bounds().width, kHeaderHeight));
    bar->SetBackground(platform::Color(0.2, 0.4, 0.8, 1));
    view.SetHeaderView(bar);
    Say("page: a %g-point header bar above the page", kHeaderHeight);
  } else {
    // The window has no status bar to keep clear: an empty header keeps the
    // page at the window's top edge instead of the default top inset.
    view.SetHeaderView(platform::ui::View::Create(platform::Rect(0, 0, view.Bounds().width, 0)));
  }
  if (options.historyUrls.empty()) {
    view.LoadRequest(url);
    return;
  }
  std::vector<std::shared_ptr<talvo::ZRNavigationItem>> items;
  // An entry has nothing but its URL, so the URL serves as both arguments of the item.
  for (const std::string& entry : options.historyUrls) items.push_back(talvo::ZRNavigationItem::ItemWithURL(entry, entry));
  view.RestoreNavigationHistory(std::move(items), options.historyIndex);
  Say("page: the view restores a history of %zu entries at index %u instead of loading %s",
      options.historyUrls.size(), options.historyIndex, url.c_str());
}

platform::Answer<void> TalvoViewNarrator::TalvoViewDidStartLoad(talvo::TalvoView&) {
  Say("talvoView: did start load");
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidFinishLoad(talvo::TalvoView&) {
  Say("talvoView: did finish load");
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidCreateWithID(talvo::TalvoView& view, int32_t pageId) {
  Say("talvoView: did create page %d (its view %g x %g points)", pageId, view.Bounds().width, view.Bounds().height);
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidChangeTitle(talvo::TalvoView&, const std::string& title) {
  Say("talvoView: title \"%s\"", title.c_str());
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidChangeRequest(talvo::TalvoView&, const std::string& url) {
  Say("talvoView: request %s", url.c_str());
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidNewNavigation(talvo::TalvoView&, const std::string& url) {
  Say("talvoView: new navigation to %s", url.c_str());
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidChangeFavicon(talvo::TalvoView&,
                                                                   const std::vector<std::string>& urls) {
  Say("talvoView: %zu site icon addresses", urls.size());
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidChangeLoadingProgress(talvo::TalvoView&, float progress) {
  Say("talvoView: progress %.2f", progress);
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewDidChangeHistory(
    talvo::TalvoView&, const std::vector<std::shared_ptr<talvo::ZRNavigationItem>>& history, uint32_t index) {
  Say("talvoView: history of %zu entries, current %u", history.size(), index);
  return Told();
}
platform::Answer<void> TalvoViewNarrator::TalvoViewWillClose(talvo::TalvoView&) {
  Say("talvoView: will close");
  return Told();
}
// Only says what the page asked for: nothing here resizes the view or its window, yet the event
// counts as answered.
platform::Answer<void> TalvoViewNarrator::TalvoViewToggleFullscreenMode(talvo::TalvoView&, bool on) {
  Say("talvoView: the page asks for full screen %s", on ? "on" : "off");
  return Told();
}

platform::Answer<void> TalvoViewNarrator::TalvoViewShowUploadFileChooser(talvo::TalvoView& view,
                                                                         const std::string& types, bool multiSelect) {
  Say("talvoView: the page's file input asks for %s (types \"%s\")", multiSelect ? "files" : "a file", types.c_str());
  // The hook is tested before the call because calling an empty std::function throws. A hook that
  // returns false has the same effect as none: the empty answer below.
  if (onFileChooser && onFileChooser(view, types, multiSelect)) return Told();
  Say("talvoView: nobody picks a file, so the view cancels the chooser");
  return {};
}

}  // namespace talvo_demo
