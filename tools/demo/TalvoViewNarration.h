#pragma once

// The run's page as the app holds it: the TalvoView's delegate narrates
// every event the view reports, and the page's options (--header,
// --history) as the app would set them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/TalvoView.h"

namespace talvo_demo {

// How the run's TalvoView is set up.
struct TalvoViewOptions {
  // A 44-point bar above the page (the page is that much shorter).
  bool header = false;
  // Restored instead of loading the run's URL.
  std::vector<std::string> historyUrls;
  uint32_t historyIndex = 0;
};

// Parses "URL,URL:INDEX" (the index after the last colon that is followed
// only by digits; 0 without one); false for no URL or an index outside the
// list.
bool ParseHistoryOption(const std::string& text, TalvoViewOptions& options);

// Says each TalvoView event. Threads: main thread; held by the run.
class TalvoViewNarrator final : public talvo::TalvoViewDelegate {
 public:
  platform::Answer<void> TalvoViewDidStartLoad(talvo::TalvoView& view) override;
  platform::Answer<void> TalvoViewDidFinishLoad(talvo::TalvoView& view) override;
  platform::Answer<void> TalvoViewDidCreateWithID(talvo::TalvoView& view, int32_t pageId) override;
  platform::Answer<void> TalvoViewDidChangeTitle(talvo::TalvoView& view, const std::string& title) override;
  platform::Answer<void> TalvoViewDidChangeRequest(talvo::TalvoView& view, const std::string& url) override;
  platform::Answer<void> TalvoViewDidNewNavigation(talvo::TalvoView& view, const std::string& url) override;
  platform::Answer<void> TalvoViewDidChangeFavicon(talvo::TalvoView& view,
                                                   const std::vector<std::string>& urls) override;
  platform::Answer<void> TalvoViewDidChangeLoadingProgress(talvo::TalvoView& view, float progress) override;
  platform::Answer<void> TalvoViewDidChangeHistory(talvo::TalvoView& view,
                                                   const std::vector<std::shared_ptr<talvo::ZRNavigationItem>>& history,
                                                   uint32_t index) override;
  platform::Answer<void> TalvoViewWillClose(talvo::TalvoView& view) override;
  platform::Answer<void> TalvoViewToggleFullscreenMode(talvo::TalvoView& view, bool on) override;
  // The page's file input: answered by onFileChooser when it is set and
  // says so (PageDialogs.cpp), else left to the view, which cancels it.
  platform::Answer<void> TalvoViewShowUploadFileChooser(talvo::TalvoView& view, const std::string& types,
                                                        bool multiSelect) override;
  std::function<bool(talvo::TalvoView&, const std::string&, bool)> onFileChooser;
};

// Applies the options to a new view: the header bar, then the history or
// the URL to load.
void SetUpTalvoView(talvo::TalvoView& view, const TalvoViewOptions& options, const std::string& url);

}  // namespace talvo_demo
