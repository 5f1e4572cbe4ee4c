#pragma once

#include <memory>
#include <string>

#include "platform/foundation/NotificationHub.h"
#include "ui/Bookmark/HLBookmarkEntry.h"

namespace talvo {

// A link of the bookmark tree. Its icon starts as the shared link icon and
// becomes the site's icon from the site-icon cache, drawn at 20 x 20 points,
// once the cache has one; until then a link with a site waits for the
// cache's arrival notice. Threads and ownership: as HLBookmarkEntry.
class HLBookmarkLink : public HLBookmarkEntry {
 public:
  static std::shared_ptr<HLBookmarkLink> Create();
  // "label", "url", "readOnly", "fromServer", "sync" (missing flags off).
  static std::shared_ptr<HLBookmarkLink> LinkWithDictionary(const platform::Dictionary& dict);

  const std::string& Url() const { return m_url; }
  // An equal URL changes nothing; otherwise kUpdate when in a folder, and the
  // site's icon is asked for (and waited for when the cache has none yet).
  void SetUrl(const std::string& url);
  bool FromServer() const { return m_fromServer; }
  void SetFromServer(bool on) { m_fromServer = on; }

  // The stored icon; while that is the shared link icon, the site's icon
  // (redrawn at 20 x 20 points and stored) as soon as the cache has it.
  platform::ui::Picture Icon() override;
  // Entry keys plus "url", "fromServer", "sync".
  platform::Dictionary DictionaryRepresentation() const override;

  // Site icon edge of the drawn icon, in points.
  static constexpr double kIconPoints = 20;

 protected:
  HLBookmarkLink() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void ReadLinkKeys(const platform::Dictionary& dict);

 private:
  void OnFaviconUpdated(const platform::Notification& note);

  std::string m_url;
  bool m_fromServer = false;
  platform::Observation m_faviconObservation;
};

// A picture with the PNG bytes that stand for it in a property list: the
// bytes it was read from, or, for a picture set otherwise, its encoding made
// at the first save and kept, so a save does not encode it again.
// Threads: as the tree it is part of.
class HLPngPicture {
 public:
  HLPngPicture() = default;
  explicit HLPngPicture(platform::ui::Picture picture) : m_picture(std::move(picture)) {}
  // A property list's data value: the picture decoded from it, the bytes
  // kept when they are PNG (any other format is encoded as PNG when saved).
  static HLPngPicture FromData(const platform::Value& value);

  const platform::ui::Picture& Picture() const { return m_picture; }
  // Sets key to the PNG bytes; nothing when there is no picture or it
  // cannot be encoded.
  void SetPngData(platform::Dictionary& dict, const char* key) const;

 private:
  platform::ui::Picture m_picture;
  mutable std::shared_ptr<const platform::Bytes> m_png;
};

// A link of the app portal: product id, the app's own icon and tile colour
// ("#RRGGBBAA", empty when unset), and its "new" tag.
class HLAppBookmarkLink : public HLBookmarkLink {
 public:
  static std::shared_ptr<HLAppBookmarkLink> Create();
  // Link keys but "sync", plus "productId", "isNew", "appIcon" (PNG data),
  // "appIconColor".
  static std::shared_ptr<HLAppBookmarkLink> LinkWithDictionary(const platform::Dictionary& dict);

  const std::string& ProductId() const { return m_productId; }
  void SetProductId(const std::string& id) { m_productId = id; }
  const platform::ui::Picture& AppIcon() const { return m_appIcon.Picture(); }
  void SetAppIcon(const platform::ui::Picture& icon) { m_appIcon = HLPngPicture(icon); }
  const std::string& AppIconColor() const { return m_appIconColor; }
  void SetAppIconColor(const std::string& color) { m_appIconColor = color; }
  bool IsNew() const { return m_isNew; }
  void SetIsNew(bool on) { m_isNew = on; }

  platform::Dictionary DictionaryRepresentation() const override;

 protected:
  HLAppBookmarkLink() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_productId;
  HLPngPicture m_appIcon;
  std::string m_appIconColor;
  bool m_isNew = false;
};

// A link the configuration server placed as an advertisement: always
// read-only and from the server, always last in its folder.
class HLAdBookmarkLink : public HLBookmarkLink {
 public:
  static std::shared_ptr<HLAdBookmarkLink> Create();
  // "label", "url", "adIconUrl", "adIcon"; read-only and from the server
  // whatever the dictionary says.
  static std::shared_ptr<HLAdBookmarkLink> LinkWithDictionary(const platform::Dictionary& dict);

  const std::string& AdIconUrl() const { return m_adIconUrl; }
  void SetAdIconUrl(const std::string& url) { m_adIconUrl = url; }
  const platform::ui::Picture& AdIcon() const { return m_adIcon.Picture(); }
  void SetAdIcon(const platform::ui::Picture& icon) { m_adIcon = HLPngPicture(icon); }

  platform::Dictionary DictionaryRepresentation() const override;

 protected:
  HLAdBookmarkLink() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_adIconUrl;
  HLPngPicture m_adIcon;
};

// A link made from one item of the start page's discover feed.
class HLDiscoverBookmarkLink : public HLBookmarkLink {
 public:
  // From the feed item's object: "source_display_name" and "content" (HTML
  // character references decoded), "url", the "url" of a "thumbnail"
  // object, "promoted" (set when present and not 0). No icon.
  static std::shared_ptr<HLDiscoverBookmarkLink> LinkWithDictionary(const platform::Dictionary& item);

  const std::string& Source() const { return m_source; }
  const std::string& Content() const { return m_content; }
  const std::string& Thumbnail() const { return m_thumbnail; }
  bool Promoted() const { return m_promoted; }

 protected:
  HLDiscoverBookmarkLink() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_source;
  std::string m_content;
  std::string m_thumbnail;
  bool m_promoted = false;
};

}  // namespace talvo
