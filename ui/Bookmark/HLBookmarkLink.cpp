/*
 * Builds four kinds of link from dictionaries, turns links back into dictionaries, and swaps a
 * link's shared icon for its site's icon once the cache has one. The factories make an empty
 * object and fill it through setters, so a URL read from a dictionary passes through SetUrl and
 * may start a wait for the icon. The cache's notice reaches OnFaviconUpdated, which announces an
 * update; the picture itself is drawn and stored later, when Icon() is called. App and ad pictures
 * carry their PNG bytes along, so reading and saving again need not encode them.
 */
#include "ui/Bookmark/HLBookmarkLink.h"

#include <algorithm>
#include <iterator>

#include "platform/foundation/Device.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/Utility/HLImageUtils.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string StringOf(const platform::Dictionary& dict, std::string_view key) {
  const std::string* text = dict.Get(key).StringPtr();
  return text ? *text : std::string();
}

platform::ui::Picture PictureOfData(const platform::Value& value) {
  std::optional<platform::Bytes> bytes = value.Get<platform::Bytes>();
  if (!bytes || bytes->empty()) return {};
  return HLImageUtils::PictureFromBytes(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The size test comes first because std::equal reads eight bytes from the data without checking
// its end.
bool IsPng(const platform::Bytes& bytes) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() > sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

}  // namespace

HLPngPicture HLPngPicture::FromData(const platform::Value& value) {
  HLPngPicture icon(PictureOfData(value));
  if (icon.m_picture) {
    // Only PNG bytes are kept. A JPEG value gives a picture with m_png null, and the first
    // SetPngData then encodes it.
    std::optional<platform::Bytes> bytes = value.Get<platform::Bytes>();
    if (bytes && IsPng(*bytes)) icon.m_png = std::make_shared<const platform::Bytes>(std::move(*bytes));
  }
  return icon;
}

// Fills m_png on first use although const, hence the mutable member. If encoding fails, the key is
// left unset and m_png stays null, so the next save tries again.
void HLPngPicture::SetPngData(platform::Dictionary& dict, const char* key) const {
  if (!m_picture) return;
  if (!m_png) {
    std::string png = HLImageUtils::PngData(m_picture);
    if (png.empty()) return;
    m_png = std::make_shared<const platform::Bytes>(png.begin(), png.end());
  }
  dict.Set(key, *m_png);
}

std::shared_ptr<HLBookmarkLink> HLBookmarkLink::Create() { return platform::Make<HLBookmarkLink>(); }

// Icon() compares against this shared picture to tell whether the site's icon is still to be
// found.
void HLBookmarkLink::DidInit() { m_icon = LinkIcon(); }

// Shared by plain and app links. "sync" is left out because only LinkWithDictionary of the plain
// link reads it.
void HLBookmarkLink::ReadLinkKeys(const platform::Dictionary& dict) {
  SetTitle(StringOf(dict, "label"));
  SetUrl(StringOf(dict, "url"));
  SetReadOnly(dict.Get("readOnly").AsBool());
  SetFromServer(dict.Get("fromServer").AsBool());
}

std::shared_ptr<HLBookmarkLink> HLBookmarkLink::LinkWithDictionary(const platform::Dictionary& dict) {
  auto link = Create();
  link->ReadLinkKeys(dict);
  link->SetSync(dict.Get("sync").AsBool());
  return link;
}

void HLBookmarkLink::SetUrl(const std::string& url) {
  // A fresh link has an empty URL, so a dictionary without "url" stops here: no update is sent and
  // no wait starts.
  if (url == m_url) return;
  m_url = url;
  if (Parent()) NotifyUpdate();
  // Only a URL with a site can ever get an icon.
  if (!HLFaviconCacheManager::SiteKey(m_url)) return;
  auto cache = HLFaviconCacheManager::DefaultManager();
  // One wait is enough: OnFaviconUpdated reads m_url when the notice arrives, so a wait begun for
  // an earlier URL also serves the new one.
  if (cache->FaviconForUrl(m_url) || m_faviconObservation.Active()) return;
  auto hub = platform::NotificationHub::Default();
  auto id = hub->Observe(Self(), HLFaviconCacheManager::kGetFavicon, nullptr,
                         [weak = WeakSelf<HLBookmarkLink>()](const platform::Notification& note) {
                           if (auto self = weak.Lock()) self->OnFaviconUpdated(note);
                         });
  m_faviconObservation = platform::Observation(hub, id);
}

void HLBookmarkLink::OnFaviconUpdated(const platform::Notification& note) {
  const std::string* site = note.info.Get("site").StringPtr();
  // The substring test is only a first filter, since a site's name may also occur in another URL's
  // query. The cache lookup below decides, and until it succeeds the wait goes on.
  if (!site || m_url.find(*site) == std::string::npos) return;
  if (!HLFaviconCacheManager::DefaultManager()->FaviconForUrl(m_url)) return;
  NotifyUpdate();
  m_faviconObservation.Reset();
}

platform::ui::Picture HLBookmarkLink::Icon() {
  // Once another icon is stored, it is returned as it is and the cache is not asked.
  if (!SameImage(m_icon, LinkIcon())) return m_icon;
  if (!HLFaviconCacheManager::SiteKey(m_url)) return m_icon;
  platform::ui::Picture site = HLFaviconCacheManager::DefaultManager()->FaviconForUrl(m_url);
  if (!site) return m_icon;
  platform::ui::Picture drawn =
      HLImageUtils::Redrawn(site, kIconPoints, kIconPoints, platform::CurrentDeviceProfile().screenScale);
  if (!drawn) return m_icon;
  // Storing the drawn picture makes later calls return at the first test. A failed lookup or
  // redraw stores nothing, so the next call tries again.
  SetIcon(drawn);
  return drawn;
}

platform::Dictionary HLBookmarkLink::DictionaryRepresentation() const {
  platform::Dictionary dict = HLBookmarkEntry::DictionaryRepresentation();
  dict.Set("url", m_url);
  dict.Set("fromServer", m_fromServer);
  dict.Set("sync", m_sync);
  return dict;
}

std::shared_ptr<HLAppBookmarkLink> HLAppBookmarkLink::Create() { return platform::Make<HLAppBookmarkLink>(); }

std::shared_ptr<HLAppBookmarkLink> HLAppBookmarkLink::LinkWithDictionary(const platform::Dictionary& dict) {
  auto link = Create();
  link->ReadLinkKeys(dict);
  link->SetProductId(StringOf(dict, "productId"));
  link->SetIsNew(dict.Get("isNew").AsBool());
  // Assigned directly, because SetAppIcon takes only a picture and would lose the PNG bytes read
  // here.
  link->m_appIcon = HLPngPicture::FromData(dict.Get("appIcon"));
  link->SetAppIconColor(StringOf(dict, "appIconColor"));
  return link;
}

platform::Dictionary HLAppBookmarkLink::DictionaryRepresentation() const {
  platform::Dictionary dict = HLBookmarkLink::DictionaryRepresentation();
  dict.Set("productId", m_productId);
  dict.Set("isNew", m_isNew);
  m_appIcon.SetPngData(dict, "appIcon");
  // An unset colour writes no key, and StringOf reads the missing key back as empty.
  if (!m_appIconColor.empty()) dict.Set("appIconColor", m_appIconColor);
  return dict;
}

std::shared_ptr<HLAdBookmarkLink> HLAdBookmarkLink::Create() { return platform::Make<HLAdBookmarkLink>(); }

// Does not use ReadLinkKeys, which would take the read-only and from-server flags from the
// dictionary.
std::shared_ptr<HLAdBookmarkLink> HLAdBookmarkLink::LinkWithDictionary(const platform::Dictionary& dict) {
  auto link = Create();
  link->SetTitle(StringOf(dict, "label"));
  link->SetUrl(StringOf(dict, "url"));
  if (dict.Contains("adIconUrl")) link->SetAdIconUrl(StringOf(dict, "adIconUrl"));
  link->m_adIcon = HLPngPicture::FromData(dict.Get("adIcon"));
  link->SetFromServer(true);
  link->SetReadOnly(true);
  return link;
}

platform::Dictionary HLAdBookmarkLink::DictionaryRepresentation() const {
  platform::Dictionary dict = HLBookmarkLink::DictionaryRepresentation();
  // For an ad without icon or icon URL, this key is the only difference from a plain link's
  // dictionary. LinkWithDictionary does not read it.
  dict.Set("isAdBookmark", true);
  if (!m_adIconUrl.empty()) dict.Set("adIconUrl", m_adIconUrl);
  m_adIcon.SetPngData(dict, "adIcon");
  return dict;
}

std::shared_ptr<HLDiscoverBookmarkLink> HLDiscoverBookmarkLink::LinkWithDictionary(
    const platform::Dictionary& item) {
  auto link = platform::Make<HLDiscoverBookmarkLink>();
  // Replaces the shared icon set in DidInit, so Icon() does not take this link for one still
  // waiting for its site's icon.
  link->m_icon = {};
  link->m_source = HLStringUtils::DecodeHtmlCharacterReferences(StringOf(item, "source_display_name"));
  link->m_content = HLStringUtils::DecodeHtmlCharacterReferences(StringOf(item, "content"));
  link->SetUrl(StringOf(item, "url"));
  // A "thumbnail" that is missing or not an object leaves the thumbnail URL empty.
  if (const platform::Dictionary* thumbnail = item.Get("thumbnail").DictionaryPtr()) {
    link->m_thumbnail = StringOf(*thumbnail, "url");
  }
  link->m_promoted = item.Contains("promoted") && item.Get("promoted").AsInt() != 0;
  return link;
}

}  // namespace talvo
