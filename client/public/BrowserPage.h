#pragma once

#include <string>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

class BrowserPage;
class RepView;

// What a page reports to its embedder, on the main thread and only while the
// page is open. So far the page's life: creation, activation, the rebuild of
// its view on a new session and its close.
class BrowserPageDelegate {
 public:
  virtual void OnBrowserPageDidCreate(BrowserPage* /*page*/) {}
  // The last call the delegate gets from this page.
  virtual void OnBrowserPageWillClose(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidActivate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageWillDeactivate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageWillRecreate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidRecreate(BrowserPage* /*page*/) {}

 protected:
  ~BrowserPageDelegate() = default;
};

// Makes the delegate of each new page, asked once just before the page
// exists (main thread). The page does not own what it returns.
class BrowserPageDelegateFactory {
 public:
  struct PageCreateInfo {
    // Empty for a page the server opened.
    std::string url;
    bool fromServer = false;
    // Always true for a page the client makes; the view's activation for one
    // the server opened.
    bool initiallyActivated = false;
    // What the embedder passed to NewPage (its page view); null for a page
    // the server opened.
    void* creator = nullptr;
  };
  virtual BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo& info) = 0;

 protected:
  ~BrowserPageDelegateFactory() = default;
};

// One remote page (a tab, or a dialog window the server opened) as the
// embedder holds it. Made by BrowserClient::NewPage or when the server opens
// a page.
// Threads: main thread only. Reference counted; the page holds itself until
// Close, and the browser client lists it while it is open.
class BrowserPage : public SmartObjectBase {
 public:
  // The page's user-agent mode: the view's values 0, 1 and 2.
  enum BrowserMode : int32_t { kBrowserModeDesktop = 0, kBrowserModeDefault = 1, kBrowserModeMobile = 2 };

  // Closes the page for good; a second call does nothing.
  virtual void Close() = 0;
  virtual void Reload() = 0;
  virtual void SetActivation(bool active) = 0;
  // The page's number, fixed at creation.
  virtual int GetPageID() = 0;
  virtual bool IsActivated() const = 0;
  // Null once the page is closed.
  virtual BrowserPageDelegate* GetDelegate() = 0;
  // The replicated view (no reference is counted for the caller).
  virtual RepView* GetRepView() = 0;
};

}  // namespace quorvex
