/*
 * Keeps one end of a browser view whose other end sits across a replicated object: lasting state
 * travels as attributes, one-off events as packages that begin with a kind byte. Outgoing calls
 * set an attribute or build a package for the object; incoming ones arrive at the OnSet handlers
 * or at OnViewEvent, which passes packages to HandlePackage. Handlers store what the getters
 * return under m_lock, then call the RepViewCallback with that lock released. Caret and keyboard
 * state belongs to the socket thread and is used without the lock. A view holds a reference on
 * itself and sits in a registry keyed by object id until Delete undoes both. The popup menu's byte
 * format is also read and written here.
 */
#include "app/RepView.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "app/RepFrame.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/net/SocketThread.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using rep_fields::BoolOf;
using rep_fields::FloatOf;
using rep_fields::Int32Of;
using rep_fields::LowBitsOf;
using rep_fields::PackageFields;
using rep_fields::TextOf;

namespace {

// Finds views by object id. The map holds a counted reference, so a mapped view stays alive until
// UnmapObjectToView or a replacement takes it out.
struct ViewRegistry {
  Lock lock;
  std::map<uint32_t, SmartPointer<RepView>> views GUARDED_BY(lock);
};

// The registry is created on first use and not destroyed at exit, so threads still running during
// shutdown can look views up.
ViewRegistry& Registry() {
  static ViewRegistry* registry = new ViewRegistry;
  return *registry;
}

// Every sender starts here: the kind goes in as one signed byte ahead of the fields, because
// OnViewEvent reads it first to choose how the rest is decoded. The caller adds its fields and
// hands the package to Send.
BlockStream* NewPackage(RepView::PackageKind kind) {
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kind);
  return package;
}

// Gives one array element per text in the same order, so an empty list becomes an empty array.
PackValue StringArray(const std::vector<std::string>& texts) {
  std::vector<PackValue> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.emplace_back(text);
  return PackValue(std::move(values));
}

// URL then title per item.
PackValue HistoryList(const std::vector<NavigationItem>& items) {
  // Three items become six elements: url0, title0, url1, title1, url2, title2. ReadHistoryList
  // depends on this pairing.
  std::vector<PackValue> values;
  values.reserve(items.size() * 2);
  for (const NavigationItem& item : items) {
    values.emplace_back(item.url);
    values.emplace_back(item.title);
  }
  return PackValue(std::move(values));
}

// Two elements a item; a last URL without a title is dropped. False for a
// list longer than the limit.
bool ReadHistoryList(const PackValue& value, std::vector<NavigationItem>& items) {
  // The limit counts pairs, with integer division: seven elements count as three entries. A list
  // of exactly kMaxNavigationItems passes. A refusal comes before anything is added to items.
  const std::vector<PackValue>& elements = value.GetArray();
  if (elements.size() / 2 > RepView::kMaxNavigationItems) {
    DebugStringPrintf("WARNING! RepView refused a history list of %zu entries.", elements.size() / 2);
    return false;
  }
  items.reserve(elements.size() / 2);
  // Testing i + 1 keeps the title read inside the array. With five elements the loop runs for i =
  // 0 and 2, then stops at 4, where no title follows.
  for (size_t i = 0; i + 1 < elements.size(); i += 2) {
    items.push_back(NavigationItem{TextOf(elements[i]), TextOf(elements[i + 1])});
  }
  return true;
}

// Popup menu indexes: an integer's low 16 bits, a double truncated first.
std::vector<int16_t> ReadIndexes(const PackValue& value) {
  // Anything but an array yields an empty list, which the caller reports like an empty selection.
  // An element of 65537 becomes 1, and 65535 becomes -1.
  std::vector<int16_t> indexes;
  if (!value.IsArray()) return indexes;
  const std::vector<PackValue>& elements = value.GetArray();
  indexes.reserve(elements.size());
  for (const PackValue& element : elements) indexes.push_back(static_cast<int16_t>(LowBitsOf(element)));
  return indexes;
}

}  // namespace

// ---------------------------------------------------------------- popup menu blob

bool WebPopupMenuInfo::DeserializePackData(const uint8_t* data, uint32_t size) {
  // Little-endian layout. Header: item height at 0, selected index at 4, multiple flag at 8,
  // 16-bit item count at 9. Each item's head: type at 0, 32-bit action at 1, enabled at 5, checked
  // at 6, 16-bit label length at 7, then the label bytes. SerializePackData writes the same
  // offsets, so the two must change together.
  if (!data || size < kHeaderSize) {
    DebugStringPrintf("WARNING! WebPopupMenuInfo refused a menu of %u bytes.", size);
    return false;
  }
  const uint8_t* at = data;
  const uint8_t* const end = data + size;
  // Decoding fills a local menu that replaces this one only after the last item is read, so a
  // refused payload leaves the object as it was.
  WebPopupMenuInfo menu;
  menu.itemHeight = wire::LoadLE<int32_t>(at);
  menu.selectedIndex = wire::LoadLE<int32_t>(at + 4);
  menu.isMultiple = at[8] != 0;
  const uint16_t count = wire::LoadLE<uint16_t>(at + 9);
  at += kHeaderSize;
  // Each item needs at least its fixed head: the count cannot ask for more
  // room than the payload holds.
  if (static_cast<size_t>(end - at) / kItemHeadSize < count) {
    DebugStringPrintf("WARNING! WebPopupMenuInfo refused %u items in %u bytes.", count, size);
    return false;
  }
  // The count is 16 bits wide and has just been held against the payload size, so a short payload
  // claiming 65535 items is refused before this allocation.
  menu.items.resize(count);
  for (WebMenuItemInfo& item : menu.items) {
    // The earlier check only promised room for heads with empty labels. If the payload holds
    // exactly two heads' worth of bytes and the first label takes one of them, the second head is
    // a byte short and is caught here.
    if (static_cast<size_t>(end - at) < kItemHeadSize) {
      DebugStringPrintf("WARNING! WebPopupMenuInfo refused a menu with a truncated item.");
      return false;
    }
    item.type = at[0];
    item.action = wire::LoadLE<uint32_t>(at + 1);
    item.enabled = at[5] != 0;
    item.checked = at[6] != 0;
    const uint16_t length = wire::LoadLE<uint16_t>(at + 7);
    at += kItemHeadSize;
    // The length comes from the payload, so it is compared with what is left before the label is
    // copied.
    if (static_cast<size_t>(end - at) < length) {
      DebugStringPrintf("WARNING! WebPopupMenuInfo refused a menu with a truncated label.");
      return false;
    }
    // The label is copied by length: it needs no terminator and may contain zero bytes.
    item.label.assign(reinterpret_cast<const char*>(at), length);
    at += length;
  }
  *this = std::move(menu);
  // Bytes left over after the last item are not looked at.
  return true;
}

// Works in two passes, first adding up the size and then writing into one block. data, size and
// freeFunction are set only on success; the caller then owns the block and releases it with
// freeFunction.
bool WebPopupMenuInfo::SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
  // The count is written in 16 bits: 65536 items would be stored as 0, so such a menu is refused.
  if (items.size() > 0xFFFF) return false;
  size_t total = kHeaderSize;
  for (const WebMenuItemInfo& item : items) {
    // The same bound holds for each label, whose length field is also 16 bits.
    if (item.label.size() > 0xFFFF) return false;
    total += kItemHeadSize + item.label.size();
  }
  auto* blob = static_cast<uint8_t*>(BucketMalloc(static_cast<uint32_t>(total)));
  if (!blob) return false;
  uint8_t* at = blob;
  wire::StoreLE<int32_t>(at, itemHeight);
  wire::StoreLE<int32_t>(at + 4, selectedIndex);
  at[8] = isMultiple ? 1 : 0;
  wire::StoreLE<uint16_t>(at + 9, static_cast<uint16_t>(items.size()));
  at += kHeaderSize;
  for (const WebMenuItemInfo& item : items) {
    // One byte is kept of the type, so values 0 to 255 survive the round trip.
    at[0] = static_cast<uint8_t>(item.type);
    wire::StoreLE<uint32_t>(at + 1, item.action);
    at[5] = item.enabled ? 1 : 0;
    at[6] = item.checked ? 1 : 0;
    wire::StoreLE<uint16_t>(at + 7, static_cast<uint16_t>(item.label.size()));
    at += kItemHeadSize;
    // An empty label adds no bytes; the next head follows directly.
    if (!item.label.empty()) std::memcpy(at, item.label.data(), item.label.size());
    at += item.label.size();
  }
  data = blob;
  size = static_cast<uint32_t>(total);
  // The block came from BucketMalloc, so it has to go back through the matching BucketFree, not
  // free or delete.
  freeFunction = BucketFree;
  return true;
}

// ---------------------------------------------------------------- creation and registry

RepView::RepView(SmartPointer<RepObject> object, RepViewCallback* callback, bool local)
    : m_object(std::move(object)) {
  // Made on the caller's thread; the caret and the keyboard hide live on the
  // socket thread.
  QV_DETACH_FROM_SEQUENCE(m_socketSequence);
  {
    // A remote view gets its callback before the handlers are registered, so a value arriving
    // during registration is reported. A local view gets it at the very end, so until then
    // incoming values update the fields without being reported to the side that is still creating
    // the view.
    ScopeLocker locker(m_lock);
    if (!local) m_callback = callback;
    // The self reference keeps the view alive without any outside holder, until Delete takes it
    // away.
    m_self = this;
  }
  // The dialog settings are read here from the object for both kinds of view. No handler is
  // registered for these keys, so a later change on the object does not reach m_dialogInfo.
  auto readBool = [this](int32_t key) { return BoolOf(m_object->GetAttribute(key)); };
  auto readFloat = [this](int32_t key) { return FloatOf(m_object->GetAttribute(key)); };
  m_dialogInfo.useDialog = readBool(kAttrUseDialog);
  m_dialogInfo.showTitle = readBool(kAttrShowTitle);
  m_dialogInfo.showCloseButton = readBool(kAttrShowCloseButton);
  m_dialogInfo.fullscreen = readBool(kAttrFullscreen);
  m_dialogInfo.width = readFloat(kAttrWidth);
  m_dialogInfo.height = readFloat(kAttrHeight);
  m_dialogInfo.widthInLandscape = readFloat(kAttrWidthInLandscape);
  m_dialogInfo.heightInLandscape = readFloat(kAttrHeightInLandscape);
  m_dialogInfo.widthInPortrait = readFloat(kAttrWidthInPortrait);
  m_dialogInfo.heightInPortrait = readFloat(kAttrHeightInPortrait);
  m_dialogInfo.showAfterLoad = readBool(kAttrShowAfterLoad);
  m_dialogInfo.scroll = readBool(kAttrScroll);

  // Delete clears exactly this set of keys. A key added here has to be added to the list there, or
  // the object would keep a handler for a view that has given up its self reference.
  m_object->SetAttributeCallback(kAttrMainFrame, this, &RepView::OnSetMainFrame, nullptr);
  m_object->SetAttributeCallback(kAttrTitle, this, &RepView::OnSetTitle, nullptr);
  m_object->SetAttributeCallback(kAttrUrl, this, &RepView::OnSetUrl, nullptr);
  m_object->SetAttributeCallback(kAttrFavicon, this, &RepView::OnSetFavicon, nullptr);
  m_object->SetAttributeCallback(kAttrWindowRect, this, &RepView::OnSetWindowRect, nullptr);
  m_object->SetAttributeCallback(kAttrCursor, this, &RepView::OnSetCursor, nullptr);
  m_object->SetAttributeCallback(kAttrActivated, this, &RepView::OnSetActivation, nullptr);
  m_object->SetAttributeCallback(kAttrPageId, this, &RepView::OnSetPageId, nullptr);
  m_object->SetAttributeCallback(kAttrUserAgentMode, this, &RepView::OnSetUserAgentMode, nullptr);
  m_object->SetAttributeCallback(kAttrTooltip, this, &RepView::OnSetTooltip, nullptr);
  m_object->SetAttributeCallback(kAttrDisallowJSDialog, this, &RepView::OnSetDisallowJSDialog, nullptr);
  m_object->SetAttributeCallback(kAttrShowDevTools, this, &RepView::OnSetShowDevTools, nullptr);
  m_object->SetAttributeCallback(kAttrZoomFactor, this, &RepView::OnSetZoomFactor, nullptr);
  // Deletion of the object ends up in the same Delete that the owner calls, so both routes clean
  // up alike.
  m_object->SetDeleteCallback(this, &RepView::OnObjectDeleted, nullptr);
  m_object->SetPackageCallback(this, &RepView::OnViewEvent, nullptr);
  if (local) {
    ScopeLocker locker(m_lock);
    m_callback = callback;
  }
}

RepView::~RepView() = default;

// Creates the object suspended, fills in its attributes, resumes it and then wraps it in a view.
// Returns null without a context or when the context gives no object.
SmartPointer<RepView> RepView::NewFromLocal(RepViewCallback* callback, RepContext* context, const RxIntRect& rect,
                                            const std::string& url, const InitSettings& settings) {
  if (!context) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return nullptr;
  // NewFromRemote accepts an object only if this attribute holds the same name.
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  object->SetAttribute(kAttrWindowRect, PackValue(rect));
  object->SetAttribute(kAttrUrl, PackValue(url));
  object->SetAttribute(kAttrActivated, PackValue(settings.activated));
  object->SetAttribute(kAttrUserAgentMode, PackValue(settings.userAgentMode));
  object->SetAttribute(kAttrPageId, PackValue(settings.pageId));
  object->SetAttribute(kAttrIncognito, PackValue(settings.incognito));
  // Values outside 0 to 5 fall back to 0: 5 is kept, while 6 and -1 both become 0.
  const int32_t auxMode = settings.auxMode >= 0 && settings.auxMode <= 5 ? settings.auxMode : 0;
  object->SetAttribute(kAttrAuxMode, PackValue(auxMode));
  // An empty text is left off the object altogether instead of being stored as an empty string.
  if (!settings.auxText.empty()) object->SetAttribute(kAttrAuxText, PackValue(settings.auxText));
  const DialogInfo& dialog = settings.dialogInfo;
  // The other dialog attributes are set only for a dialog. For an ordinary view they stay absent,
  // even if the caller filled in sizes.
  if (dialog.useDialog) {
    object->SetAttribute(kAttrUseDialog, PackValue(dialog.useDialog));
    object->SetAttribute(kAttrShowTitle, PackValue(dialog.showTitle));
    object->SetAttribute(kAttrShowCloseButton, PackValue(dialog.showCloseButton));
    object->SetAttribute(kAttrFullscreen, PackValue(dialog.fullscreen));
    object->SetAttribute(kAttrWidth, PackValue(dialog.width));
    object->SetAttribute(kAttrHeight, PackValue(dialog.height));
    object->SetAttribute(kAttrWidthInLandscape, PackValue(dialog.widthInLandscape));
    object->SetAttribute(kAttrHeightInLandscape, PackValue(dialog.heightInLandscape));
    object->SetAttribute(kAttrWidthInPortrait, PackValue(dialog.widthInPortrait));
    object->SetAttribute(kAttrHeightInPortrait, PackValue(dialog.heightInPortrait));
    object->SetAttribute(kAttrShowAfterLoad, PackValue(dialog.showAfterLoad));
    object->SetAttribute(kAttrScroll, PackValue(dialog.scroll));
  }
  object->SetAttribute(kAttrRenderMode, PackValue(settings.renderMode));
  // -2 stands for no id: the attribute is then not set. Every other value, -1 included, is passed
  // on.
  if (settings.auxId != -2) object->SetAttribute(kAttrAuxId, PackValue(settings.auxId));
  // All the initial attributes are in place before the object leaves its suspended state.
  object->Resume();
  SmartPointer<RepView> view(new RepView(object, callback, true));
  {
    // The getters answer from these fields and the setters compare against them, so they start out
    // equal to what was put on the object. Otherwise GetUrl could return an empty string for a
    // view created with a URL.
    ScopeLocker locker(view->m_lock);
    view->m_url = url;
    view->m_windowRect = rect;
    view->m_activated = settings.activated;
  }
  // Mapping comes last, so a lookup by id finds a view whose fields are already filled.
  MapObjectToView(context, object->GetObjectId(), view);
  return view;
}

// Wraps an object made by the other side. A null object, a type attribute that is not a string, or
// a different type name gives null, and nothing is registered.
SmartPointer<RepView> RepView::NewFromRemote(RepViewCallback* callback, SmartPointer<RepObject> object,
                                             int32_t pageId) {
  if (!object) return nullptr;
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (!type.IsString() || type.GetString() != s_typeName) return nullptr;
  // Page ids start at 1; 0 or less leaves the object's attribute alone. The attribute is set
  // before the view exists, so the view's own page id handler is not yet registered at that point.
  if (pageId >= 1) object->SetAttribute(kAttrPageId, PackValue(pageId));
  SmartPointer<RepView> view(new RepView(object, callback, false));
  MapObjectToView(object->GetContext(), object->GetObjectId(), view);
  return view;
}

// Views are keyed by object id alone; the context plays no part. A view already stored under the
// id is replaced.
void RepView::MapObjectToView(RepContext*, uint32_t objectId, SmartPointer<RepView> view) {
  ViewRegistry& registry = Registry();
  // Declared before the locker so that it is destroyed after it: the old view's reference is
  // dropped with the registry lock already released. Swapping the two lines would let a view's
  // destruction run under the lock.
  SmartPointer<RepView> replaced;
  ScopeLocker locker(registry.lock);
  // For a new id the map creates a null slot, and the swap then leaves replaced null.
  SmartPointer<RepView>& slot = registry.views[objectId];
  replaced.swap(slot);
  slot = std::move(view);
}

void RepView::UnmapObjectToView(RepContext*, uint32_t objectId) {
  ViewRegistry& registry = Registry();
  // Declared ahead of the locker for the same reason as in MapObjectToView: the last reference may
  // go here, and should go outside the lock. An id that is not mapped is ignored.
  SmartPointer<RepView> removed;
  ScopeLocker locker(registry.lock);
  auto it = registry.views.find(objectId);
  if (it == registry.views.end()) return;
  removed = std::move(it->second);
  registry.views.erase(it);
}

// The reference is taken under the lock, so the returned view stays alive for the caller even if
// another thread unmaps it straight afterwards. Null when the id is not mapped.
SmartPointer<RepView> RepView::GetViewByObject(RepContext*, uint32_t objectId) {
  ViewRegistry& registry = Registry();
  ScopeLocker locker(registry.lock);
  auto it = registry.views.find(objectId);
  return it == registry.views.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- queries

RepViewCallback* RepView::Callback() const {
  // Takes a snapshot so that callers can invoke the callback with m_lock released. The getters
  // take the same lock, and a callback may well ask the view for its URL or title. Null after
  // Delete.
  ScopeLocker locker(m_lock);
  return m_callback;
}

RepViewCallback* RepView::GetCallback() const { return Callback(); }

// Returns the remembered frame, or else looks one up from the main frame attribute. The lock is
// released for the lookup, so two threads may both get that far.
SmartPointer<RepFrame> RepView::GetMainFrame() {
  {
    ScopeLocker locker(m_lock);
    if (m_mainFrame) return m_mainFrame;
  }
  const uint32_t id = LowBitsOf(m_object->GetAttribute(kAttrMainFrame));
  SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(m_object->GetContext(), id);
  if (!frame) return nullptr;
  ScopeLocker locker(m_lock);
  // Checked again because the state may have changed during the lookup. Once m_deleted is set the
  // frame is still returned but not remembered, which lets Delete use this method without the view
  // picking up a new reference.
  if (!m_mainFrame && !m_deleted) m_mainFrame = frame;
  return frame;
}

void RepView::ForgetMainFrame(const RepFrame* frame) {
  // Outlives the locker, so the frame's reference is dropped after m_lock is released. A frame
  // other than the remembered one changes nothing.
  SmartPointer<RepFrame> dropped;
  ScopeLocker locker(m_lock);
  if (m_mainFrame.get() == frame) dropped.swap(m_mainFrame);
}

// This and the next queries read the object's attributes directly, while the getters from GetTitle
// on return fields kept under m_lock.
bool RepView::IsActivated() const { return BoolOf(m_object->GetAttribute(kAttrActivated)); }
int32_t RepView::GetUserAgentMode() const { return Int32Of(m_object->GetAttribute(kAttrUserAgentMode)); }
bool RepView::IsIncognito() const { return BoolOf(m_object->GetAttribute(kAttrIncognito)); }
int32_t RepView::GetRenderMode() const { return Int32Of(m_object->GetAttribute(kAttrRenderMode)); }
bool RepView::HasTouchEventHandler() const { return BoolOf(m_object->GetAttribute(kAttrTouchHandler)); }
bool RepView::IsAllowJSDialog() const {
  // A missing attribute means dialogs are allowed; once present, its value is inverted.
  if (!m_object->HasAttribute(kAttrDisallowJSDialog)) return true;
  return !BoolOf(m_object->GetAttribute(kAttrDisallowJSDialog));
}

std::string RepView::GetTitle() const {
  ScopeLocker locker(m_lock);
  return m_title;
}
std::string RepView::GetUrl() const {
  ScopeLocker locker(m_lock);
  return m_url;
}
std::vector<std::string> RepView::GetFaviconUrls() const {
  ScopeLocker locker(m_lock);
  return m_faviconUrls;
}
RxIntRect RepView::GetWindowRect() const {
  ScopeLocker locker(m_lock);
  return m_windowRect;
}
RepView::ViewportInfo RepView::GetViewportInfo() const {
  ScopeLocker locker(m_lock);
  return m_viewportInfo;
}
int32_t RepView::GetCursorType() const {
  ScopeLocker locker(m_lock);
  return m_cursorType;
}
bool RepView::CanGoBack() const {
  ScopeLocker locker(m_lock);
  return m_canGoBack;
}
bool RepView::CanGoForward() const {
  ScopeLocker locker(m_lock);
  return m_canGoForward;
}
uint32_t RepView::GetLoadingState() const {
  ScopeLocker locker(m_lock);
  return m_loadingState;
}
bool RepView::IsDeleted() const {
  ScopeLocker locker(m_lock);
  return m_deleted;
}
// m_hideCaret is used without a lock, so this may be asked on the socket thread only.
bool RepView::IsKeyboardHidePending() const {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_socketSequence);
  return m_hideCaret.IsPending();
}

// ---------------------------------------------------------------- attribute setters

void RepView::SetTitle(const std::string& title) {
  {
    ScopeLocker locker(m_lock);
    // An unchanged title sends nothing. OnSetTitle stores the incoming title before it calls the
    // callback, so a callback that sets the same title again stops here instead of echoing it
    // back. SetUrl, SetWindowRect and SetActivation work the same way.
    if (m_title == title) return;
    m_title = title;
  }
  // Sent with m_lock released, after the field is updated, so the getter already returns the new
  // title.
  m_object->SetAttribute(kAttrTitle, PackValue(title));
}

void RepView::SetUrl(const std::string& url) {
  {
    ScopeLocker locker(m_lock);
    if (m_url == url) return;
    m_url = url;
  }
  m_object->SetAttribute(kAttrUrl, PackValue(url));
}

void RepView::SetWindowRect(const RxIntRect& rect) {
  {
    ScopeLocker locker(m_lock);
    if (m_windowRect == rect) return;
    m_windowRect = rect;
  }
  m_object->SetAttribute(kAttrWindowRect, PackValue(rect));
}

void RepView::SetActivation(bool activated) {
  {
    ScopeLocker locker(m_lock);
    if (m_activated == activated) return;
    m_activated = activated;
  }
  m_object->SetAttribute(kAttrActivated, PackValue(activated));
}

// This setter and the next ones keep no local copy to compare with, so every call sets the
// attribute, even with an unchanged value.
void RepView::SetUserAgentMode(UserAgentMode mode) {
  m_object->SetAttribute(kAttrUserAgentMode, PackValue(static_cast<int32_t>(mode)));
}

void RepView::SetDisallowJSDialog(bool disallow) { m_object->SetAttribute(kAttrDisallowJSDialog, PackValue(disallow)); }

// Each feature has its own attribute, keyed by the prefix followed by the name.
void RepView::SetFeature(const std::string& name, bool enabled) {
  m_object->SetAttribute(std::string(kFeaturePrefix) + name, PackValue(enabled));
}

void RepView::SetZoomFactor(float factor) { m_object->SetAttribute(kAttrZoomFactor, PackValue(factor)); }

// ---------------------------------------------------------------- package senders

void RepView::Send(BlockStream* package) { m_object->SendPackage(package); }
// For the packages that must not go out at the object's own priority: tap previews and file
// chooser answers.
void RepView::Send(BlockStream* package, unsigned int priority) { m_object->SendPackage(package, priority); }

void RepView::InputEvent(const BrowserInputEvent& event) {
  BlockStream* package = NewPackage(kInputEvent);
  *package << PackValue(event);
  // A tap preview goes out with priority 0; other input events use the object's default.
  if (event.type == BrowserInputEvent::kTapPreview) {
    Send(package, 0);
  } else {
    Send(package);
  }
}

// The flag goes ahead of the text. HandlePackage reads this kind in the same order and expects no
// second text.
void RepView::SetJSResponse(bool ok, const std::string& text) {
  BlockStream* package = NewPackage(kJSResponse);
  *package << ok << PackValue(text);
  Send(package);
}

void RepView::ClosePopupMenu() { Send(NewPackage(kClosePopupMenu)); }

void RepView::SelectPopupMenu(const std::vector<int16_t>& indexes) {
  std::vector<PackValue> values;
  values.reserve(indexes.size());
  // Indexes are widened to 32 bits for the package, and ReadIndexes cuts them back to 16 on
  // arrival, so -1 is still -1 at the other end.
  for (int16_t index : indexes) values.emplace_back(static_cast<int32_t>(index));
  BlockStream* package = NewPackage(kSelectPopupMenu);
  *package << PackValue(std::move(values));
  Send(package);
}

void RepView::LoadUrl(const std::string& url) {
  // SetUrl does nothing when the URL is unchanged, but the package below is sent regardless, so
  // loading the current URL again still reaches the other side.
  SetUrl(url);
  BlockStream* package = NewPackage(kLoadUrl);
  *package << PackValue(url);
  Send(package);
}

void RepView::SetSelection(const RxIntPoint& start, const RxIntPoint& end) {
  BlockStream* package = NewPackage(kSelection);
  *package << start << end;
  Send(package);
}

void RepView::ExecuteCommand(const std::string& command, const std::string& argument) {
  BlockStream* package = NewPackage(kCommand);
  *package << PackValue(command) << PackValue(argument);
  Send(package);
}

void RepView::FindInPage(const std::string& text, bool forward, bool next) {
  BlockStream* package = NewPackage(kFindInPage);
  *package << PackValue(text) << forward << next;
  Send(package);
  ScopeLocker locker(m_lock);
  // Remembers that a search is open, so that StopFindInPage has something to end.
  m_findActive = true;
}

void RepView::StopFindInPage() {
  {
    ScopeLocker locker(m_lock);
    // Without a search since the last stop nothing is sent, so repeated calls produce a single
    // package. The flag is tested and cleared under one lock, so of two threads stopping at once
    // only one sends.
    if (!m_findActive) return;
    m_findActive = false;
  }
  Send(NewPackage(kStopFind));
}

// When ok is false the paths are ignored and an empty array is sent in their place. The answer
// goes out at its own priority, kFileChooserPriority.
void RepView::SetFileChooserResponse(bool ok, const std::vector<std::string>& paths) {
  BlockStream* package = NewPackage(kFileChooserResponse);
  *package << ok << (ok ? StringArray(paths) : PackValue(std::vector<PackValue>()));
  Send(package, kFileChooserPriority);
}

void RepView::ExecuteExtension(const std::string& first, const std::string& second) {
  BlockStream* package = NewPackage(kExtension);
  *package << PackValue(first) << PackValue(second);
  Send(package);
}

void RepView::NotifySaveLoginResult(SaveLoginResult result) {
  BlockStream* package = NewPackage(kSaveLoginResult);
  *package << static_cast<signed char>(result);
  Send(package);
}

void RepView::CancelUploadFileChooser() { Send(NewPackage(kCancelUploadChooser)); }
void RepView::Reload() { Send(NewPackage(kReload)); }

// The offset travels as one signed byte, so -128 to 127 arrive unchanged; 130 would arrive as
// -126.
void RepView::GoBackOrForward(int offset) {
  BlockStream* package = NewPackage(kGoBackOrForward);
  *package << static_cast<signed char>(offset);
  Send(package);
}

// The index has the same one-byte range as the offset in GoBackOrForward.
void RepView::NavigateToIndex(int index) {
  BlockStream* package = NewPackage(kNavigateToIndex);
  *package << static_cast<signed char>(index);
  Send(package);
}

void RepView::IgnoreCertificateError() { Send(NewPackage(kIgnoreCertificateError)); }
void RepView::EnterFullscreen() { Send(NewPackage(kEnterFullscreen)); }
void RepView::ExitFullscreen() { Send(NewPackage(kExitFullscreen)); }

void RepView::NotifyUploadInfo(const std::string& url, const std::string& name, int size) {
  BlockStream* package = NewPackage(kUploadInfo);
  *package << PackValue(url) << PackValue(name) << static_cast<int32_t>(size);
  Send(package);
}

// The index goes first as 16 bits, then the list, which is the order HandlePackage reads. The
// receiving side refuses lists longer than kMaxNavigationItems.
void RepView::RestoreNavigationHistory(const std::vector<NavigationItem>& items, int16_t currentIndex) {
  BlockStream* package = NewPackage(kRestoreHistory);
  *package << static_cast<short>(currentIndex) << HistoryList(items);
  Send(package);
}

// ---------------------------------------------------------------- deletion

void RepView::Delete() {
  {
    // The flag is tested and set under one lock, so the first caller does the work and later or
    // nested calls return at once. That includes the call from OnObjectDeleted, should deleting
    // the object below lead back here.
    ScopeLocker locker(m_lock);
    if (m_deleted) return;
    m_deleted = true;
  }
  // The main frame goes before the view. m_deleted is already set, so GetMainFrame cannot store
  // the frame again after it is dropped.
  if (SmartPointer<RepFrame> frame = GetMainFrame()) frame->DeleteRepFrame();
  RepViewCallback* callback;
  SmartPointer<RepFrame> mainFrame;
  {
    ScopeLocker locker(m_lock);
    // Moved into a local so that the reference is released when Delete returns, with no lock held.
    mainFrame.swap(m_mainFrame);
    callback = m_callback;
  }
  // The callback is told while the view is still mapped and m_callback still set, and with m_lock
  // released, so it can query the view.
  if (callback) callback->OnDeleteView(this);
  SmartPointer<RepView> self;
  {
    ScopeLocker locker(m_lock);
    // From here on Callback returns null, and handlers that still run report nothing.
    m_callback = nullptr;
    self.swap(m_self);
  }
  RepContext* context = m_object->GetContext();
  // The thread is obtained before the object is deleted; it is needed at the end to release the
  // self reference.
  SmartPointer<SocketThread> thread = context ? context->GetSocketThread() : nullptr;
  // Lookups by object id stop finding this view before its object is deleted.
  UnmapObjectToView(context, m_object->GetObjectId());
  // Nothing may reach this view through the object once its self
  // reference is gone.
  m_object->Delete();
  m_object->SetPackageCallback(RepObjectPackageCallback());
  // Has to match the keys registered in the constructor.
  for (int32_t key : {kAttrMainFrame, kAttrTitle, kAttrUrl, kAttrFavicon, kAttrWindowRect, kAttrCursor,
                      kAttrActivated, kAttrPageId, kAttrUserAgentMode, kAttrTooltip, kAttrDisallowJSDialog,
                      kAttrShowDevTools, kAttrZoomFactor}) {
    m_object->SetAttributeCallback(key, RepObjectAttributeCallback());
  }
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
  // The closure does nothing but carry the self reference to the socket thread, where package
  // handlers run. Work already running there can finish before this reference goes. Without a
  // thread the reference is dropped when Delete returns.
  if (thread) thread->PostClosure(FROM_HERE, [self = std::move(self)] {});
}

void RepView::OnObjectDeleted(SmartPointer<RepObject>) {
  // Delete gives up the self reference, which may be the last one. This one keeps the view alive
  // until the handler is done.
  SmartPointer<RepView> hold(this);
  Delete();
}

// ---------------------------------------------------------------- attribute handlers

void RepView::OnSetMainFrame(SmartPointer<RepObject> object, const PackValue& value) {
  {
    // The first frame wins: once one is remembered, a later attribute value does not replace it.
    // Only ForgetMainFrame or Delete clears it.
    ScopeLocker locker(m_lock);
    if (m_mainFrame) return;
  }
  SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(object->GetContext(), LowBitsOf(value));
  // The id may arrive before its frame is known here. Nothing is stored then, and GetMainFrame
  // looks it up again from the attribute when asked.
  if (!frame) return;
  ScopeLocker locker(m_lock);
  // The lock was released during the lookup, so both conditions are tested again: another thread
  // may have set a frame or deleted the view.
  if (!m_mainFrame && !m_deleted) m_mainFrame = std::move(frame);
}

// The pattern of the handlers that keep a field: decode into a local, store it under the lock,
// then call the callback with the lock released. A callback that asks the view gets the new value.
void RepView::OnSetTitle(SmartPointer<RepObject>, const PackValue& value) {
  const std::string title = TextOf(value);
  {
    ScopeLocker locker(m_lock);
    m_title = title;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetTitle(this, title);
}

void RepView::OnSetUrl(SmartPointer<RepObject>, const PackValue& value) {
  const std::string url = TextOf(value);
  {
    ScopeLocker locker(m_lock);
    m_url = url;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetUrl(this, url);
}

void RepView::OnSetFavicon(SmartPointer<RepObject>, const PackValue& value) {
  // Accepts an array of URLs or one non-empty string. Anything else leaves the list empty, and
  // that empty list still replaces the old one and is reported.
  std::vector<std::string> urls;
  if (value.IsArray()) {
    urls = rep_fields::TextsOf(value);
  } else if (value.IsString() && !value.GetString().empty()) {
    urls.push_back(value.GetString());
  }
  {
    ScopeLocker locker(m_lock);
    m_faviconUrls = urls;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetFaviconUrl(this, urls);
}

void RepView::OnSetWindowRect(SmartPointer<RepObject>, const PackValue& value) {
  const RxIntRect rect = value.As<RxIntRect>();
  {
    ScopeLocker locker(m_lock);
    m_windowRect = rect;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetWindowRect(this, rect);
}

void RepView::OnSetCursor(SmartPointer<RepObject>, const PackValue& value) {
  const int32_t type = Int32Of(value);
  {
    ScopeLocker locker(m_lock);
    m_cursorType = type;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetCursorType(this, type);
}

void RepView::OnSetActivation(SmartPointer<RepObject>, const PackValue& value) {
  const bool activated = BoolOf(value);
  {
    ScopeLocker locker(m_lock);
    m_activated = activated;
  }
  if (RepViewCallback* callback = Callback()) callback->OnSetActivation(this, activated);
}

// Page id, user agent mode, tooltip, dialog, developer tools and zoom changes are passed on
// without a copy in the view. Without a callback they have no effect here.
void RepView::OnSetPageId(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) callback->OnSetPageID(this, Int32Of(value));
}

void RepView::OnSetUserAgentMode(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) {
    callback->OnSetUserAgentMode(this, static_cast<UserAgentMode>(Int32Of(value)));
  }
}

void RepView::OnSetTooltip(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) callback->OnSetTooltipText(TextOf(value));
}

void RepView::OnSetDisallowJSDialog(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) callback->OnSetDisallowJSDialog(this, BoolOf(value));
}

void RepView::OnSetShowDevTools(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) callback->OnShowDevTools(this, BoolOf(value));
}

void RepView::OnSetZoomFactor(SmartPointer<RepObject>, const PackValue& value) {
  if (RepViewCallback* callback = Callback()) callback->OnSetZoomFactor(FloatOf(value));
}

// ---------------------------------------------------------------- packages from the server

void RepView::OnViewEvent(SmartPointer<RepObject>, BlockStream* stream) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_socketSequence);
  // Takes over the package, so it is freed on every way out, the early returns included.
  std::unique_ptr<BlockStream> owned(stream);
  if (!stream) return;
  PackageFields in(*stream);
  int kind = 0;
  // A package without a readable kind is dropped.
  if (!in.Kind(kind)) return;
  // A callback may call Delete while the package is handled; this reference keeps the view valid
  // until HandlePackage returns.
  SmartPointer<RepView> hold(this);
  HandlePackage(kind, in);
}

void RepView::ShowCaret(uint32_t frameId, const RxIntRect& rect) {
  // A caret that appears within the delay started by HideCaret calls off the pending keyboard
  // hide, so moving from one input field to the next keeps the keyboard up.
  m_hideCaret.Cancel();
  SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(m_object->GetContext(), frameId);
  // The id comes from a package, so the frame must exist and belong to this view; otherwise the
  // present caret stays as it is.
  if (!frame || frame->GetView().get() != this) return;
  // One frame at a time holds the caret. The old one is told to hide before the new one shows,
  // also when both are the same frame.
  if (m_caretFrame) m_caretFrame->OnHideCaret();
  m_caretFrame = frame;
  // Kept so that SoftInput can show the caret again at the same place.
  m_caretRect = rect;
  frame->OnShowCaret(rect);
}

void RepView::HideCaret(uint32_t frameId) {
  m_hideCaret.Cancel();
  SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(m_object->GetContext(), frameId);
  // Only the frame that holds the caret can hide it. After show A, show B, hide A, the late hide
  // for A is ignored and B keeps its caret.
  if (!frame || frame->GetView().get() != this || frame != m_caretFrame) return;
  m_caretFrame = nullptr;
  frame->OnHideCaret();
  RepContext* context = m_object->GetContext();
  SocketThread* thread = context ? context->GetSocketThread() : nullptr;
  // Without a socket thread there is nowhere to run the delayed hide: the caret is gone but the
  // keyboard is left as it is.
  if (!thread) return;
  // Wrapping the closure in m_hideCaret is what lets a later ShowCaret or HideCaret cancel it, so
  // one hide at most is pending. The keyboard goes only if no caret returns within
  // kHideKeyboardDelayMs.
  thread->PostDelayedClosure(FROM_HERE, m_hideCaret.Wrap(BindSmart(this, &RepView::DelayedHideCaret)),
                             kHideKeyboardDelayMs);
}

void RepView::DelayedHideCaret() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_socketSequence);
  // The keyboard may have been hidden by a package during the delay; the callback is then not told
  // a second time.
  if (!m_softInputShown) return;
  m_softInputShown = false;
  if (RepViewCallback* callback = Callback()) callback->OnHideSoftInput();
}

void RepView::SoftInput(bool show, const RxIntRect& rect) {
  RepViewCallback* callback = Callback();
  if (!show) {
    // A hide from the other side is reported even if the keyboard was not marked as shown.
    // Clearing the flag turns a still pending DelayedHideCaret into a no-op.
    m_softInputShown = false;
    if (callback) callback->OnHideSoftInput();
    return;
  }
  m_softInputShown = true;
  if (callback) callback->OnShowSoftInput(rect);
  // The caret is shown again at its last rectangle after the callback has been told to bring up
  // the keyboard. Without a caret frame there is nothing to repeat.
  if (m_caretFrame) m_caretFrame->OnShowCaret(m_caretRect);
}

void RepView::ReceiveInputEvent(const PackValue& value) {
  // Anything but a blob that decodes leaves an event of type 0.
  BrowserInputEvent event;
  event.type = BrowserInputEvent::kNoEvent;
  if (value.IsBlob() && !event.DeserializePackData(value.GetBlobData(), value.GetBlobSize())) {
    // A failed decode may have filled some of the fields, so the event is replaced by a fresh one,
    // and leftover modifiers cannot trigger the acknowledgement below.
    event = BrowserInputEvent();
    event.type = BrowserInputEvent::kNoEvent;
  }
  // Redundant events and those of type 0 are not reported, but the acknowledgement is decided
  // separately.
  if (event.type != BrowserInputEvent::kNoEvent && !event.IsRedundant()) {
    if (RepViewCallback* callback = Callback()) callback->OnInputEvent(this, event);
  }
  // The sender asks for an acknowledgement through this modifier bit. It is answered with the
  // event's id even if the event was redundant or no callback is set, so the sender is not left
  // waiting.
  if (event.modifiers & BrowserInputEvent::kAcknowledgeModifier) {
    BlockStream* package = NewPackage(kInputEventAck);
    *package << static_cast<unsigned int>(event.GetId());
    Send(package);
  }
}

// Each kind with fields reads them in the order they were written, then checks Complete before
// acting, so an incomplete package changes no state and reaches no callback. The result is false
// for a refused package or an unlisted kind; a good package without a callback still counts as
// handled.
bool RepView::HandlePackage(int kind, PackageFields& in) {
  static constexpr const char* kOwner = "RepView";
  RepViewCallback* const callback = Callback();
  switch (kind) {
    case kInputEvent: {
      const PackValue value = in.Value();
      if (!in.Complete(kOwner, kind)) return false;
      ReceiveInputEvent(value);
      return true;
    }
    case kShowCaret: {
      const uint32_t frameId = in.Raw<unsigned int>();
      const RxIntRect rect = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      ShowCaret(frameId, rect);
      return true;
    }
    case kHideCaret: {
      const uint32_t frameId = in.Raw<unsigned int>();
      if (!in.Complete(kOwner, kind)) return false;
      HideCaret(frameId);
      return true;
    }
    case kAlertDialog:
    case kConfirmDialog:
    case kBeforeUnloadDialog:
    case kUnknownScheme:
    case kCertificateError: {
      // These five kinds share one layout, a single text, and differ only in the callback they
      // reach.
      const std::string text = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (!callback) return true;
      if (kind == kAlertDialog) callback->OnShowAlertDialog(text);
      if (kind == kConfirmDialog) callback->OnShowConfirmDialog(text);
      if (kind == kBeforeUnloadDialog) callback->OnShowBeforeUnloadDialog(text);
      if (kind == kUnknownScheme) callback->OnLoadUnknownScheme(text);
      if (kind == kCertificateError) callback->OnCertificateError(text);
      return true;
    }
    case kPromptDialog:
    case kJSResponse:
    case kCommand:
    case kActionMessage:
    case kExtension:
    case kUrlBlocked: {
      bool ok = false;
      // A JS response is a flag and one text, the other kinds here are two texts. The flag has to
      // be read first, since reads move through the package in order.
      if (kind == kJSResponse) ok = in.Bool();
      const std::string first = in.Text();
      const std::string second = kind == kJSResponse ? std::string() : in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (!callback) return true;
      if (kind == kPromptDialog) callback->OnShowPromptDialog(first, second);
      if (kind == kJSResponse) callback->OnSetJSResponse(ok, first);
      if (kind == kCommand) callback->OnExecuteCommand(this, first, second);
      if (kind == kActionMessage) callback->OnShowActionMessage(first, second);
      if (kind == kExtension) callback->OnExecuteExtension(first, second);
      if (kind == kUrlBlocked) callback->OnUrlBlocked(first, second);
      return true;
    }
    case kHighlight: {
      HighlightInfo info;
      info.rect = in.Packed<RxIntRect>();
      info.linkUrl = in.Text();
      info.secondText = in.Text();
      info.imageUrl = in.Text();
      info.imageId = in.UintValue();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnShowHighlightInfo(info);
      return true;
    }
    case kNewNavigation: {
      std::string url = in.Text();
      // Forward comes before back in the package; swapping these two reads would exchange the
      // buttons' states without any error.
      const bool canGoForward = in.Bool();
      const bool canGoBack = in.Bool();
      if (!in.Complete(kOwner, kind)) return false;
      {
        // URL and both history flags change under one lock, before the callback, so a callback
        // that asks CanGoBack gets the answer for the new page.
        ScopeLocker locker(m_lock);
        m_url = url;
        m_canGoForward = canGoForward;
        m_canGoBack = canGoBack;
      }
      if (callback) callback->OnNewNavigation(this, url);
      return true;
    }
    case kSoftInput: {
      const bool show = in.Bool();
      // The rectangle is read only for a show. A hide passes an empty one, which SoftInput does
      // not use.
      const RxIntRect rect = show ? in.Packed<RxIntRect>() : RxIntRect();
      if (!in.Complete(kOwner, kind)) return false;
      SoftInput(show, rect);
      return true;
    }
    case kShowPopupMenu: {
      const WebPopupMenuInfo menu = in.Value().As<WebPopupMenuInfo>();
      const RxIntRect bounds = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnShowPopupMenu(menu, bounds);
      return true;
    }
    case kSelectPopupMenu: {
      const std::vector<int16_t> indexes = ReadIndexes(in.Value());
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnSelectPopupMenu(indexes);
      return true;
    }
    case kRenderingIssue: {
      const std::string a = in.Text();
      const std::string b = in.Text();
      const std::string c = in.Text();
      const std::string d = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnReportRenderingIssue(a, b, c, d);
      return true;
    }
    case kLoadUrl: {
      const std::string url = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        // Stored directly instead of through SetUrl, so the URL is not sent back as an attribute.
        m_url = url;
      }
      if (callback) callback->OnLoadUrl(this, url);
      return true;
    }
    case kSelection: {
      const RxIntPoint start = in.Packed<RxIntPoint>();
      const RxIntPoint end = in.Packed<RxIntPoint>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnSetSelection(this, start, end);
      return true;
    }
    case kProgress: {
      const uint32_t progress = in.UintValue();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnUpdateProgress(progress);
      return true;
    }
    case kFindInPage: {
      const std::string text = in.Text();
      const bool forward = in.Bool();
      const bool next = in.Bool();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnFindInPage(text, forward, next);
      return true;
    }
    case kFileChooser: {
      const bool multiple = in.Bool();
      const std::string types = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnShowFileChooserDialog(multiple, types);
      return true;
    }
    case kFileChooserResponse: {
      const bool ok = in.Bool();
      std::vector<std::string> paths;
      // The paths are read only for a positive answer; otherwise the callback gets an empty list.
      if (ok) paths = rep_fields::TextsOf(in.Value());
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnSetFileChooserResponse(ok, paths);
      return true;
    }
    case kViewport: {
      ViewportInfo info;
      // Seven raw floats in a fixed order, userScalable included. They are stored together after
      // the check, so GetViewportInfo does not return a mix of old and new values.
      info.initialScale = in.Raw<float>();
      info.minimumScale = in.Raw<float>();
      info.maximumScale = in.Raw<float>();
      info.width = in.Raw<float>();
      info.height = in.Raw<float>();
      info.value6 = in.Raw<float>();
      info.userScalable = in.Raw<float>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_viewportInfo = info;
      }
      if (callback) callback->OnSetViewportInfo(info);
      return true;
    }
    case kLoadingState: {
      // The state is 16 bits in the package and widened to 32 here, so its upper half is zero.
      const uint32_t state = in.Raw<unsigned short>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_loadingState = state;
      }
      if (callback) callback->OnSetLoadingState(this, state);
      return true;
    }
    case kAskSaveLogin: {
      const bool value = in.Bool();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnAskSaveLogin(value);
      return true;
    }
    case kSaveLoginResult: {
      const auto result = static_cast<SaveLoginResult>(in.Raw<signed char>());
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnSaveLoginResult(result);
      return true;
    }
    case kMainFrameId: {
      const uint32_t id = in.Raw<unsigned int>();
      if (!in.Complete(kOwner, kind)) return false;
      // The id goes into the attribute instead of straight into m_mainFrame, so GetMainFrame can
      // resolve it later if the frame is not known yet.
      m_object->SetAttribute(kAttrMainFrame, PackValue(id));
      return true;
    }
    case kNavigationHistory:
    case kRestoreHistory: {
      // Both history kinds carry a 16-bit index and then the flat URL and title array.
      const int index = in.Raw<short>();
      const PackValue list = in.Value();
      if (!in.Complete(kOwner, kind)) return false;
      std::vector<NavigationItem> items;
      // A list over the limit is refused here, before the URL, the title or the callback is
      // touched.
      if (!ReadHistoryList(list, items)) return false;
      if (kind == kNavigationHistory) {
        if (callback) callback->OnUpdateNavigationHistory(items, index);
        return true;
      }
      // With three items, indexes 0 to 2 select an entry; -1 or 3 leaves URL and title alone, but
      // the callback still gets the list and the index as they came.
      if (index >= 0 && static_cast<size_t>(index) < items.size()) {
        // A restore goes through the setters, so a changed URL or title is also written to the
        // object's attributes, before the callback runs.
        SetUrl(items[index].url);
        SetTitle(items[index].title);
      }
      if (callback) callback->OnRestoreNavigationHistory(items, index);
      return true;
    }
    case kGoBackOrForward:
    case kNavigateToIndex: {
      // Read as a signed byte, the counterpart of the cast in the two senders, so going back by
      // one arrives as -1.
      const int value = in.Raw<signed char>();
      if (!in.Complete(kOwner, kind)) return false;
      if (!callback) return true;
      if (kind == kGoBackOrForward) {
        callback->OnGoBackOrForward(value);
      } else {
        callback->OnNavigateToIndex(value);
      }
      return true;
    }
    case kValidationMessage: {
      const RxIntRect rect = in.Packed<RxIntRect>();
      const std::string mainText = in.Text();
      const std::string supplemental = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnShowValidationMessage(rect, mainText, supplemental);
      return true;
    }
    case kUploadInfo: {
      const std::string url = in.Text();
      const std::string name = in.Text();
      const int32_t size = in.Raw<int>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnNotifyUploadInfo(url, name, size);
      return true;
    }
    case kInputEventAck: {
      // The counterpart of the package ReceiveInputEvent sends: the id tells the callback which of
      // its events was received.
      const uint32_t id = in.Raw<unsigned int>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnInputEventAck(id);
      return true;
    }
    case kClosePopupMenu:
    case kStopFind:
    case kFileUploadConfirmed:
    case kUploadStarted:
    case kCancelUploadChooser:
    case kUploadDone:
    case kPrintPage:
    case kReload:
    case kHideValidationMessage:
    case kIgnoreCertificateError:
    case kEnterFullscreen:
    case kExitFullscreen:
    case kRepostFormDialog:
    case kPreventScroll:
      // These kinds carry no fields, so there is nothing to decode or check. A new kind without
      // fields needs both a label in the outer list and a case in the inner switch; with the label
      // alone it would count as handled and do nothing.
      if (!callback) return true;
      switch (kind) {
        case kClosePopupMenu: callback->OnClosePopupMenu(); break;
        case kStopFind: callback->OnStopFindInPage(); break;
        case kFileUploadConfirmed: callback->OnFileUploadConfirmed(); break;
        case kUploadStarted: callback->OnStartUpload(); break;
        case kCancelUploadChooser: callback->OnCancelUploadFileChooser(); break;
        case kUploadDone: callback->OnUploadDone(); break;
        case kPrintPage: callback->OnPrintPage(); break;
        case kReload: callback->OnReload(); break;
        case kHideValidationMessage: callback->OnHideValidationMessage(); break;
        case kIgnoreCertificateError: callback->OnIgnoreCertificateError(); break;
        case kEnterFullscreen: callback->OnEnterFullscreen(); break;
        case kExitFullscreen: callback->OnExitFullscreen(); break;
        case kRepostFormDialog: callback->OnShowRepostFormDialog(); break;
        case kPreventScroll: callback->OnPreventScrollInThisTouch(); break;
        default: break;
      }
      return true;
    default:
      // Kinds the table does not list (28, 51, negative ones, past 53).
      return false;
  }
}

}  // namespace quorvex
