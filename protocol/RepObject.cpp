#include "protocol/RepObject.h"

#include <memory>
#include <utility>

#include "base/PlatformUtil.h"
#include "base/RunnableMethod.h"
#include "base/TickTimestamp.h"
#include "protocol/RepContext.h"
#include "protocol/RepDebug.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"

namespace quorvex {

RepObject::RecvPackage::RecvPackage(BlockStream& stream, const RepMessageProfileData* profile)
    : m_data(new BlockStream), m_profile(profile ? new RepMessageProfileData(*profile) : nullptr) {
  m_data->Swap(stream);
}

RepObject::RecvPackage::~RecvPackage() {
  delete m_data;
  delete m_profile;
}

BlockStream* RepObject::RecvPackage::TakeData() {
  BlockStream* data = m_data;
  m_data = nullptr;
  return data;
}

RepObject::RepObject(RepContext* context, bool local, uint32_t objectId, int priority, bool suspended)
    : m_context(context),
      m_objectId(objectId),
      m_priority(priority),
      m_maxPriority(priority),
      m_suspended(suspended) {
  // Kept until the object becomes deleted.
  AddRef();
  if (local) {
    if (suspended) {
      m_createPending = true;
    } else if (m_context) {
      m_context->SendObjectCreate(RepObjectChannelKey(), this);
    }
  }
}

RepObject::~RepObject() = default;

int RepObject::GetPriority() const {
  ScopeLocker locker(m_lock);
  return m_priority;
}

int RepObject::GetMaxPriority() const {
  ScopeLocker locker(m_lock);
  return m_maxPriority;
}

RepContext* RepObject::GetContext() const {
  ScopeLocker locker(m_lock);
  return m_context;
}

bool RepObject::IsSuspended() const {
  ScopeLocker locker(m_lock);
  return m_suspended;
}

void RepObject::SetPriority(RepObjectChannelKey, int priority) {
  ScopeLocker locker(m_lock);
  m_priority = priority;
  if (priority > m_maxPriority) m_maxPriority = priority;
}

void RepObject::SetAttribute(const Attribute& attribute, const PackValue& value) {
  if (attribute.IsNamed() && attribute.GetName().size() > kMaxAttributeNameLength) {
    DebugStringPrintf("RepObject::SetAttribute() name too long. objectId=%u, length=%zu", m_objectId,
                      attribute.GetName().size());
    return;
  }
  ScopeLocker locker(m_lock);
  if (IsDeleted()) return;
  auto it = m_attributes.find(attribute);
  if (it != m_attributes.end() && it->second == value) return;
  m_attributes[attribute] = value;
  m_changedAttributes[attribute] = value;
  // While suspended the changes only accumulate.
  if (!m_suspended && m_context) m_context->DirtyObject(RepObjectChannelKey(), this);
}

PackValue RepObject::GetAttribute(const Attribute& attribute) const {
  ScopeLocker locker(m_lock);
  auto it = m_attributes.find(attribute);
  if (it == m_attributes.end()) return PackValue::Null();
  return it->second;
}

bool RepObject::HasAttribute(const Attribute& attribute) const {
  ScopeLocker locker(m_lock);
  return m_attributes.find(attribute) != m_attributes.end();
}

void RepObject::SendPackage(BlockStream* package) {
  SendPackage(package, static_cast<unsigned int>(GetPriority()), nullptr);
}

void RepObject::SendPackage(BlockStream* package, unsigned int priority) {
  SendPackage(package, priority, nullptr);
}

void RepObject::SendPackage(BlockStream* package, unsigned int priority, const RepMessageProfileData* profile) {
  if (!package) return;
  if (priority > static_cast<unsigned int>(kMaxPriority)) {
    DebugStringPrintf("RepObject::SendPackage() invalid priority. objectId=%u, priority=%u", m_objectId, priority);
    delete package;
    return;
  }
  if (IsDeleted()) {
    delete package;
    return;
  }
  ScopeLocker locker(m_lock);
  if (IsDeleted() || !m_context) {
    delete package;
    return;
  }
  if (static_cast<int>(priority) > m_maxPriority) m_maxPriority = static_cast<int>(priority);
  m_context->SendObjectPackage(RepObjectChannelKey(), this, package, priority, profile);
}

void RepObject::SetAttributeCallback(const Attribute& attribute,
                                     SmartPointer<RepObjectAttributeCallbackFunctor> callback) {
  ScopeLocker locker(m_lock);
  m_attributeCallbacks.erase(attribute);
  if (!callback) return;
  m_attributeCallbacks[attribute] = callback;
  // A value that arrived before its owner registered is not missed.
  auto it = m_attributes.find(attribute);
  if (it != m_attributes.end()) (*callback)(this, it->second);
}

void RepObject::SetPackageCallback(SmartPointer<RepObjectPackageCallbackFunctor> callback) {
  ScopeLocker locker(m_lock);
  m_packageCallback = callback;
  if (callback) PostTaskInProtocolThread(NewRunnableMethod(this, &RepObject::SendQueuedPackages));
}

void RepObject::SetDeleteCallback(SmartPointer<RepObjectDeleteCallbackFunctor> callback) {
  ScopeLocker locker(m_lock);
  const bool hadCallback = m_deleteCallback != nullptr;
  m_deleteCallback = callback;
  if (IsDeleted() && !hadCallback && callback) {
    PostTaskInProtocolThread(NewRunnableMethod(this, &RepObject::InvokeDeleteCallback));
  }
}

void RepObject::InvokeDeleteCallback() {
  SmartPointer<RepObjectDeleteCallbackFunctor> callback;
  {
    ScopeLocker locker(m_lock);
    callback = m_deleteCallback;
  }
  if (callback) (*callback)(this);
}

void RepObject::InvokeAttributeCallback(const Attribute& attribute, const PackValue& value) {
  SmartPointer<RepObjectAttributeCallbackFunctor> callback;
  {
    ScopeLocker locker(m_lock);
    auto it = m_attributeCallbacks.find(attribute);
    if (it != m_attributeCallbacks.end()) callback = it->second;
  }
  if (callback) (*callback)(this, value);
}

void RepObject::PostTaskInProtocolThread(TaskRunner::Task* task) {
  SocketThread* thread = m_context ? m_context->GetSocketThread() : m_retiredThread.get();
  if (thread) {
    thread->PostTask(FROM_HERE, task);
  } else if (!TaskRunner::PostTaskInMainThread(FROM_HERE, task)) {
    delete task;
  }
}

void RepObject::PostClosureInProtocolThread(Closure closure) {
  SocketThread* thread = m_context ? m_context->GetSocketThread() : m_retiredThread.get();
  if (thread) {
    thread->PostClosure(FROM_HERE, std::move(closure));
  } else {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(closure));
  }
}

void RepObject::RetireContextLocked() {
  if (!m_context) return;
  m_retiredThread = m_context->GetSocketThread();
  m_context = nullptr;
}

void RepObject::MarkDeletedLocked() {
  m_deleted.store(true, std::memory_order_release);
  m_createPending = false;
  m_changedAttributes.clear();
  m_packages.clear();
}

void RepObject::Delete() {
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted()) return;
    MarkDeletedLocked();
    if (m_context) m_context->SendObjectDelete(RepObjectChannelKey(), this);
    RetireContextLocked();
  }
  Release();
}

void RepObject::Resume() {
  ScopeLocker locker(m_lock);
  if (!m_suspended) return;
  m_suspended = false;
  // A deleted object never announces itself.
  if (IsDeleted() || !m_context) return;
  if (m_createPending) {
    m_createPending = false;
    m_context->SendObjectCreate(RepObjectChannelKey(), this);
  } else if (!m_changedAttributes.empty()) {
    m_context->DirtyObject(RepObjectChannelKey(), this);
  }
}

RepObject::AttributeMap RepObject::TakeChangedAttributes(RepObjectChannelKey) {
  ScopeLocker locker(m_lock);
  AttributeMap changes;
  changes.swap(m_changedAttributes);
  return changes;
}

void RepObject::RemoteSetAttribute(RepObjectChannelKey, const Attribute& attribute, const PackValue& value,
                                   bool replicate) {
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted()) return;
    auto it = m_attributes.find(attribute);
    if (it != m_attributes.end() && it->second == value) return;
    m_attributes[attribute] = value;
    if (replicate) {
      m_changedAttributes[attribute] = value;
      if (!m_suspended && m_context) m_context->DirtyObject(RepObjectChannelKey(), this);
    } else {
      // The peer's value stands over a local change not yet sent.
      m_changedAttributes.erase(attribute);
    }
  }
  InvokeAttributeCallback(attribute, value);
}

void RepObject::RemoteSendPackage(RepObjectChannelKey, BlockStream& package, RepMessageProfileData* profile) {
  SmartPointer<RepObjectPackageCallbackFunctor> callback;
  PackageQueue batch;
  bool direct = false;
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted()) return;
    if (m_packageCallback && m_packages.empty()) {
      direct = true;
      callback = m_packageCallback;
    } else {
      m_packages.push_back(std::make_unique<RecvPackage>(package, profile));
      if (m_packageCallback) {
        callback = m_packageCallback;
        batch.swap(m_packages);
      }
    }
  }
  if (direct) {
    BlockStream* data = new BlockStream;
    data->Swap(package);
    DeliverPackage(callback, data, profile);
    return;
  }
  for (auto& queued : batch) DeliverPackage(callback, queued->TakeData(), queued->GetProfileData());
}

void RepObject::SendQueuedPackages() {
  SmartPointer<RepObjectPackageCallbackFunctor> callback;
  PackageQueue batch;
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted() || !m_packageCallback || m_packages.empty()) return;
    callback = m_packageCallback;
    batch.swap(m_packages);
  }
  for (auto& queued : batch) DeliverPackage(callback, queued->TakeData(), queued->GetProfileData());
}

void RepObject::DeliverPackage(const SmartPointer<RepObjectPackageCallbackFunctor>& callback, BlockStream* package,
                               RepMessageProfileData* profile) {
  {
    ScopeLocker locker(m_lock);
    m_currentProfile = profile;
  }
  if (profile) {
    profile->SetSize(package->GetSize());
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_CALLBACK, GetTickTimestamp());
  }
  (*callback)(this, package);
  RepMessageProfileData* untaken = nullptr;
  {
    ScopeLocker locker(m_lock);
    untaken = m_currentProfile;
    m_currentProfile = nullptr;
  }
  if (untaken) {
    untaken->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED, GetTickTimestamp());
    RepDebug::Instance()->AddProfileData(*untaken);
  }
}

RepMessageProfileData* RepObject::CopyCurrentMessageProfileData() {
  ScopeLocker locker(m_lock);
  if (!m_currentProfile) return nullptr;
  RepMessageProfileData* copy = new RepMessageProfileData(*m_currentProfile);
  m_currentProfile = nullptr;
  return copy;
}

void RepObject::ReturnMessageProfileData(RepMessageProfileData* profile) {
  if (!profile) return;
  ScopeLocker locker(m_lock);
  // The record finishes on the protocol thread; dropped unrun, it is freed.
  PostClosureInProtocolThread([profile = std::unique_ptr<RepMessageProfileData>(profile)] {
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED, GetTickTimestamp());
    RepDebug::Instance()->AddProfileData(*profile);
  });
}

void RepObject::RemoteDelete(RepObjectChannelKey) {
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted()) return;
    MarkDeletedLocked();
    if (m_deleteCallback) (*m_deleteCallback)(this);
    RetireContextLocked();
  }
  Release();
}

void RepObject::RemoteObjectAddRef(RepObjectChannelKey) {
  ScopeLocker locker(m_lock);
  if (!IsDeleted()) ++m_remoteRefCount;
}

void RepObject::RemoteObjectRelease(RepObjectChannelKey) {
  {
    ScopeLocker locker(m_lock);
    if (IsDeleted()) return;
    --m_remoteRefCount;
    // Only a release that brings the count to exactly 0 deletes; one below
    // 0 (a release without addref) deletes nothing.
    if (m_remoteRefCount != 0) return;
    MarkDeletedLocked();
    if (m_deleteCallback) (*m_deleteCallback)(this);
    if (m_context) m_context->InternalObjectDelete(RepObjectChannelKey(), this);
    RetireContextLocked();
  }
  Release();
}

void RepObject::ContextDelete(RepObjectChannelKey) {
  {
    ScopeLocker locker(m_lock);
    RetireContextLocked();
    if (IsDeleted()) return;
    MarkDeletedLocked();
    if (m_deleteCallback) (*m_deleteCallback)(this);
  }
  Release();
}

void RepObject::ReplicateChanges(RepObjectChannelKey, RepMessageController* controller) {
  ScopeLocker locker(m_lock);
  if (IsDeleted() || m_suspended || m_changedAttributes.empty()) return;
  SmartPointer<RepSendAttributeMessage> message = new RepSendAttributeMessage(m_priority, m_objectId);
  for (const auto& [attribute, value] : m_changedAttributes) {
    if (attribute.IsNamed()) {
      message->SetAttribute(attribute.GetName(), value);
    } else {
      message->SetAttribute(attribute.GetKey(), value);
    }
  }
  if (m_context) m_context->SyncObject(RepObjectChannelKey(), this);
  if (controller) controller->SendMessage(message);
  m_changedAttributes.clear();
}

int RepObject::GetRemoteRefCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_remoteRefCount;
}

size_t RepObject::GetQueuedPackageCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_packages.size();
}

}  // namespace quorvex
