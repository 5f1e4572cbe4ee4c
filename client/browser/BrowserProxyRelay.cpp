/*
 * Requests go from the channel callbacks straight to one fetcher, and its reports come back
 * through whichever channel was wrapped last. Only the id ties a response to its request, so the
 * two may travel over different channels. The channel list is the state shared between threads:
 * callers take a reference under m_lock and use the channel after letting the lock go.
 */
#include "client/browser/BrowserProxyRelay.h"

#include <utility>

namespace quorvex {

BrowserProxyRelay::BrowserProxyRelay(SmartPointer<BrowserProxyServer> fetcher) : m_fetcher(std::move(fetcher)) {
  m_fetcher->Initialize(this);
}

BrowserProxyRelay::~BrowserProxyRelay() {
  // Comes first: a report still running may call Newest, which needs the list and its lock.
  m_fetcher->Shutdown();
  std::vector<SmartPointer<RepProxy>> channels;
  {
    ScopeLocker locker(m_lock);
    // Swapped out so that Delete runs without m_lock held.
    channels.swap(m_channels);
  }
  for (const SmartPointer<RepProxy>& channel : channels) channel->Delete();
}

SmartPointer<RepProxy> BrowserProxyRelay::AddServerChannel(SmartPointer<RepObject> object) {
  SmartPointer<RepProxy> channel = RepProxy::NewServer(this, std::move(object));
  if (!channel) return nullptr;
  ScopeLocker locker(m_lock);
  // Channels the server deleted meanwhile are dropped.
  std::erase_if(m_channels, [](const SmartPointer<RepProxy>& c) { return c->IsDeleted(); });
  m_channels.push_back(channel);
  return channel;
}

SmartPointer<RepProxy> BrowserProxyRelay::Newest() const {
  ScopeLocker locker(m_lock);
  return m_channels.empty() ? nullptr : m_channels.back();
}

void BrowserProxyRelay::OnProxyBeginRequest(SmartPointer<RepProxy> channel, long long id, const std::string& protocol,
                                            const std::string& host, int port) {
  // The refusal goes back on the channel that asked, not on the newest.
  if (!m_fetcher->BeginRequest(id, protocol, host, port)) channel->EndResponse(id, -1);
}

void BrowserProxyRelay::OnProxyReceiveRequest(SmartPointer<RepProxy>, long long id, const std::string& data) {
  m_fetcher->SendRequest(id, data.data(), data.size());
}

void BrowserProxyRelay::OnProxyEndRequest(SmartPointer<RepProxy>, long long id, int code) {
  m_fetcher->EndRequest(id, code);
}

void BrowserProxyRelay::OnProxySendResponse(long long id, const char* data, unsigned long length) {
  if (SmartPointer<RepProxy> channel = Newest()) channel->SendResponse(id, data, length);
}

void BrowserProxyRelay::OnProxyEndResponse(long long id, int code) {
  if (SmartPointer<RepProxy> channel = Newest()) channel->EndResponse(id, code);
}

uint64_t BrowserProxyRelay::GetQueuedResponseBytes() {
  SmartPointer<RepProxy> channel = Newest();
  return channel ? channel->GetRepObject()->GetQueuedSendBytes() : 0;
}

}  // namespace quorvex
