#pragma once

// Engine pages and frames played by the test over replicated objects of a
// fake session: what the frame and page views read comes from fields the
// test sets, what they send is written down.

#include <functional>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "client/public/BrowserFrame.h"
#include "client/public/BrowserPage.h"

namespace testing_support {

// Threads: main thread only. Reference counted; the test (and the browser
// client that made it) hold it. It writes down every operation the views
// call ("Name args" lines) and closes as the engine does: once, telling its
// delegate synchronously, then forgetting it.
class FakeBrowserPage final : public quorvex::BrowserPage {
 public:
  quorvex::BrowserPageDelegate* delegate = nullptr;
  quorvex::SmartPointer<quorvex::RepView> repView;
  quorvex::BrowserFrame* frame = nullptr;
  bool activated = true;
  bool closed = false;
  bool incognito = false;
  int pageId = 7;
  BrowserMode browserMode = kBrowserModeDefault;
  std::vector<std::string> calls;
  quorvex::RepView::DialogInfo dialogInfo;
  // Input events the page was given.
  std::vector<quorvex::BrowserInputEvent> inputEvents;
  // Told when the page closes (the browser client forgets it).
  std::function<void(FakeBrowserPage*)> onClose;
  // Told of each ExecuteCommand line too (to merge it with other logs).
  std::function<void(const std::string&)> onCommand;

  void Close() override {
    calls.push_back("Close");
    if (closed) return;
    closed = true;
    quorvex::SmartPointer<FakeBrowserPage> keep(this);
    if (delegate) delegate->OnBrowserPageWillClose(this);
    delegate = nullptr;
    if (onClose) onClose(this);
  }
  void RestoreNavigationHistory(const std::vector<quorvex::NavigationItem>& items, int index) override {
    std::string line = "RestoreNavigationHistory";
    for (const auto& item : items) line += " " + item.url + "|" + item.title;
    calls.push_back(line + " @" + std::to_string(index));
  }
  void NavigateToUrl(const std::string& url) override { calls.push_back("NavigateToUrl " + url); }
  void NavigateToNext() override { calls.push_back("NavigateToNext"); }
  void NavigateToPrev() override { calls.push_back("NavigateToPrev"); }
  void NavigateToIndex(int index) override { calls.push_back("NavigateToIndex " + std::to_string(index)); }
  void IgnoreCertificateError() override {}
  void Reload() override { calls.push_back("Reload"); }
  void SetPageRect(const quorvex::RxIntRect&) override {}
  void SetPageSize(const quorvex::RxIntSize& size) override {
    calls.push_back("SetPageSize " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void InputEvent(const quorvex::BrowserInputEvent& event) override { inputEvents.push_back(event); }
  void BeginSelection(const quorvex::RxIntPoint& p) override {
    calls.push_back("BeginSelection " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void SetSelection(const quorvex::RxIntPoint& begin, const quorvex::RxIntPoint& end) override {
    calls.push_back("SetSelection " + std::to_string(begin.x) + "," + std::to_string(begin.y) + " " +
                    std::to_string(end.x) + "," + std::to_string(end.y));
  }
  void SetActivation(bool active) override {
    calls.push_back(std::string("SetActivation ") + (active ? "1" : "0"));
    activated = active;
  }
  void ExecuteCommand(const std::string& command, const std::string& argument) override {
    const std::string line = "ExecuteCommand " + command + (argument.empty() ? "" : " " + argument);
    calls.push_back(line);
    if (onCommand) onCommand(line);
  }
  void ExecuteExtension(const std::string& action, const std::string& argument) override {
    calls.push_back("ExecuteExtension " + action + " " + argument);
  }
  void SetBrowserMode(BrowserMode mode) override { calls.push_back("SetBrowserMode " + std::to_string(mode)); }
  BrowserMode GetBrowserMode() override { return browserMode; }
  void FindInPage(const std::string& text, bool forward, bool next) override {
    calls.push_back("FindInPage " + text + (forward ? " 1" : " 0") + (next ? " 1" : " 0"));
  }
  void StopFindInPage() override { calls.push_back("StopFindInPage"); }
  void CancelUploadFileChooser() override { calls.push_back("CancelUploadFileChooser"); }
  int GetPageID() override { return pageId; }
  bool IsActivated() const override { return activated; }
  bool IsIncognito() const override { return incognito; }
  const quorvex::RepView::DialogInfo& GetDialogInfo() const override { return dialogInfo; }
  int GetRenderMode() const override { return 0; }
  void EnterFullscreen() override { calls.push_back("EnterFullscreen"); }
  void ExitFullscreen() override { calls.push_back("ExitFullscreen"); }
  quorvex::BrowserPageDelegate* GetDelegate() override { return delegate; }
  quorvex::RepView* GetRepView() override { return repView.get(); }
  quorvex::BrowserFrame* GetFrame() override { return frame; }
};

// Threads: main thread only. Reference counted; the test (and the views
// given it) hold it.
class FakeBrowserFrame final : public quorvex::BrowserFrame {
 public:
  explicit FakeBrowserFrame(quorvex::SmartPointer<quorvex::RepFrame> frame) : repFrame(std::move(frame)) {}

  quorvex::SmartPointer<quorvex::RepFrame> repFrame;
  quorvex::BrowserFrameDelegate* delegate = nullptr;
  quorvex::RxIntRect viewport;
  quorvex::RxIntRect serverPrediction;
  // Client viewports given to SetViewport and to the predictor.
  std::vector<quorvex::RxIntRect> viewportsSet;
  std::vector<quorvex::RxIntRect> predictorViewports;
  std::vector<float> zoomScalesSet;
  // URLs given to Download.
  std::vector<std::string> downloads;
  bool activated = true;

  void SetFrameSize(const quorvex::RxIntSize&) override {}
  void SetZoomScale(float scale) override { zoomScalesSet.push_back(scale); }
  void SetViewport(const quorvex::RxIntRect& rect) override { viewportsSet.push_back(rect); }
  quorvex::RxIntRect GetViewport() override { return viewport; }
  void SyncServerViewportOrigin() override {}
  quorvex::BrowserFrameDelegate* GetDelegate() override { return delegate; }
  std::vector<quorvex::SmartPointer<quorvex::BrowserFrame>> GetChildren() override { return {}; }
  void Download(const std::string& url) override { downloads.push_back(url); }
  void SetClientViewportInPredictor(const quorvex::RxIntRect& rect) override { predictorViewports.push_back(rect); }
  quorvex::RxIntRect GetServerViewportPrediction() override { return serverPrediction; }
  bool IsActivated() const override { return activated; }
  void DumpBrowserFrameHierachy(int) const override {}
  std::string ExecuteJavaScript(const std::string&) override { return ""; }
  void ExecuteJavaScriptAsync(const std::string&, quorvex::Callback<void(const std::string&)> done) override {
    done("");
  }
  quorvex::RepFrame* GetRepFrame() override { return repFrame.get(); }
  const quorvex::RepFrame* GetConstRepFrame() const override { return repFrame.get(); }
};

}  // namespace testing_support
