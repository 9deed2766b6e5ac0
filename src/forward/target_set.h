// The process's record of its targets: for each target of the settings'
// list, whether it is up or passed over until when and why, its requests
// in progress, and its requests and failures since the list was first
// seen. Each exchange asks it for the order in which to try the targets
// (PlanTargets) and tells it how each attempt went (ReportTarget).
//
// The order: the target the balance rule picks among those up, then the
// other targets up in the list's order after it, then those passed over,
// the one whose time ends first first (a request fails only once every
// target has failed it), then those whose names did not resolve. The
// record follows the list: when the settings
// name other targets, it starts anew.
//
// The pure part (the Choose and Note functions over a TargetSetState)
// takes no lock and no clock; the process's record wraps it under a
// platform lock.
#ifndef DRALIN_FORWARD_TARGET_SET_H
#define DRALIN_FORWARD_TARGET_SET_H

#include <cstdint>

#include "exchange/exchange_machine.h"
#include "request/forward_request.h"
#include "settings/forward_settings.h"

struct TargetState {
  char Name[TargetNameSize];
  uint16_t Port;
  uint16_t Weight;
  bool Down;          // passed over until DownUntil
  int64_t DownUntil;  // milliseconds of the monotonic clock
  bool HealthDown;    // failed its health check: passed over until one passes
  char Why[96];       // the last failure's cause
  int32_t Active;     // requests in progress
  uint64_t Requests;  // attempts begun on it
  uint64_t Failures;  // attempts it failed
  int64_t Current;    // the weighted round robin's running score
};

struct TargetSetState {
  int32_t Count;
  TargetState Targets[MaxTargets];
  int32_t LastPick;  // the index picked last, or -1
  uint32_t UpMask;   // the targets up at the last pick, one bit each
};

// Makes state the record of settings' targets when it is not already.
void MatchTargetSet(TargetSetState* state, const ForwardSettings* settings);

// Fills plan (room for MaxTargets) with the order to try settings' targets
// in at now; returns how many. State must match settings. An affinity key
// other than 0 (TargetAffinityKey) puts first, in place of the balance
// rule's pick, the target up that ranks highest for that key: the same one
// while it is up, and when it is not, the next of that key's ranking, so
// that a target going down moves only its own clients. With
// Affinity=Cookie the key is the index + 1 of the target the cookie names:
// that one first while it is up, else the balance rule's pick.
int32_t ChooseTargets(TargetSetState* state, const ForwardSettings* settings, int64_t now,
                      uint32_t affinity, ExchangeTarget* plan);

// The request's affinity key: with Affinity=ClientAddress and several
// targets, a hash of the client's address (never 0); with Affinity=Cookie,
// the index + 1 of the target the request's cookie names (noted in the
// request's CookieTarget), 0 without a valid one; else 0.
uint32_t TargetAffinityKey(ForwardRequest* request);

// Takes the report of one attempt on target index at now: a failure
// passes the target over for settings' TargetRetryAfter seconds.
void NoteTargetReport(TargetSetState* state, const ForwardSettings* settings, int32_t index,
                      TargetReport report, const char* cause, int64_t length, int64_t now);

// A health check's verdict on target index: up, or passed over until a
// check passes, with why.
void NoteTargetHealth(TargetSetState* state, int32_t index, bool healthy, const char* why);

// The process's record: the plan for one exchange, the report of one
// attempt (an ActionReportTarget), and a copy of the record as it stands,
// matched to settings (for the information page). A single target keeps
// no record; without a lock (no memory) the plan is the list's order and
// reports are dropped.
int32_t PlanTargets(const ForwardSettings* settings, int64_t now, uint32_t affinity,
                    ExchangeTarget* plan);
void ReportTarget(const ForwardSettings* settings, const ExchangeAction& action, int64_t now);
void CopyTargetSet(const ForwardSettings* settings, TargetSetState* copy);
void ReportTargetHealth(const ForwardSettings* settings, int32_t index, bool healthy,
                        const char* why);

// Forgets the record and frees its lock (at the extension's end, and
// between tests).
void ForgetTargetSet();

#endif
