// Health checks of several targets (HealthPath): every HealthInterval
// seconds, on one of the module's event loops, each target of the latest
// settings seen is asked "GET HealthPath HTTP/1.0". A reply whose status is
// 2xx or 3xx, within the interval (or Timeout, when shorter), keeps it up or
// brings it back; anything else passes it over until a check passes (see
// forward/target_set.h). The checks start with the first request that sees
// HealthPath set with several targets, and follow the settings each
// request brings.
#ifndef DRALIN_FORWARD_TARGET_HEALTH_H
#define DRALIN_FORWARD_TARGET_HEALTH_H

#include "settings/forward_settings.h"

// From each request: keeps settings as the latest, and starts the checks
// (and the event loops, LoopThreads of them) when they are to run and do
// not yet. Does nothing without HealthPath or with a single target.
void WatchTargetHealth(const ForwardSettings* settings);

// Stops the checks: before the event loops stop (which end the checks
// still out), then ForgetTargetHealth once they have.
void StopTargetHealth();
void ForgetTargetHealth();

#endif
