/*
 * Checks HostAddr, a host name and port with an optional resolved address, and HostAddrResolver,
 * which serves one request and answers through a callback on the main thread. The HostAddr tests
 * work on values and tables. The resolver tests install a fake lookup backend and first tell it
 * how a name behaves. A request then returns 0 when resolved at once, -1000 while pending, or
 * another negative code when refused, and pending answers arrive only while the main run loop is
 * run. Holding a name back lets a test cancel or time out before the answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/HostAddr.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeHostResolverBackend.h"

namespace quorvex {
namespace {

// Upper bound for waiting on the run loop. A passing test goes on as soon as its condition holds,
// and a broken one fails instead of hanging.
constexpr std::chrono::milliseconds kWait(5000);

// A label longer than 63 bytes cannot be put into a DNS query, so the lookup
// fails inside the process; ".invalid" never resolves anywhere either.
const std::string kNoSuchName = std::string(64, 'x') + ".invalid";

// HostAddr

TEST(HostAddrTest, FromSocketAddressIsResolvedAndPrints) {
  // The number is read from its high byte down: 0x0A, 0x00, 0x00, 0x01 is 10.0.0.1.
  HostAddr host(SockAddr(0x0A000001ul, 80));
  EXPECT_TRUE(host.IsResolved());
  EXPECT_EQ("10.0.0.1", host.HostName());
  EXPECT_EQ(80, host.Port());
  EXPECT_EQ("10.0.0.1:80", host.ToString());
  EXPECT_FALSE(host.IsEmpty());
  host.Clear();
  EXPECT_TRUE(host.IsEmpty());
  EXPECT_FALSE(host.IsResolved());
  EXPECT_EQ(":0", host.ToString());
  // Resolved with an empty address counts as empty whatever the name.
  EXPECT_TRUE(HostAddr(SockAddr()).IsEmpty());
  EXPECT_FALSE(HostAddr("name", 0).IsEmpty());
}

TEST(HostAddrTest, FromStringTable) {
  // A port needs one to five digits with a value from 1 to 65535, so "000080" is refused although
  // it means 80. An address with colons needs brackets, since in "2001:db8::1" the last group
  // could be taken for a port.
  struct Case {
    const char* start;
    unsigned short startPort;
    const char* text;
    bool accepted;
    const char* name;  // afterwards; the start's when refused
    unsigned short port;
  };
  const Case cases[] = {
      {"", 0, "example.test:8080", true, "example.test", 8080},
      {"old", 81, "example.test", true, "example.test", 81},  // bare name keeps the port
      {"old", 81, "", false, "old", 81},                      // empty text changes nothing
      {"", 0, "h:1", true, "h", 1},
      {"", 0, "h:65535", true, "h", 65535},
      {"", 0, "[2001:db8::1]:443", true, "[2001:db8::1]", 443},
      {"old", 81, "[::1]", true, "[::1]", 81},
      // Refused: the object stays as it was.
      {"old", 81, "h:70000", false, "old", 81},  // would wrap to 4464
      {"old", 81, "h:65536", false, "old", 81},
      {"old", 81, "h:0", false, "old", 81},
      {"old", 81, "h:", false, "old", 81},
      {"old", 81, "h:-1", false, "old", 81},
      {"old", 81, "h:12abc", false, "old", 81},
      {"old", 81, "h: 80", false, "old", 81},
      {"old", 81, "h:000080", false, "old", 81},
      {"old", 81, "a:1:2", false, "old", 81},
      {"old", 81, ":80", false, "old", 81},
      {"old", 81, "2001:db8::1", false, "old", 81},  // unbracketed literal
      {"old", 81, "[2001:db8::1", false, "old", 81},
      {"old", 81, "[]:80", false, "old", 81},
      {"old", 81, "[::1]x", false, "old", 81},
      {"old", 81, "[::1]:99999", false, "old", 81},
  };
  for (const Case& c : cases) {
    // Starting from a known name and port shows whether a refused text changed either of them, for
    // instance the name of "h:70000" before its port was checked.
    HostAddr host(c.start, c.startPort);
    EXPECT_EQ(c.accepted, host.FromString(c.text)) << c.text;
    EXPECT_EQ(c.name, host.HostName()) << c.text;
    EXPECT_EQ(c.port, host.Port()) << c.text;
  }
}

TEST(HostAddrTest, BracketedLiteralFromStringResolvesAsIpv6) {
  HostAddr host;
  ASSERT_TRUE(host.FromString("[2001:db8::1]:443"));
  ASSERT_TRUE(host.ResolveIPAddress());
  // The brackets stay in the host name, so the conversion has to take them off before it reads the
  // address.
  EXPECT_EQ(AF_INET6, host.GetSockAddr().GetFamily());
  EXPECT_EQ("[2001:db8::1]:443", host.GetSockAddr().ToString());
}

TEST(HostAddrTest, FromStringMakesUnresolved) {
  HostAddr host(SockAddr(0x0A000001ul, 80));
  // New text replaces the name and drops the old address, which belonged to another host.
  host.FromString("other.test:81");
  EXPECT_FALSE(host.IsResolved());
  EXPECT_EQ("other.test", host.HostName());
  // Only an empty text leaves the address alone.
  HostAddr resolved(SockAddr(0x0A000001ul, 80));
  resolved.FromString("");
  EXPECT_TRUE(resolved.IsResolved());
}

TEST(HostAddrTest, ComparisonAndOrdering) {
  const HostAddr a80("example.test", 80);
  const HostAddr a81("example.test", 81);
  EXPECT_NE(a80, a81);
  EXPECT_TRUE(a80 < a81);
  EXPECT_FALSE(a81 < a80);
  EXPECT_EQ(a80, HostAddr("example.test", 80));
  // Bytes, no case folding: 'E' (0x45) sorts before 'e' (0x65).
  EXPECT_NE(HostAddr("Example.test", 80), a80);
  EXPECT_TRUE(HostAddr("Example.test", 81) < a80);
  // Name first, then port.
  EXPECT_TRUE(HostAddr("a", 9000) < HostAddr("b", 1));
  // Resolution does not take part.
  HostAddr resolved("10.0.0.1", 80);
  ASSERT_TRUE(resolved.ResolveIPAddress());
  EXPECT_EQ(resolved, HostAddr("10.0.0.1", 80));

  std::map<HostAddr, int> map;
  map[a81] = 1;
  map[a80] = 2;
  // Equal to a80, so it overwrites the 2 and adds no entry. Port 80 sorts before 81, which puts
  // the 3 first.
  map[HostAddr("example.test", 80)] = 3;
  ASSERT_EQ(2u, map.size());
  EXPECT_EQ(3, map.begin()->second);
}

// This conversion only reads address text and never looks a name up, so "example.test" fails like
// a malformed address does. An IPv4 address mapped into IPv6 keeps the IPv6 family.
TEST(HostAddrTest, ResolveIPAddressTable) {
  struct Case {
    const char* name;
    bool converts;
    int family;
    const char* addressText;
  };
  const Case cases[] = {
      {"10.0.0.1", true, AF_INET, "10.0.0.1"},
      {"2001:db8::1", true, AF_INET6, "2001:db8::1"},
      {"[2001:db8::1]", true, AF_INET6, "2001:db8::1"},
      {"[::ffff:10.0.0.1]", true, AF_INET6, "::ffff:10.0.0.1"},
      {"[10.0.0.1]", false, 0, ""},  // brackets mean IPv6 only
      {"[]", false, 0, ""},
      {"[", false, 0, ""},
      {"example.test", false, 0, ""},
      {"10.0.0.256", false, 0, ""},
      {"10.0.0.1 ", false, 0, ""},
  };
  for (const Case& c : cases) {
    HostAddr host(c.name, 8080);
    EXPECT_EQ(c.converts, host.ResolveIPAddress()) << c.name;
    EXPECT_EQ(c.converts, host.IsResolved()) << c.name;
    // After a failed conversion there is no address to compare.
    if (!c.converts) continue;
    EXPECT_EQ(c.family, host.GetSockAddr().GetFamily()) << c.name;
    EXPECT_EQ(c.addressText, host.GetSockAddr().IPAddrString()) << c.name;
    EXPECT_EQ(8080, host.GetSockAddr().Port()) << c.name;
    // The name keeps the text it was given, brackets included; only the address is printed without
    // them.
    EXPECT_EQ(c.name, host.HostName()) << c.name;
  }
}

// The port is held with the name and again in the resolved address. Set before resolving, 81 is
// carried into the address; set afterwards, 82 has to reach both places.
TEST(HostAddrTest, SetPortReachesTheResolvedAddress) {
  HostAddr host("10.0.0.1", 80);
  host.SetPort(81);
  ASSERT_TRUE(host.ResolveIPAddress());
  EXPECT_EQ(81, host.GetSockAddr().Port());
  host.SetPort(82);
  EXPECT_EQ(82, host.Port());
  EXPECT_EQ(82, host.GetSockAddr().Port());
}

TEST(HostAddrTest, ResolveOfUnknownNameIsResolvedAndEmpty) {
  HostAddr host(kNoSuchName, 80);
  EXPECT_FALSE(host.IsEmpty());
  // A failed lookup still counts as resolved, but with an empty address, and that turns IsEmpty
  // from false to true. IsResolved alone is therefore no sign of success after Resolve.
  host.Resolve();
  EXPECT_TRUE(host.IsResolved());
  EXPECT_TRUE(host.IsEmpty());
  EXPECT_TRUE(host.GetSockAddr().IsEmpty());
}

TEST(HostAddrTest, ResolveAndGetSockAddrConvertAddressText) {
  HostAddr v4("127.0.0.1", 443);
  v4.Resolve();
  EXPECT_EQ("127.0.0.1:443", v4.GetSockAddr().ToString());
  // The blocking lookup is IPv4 only; address text still resolves.
  const HostAddr v6("[::1]", 443);
  // Nobody called Resolve here: asking for the address resolves it on first use, even on a const
  // object, and IsResolved is true afterwards.
  EXPECT_EQ("[::1]:443", v6.GetSockAddr().ToString());
  EXPECT_TRUE(v6.IsResolved());
}

// HostAddrResolver

// Counts its calls and remembers what the resolver said at the time.
class RecordingCallback : public SmartObjectBase {
 public:
  // The counter goes up last, after the other fields are filled in, so a test that has seen a call
  // may read what it recorded.
  void Record(SmartPointer<HostAddrResolver> resolver) {
    resolved = resolver->IsResolved();
    error = resolver->IsError();
    address = resolver->GetSockAddr();
    onMainThread = platform::RunLoop::IsMainThread();
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
  bool resolved = false;
  bool error = false;
  bool onMainThread = false;
  SockAddr address;
};

// The resolver's callback, keeping the recorder alive until it goes.
HostAddrCallback Bind(const SmartPointer<RecordingCallback>& callback) {
  return BindSmart(callback, &RecordingCallback::Record);
}

// Installs a fake backend for each test, so no lookup through the resolver leaves the process. The
// fixture keeps its own reference to it, to set up names and to ask what was looked up.
class HostAddrResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_backend = std::make_shared<testing_support::FakeHostResolverBackend>();
    platform::HostResolver::SetBackendForTesting(m_backend);
  }
  void TearDown() override {
    // Tasks left in the main loop are run before the backend is taken away, so none of them spills
    // over into the next test.
    platform::RunLoop::Main().RunUntilIdle();
    platform::HostResolver::SetBackendForTesting(nullptr);
  }

  static bool RunUntil(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, kWait);
  }

  std::shared_ptr<testing_support::FakeHostResolverBackend> m_backend;
};

TEST_F(HostAddrResolverTest, AddressTextResolvesAtOnceWithoutTheMainThread) {
  struct Case {
    const char* name;
    unsigned short port;
    int family;
    const char* text;
  };
  const Case cases[] = {
      {"10.0.0.1", 80, AF_INET, "10.0.0.1:80"},
      {"[2001:db8::1]", 443, AF_INET6, "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    SmartPointer<RecordingCallback> callback(new RecordingCallback);
    SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
    long result = -1;
    // The request comes from another thread while the main loop stands still. Result and address
    // must be there after the join, without any help from the main thread.
    std::thread other(
        [&] { result = resolver->ResolveWithCallback(HostAddr(c.name, c.port), Bind(callback), 1000); });
    other.join();
    EXPECT_EQ(0, result) << c.name;
    EXPECT_TRUE(resolver->IsResolved());
    EXPECT_FALSE(resolver->IsError());
    EXPECT_EQ(c.family, resolver->GetSockAddr().GetFamily()) << c.name;
    EXPECT_EQ(c.text, resolver->GetSockAddr().ToString()) << c.name;
    EXPECT_EQ(c.name, resolver->GetHostAddr().HostName());
    // Gives a callback that was queued by mistake the chance to run before the count is checked.
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(0, callback->calls.load()) << c.name;
  }
  // The backend was never asked, so address text does not cost a lookup.
  EXPECT_TRUE(m_backend->LookedUp().empty());
}

TEST_F(HostAddrResolverTest, EmptyHostAndSecondRequest) {
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  // A host with a port but no name is refused as empty too, as the next line shows.
  EXPECT_EQ(-1003, HostAddrResolver::Create()->ResolveWithCallback(HostAddr(), Bind(callback), 0));
  EXPECT_EQ(-1003, HostAddrResolver::Create()->ResolveWithCallback(HostAddr("", 80), Bind(callback), 0));

  // Pending lookup.
  m_backend->SetHold("held.test");
  SmartPointer<HostAddrResolver> pending = HostAddrResolver::Create();
  EXPECT_EQ(-1000, pending->ResolveWithCallback(HostAddr("held.test", 80), Bind(callback), 0));
  EXPECT_EQ(-1001, pending->ResolveWithCallback(HostAddr("10.0.0.1", 80), Bind(callback), 0));
  // The check for a used resolver comes before the one for an empty host: a fresh resolver would
  // answer -1003 here.
  EXPECT_EQ(-1001, pending->ResolveWithCallback(HostAddr(), Bind(callback), 0));
  pending->Cancel();
  // Cancelled: still used up.
  EXPECT_EQ(-1001, pending->ResolveWithCallback(HostAddr("10.0.0.1", 80), Bind(callback), 0));

  // Resolved at once: the callback stays held.
  SmartPointer<HostAddrResolver> done = HostAddrResolver::Create();
  EXPECT_EQ(0, done->ResolveWithCallback(HostAddr("10.0.0.1", 80), Bind(callback), 0));
  EXPECT_EQ(-1001, done->ResolveWithCallback(HostAddr("10.0.0.2", 80), Bind(callback), 0));
  EXPECT_EQ("10.0.0.1:80", done->GetSockAddr().ToString());
  EXPECT_EQ(0, callback->calls.load());
}

TEST_F(HostAddrResolverTest, NameAnswersOnTheMainThreadWithTheFirstAddress) {
  // The order of the answer decides, not the family: the IPv6 address comes first and is the one
  // used, although the blocking lookup of HostAddr is IPv4 only.
  m_backend->SetAddresses("two.test", {"2001:db8::5", "10.0.0.7"});
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  // Started away from the main thread, so that the check of onMainThread below means something.
  std::thread other([&] {
    EXPECT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("two.test", 8443), Bind(callback), 1000));
  });
  other.join();
  ASSERT_TRUE(RunUntil([&] { return callback->calls.load() > 0; }));
  // Runs whatever is still queued, so that a second call would be counted.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(1, callback->calls.load());
  EXPECT_TRUE(callback->onMainThread);
  EXPECT_TRUE(callback->resolved);
  EXPECT_FALSE(callback->error);
  EXPECT_EQ("[2001:db8::5]:8443", callback->address.ToString());
  const HostAddr result = resolver->GetHostAddr();
  EXPECT_EQ("two.test", result.HostName());
  EXPECT_EQ(8443, result.Port());
  EXPECT_TRUE(result.IsResolved());
  // One request leads to exactly one lookup, and the name is passed on without the port.
  EXPECT_EQ(std::vector<std::string>{"two.test"}, m_backend->LookedUp());
}

// A name without an address is an ordinary answer, not an error: the callback runs with both
// IsResolved and IsError false. A callback has to test IsResolved before it uses the address.
TEST_F(HostAddrResolverTest, NameWithoutAddressCallsBackOnceUnresolved) {
  m_backend->SetNoAddress("nowhere.test");
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  EXPECT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("nowhere.test", 80), Bind(callback), 1000));
  ASSERT_TRUE(RunUntil([&] { return callback->calls.load() > 0; }));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(1, callback->calls.load());
  EXPECT_FALSE(callback->resolved);
  EXPECT_FALSE(callback->error);
  EXPECT_FALSE(resolver->IsResolved());
  EXPECT_FALSE(resolver->IsError());
  EXPECT_TRUE(resolver->GetSockAddr().IsEmpty());
}

TEST_F(HostAddrResolverTest, LookupThatCannotStartFails) {
  m_backend->SetFailToStart("broken.test");
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  // The return value is the only report of this failure; the callback does not run as well.
  EXPECT_EQ(-1002, resolver->ResolveWithCallback(HostAddr("broken.test", 80), Bind(callback), 1000));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(0, callback->calls.load());
  // The callback was kept, so the resolver is used up.
  EXPECT_EQ(-1001, resolver->ResolveWithCallback(HostAddr("10.0.0.1", 80), Bind(callback), 0));
}

TEST_F(HostAddrResolverTest, CancelledLookupNeverCallsBack) {
  m_backend->SetHold("slow.test");
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  EXPECT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("slow.test", 80), Bind(callback), 1000));
  // Cancel is called from a thread other than the one that asked and runs the loop, which has to
  // work too.
  std::thread other([&] { resolver->Cancel(); });
  other.join();
  // The backend still delivers its answer after the cancel, and the resolver has to drop it.
  EXPECT_EQ(1, m_backend->CompleteHeld("slow.test", {"10.0.0.9"}));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(0, callback->calls.load());
  EXPECT_FALSE(resolver->IsResolved());
  // Only the test holds the callback now.
  EXPECT_EQ(1, callback->GetRefCountForTesting());
}

TEST_F(HostAddrResolverTest, CancelRacingTheAnswerNeverCallsBackAfterReturning) {
  m_backend->SetAddresses("race.test", {"10.0.0.3"});
  int delivered = 0;
  for (int round = 0; round < 200; ++round) {
    // The counters are atomic because the main thread runs Answer while the cancelling thread sets
    // the flag.
    struct Probe : SmartObjectBase {
      void Answer(SmartPointer<HostAddrResolver>) {
        // The flag goes up only after Cancel has returned, so a call that sees it came too late.
        // That includes a delivery already begun but not yet at this line, so Cancel must not
        // return in the middle of one.
        if (cancelReturned.load()) lateCalls.fetch_add(1);
        calls.fetch_add(1);
      }
      std::atomic<bool> cancelReturned{false};
      std::atomic<int> lateCalls{0};
      std::atomic<int> calls{0};
    };
    SmartPointer<Probe> probe(new Probe);
    SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
    // Has to stand before the thread is started: a failed ASSERT returns from the test, and
    // destroying a thread that was not joined ends the process.
    ASSERT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("race.test", 80), BindSmart(probe, &Probe::Answer), 0));
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      // Spinning instead of sleeping lets both threads start at nearly the same moment, which
      // makes an overlap likely within the 200 rounds.
      while (!go.load()) {
      }
      resolver->Cancel();
      probe->cancelReturned.store(true);
    });
    go.store(true);
    // The answer is delivered here while the other thread cancels.
    platform::RunLoop::Main().RunUntilIdle();
    canceller.join();
    // Runs what was still queued when the cancelling thread ended. The flag is set by now, so any
    // call made here counts as late.
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(0, probe->lateCalls.load());
    EXPECT_LE(probe->calls.load(), 1);
    delivered += probe->calls.load();
  }
  // Both outcomes are legitimate; the point is that none came late.
  SUCCEED() << delivered << " of 200 answers beat the cancel";
}

TEST_F(HostAddrResolverTest, TimeoutAbandonsTheLookupWithoutCallback) {
  // Created before the request, so that the 50 ms time-out is measured on this clock and passes
  // only when the test moves it.
  testing_support::FakeClock clock;
  m_backend->SetHold("slow.test");
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  EXPECT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("slow.test", 80), Bind(callback), 50));
  // At 49 of 50 ms the time-out must not have fired; the one millisecond added below reaches it
  // exactly.
  clock.AdvanceMillis(49);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_GT(resolver->GetRefCountForTesting(), 1);  // time-out still pending
  clock.AdvanceMillis(1);
  platform::RunLoop::Main().RunUntilIdle();
  // The platform lookup was cancelled: its answer goes nowhere.
  EXPECT_EQ(1, resolver->GetRefCountForTesting());
  m_backend->CompleteHeld("slow.test", {"10.0.0.9"});
  platform::RunLoop::Main().RunUntilIdle();
  // A time-out is silent: the callback is released without being called, so the requester hears
  // nothing from the resolver.
  EXPECT_EQ(0, callback->calls.load());
  EXPECT_FALSE(resolver->IsResolved());
}

TEST_F(HostAddrResolverTest, AnswerBeforeTheTimeoutCancelsIt) {
  testing_support::FakeClock clock;
  m_backend->SetHold("slow.test");
  SmartPointer<RecordingCallback> callback(new RecordingCallback);
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  EXPECT_EQ(-1000, resolver->ResolveWithCallback(HostAddr("slow.test", 80), Bind(callback), 50));
  // The pending time-out holds a reference on the resolver.
  EXPECT_GT(resolver->GetRefCountForTesting(), 1);
  // The answer comes while the fake clock still stands at the start, well before the 50 ms are
  // over.
  m_backend->CompleteHeld("slow.test", {"10.0.0.9"});
  ASSERT_TRUE(RunUntil([&] { return callback->calls.load() > 0; }));
  EXPECT_TRUE(callback->resolved);
  EXPECT_EQ("10.0.0.9:80", callback->address.ToString());
  // Answered and its time-out cancelled: only the test holds it.
  EXPECT_EQ(1, resolver->GetRefCountForTesting());
  // Moves well past the 50 ms, so a time-out still in place would fire now. The count stays at the
  // one real answer.
  clock.AdvanceMillis(100);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(1, callback->calls.load());
}

// The functor keeps its object alive while the lookup is pending.
class Requester : public SmartObjectBase {
 public:
  // The counter belongs to the test and must outlive the requester, whose destructor writes to it.
  // That lets the test see the end of an object it no longer points to.
  explicit Requester(std::atomic<int>* deaths) : m_deaths(deaths) {}
  ~Requester() override { m_deaths->fetch_add(1); }
  void OnDone(SmartPointer<HostAddrResolver> resolver) { resolved = resolver->IsResolved(); }
  bool resolved = false;

 private:
  std::atomic<int>* m_deaths;
};

TEST_F(HostAddrResolverTest, CallbackKeepsTheRequesterAliveUntilAnswered) {
  m_backend->SetHold("slow.test");
  std::atomic<int> deaths{0};
  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  {
    SmartPointer<Requester> requester(new Requester(&deaths));
    // The bound callback takes its own reference although it is given a plain pointer. When the
    // block ends the test's reference is gone, and that one alone keeps the requester alive.
    EXPECT_EQ(-1000, resolver->ResolveWithCallback(
                         HostAddr("slow.test", 80),
                         BindSmart(requester.get(), &Requester::OnDone), 0));
  }
  EXPECT_EQ(0, deaths.load());
  m_backend->CompleteHeld("slow.test", {"10.0.0.9"});
  // Waits for the requester's end and not for its call. The resolver is still held here, so this
  // shows that it lets go of the callback once it has answered.
  ASSERT_TRUE(RunUntil([&] { return deaths.load() > 0; }));
  EXPECT_EQ(1, deaths.load());
  EXPECT_TRUE(resolver->IsResolved());
}

}  // namespace
}  // namespace quorvex
