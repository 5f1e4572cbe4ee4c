/*
 * Makes download managers through a replaceable factory guarded by a lock, and hands out the
 * shared video proxy.
 */
#include "clientlib/ZRNeighbours.h"

#include <mutex>

#include "platform/foundation/Environment.h"

namespace talvo {

namespace {
std::mutex s_factoryLock;
ZRDownloadManager::Factory& DownloadManagerFactory() {
  static ZRDownloadManager::Factory factory;
  return factory;
}
}  // namespace

void ZRDownloadManager::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> hold(s_factoryLock);
  DownloadManagerFactory() = std::move(factory);
}

std::unique_ptr<ZRDownloadManager> ZRDownloadManager::Make(const std::string& rootDirPath) {
  Factory factory;
  {
    // The factory is copied under the lock and run after its release, so a factory may itself call
    // SetFactory or Make without deadlocking.
    std::lock_guard<std::mutex> hold(s_factoryLock);
    factory = DownloadManagerFactory();
  }
  if (factory) return factory(rootDirPath);
  return std::make_unique<ZRDownloadManager>();
}

std::shared_ptr<ZRVideoProxy> ZRVideoProxy::Shared() { return platform::Singleton<ZRVideoProxy>::Shared(); }

}  // namespace talvo
