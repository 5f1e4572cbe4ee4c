#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/SerialQueue.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Utility/HLBackgroundJobs.h"

namespace talvo {

// The app portal's tree: a flat root whose first child is the portal entry
// and whose other children are the installed apps, kept in
// documents/"userApps2.plist". Installs fetch the app's product record and
// icon from the portal host over https; the engine's install, uninstall and
// is-installed requests arrive as the client library's notifications with a
// "result" slot; apps the configuration server pushes are installed once per
// pushed version (history caches/"pushApps.plist").
//
// No network on the main thread: the portal icon, pushed apps and late
// icons are fetched by background jobs and put into the tree on the main
// thread; an install on the main thread waits at most kInstallWaitMs for
// its record (fetched on a worker) and fails after that.
//
// Threads: RootFolder from any thread (as the base); everything else on the
// main thread (checked), except GetAppData (any thread but the main thread)
// and the engine's notifications (any thread; the tree work is done on the
// main thread while the poster waits). Ownership: AppManager belongs to the
// kit's Environment; Create makes one the caller owns. Dying, the manager
// waits for its background jobs.
class HLAppBookmarkManager : public HLBookmarkManager {
 public:
  static constexpr const char* kAppsFileName = "userApps2.plist";
  static constexpr const char* kPushFileName = "pushApps.plist";
  static constexpr long kInstallWaitMs = 10000;

  // Where the portal is (the trust file and the configuration server's
  // values come with the locations).
  struct Portal {
    std::string host;        // the portal ("host" or "host:port")
    std::string vennorHost;  // the Vennor edition's site
  };

  static std::shared_ptr<HLAppBookmarkManager> AppManager();
  static std::shared_ptr<HLAppBookmarkManager> Create(Locations locations, Portal portal);
  static Portal DefaultPortal();
  ~HLAppBookmarkManager() override;

  // documents/"userApps2.plist" with the portal entry first, its title and
  // URL those of the edition. A new portal entry is written at once; one
  // without icon gets it from a background fetch (then the tree is written).
  std::shared_ptr<HLBookmarkFolder> LoadRootFolder() override;
  bool SaveRootFolder(const std::shared_ptr<HLBookmarkFolder>& root) override;

  bool IsVennor() const;
  std::string PortalTitle() const;
  std::string PortalUrl() const;
  std::string PortalIconUrl() const;
  // The product id percent-encoded as one query value.
  std::string RecordUrl(const std::string& productId) const;
  // "portal-420x200.png" and so on, by idiom and screen scale.
  static std::string PortalIconFile();
  // The record's icon members to try, by idiom and screen scale.
  static std::vector<std::string> RecordIconKeys();

  // The parsed product record, or none. Blocks; never on the main thread.
  std::optional<platform::Dictionary> GetAppData(const std::string& productId);

  // At the end.
  bool InstallApp(const std::string& productId);
  // Index 0 inserts second (the portal entry stays first). True when the app
  // is installed afterwards.
  bool InstallApp(const std::string& productId, size_t index);
  // True whether or not it was installed.
  bool UninstallApp(const std::string& productId);
  bool IsAppInstalled(const std::string& productId);
  // The portal entry included.
  size_t AppCount();

  // Reads the pushed list on the calling (main) thread, fetches the new
  // apps in the background and installs them on the main thread.
  void CheckPushApps();
  void ClearPushAppsHistory();

  // Whether no install, icon fetch or push runs.
  bool Idle() const { return m_jobs.Idle() && m_pushes == 0; }

 protected:
  HLAppBookmarkManager(Locations locations, Portal portal);
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  struct Fetched;
  void FetchPortalIcon(const std::shared_ptr<HLAppBookmarkLink>& portal);
  static void FetchInto(const std::shared_ptr<Fetched>& fetched, const std::string& recordUrl,
                        const std::string& caFile, const std::vector<std::string>& iconKeys,
                        const platform::Weak<HLAppBookmarkManager>& manager);
  static std::shared_ptr<HLAppBookmarkLink> MakeLink(const Fetched& fetched);
  void Insert(const std::shared_ptr<HLAppBookmarkLink>& link, size_t index);
  void OnEngineRequest(const platform::Notification& note);
  std::string PushHistoryPath() const;

  const Portal m_portal;
  HLBackgroundJobs m_jobs;
  int m_pushes = 0;         // push runs not yet installed (main thread)
  bool m_pushAgain = false;  // a check asked for while one ran
  std::vector<platform::Observation> m_observations;
};

}  // namespace talvo
