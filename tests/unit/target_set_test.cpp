// The choice of a request's targets: the balance rules, targets passed over
// after a failure and back after their time, and what the record counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "forward/target_set.h"

namespace {

struct Listed {
  const char* Name;
  uint32_t Address;  // IPv4, or with IPv6 the last byte of an IPv6 address (::5); 0: none
  uint16_t Weight;
  bool IPv6;
};

ForwardSettings Farm(const std::vector<Listed>& targets, BalanceMode balance = BalanceRoundRobin) {
  ForwardSettings settings;
  memset(&settings, 0, sizeof settings);
  settings.TargetCount = static_cast<int32_t>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    TargetEntry& e = settings.Targets[i];
    strcpy(e.Name, targets[i].Name);
    e.Address = targets[i].Address != 0 ? IPv4Address(targets[i].Address) : PlatformAddress{};
    if (targets[i].IPv6 && targets[i].Address != 0) {
      e.Address = PlatformAddress{PlatformIPv6, {}};
      e.Address.Bytes[15] = static_cast<uint8_t>(targets[i].Address);
    }
    e.Port = static_cast<uint16_t>(9000 + i);
    e.Weight = targets[i].Weight;
    e.IPv6 = targets[i].IPv6;
  }
  settings.Balance = balance;
  settings.TargetRetryAfter = 10;
  return settings;
}

// The plan's targets by name, joined.
std::string Plan(TargetSetState* state, const ForwardSettings& settings, int64_t now) {
  ExchangeTarget plan[MaxTargets];
  const int32_t count = ChooseTargets(state, &settings, now, 0, plan);
  std::string names;
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(plan[i].Name, settings.Targets[plan[i].Index].Name);
    EXPECT_EQ(plan[i].Address, settings.Targets[plan[i].Index].Address);
    EXPECT_EQ(plan[i].Port, settings.Targets[plan[i].Index].Port);
    names += plan[i].Name;
  }
  return names;
}

// The first target of each of count plans, joined.
std::string Firsts(TargetSetState* state, const ForwardSettings& settings, int count) {
  std::string firsts;
  for (int i = 0; i < count; ++i) firsts += Plan(state, settings, 0).substr(0, 1);
  return firsts;
}

void Fail(TargetSetState* state, const ForwardSettings& settings, int32_t index, int64_t now) {
  NoteTargetReport(state, &settings, index, TargetBegun, "", 0, now);
  NoteTargetReport(state, &settings, index, TargetFailed, "Connection error: 111", 21, now);
}

TEST(ChooseTargets, RoundRobinFollowsTheWeightsSpreadOut) {
  struct Case {
    std::vector<uint16_t> weights;
    int picks;
    const char* firsts;
  };
  const Case cases[] = {
      {{1, 1, 1}, 7, "abcabca"},
      {{3, 1}, 8, "aabaaaba"},
      {{1, 2}, 6, "babbab"},
      {{5, 1, 1}, 7, "aabacaa"},
  };
  for (const Case& c : cases) {
    std::vector<Listed> listed;
    const char* const names[] = {"a", "b", "c"};
    for (size_t i = 0; i < c.weights.size(); ++i) {
      listed.push_back({names[i], 0x7F000001, c.weights[i], false});
    }
    const ForwardSettings settings = Farm(listed);
    TargetSetState state;
    memset(&state, 0xCD, sizeof state);
    MatchTargetSet(&state, &settings);
    SCOPED_TRACE(c.firsts);
    EXPECT_EQ(Firsts(&state, settings, c.picks), c.firsts);
  }
}

TEST(ChooseTargets, TriesTheOthersInTurnThenThosePassedOverThenUnresolved) {
  const ForwardSettings settings = Farm({{"a", 0x7F000001, 1, false},
                                         {"b", 0x7F000002, 1, false},
                                         {"n", 0, 1, false},
                                         {"c", 0x7F000003, 1, false},
                                         {"v", 5, 1, true},
                                         {"d", 0x7F000004, 1, false}});
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  EXPECT_EQ(Plan(&state, settings, 0), "abcvdn");
  EXPECT_EQ(Plan(&state, settings, 0), "bcvdan");
  Fail(&state, settings, 5, 1000);  // d, back at 11000
  Fail(&state, settings, 1, 2000);  // b, back at 12000
  // The turn starts anew among those up: no credit carried from before.
  EXPECT_EQ(Plan(&state, settings, 5000), "acvdbn");
  EXPECT_EQ(Plan(&state, settings, 5000), "cvadbn");
  EXPECT_EQ(Plan(&state, settings, 5000), "vacdbn");
  // d's time has come: it is taken again; b's not yet.
  EXPECT_EQ(Plan(&state, settings, 11000).substr(4), "bn");
  EXPECT_EQ(state.Targets[5].Failures, 1u);
  EXPECT_EQ(state.Targets[1].Requests, 1u);
  EXPECT_STREQ(state.Targets[1].Why, "Connection error: 111");
  // A reply from b brings it back before its time.
  NoteTargetReport(&state, &settings, 1, TargetBegun, "", 0, 6000);
  NoteTargetReport(&state, &settings, 1, TargetAnswered, "", 0, 6000);
  EXPECT_FALSE(state.Targets[1].Down);
  EXPECT_EQ(state.Targets[1].Active, 0);
  EXPECT_EQ(Plan(&state, settings, 6000).find('b') < 4, true);
}

TEST(ChooseTargets, EveryTargetDownStillPlansThemAllSoonestBackFirst) {
  const ForwardSettings settings =
      Farm({{"a", 0x7F000001, 1, false}, {"b", 0x7F000002, 1, false}, {"c", 0x7F000003, 1, false}});
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  Fail(&state, settings, 0, 3000);
  Fail(&state, settings, 1, 1000);
  Fail(&state, settings, 2, 2000);
  EXPECT_EQ(Plan(&state, settings, 4000), "bca");
}

TEST(ChooseTargets, LeastConnectionsTakesTheFewestInProgressForTheWeight) {
  const ForwardSettings settings = Farm(
      {{"a", 0x7F000001, 1, false}, {"b", 0x7F000002, 2, false}, {"c", 0x7F000003, 1, false}},
      BalanceLeastConnections);
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  struct Step {
    int32_t begin;  // an attempt begun on this target first (-1: none)
    int32_t end;    // and one ended (-1: none)
    char first;
  };
  // Idle: in turn. Busy: the lowest count for the weight (b, of weight 2,
  // counts half), equals in turn after the last picked.
  const Step steps[] = {{-1, -1, 'a'}, {-1, -1, 'b'}, {-1, -1, 'c'}, {0, -1, 'b'},
                        {1, -1, 'c'},  {2, -1, 'b'},  {1, -1, 'c'},  {1, 0, 'a'}};
  for (const Step& s : steps) {
    if (s.begin >= 0) NoteTargetReport(&state, &settings, s.begin, TargetBegun, "", 0, 0);
    if (s.end >= 0) NoteTargetReport(&state, &settings, s.end, TargetLeft, "", 0, 0);
    EXPECT_EQ(Plan(&state, settings, 0)[0], s.first) << "active " << state.Targets[0].Active
                                                     << state.Targets[1].Active
                                                     << state.Targets[2].Active;
  }
}

// The first target of the plan for an affinity key.
int32_t FirstFor(TargetSetState* state, const ForwardSettings& settings, uint32_t key,
                 int64_t now) {
  ExchangeTarget plan[MaxTargets];
  EXPECT_GT(ChooseTargets(state, &settings, now, key, plan), 0);
  return plan[0].Index;
}

TEST(ChooseTargets, AnAffinityKeyKeepsToItsTargetAndOnlyTheDownTargetsKeysMove) {
  const ForwardSettings settings =
      Farm({{"a", 0x7F000001, 1, false}, {"b", 0x7F000002, 1, false}, {"c", 0x7F000003, 1, false}});
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  const int keys = 300;
  std::vector<int32_t> first(keys);
  int counts[3] = {};
  for (int k = 0; k < keys; ++k) {
    const uint32_t key = (static_cast<uint32_t>(k) * 2654435761u) | 1u;
    first[k] = FirstFor(&state, settings, key, 0);
    ++counts[first[k]];
    // The same key, asked again between other plans, gets the same target.
    Plan(&state, settings, 0);
    EXPECT_EQ(FirstFor(&state, settings, key, 0), first[k]);
  }
  // Spread: each target takes a third of the keys, within a third of that.
  for (const int count : counts) {
    EXPECT_GE(count, keys / 3 * 2 / 3) << counts[0] << " " << counts[1] << " " << counts[2];
    EXPECT_LE(count, keys / 3 * 4 / 3) << counts[0] << " " << counts[1] << " " << counts[2];
  }
  Fail(&state, settings, 1, 0);  // b is passed over
  for (int k = 0; k < keys; ++k) {
    const uint32_t key = (static_cast<uint32_t>(k) * 2654435761u) | 1u;
    const int32_t now = FirstFor(&state, settings, key, 100);
    if (first[k] == 1) {
      EXPECT_NE(now, 1);
    } else {
      EXPECT_EQ(now, first[k]);
    }
  }
  // Back after its time: b's keys return to it.
  for (int k = 0; k < keys; ++k) {
    const uint32_t key = (static_cast<uint32_t>(k) * 2654435761u) | 1u;
    EXPECT_EQ(FirstFor(&state, settings, key, 20000), first[k]);
  }
}

// Affinity=Cookie: the key (index + 1) puts the cookie's target first
// while it is up and takes nothing from the balance rule's turn; a target
// down, unresolved or past the list gives the balance rule's pick.
TEST(ChooseTargets, ACookieKeyPutsItsTargetFirstWhileItIsUp) {
  ForwardSettings settings = Farm({{"a", 0x7F000001, 1, false},
                                   {"b", 0x7F000002, 1, false},
                                   {"n", 0, 1, false},
                                   {"v", 5, 1, true}});
  settings.Affinity = AffinityCookie;
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(FirstFor(&state, settings, 2, 0), 1);  // b
  EXPECT_EQ(FirstFor(&state, settings, 4, 0), 3);  // the IPv6 target
  // The pinned requests did not move the turn: a plain plan starts at a.
  EXPECT_EQ(Plan(&state, settings, 0), "abvn");
  EXPECT_EQ(FirstFor(&state, settings, 3, 0), 1);   // n does not resolve: the turn's b
  EXPECT_EQ(FirstFor(&state, settings, 99, 0), 3);  // no such target: the turn's v
  Fail(&state, settings, 1, 0);                      // b is passed over
  EXPECT_EQ(Plan(&state, settings, 100).substr(0, 1), "a");
  EXPECT_EQ(FirstFor(&state, settings, 2, 100), 3);  // b down: the turn's pick
  EXPECT_EQ(FirstFor(&state, settings, 2, 20000), 1);  // back after its time
}

TEST(MatchTargetSet, StartsAnewWhenTheListChangesAndKeepsItOtherwise) {
  ForwardSettings settings = Farm({{"a", 0x7F000001, 1, false}, {"b", 0x7F000002, 1, false}});
  TargetSetState state;
  MatchTargetSet(&state, &settings);
  Fail(&state, settings, 0, 0);
  settings.Targets[1].Address = IPv4Address(0x7F000009);  // resolved otherwise: the same list
  MatchTargetSet(&state, &settings);
  EXPECT_EQ(state.Targets[0].Failures, 1u);
  settings.Targets[1].Weight = 2;
  MatchTargetSet(&state, &settings);
  EXPECT_EQ(state.Targets[0].Failures, 0u);
  EXPECT_FALSE(state.Targets[0].Down);
  EXPECT_EQ(state.Count, 2);
}

}  // namespace
