/*
 * Checks a dispatch query's parts without a server: the reply parser against a table of bodies,
 * the choice of names to look up, the legal state steps, and one query that cannot connect. The
 * parser gets its resolver as an argument, so the table needs no network. Only the last test runs
 * the main loop, since a started query does its work there.
 */
#include "client/session/GDQuery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/session/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "tests/client/ClosureProbe.h"

namespace quorvex {
namespace {

using State = GDQuery::State;
using Vars = std::map<std::string, std::string>;
using List = std::vector<std::string>;

// Takes the place of a name lookup. Numeric addresses pass through, two names are known, and an
// empty string marks a token that cannot be resolved, which the parser treats as a bad token.
std::string Resolve(const std::string& token) {
  std::string dotted = GDQuery::NumericIPv4(token);
  if (!dotted.empty()) return dotted;
  if (token == "lbs.example") return "10.8.0.1";
  if (token == "zero.example") return "0.0.0.0";
  return std::string();
}

// One body with what the parser must make of it. The pending count goes in with the body and
// matters for an empty referral: with 0 it is an error, with 2 the query stays with the load
// balancers.
struct ReplyCase {
  const char* name;
  std::string body;
  size_t pending;
  bool referral;
  State outcome;
  List addresses;
  std::string message;
  Vars variables;
  std::string mark;
};

TEST(GDQueryReplyTest, Grammar) {
  // Variables are split at semicolons, and names are trimmed while values keep their blanks, so
  // ZEV_PDC holds " east ". The piece "word" has no equals sign and gives no variable.
  const std::string twoLines = "10.0.0.1 10.0.0.2\nZEV_PDC = east ;GD_DC=west;word\n";
  const std::vector<ReplyCase> cases = {
      {"referral with tab", "LBS_REFER\t10.0.0.1 \t lbs.example\nignored 1.1.1.1", 0, true,
       GDQuery::StateQueryLBS, {"10.0.0.1", "10.8.0.1"}, "", {},
       "Refer to LBS 10.0.0.1 lbs.example "},
      {"referral with blank is a normal reply", "LBS_REFER 10.0.0.1\n", 0, false,
       GDQuery::StateErrorBadResponse, {}, "", {}, "Bad response: LBS_REFER 10.0.0.1\n"},
      {"referral stops at a bad token", "LBS_REFER\t10.0.0.1 nowhere 10.0.0.3", 0, true,
       GDQuery::StateErrorBadResponse, {"10.0.0.1"}, "", {},
       "Bad refer response: LBS_REFER\t10.0.0.1 nowhere 10.0.0.3"},
      {"referral to 0.0.0.0 is bad", "LBS_REFER\tzero.example", 0, true,
       GDQuery::StateErrorBadResponse, {}, "", {}, "Bad refer response: LBS_REFER\tzero.example"},
      {"empty referral", "LBS_REFER\t\n10.0.0.1", 0, true, GDQuery::StateErrorBadResponse, {}, "",
       {}, "Empty refer response"},
      {"empty referral with addresses pending", "LBS_REFER\t", 2, true, GDQuery::StateQueryLBS,
       {}, "", {}, "Refer to LBS "},
      {"one-line body", "10.0.0.1\t10.0.0.2", 0, false, GDQuery::StateComplete,
       {"10.0.0.1", "10.0.0.2"}, "", {}, ""},
      {"variables", twoLines, 0, false, GDQuery::StateComplete, {"10.0.0.1", "10.0.0.2"},
       "ZEV_PDC = east ;GD_DC=west;word", Vars{{"ZEV_PDC", " east "}, {"GD_DC", "west"}}, ""},
      {"empty lines are skipped", "\n \t\n10.0.0.9\n\n\n k = v=w ; k=x\nthird=line", 0, false,
       GDQuery::StateComplete, {"10.0.0.9"}, " k = v=w ; k=x", Vars{{"k", "x"}}, ""},
      {"code 0.0.0.0", "0.0.0.0", 0, false, GDQuery::StateErrorNotSupportProtocolLevel,
       {"0.0.0.0"}, "", {}, ""},
      {"code 0.0.0.1", "0.0.0.1\n", 0, false, GDQuery::StateErrorBadRequest, {"0.0.0.1"}, "", {},
       ""},
      {"code 0.0.0.2", "0.0.0.2", 0, false, GDQuery::StateErrorServerOverloaded, {"0.0.0.2"}, "",
       {}, ""},
      {"code 0.0.0.3", "0.0.0.3", 0, false, GDQuery::StateErrorSecureChannelRequired,
       {"0.0.0.3"}, "", {}, ""},
      {"other code", "0.0.0.7", 0, false, GDQuery::StateErrorOtherServerError, {"0.0.0.7"}, "",
       {}, ""},
      {"address before a code", "10.0.0.1 0.0.0.1", 0, false, GDQuery::StateComplete,
       {"10.0.0.1", "0.0.0.1"}, "", {}, ""},
      {"names resolve", "lbs.example 10.0.0.2", 0, false, GDQuery::StateComplete,
       {"10.8.0.1", "10.0.0.2"}, "", {}, ""},
      {"bad token", "10.0.0.1 bad 10.0.0.3\nk=v", 0, false, GDQuery::StateErrorBadResponse,
       {"10.0.0.1"}, "k=v", Vars{{"k", "v"}}, "Bad response: 10.0.0.1 bad 10.0.0.3\nk=v"},
      {"empty body", "", 0, false, GDQuery::StateErrorBadResponse, {}, "", {}, "Empty response"},
      {"blank body", " \n\t\n", 0, false, GDQuery::StateErrorBadResponse, {}, "", {},
       "Empty response"},
  };
  for (const ReplyCase& c : cases) {
    // Adds the case name to a failure, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    GDQuery::Reply reply = GDQuery::ParseReply(c.body, c.pending, Resolve);
    EXPECT_EQ(reply.referral, c.referral);
    EXPECT_EQ(reply.outcome, c.outcome) << GDQuery::StateToText(reply.outcome);
    EXPECT_EQ(reply.addresses, c.addresses);
    EXPECT_EQ(reply.clientMessage, c.message);
    EXPECT_EQ(reply.variables, c.variables);
    EXPECT_EQ(reply.mark, c.mark);
  }
}

// Only the address line is searched, so c.example on the second line is not looked up. Numeric
// addresses are left out, and so is the referral marker.
TEST(GDQueryReplyTest, NamesToResolveFollowTheGrammar) {
  EXPECT_EQ(GDQuery::NamesToResolve("a.example 10.0.0.1 b.example\nc.example"),
            (List{"a.example", "b.example"}));
  EXPECT_EQ(GDQuery::NamesToResolve("LBS_REFER\tl.example 10.0.0.1\nx.example"),
            List{"l.example"});
  // Each part has to fit in a byte, so 256 is refused and the token would be treated as a name.
  EXPECT_EQ(GDQuery::NumericIPv4("10.0.0.256"), "");
  // Four parts are required. The classic inet_aton would accept this short form, so the check is
  // stricter than that.
  EXPECT_EQ(GDQuery::NumericIPv4("10.0.0"), "");
  EXPECT_EQ(GDQuery::NumericIPv4("192.168.1.1"), "192.168.1.1");
}

// A query goes: the dispatch request, its reply parsed, then an outcome or
// a load balancer's request; nothing else.
TEST(GDQueryStateTest, LegalSteps) {
  using Q = GDQuery;
  // Parsing and asking a load balancer may alternate, which lets a query move along a chain of
  // them. A finished query, whether complete or failed, must not start again or go back to
  // parsing.
  struct {
    Q::State from;
    Q::State to;
    bool legal;
  } cases[] = {
      {Q::StateNotStart, Q::StateQueryGD, true},
      {Q::StateQueryGD, Q::StateQueryGD, false},
      {Q::StateQueryGD, Q::StateParseResponse, true},
      {Q::StateQueryGD, Q::StateComplete, false},
      {Q::StateParseResponse, Q::StateQueryLBS, true},
      {Q::StateQueryLBS, Q::StateParseResponse, true},
      {Q::StateParseResponse, Q::StateComplete, true},
      {Q::StateParseResponse, Q::StateErrorBadResponse, true},
      {Q::StateNotStart, Q::StateComplete, false},
      {Q::StateComplete, Q::StateQueryGD, false},
      {Q::StateComplete, Q::StateParseResponse, false},
      {Q::StateErrorConnectFailed, Q::StateNotStart, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Q::StateToText(c.from)) + " -> " + Q::StateToText(c.to));
    EXPECT_EQ(c.legal, Q::IsLegalTransition(c.from, c.to));
  }
}

TEST(GDQueryStateTest, NamesAndStartOnce) {
  EXPECT_STREQ(GDQuery::StateToText(GDQuery::StateErrorOtherServerError),
               "StateErrorOtherServerError");
  EXPECT_STREQ(GDQuery::StateToText(GDQuery::StateQueryLBS), "StateQueryLBS");
  LogManager::ResetForTesting();
  // Nothing is expected to listen on port 1 of the loopback address, so the query fails to connect
  // without needing a peer.
  SmartPointer<GDQuery> query = GDQuery::Create("127.0.0.1:1");
  // The time reads -1 until the query has run, and must have changed by the end, even though the
  // query fails.
  EXPECT_EQ(query->GetQueryTime(), -1);
  bool done = false;
  EXPECT_TRUE(query->Start([&done] { done = true; }));
  // A refused start must still let go of the closure it was handed: released once, and never run,
  // not even when the first query finishes.
  ClosureProbe second;
  EXPECT_FALSE(query->Start(second.Make()));
  EXPECT_EQ(second.releases, 1);
  // A completion from a fetcher that is not the query's changes nothing.
  query->OnURLFetchCompleted(URLFetcher::Create("https://127.0.0.1:1/"), "");
  // Still not started although Start returned true: the work begins only once the loop runs. The
  // stray completion has not moved the state either.
  EXPECT_EQ(query->GetState(), GDQuery::StateNotStart);
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return done; }, std::chrono::seconds(60)));
  EXPECT_EQ(query->GetState(), GDQuery::StateErrorConnectFailed);
  EXPECT_EQ(second.runs, 0);
  EXPECT_NE(query->GetQueryTime(), -1);
  LogManager::ResetForTesting();
}

}  // namespace
}  // namespace quorvex
