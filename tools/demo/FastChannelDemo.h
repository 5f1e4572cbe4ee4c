#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "app/FastEventChannel.h"
#include "app/RepView.h"
#include "base/memory/SmartPointer.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

// The fast event channel in the bundled run: the server announces its UDP
// fast event port, the device makes the channel as the browser client does,
// a tap goes as the view's package and as a datagram, and round-trip probes
// go both ways; the server's reports and the device's estimate are narrated.
//
// Threads: OnObjectCreated on the protocol thread; everything else on the
// main thread. Owned by the run (on its stack); Close deletes the channel.
class FastChannelDemo {
 public:
  using Send = std::function<bool(const std::string& command)>;
  using Wait = std::function<bool(const std::function<bool()>& predicate)>;

  // Keeps a channel for a "FastEventChannel" object, replacing an earlier
  // one (which is deleted).
  void OnObjectCreated(const quorvex::SmartPointer<quorvex::RepObject>& object);
  // A line of the peer; true when it was the fast event port's.
  bool OnPeerLine(const std::string& line);
  // The scripted step; false (said) when a part of it did not happen.
  bool Run(const Send& send, const Wait& wait, quorvex::RepContext* context, quorvex::RepView* view,
           uint32_t channelId);
  void Close();
  // The browser client makes the channel: the run takes the client's (asked
  // for until there is one) instead of making its own.
  void SetChannelSource(std::function<quorvex::SmartPointer<quorvex::FastEventChannelClient>()> source);

 private:
  quorvex::SmartPointer<quorvex::FastEventChannelClient> Channel();

  std::mutex m_mutex;
  quorvex::SmartPointer<quorvex::FastEventChannelClient> m_channel;
  std::function<quorvex::SmartPointer<quorvex::FastEventChannelClient>()> m_source;
  // Main-thread state, from the peer's lines and the device's log.
  int m_port = 0;
  int m_eventDatagrams = 0;
  bool m_probeAnswered = false;
  bool m_deviceAnswered = false;
  std::string m_estimate;
};
