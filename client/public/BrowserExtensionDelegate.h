#pragma once

#include <string>

namespace quorvex {

// The embedder's extension store. Add and Remove come from web pages on the
// session's socket thread; the export runs on the main thread and is filled
// before it returns. Not owned.
class BrowserExtensionDelegate {
 public:
  // The JSON text of one extension.
  virtual void OnBrowserExtensionAdd(const std::string& json) = 0;
  virtual void OnBrowserExtensionRemove(const std::string& extensionId) = 0;
  virtual void OnBrowserExtensionExport(std::string& list) = 0;

 protected:
  ~BrowserExtensionDelegate() = default;
};

}  // namespace quorvex
