/*
 * Keeps a flat, saved list of installed apps behind a fixed portal entry, and adds or removes
 * entries on request. Both install routes share one path: a background job runs FetchInto, which
 * fills a Fetched with the JSON record and then the icon, and the main thread turns the result
 * into a link and saves the tree. A direct install runs the main loop until the record is there; a
 * pushed batch is fetched completely first and then posted to the main thread. Jobs work on copied
 * values and reach the manager through weak references, locked on the main thread.
 */
#include "ui/Bookmark/HLAppBookmarkManager.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/system/PlatformUtil.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "ui/Bookmark/HLPushHistory.h"
#include "ui/Utility/HLFetch.h"
#include "ui/Utility/HLServiceHosts.h"
#include "ui/Utility/HLStoreFiles.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

namespace {

constexpr int kVennorClientType = 106;
// 64 MiB, that is 67,108,864 bytes: the size limit handed to ReadOrSetAside for the apps file.
constexpr uint64_t kMaxAppsFileBytes = 64u << 20;
constexpr const char* kOwner = "HLAppBookmarkManager";

// The check LoadRootFolder hands to ReadOrSetAside. It must stay as strict as it is, because
// LoadRootFolder then dereferences the parse result and its dictionary without testing them again.
bool IsPlistDictionary(const std::string& bytes) {
  std::optional<platform::Value> value = platform::PropertyList::Parse(bytes);
  return value && value->DictionaryPtr();
}

// A missing key and a value that is no string both give an empty string, so callers test for empty
// rather than for presence.
std::string Field(const platform::Dictionary& dict, std::string_view key) {
  const std::string* text = dict.Get(key).StringPtr();
  return text ? *text : std::string();
}

// The fields of one pushed value: "id=" gives the product id, the whole
// field "force=1" the force mark.
void ReadPushedApp(const std::string& value, std::string& id, bool& force) {
  size_t start = 0;
  // With "id=42\tforce=1" (13 characters) the first field is 0 to 5, the second 6 to 13, and start
  // becomes 14, which ends the loop. The <= lets an empty value or a trailing tab give one last
  // empty field, which matches nothing.
  while (start <= value.size()) {
    size_t end = value.find('\t', start);
    if (end == std::string::npos) end = value.size();
    std::string_view field(value.data() + start, end - start);
    // substr clamps its length, so a field shorter than three characters is no error. If "id="
    // comes twice the last one counts, and a bare "id=" leaves the id empty, which CheckPushApps
    // skips.
    if (field.substr(0, 3) == "id=") id = std::string(field.substr(3));
    if (field == "force=1") force = true;
    start = end + 1;
  }
}

// The steady clock keeps the measured time right when the wall clock is set meanwhile.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// One app's fetch: the record (or the lack of one), then the icon. A worker
// fills it in; the installing thread takes what came in time, and a link
// installed before its icon came gets the icon later.
struct HLAppBookmarkManager::Fetched {
  std::mutex mutex;
  std::condition_variable cv;
  std::string productId;
  // Tells "still fetching" from "fetched without result"; record is empty in both cases.
  bool recordDone = false;
  // Also set when there was no icon or its fetch failed, so it means finished, not found.
  bool iconDone = false;
  bool abandoned = false;
  std::optional<platform::Dictionary> record;
  platform::ui::Picture icon;
  double recordSeconds = 0;
  double iconSeconds = 0;
  // Set under the mutex and only while iconDone is false. So the icon is either taken by MakeLink
  // or delivered later by FetchInto, with no gap between the two.
  std::weak_ptr<HLAppBookmarkLink> link;  // installed, waiting for its icon
};

namespace {

std::optional<platform::Dictionary> FetchRecord(const std::string& url, const std::string& caFile) {
  HLFetch::Answer answer = HLFetch::Get(url, HLFetch::kMaxRecordBytes, caFile);
  if (!answer.ok) {
    platform::LogWrite("HLAppBookmarkManager record '" + url + "' failed: " + answer.error);
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value json;
  std::string errors;
  // The reader takes a begin and an end pointer, so the body needs no terminator. The object test
  // is needed as well: "[1,2]" parses, but getMemberNames is not allowed on an array.
  if (!reader->parse(answer.body.data(), answer.body.data() + answer.body.size(), &json, &errors) ||
      !json.isObject()) {
    platform::LogWrite("HLAppBookmarkManager record '" + url + "' is no JSON object");
    return std::nullopt;
  }
  platform::Dictionary record;
  for (const std::string& name : json.getMemberNames()) {
    // Only string members are kept: {"name":"A","size":3} gives a record with "name" alone.
    if (json[name].isString()) record.Set(name, json[name].asString());
  }
  return record;
}

}  // namespace

HLAppBookmarkManager::HLAppBookmarkManager(Locations locations, Portal portal)
    : HLBookmarkManager(std::move(locations)), m_portal(std::move(portal)) {}

HLAppBookmarkManager::~HLAppBookmarkManager() { m_jobs.WaitIdle(); }

HLAppBookmarkManager::Portal HLAppBookmarkManager::DefaultPortal() {
  const HLServiceHosts& hosts = HLServiceHosts::Get();
  Portal portal;
  portal.host = hosts.portalHost;
  portal.vennorHost = hosts.vennorHost;
  return portal;
}

std::shared_ptr<HLAppBookmarkManager> HLAppBookmarkManager::AppManager() {
  // The cast to void and the cast back must name the same class; storing the pointer as its base
  // class here would make the cast below invalid.
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLAppBookmarkManager), [] {
    return std::static_pointer_cast<void>(
        platform::Make<HLAppBookmarkManager>(HLBookmarkManager::DefaultLocations(), DefaultPortal()));
  });
  return std::static_pointer_cast<HLAppBookmarkManager>(made);
}

std::shared_ptr<HLAppBookmarkManager> HLAppBookmarkManager::Create(Locations locations, Portal portal) {
  return platform::Make<HLAppBookmarkManager>(std::move(locations), std::move(portal));
}

void HLAppBookmarkManager::DidInit() {
  auto hub = platform::NotificationHub::Default();
  // The observers hold the manager weakly, so a registration does not keep it alive and a
  // notification that arrives after its end does nothing.
  auto weak = WeakSelf<HLAppBookmarkManager>();
  for (const char* name : {notify::kInstallApp, notify::kUninstallApp, notify::kCheckAppInstalled}) {
    m_observations.emplace_back(hub, hub->Observe(nullptr, name, nullptr, [weak](const platform::Notification& note) {
      if (auto self = weak.Lock()) self->OnEngineRequest(note);
    }));
  }
}

// The engine asks on a worker: the tree is asked and changed on the main
// thread while the worker waits (an install at most kInstallWaitMs for its
// record, plus the main thread's own delay).
void HLAppBookmarkManager::OnEngineRequest(const platform::Notification& note) {
  // A missing "result" or an object of another type leaves slot null; the request is still carried
  // out, only its answer is dropped.
  auto slot = std::dynamic_pointer_cast<ZRReplySlot>(note.info.Get("result").ObjectValue());
  std::string productId = Field(note.info, "productId");
  std::string name = note.name;
  auto weak = WeakSelf<HLAppBookmarkManager>();
  // Starts as false so that a manager that is already gone answers "0".
  bool answer = false;
  RunOnMainAndWait(
      [&] {
        auto self = weak.Lock();
        if (!self) return;
        if (name == notify::kInstallApp) {
          answer = self->InstallApp(productId);
        } else if (name == notify::kUninstallApp) {
          answer = self->UninstallApp(productId);
        } else {
          // Only three names are observed in DidInit, so what is left here is the is-installed
          // question. A fourth name there would need its own branch.
          answer = self->IsAppInstalled(productId);
        }
      },
      kInstallWaitMs + 5000);
  if (slot) slot->text = answer ? "1" : "0";
}

bool HLAppBookmarkManager::IsVennor() const {
  const Locations& locations = GetLocations();
  // The callback is optional; without it the client counts as not Vennor, and title, hosts and
  // URLs follow from that.
  return locations.clientType && locations.clientType() == kVennorClientType;
}

std::string HLAppBookmarkManager::PortalTitle() const {
  return IsVennor() ? "Talvo Vennor Portal" : "Talvo World Portal";
}

std::string HLAppBookmarkManager::PortalUrl() const {
  return IsVennor() ? "https://" + m_portal.vennorHost + "/TalvoVennor/portal" : "https://" + m_portal.host + "/APN/";
}

std::string HLAppBookmarkManager::PortalIconUrl() const {
  return "https://" + (IsVennor() ? m_portal.vennorHost : m_portal.host) + "/APN/image/app_icon_cache/" +
         PortalIconFile();
}

std::string HLAppBookmarkManager::RecordUrl(const std::string& productId) const {
  // The encoding keeps the id inside its parameter: the & in "a&b" would otherwise end pid and
  // start a new one.
  return "https://" + (IsVennor() ? m_portal.vennorHost : m_portal.host) +
         "/tconnect/product_info.php?pid=" + HLStringUtils::UrlEncode(productId) + "&fmt=json";
}

std::string HLAppBookmarkManager::PortalIconFile() {
  bool retina = quorvex::IsRetinaDisplay();
  if (quorvex::IsIPad()) return retina ? "portal-420x200.png" : "portal-210x100.png";
  return retina ? "portal-200x200.png" : "portal-100x100.png";
}

// The order is the order of preference: FetchInto takes the first key with a non-empty value. A
// retina screen falls back to the smaller icon, while a plain one never asks for the larger.
std::vector<std::string> HLAppBookmarkManager::RecordIconKeys() {
  bool retina = quorvex::IsRetinaDisplay();
  if (quorvex::IsIPad()) {
    if (retina) return {"icon_420x200", "icon_210x100"};
    return {"icon_210x100"};
  }
  if (retina) return {"icon_200x200", "icon_100x100"};
  return {"icon_100x100"};
}

std::shared_ptr<HLBookmarkFolder> HLAppBookmarkManager::LoadRootFolder() {
  const Locations& locations = GetLocations();
  std::string path = locations.documents.empty() ? std::string() : locations.documents + "/" + kAppsFileName;
  std::shared_ptr<HLBookmarkFolder> root;
  if (std::optional<std::string> bytes =
          HLStoreFiles::ReadOrSetAside(path, kOwner, kMaxAppsFileBytes, IsPlistDictionary)) {
    // The bytes have passed IsPlistDictionary, so both dereferences hold. The parsed value is a
    // temporary that lives until the end of this statement; a dictionary pointer kept longer would
    // dangle.
    root = HLBookmarkFolder::FolderWithDictionary(*platform::PropertyList::Parse(*bytes)->DictionaryPtr(), 0);
  } else {
    root = HLBookmarkFolder::Create();
  }
  // The portal entry is known by its position alone: index 0, if it is an app link. Insert and
  // UninstallApp keep that place for it.
  auto portal = root->EntryCount() > 0 ? std::dynamic_pointer_cast<HLAppBookmarkLink>(root->EntryAtIndex(0)) : nullptr;
  bool created = false;
  if (!portal) {
    portal = HLAppBookmarkLink::Create();
    portal->SetReadOnly(true);
    portal->SetSystem(false);
    root->InsertEntry(portal, 0);
    created = true;
  }
  std::string title = PortalTitle();
  std::string url = PortalUrl();
  // A saved tree may carry the title and URL of the other edition, so both are compared with the
  // current ones at each load.
  if (portal->Title() != title || portal->Url() != url) {
    portal->SetTitle(title);
    portal->SetUrl(url);
  }
  // Saved through the local root, which has not been returned to the caller yet.
  if (created) SaveRootFolder(root);
  if (!portal->AppIcon()) FetchPortalIcon(portal);
  return root;
}

bool HLAppBookmarkManager::SaveRootFolder(const std::shared_ptr<HLBookmarkFolder>& root) {
  const Locations& locations = GetLocations();
  // Without a documents directory the tree lives in memory only, and the save reports false.
  if (locations.documents.empty()) return false;
  return WriteRootFolder(root, locations.documents + "/" + kAppsFileName);
}

// The icon is fetched in the background and set on the main thread, where
// the tree is then written; after a failure the entry stays without icon
// until the next load tries again.
void HLAppBookmarkManager::FetchPortalIcon(const std::shared_ptr<HLAppBookmarkLink>& portal) {
  // URL and trust file are copied here, so the job itself reads nothing from the manager.
  std::string url = PortalIconUrl();
  std::string caFile = GetLocations().caFile;
  auto weak = WeakSelf<HLAppBookmarkManager>();
  std::weak_ptr<HLAppBookmarkLink> weakPortal = portal;
  m_jobs.Post([url, caFile, weak, weakPortal] {
    std::string error;
    platform::ui::Picture icon = HLFetch::GetPicture(url, caFile, &error);
    if (!icon) {
      platform::LogWrite("HLAppBookmarkManager portal icon '" + url + "' failed: " + error);
      return;
    }
    platform::Executor::Main().Post([icon, weak, weakPortal] {
      auto self = weak.Lock();
      auto portal = weakPortal.lock();
      // Things may have changed during the fetch: the manager or the entry can be gone, or the
      // entry can already have an icon. Then the fetched one is dropped.
      if (!self || !portal || portal->AppIcon()) return;
      auto root = self->RootFolder();
      // The entry must still be the first of the current root; an icon for an entry that was
      // replaced would cause a pointless save.
      if (root->EntryCount() == 0 || root->EntryAtIndex(0) != portal) return;
      portal->SetAppIcon(icon);
      portal->MarkDirty();
      self->Save();
    });
  });
}

std::optional<platform::Dictionary> HLAppBookmarkManager::GetAppData(const std::string& productId) {
  PLATFORM_NOT_MAIN();
  return FetchRecord(RecordUrl(productId), GetLocations().caFile);
}

// Runs on a worker: the record, then the icon the record names for this
// device (fetched as named). Holds no manager.
void HLAppBookmarkManager::FetchInto(const std::shared_ptr<Fetched>& fetched, const std::string& recordUrl,
                                     const std::string& caFile, const std::vector<std::string>& iconKeys,
                                     const platform::Weak<HLAppBookmarkManager>& manager) {
  auto start = std::chrono::steady_clock::now();
  std::optional<platform::Dictionary> record = FetchRecord(recordUrl, caFile);
  std::string iconUrl;
  {
    // The record is published before the icon fetch begins, so a waiting install can go on without
    // the icon. The lock ends with this block and is not held during the network access that
    // follows.
    std::lock_guard<std::mutex> lock(fetched->mutex);
    fetched->record = record;
    fetched->recordSeconds = SecondsSince(start);
    fetched->recordDone = true;
    fetched->cv.notify_all();
  }
  platform::Executor::Main().Post([] {});  // a waiting main loop looks again
  if (record) {
    for (const std::string& key : iconKeys) {
      // On a retina phone, a record with only "icon_100x100" gives an empty first value and the
      // loop goes on to the second key.
      iconUrl = Field(*record, key);
      if (!iconUrl.empty()) break;
    }
  }
  // The clock is restarted so that iconSeconds covers the icon alone; without an icon URL it stays
  // close to zero.
  start = std::chrono::steady_clock::now();
  platform::ui::Picture icon;
  if (!iconUrl.empty()) {
    std::string error;
    icon = HLFetch::GetPicture(iconUrl, caFile, &error);
    if (!icon) platform::LogWrite("HLAppBookmarkManager icon '" + iconUrl + "' failed: " + error);
  }
  std::shared_ptr<HLAppBookmarkLink> waiting;
  {
    std::lock_guard<std::mutex> lock(fetched->mutex);
    fetched->icon = icon;
    fetched->iconSeconds = SecondsSince(start);
    fetched->iconDone = true;
    // Read in the same locked block that sets iconDone. InstallApp tests iconDone and sets link
    // under this lock too, so one side always sees what the other did.
    waiting = fetched->link.lock();
    fetched->cv.notify_all();
  }
  if (waiting && icon) {
    // Installed before its icon came: set now, and the tree written.
    platform::Executor::Main().Post([waiting, icon, manager] {
      // This cannot run before the link is inserted, since InstallApp keeps the main thread from
      // setting the link until Insert has put it into the tree. A link that has no parent gets no
      // icon and causes no save.
      if (waiting->AppIcon() || !waiting->Parent()) return;
      waiting->SetAppIcon(icon);
      waiting->MarkDirty();
      if (auto self = manager.Lock()) self->Save();
    });
  }
}

// AppCount includes the portal entry, so it is the index behind the last app: with the portal and
// two apps it is 3.
bool HLAppBookmarkManager::InstallApp(const std::string& productId) { return InstallApp(productId, AppCount()); }

bool HLAppBookmarkManager::InstallApp(const std::string& productId, size_t index) {
  PLATFORM_MAIN_ONLY();
  // An installed app is neither fetched again nor moved; index is ignored then.
  if (IsAppInstalled(productId)) return true;
  auto fetched = std::make_shared<Fetched>();
  fetched->productId = productId;
  // Everything the worker needs is copied on the main thread. It shares ownership of fetched, so
  // it can finish its writes after this call has given up waiting.
  m_jobs.Post([fetched, url = RecordUrl(productId), caFile = GetLocations().caFile, keys = RecordIconKeys(),
               weak = WeakSelf<HLAppBookmarkManager>()] { FetchInto(fetched, url, caFile, keys, weak); });
  // The fetcher answers through the main loop, so the wait runs it.
  auto recordDone = [&] {
    std::lock_guard<std::mutex> lock(fetched->mutex);
    return fetched->recordDone;
  };
  // Other main-thread work goes on during this wait, so the tree can change before the call
  // returns. The predicate takes the lock only for the moment of its test.
  platform::RunLoop::Main().RunUntil(recordDone, std::chrono::milliseconds(kInstallWaitMs));
  std::unique_lock<std::mutex> lock(fetched->mutex);
  // Tested again under the lock: a record that came just after the time ran out still counts. The
  // log tells a missing record from a late one.
  if (!fetched->recordDone || !fetched->record) {
    fetched->abandoned = true;
    platform::LogWrite("HLAppBookmarkManager installApp:" + productId + " failed: " +
                       (fetched->recordDone ? "no product record" : "no product record in time"));
    return false;
  }
  auto link = MakeLink(*fetched);
  // A link whose icon is still on its way is left here for FetchInto to complete.
  if (!fetched->iconDone) fetched->link = link;
  // The icon's fetch may still be writing its time: read both under the lock.
  const double recordSeconds = fetched->recordSeconds;
  // Still 0 if the icon has not arrived, and then logged as 0.
  const double iconSeconds = fetched->iconSeconds;
  // Released before Insert, which saves the tree; the worker would otherwise have to wait for that
  // before it could hand over its icon.
  lock.unlock();
  Insert(link, index);
  char seconds[96];
  snprintf(seconds, sizeof seconds, "  queryApp:%f sec  queryLogo:%f sec", recordSeconds, iconSeconds);
  platform::LogWrite("INFO: HLAppBookmarkManager installApp:" + productId + seconds);
  return true;
}

// Called with the fetch's lock held.
std::shared_ptr<HLAppBookmarkLink> HLAppBookmarkManager::MakeLink(const Fetched& fetched) {
  // The record must be present, since it is dereferenced below; both callers test that first. A
  // record without "name" or "url" gives a link with an empty title or URL.
  auto link = HLAppBookmarkLink::Create();
  link->SetProductId(fetched.productId);
  link->SetTitle(Field(*fetched.record, "name"));
  link->SetUrl(Field(*fetched.record, "url"));
  link->SetReadOnly(false);
  link->SetSystem(false);
  link->SetIsNew(true);
  if (fetched.iconDone && fetched.icon) link->SetAppIcon(fetched.icon);
  return link;
}

void HLAppBookmarkManager::Insert(const std::shared_ptr<HLAppBookmarkLink>& link, size_t index) {
  auto root = RootFolder();
  // Index 0 belongs to the portal entry: 0 and 1 both insert at 1, and 2 stays 2.
  root->InsertEntry(link, index == 0 ? 1 : index);
  Save();
}

bool HLAppBookmarkManager::UninstallApp(const std::string& productId) {
  PLATFORM_MAIN_ONLY();
  auto root = RootFolder();
  for (const auto& child : root->Children()) {
    auto app = std::dynamic_pointer_cast<HLAppBookmarkLink>(child);
    // The comparison with entry 0 protects the portal entry even if the given id equals its
    // product id.
    if (app && app != root->EntryAtIndex(0) && app->ProductId() == productId) {
      root->RemoveEntry(app);
      // Leaving at once keeps the loop from stepping on through a list that has just changed. At
      // most one entry is removed.
      break;
    }
  }
  Save();
  return true;
}

bool HLAppBookmarkManager::IsAppInstalled(const std::string& productId) {
  PLATFORM_MAIN_ONLY();
  for (const auto& child : RootFolder()->Children()) {
    // Entries that are no app links are passed over; the ids must match exactly, including case.
    auto app = std::dynamic_pointer_cast<HLAppBookmarkLink>(child);
    if (app && app->ProductId() == productId) return true;
  }
  return false;
}

size_t HLAppBookmarkManager::AppCount() {
  PLATFORM_MAIN_ONLY();
  return RootFolder()->EntryCount();
}

std::string HLAppBookmarkManager::PushHistoryPath() const {
  const Locations& locations = GetLocations();
  // An empty path stands for no caches directory; ClearPushAppsHistory tests for it.
  return locations.caches.empty() ? std::string() : locations.caches + "/" + kPushFileName;
}

void HLAppBookmarkManager::ClearPushAppsHistory() {
  PLATFORM_MAIN_ONLY();
  std::string path = PushHistoryPath();
  // The result is not checked, so clearing a history that does not exist is no error.
  if (!path.empty()) unlink(path.c_str());
}

// The configuration values are read here; the history is read and the new
// apps fetched by a background job; they are installed on the main thread,
// the tree written before the history. A check while one runs runs after
// it.
void HLAppBookmarkManager::CheckPushApps() {
  PLATFORM_MAIN_ONLY();
  if (m_pushes > 0) {
    // A flag, not a count: three checks during one run lead to a single further run.
    m_pushAgain = true;
    return;
  }
  if (!GetLocations().corvelData) return;
  std::vector<std::string> versions = GetLocations().corvelData("push_apps_version");
  // Without a version nothing is pushed, even if "push_apps" has values.
  if (versions.empty()) return;
  std::vector<std::string> values = GetLocations().corvelData("push_apps");
  std::vector<std::string> installed;
  // The tree belongs to the main thread, so the job gets a copy of the installed ids.
  for (const auto& child : RootFolder()->Children()) {
    if (auto app = std::dynamic_pointer_cast<HLAppBookmarkLink>(child)) installed.push_back(app->ProductId());
  }
  // Taken back by the task posted at the end of the job; until then Idle answers false and further
  // checks are put off.
  ++m_pushes;
  struct Run {
    std::string path;
    std::string version;
    std::vector<std::string> values;
    std::vector<std::string> installed;
    std::string caFile;
    std::vector<std::string> iconKeys;
    std::vector<std::pair<std::string, std::string>> urls;  // product id, record URL
  };
  auto run = std::make_shared<Run>();
  run->path = PushHistoryPath();
  run->version = versions.front();
  run->values = std::move(values);
  run->installed = std::move(installed);
  run->caFile = GetLocations().caFile;
  run->iconKeys = RecordIconKeys();
  for (const std::string& value : run->values) {
    std::string id;
    bool force = false;
    ReadPushedApp(value, id, force);
    // One entry for each value with an id, in the same order. The job must skip the same values
    // for its counter to match: "id=a", "force=1", "id=b" give the URLs of a and b at 0 and 1.
    if (!id.empty()) run->urls.emplace_back(id, RecordUrl(id));
  }
  auto weak = WeakSelf<HLAppBookmarkManager>();
  m_jobs.Post([run, weak] {
    HLPushHistory history = HLPushHistory::Read(run->path, kOwner);
    std::vector<std::shared_ptr<Fetched>> fetched;
    bool apply = history.Accepts(run->version);
    if (apply) {
      history.version = run->version;
      size_t next = 0;
      for (const std::string& value : run->values) {
        std::string id;
        bool force = false;
        ReadPushedApp(value, id, force);
        if (id.empty()) continue;
        std::string url = run->urls[next++].second;
        bool install = false;
        // An id not in the history is installed with or without the force mark; a known one only
        // with it. So an app the user removed stays away until it is pushed with "force=1".
        if (!history.Contains(id)) {
          history.list.push_back(id);
          install = true;
        } else {
          install = force;
        }
        bool present = std::find(run->installed.begin(), run->installed.end(), id) != run->installed.end();
        // An app already in the tree is not fetched again, even when forced, but a new id has
        // entered the history by now.
        if (!install || present) continue;
        auto one = std::make_shared<Fetched>();
        one->productId = id;
        // Runs in this job, so record and icon are both finished on return. No link is ever left
        // waiting in one, so the late-icon step does not apply and an empty manager reference will
        // do.
        FetchInto(one, url, run->caFile, run->iconKeys, {});
        fetched.push_back(one);
      }
    }
    // Posted even when the version was not accepted, because the count must go down and a check
    // that was put off must still run.
    platform::Executor::Main().Post([run, weak, apply, history = std::move(history), fetched = std::move(fetched)] {
      auto self = weak.Lock();
      if (!self) return;
      --self->m_pushes;
      if (apply) {
        for (const auto& one : fetched) {
          // Asked again because the copied ids may be out of date, and because a forced id listed
          // twice is fetched twice: the second is dropped here.
          if (!one->record || self->IsAppInstalled(one->productId)) continue;
          auto root = self->RootFolder();
          // Inserted directly rather than through Insert, so that the whole batch is saved once,
          // below.
          root->InsertEntry(self->MakeLink(*one), root->EntryCount());
        }
        self->Save();
        // If the program ends between the two writes, the next check finds the apps in the tree
        // and skips them. In the reverse order they could be in the history without ever having
        // been installed.
        history.Write(run->path);
      }
      if (self->m_pushAgain) {
        // Cleared before the new check, or the end of that run would start yet another.
        self->m_pushAgain = false;
        self->CheckPushApps();
      }
    });
  });
}

}  // namespace talvo
