/*
 * Answers whether IPv4 traffic has a way out by asking the kernel over netlink, and tells a
 * subscriber when that answer changes. A query dumps the links into a map of index to flags, then
 * dumps the routes and looks for a default route over a usable link. Scheduling opens a second,
 * subscribed socket on the main run loop; its messages only trigger a fresh query, whose result is
 * compared with the last one. Creation goes through a replaceable factory and otherwise opens the
 * netlink source.
 */
#include "platform/net/ReachabilitySource.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

// Upper bound for one read of a dump answer.
constexpr int kDumpTimeoutSeconds = 2;
// Dumps the kernel marks as interrupted by a concurrent change are redone.
constexpr int kDumpAttempts = 3;

int OpenRouteSocket(uint32_t groups, bool nonBlocking) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  // The port id stays 0, so the kernel assigns one at bind; the query and notice sockets can then
  // coexist in one process.
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LinkUsable(const std::map<int, unsigned>& links, int index) {
  auto it = links.find(index);
  if (it == links.end()) return false;
  unsigned flags = it->second;
  // An interface with its cable pulled can still be up but not running, so both flags are needed.
  // Loopback is up and running too, yet leads nowhere outside.
  return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

// Whether one RTM_NEWROUTE message is an IPv4 default route with a next hop
// over a usable link.
bool IsUsableDefaultRoute(const nlmsghdr* header, const std::map<int, unsigned>& links) {
  if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return false;
  }
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // A destination length of 0 matches every address, which makes the route a default. Requiring
  // unicast leaves out blackhole and unreachable routes, which also can have length 0.
  if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
    return false;
  }
  constexpr unsigned kDeadHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    // A route with a single next hop carries its interface here, and the hop's state is in the
    // route's own flags.
    if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
      int index = *static_cast<const int*>(RTA_DATA(attr));
      if (!(route->rtm_flags & kDeadHop) && LinkUsable(links, index)) return true;
    } else if (attr->rta_type == RTA_MULTIPATH) {
      // A multipath route lists several hops, each with its own flags and interface. One good hop
      // is enough: with the first link down and the second running, the route still counts.
      int left = static_cast<int>(RTA_PAYLOAD(attr));
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
      while (RTNH_OK(hop, left)) {
        if (!(hop->rtnh_flags & kDeadHop) && LinkUsable(links, hop->rtnh_ifindex)) return true;
        left -= NLMSG_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  }
  return false;
}

// NLMSG_OK without its signed/unsigned comparison: `left` stays signed so
// that NLMSG_NEXT's aligned step past the last message ends the walk.
bool MessageFits(const nlmsghdr* header, int left) {
  // Testing left first means the header is read only if it lies wholly in the buffer. The minimum
  // length keeps the walk moving forward. With a last message of 21 bytes, the step is 24 and left
  // becomes -3, which fails here; as an unsigned number it would pass.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(left);
}

// Keeps two sockets so that change notices never mix with dump answers. The query socket lives as
// long as the object, the notice socket only while scheduled.
class NetlinkReachabilitySource : public ReachabilitySource {
 public:
  static std::unique_ptr<ReachabilitySource> Open() {
    int fd = OpenRouteSocket(0, false);
    if (fd < 0) return nullptr;
    timeval timeout{kDumpTimeoutSeconds, 0};
    // Bounds each receive, not the whole dump. When it expires, Dump fails, and GetFlags with it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return std::unique_ptr<ReachabilitySource>(new NetlinkReachabilitySource(fd));
  }

  ~NetlinkReachabilitySource() override {
    Unschedule();
    close(m_queryFd);
  }

  bool GetFlags(uint32_t* flags) override {
    // Held across both dumps, since all callers share one socket and sequence counter; a second
    // reader would take and discard answers meant for the first.
    std::lock_guard<std::mutex> lock(m_queryMutex);
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
      bool interrupted = false;
      std::map<int, unsigned> links;
      // Links come first because the route pass looks up each interface in this map.
      bool linksRead = Dump(RTM_GETLINK, &interrupted, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
          return;
        }
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        links[link->ifi_index] = link->ifi_flags;
      });
      if (!linksRead) return false;
      bool reachable = false;
      bool routesRead = Dump(RTM_GETROUTE, &interrupted, [&](const nlmsghdr* header) {
        if (IsUsableDefaultRoute(header, links)) reachable = true;
      });
      if (!routesRead) return false;
      // Either dump being interrupted repeats both, with a new map. Attempts 0 and 1 may repeat;
      // attempt 2 accepts what it read.
      if (interrupted && attempt + 1 < kDumpAttempts) continue;
      *flags = reachable ? static_cast<uint32_t>(kReachabilityReachable) : 0u;
      return true;
    }
    return false;
  }

  bool Schedule(Callback callback) override {
    if (!RunLoop::IsMainThread()) return false;
    if (m_noticeFd >= 0) {
      m_callback = std::move(callback);
      return true;
    }
    int fd = OpenRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, true);
    if (fd < 0) return false;
    m_noticeFd = fd;
    m_callback = std::move(callback);
    // Subscribed first, so a change after this read is always noticed.
    m_haveLastFlags = GetFlags(&m_lastFlags);
    m_watch = RunLoop::Main().WatchFd(m_noticeFd, POLLIN, [this](short) { OnNotice(); });
    return true;
  }

  void Unschedule() override {
    if (m_noticeFd < 0) return;
    RunLoop::Main().UnwatchFd(m_watch);
    close(m_noticeFd);
    m_noticeFd = -1;
    m_callback = nullptr;
  }

 private:
  explicit NetlinkReachabilitySource(int queryFd) : m_queryFd(queryFd) {}

  // Sends one dump request and hands every answer message to each; false on
  // an error or a time-out.
  template <class Each>
  bool Dump(uint16_t type, bool* interrupted, Each each) {
    struct {
      nlmsghdr header;
      union {
        ifinfomsg link;
        rtmsg route;
      } body;
    } request{};
    // Tags this request so that its answers can be told from those of earlier ones.
    uint32_t seq = ++m_seq;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    if (type == RTM_GETROUTE) {
      request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
      request.body.route.rtm_family = AF_INET;
    } else {
      request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
      request.body.link.ifi_family = AF_UNSPEC;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(m_queryFd, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.header.nlmsg_len)) return false;

    std::vector<char> buffer(65536);
    while (true) {
      sockaddr_nl from{};
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      ssize_t got = recvmsg(m_queryFd, &message, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || (message.msg_flags & MSG_TRUNC)) return false;
      // Port id 0 is the kernel; messages from other senders are ignored.
      if (from.nl_pid != 0) continue;
      int left = static_cast<int>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); MessageFits(header, left);
           header = NLMSG_NEXT(header, left)) {
        // Left over from an earlier dump that timed out.
        if (header->nlmsg_seq != seq) continue;
        // Checked before the end marker, which can carry the interruption flag itself.
        if (header->nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
        if (header->nlmsg_type == NLMSG_DONE) return true;
        if (header->nlmsg_type == NLMSG_ERROR) return false;
        each(header);
      }
    }
  }

  void OnNotice() {
    char scratch[8192];
    while (true) {
      ssize_t got = recv(m_noticeFd, scratch, sizeof scratch, MSG_DONTWAIT);
      // ENOBUFS: notices were lost; the flags are read afresh below anyway.
      if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    uint32_t flags;
    // A failed read keeps the previous flags, so the next successful one is still compared with
    // the last known state.
    if (!GetFlags(&flags)) return;
    // Many notices leave the result unchanged, such as a new address on a working link. If no
    // baseline could be read, the first successful read counts as a change.
    if (m_haveLastFlags && flags == m_lastFlags) return;
    m_lastFlags = flags;
    m_haveLastFlags = true;
    // A local copy: the callback may destroy this source.
    Callback callback = m_callback;
    if (callback) callback();
  }

  std::mutex m_queryMutex;
  int m_queryFd;
  uint32_t m_seq = 0;
  int m_noticeFd = -1;
  RunLoop::WatchId m_watch = 0;
  Callback m_callback;
  uint32_t m_lastFlags = 0;
  bool m_haveLastFlags = false;
};

}  // namespace

namespace {

std::mutex g_factoryMutex;
// Shared so that a Create running while the factory is replaced keeps the
// one it started with.
std::shared_ptr<ReachabilitySource::Factory> g_factory;

}  // namespace

std::unique_ptr<ReachabilitySource> ReachabilitySource::Create() {
  std::shared_ptr<Factory> factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
  }
  // Called after the lock is released, so a factory may itself call Create or SetFactoryForTesting
  // without deadlock.
  if (factory) return (*factory)();
  return NetlinkReachabilitySource::Open();
}

void ReachabilitySource::SetFactoryForTesting(Factory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  // An empty function is stored as a null pointer, which makes Create fall back to the netlink
  // source.
  g_factory = factory ? std::make_shared<Factory>(std::move(factory)) : nullptr;
}

}  // namespace platform
