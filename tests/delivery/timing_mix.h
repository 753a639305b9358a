#pragma once
// Test helpers for timings other than the two named ones: one named timing with a group of the
// other's rules, to run a rule on its own.

#include "delivery/timing_rules.h"

// The loss time goes with the resend rule, whose longest time-out must fit into it several times;
// the silence limit with the pings.
enum class RuleGroup { Resends, Window, Acknowledgements, Pings };
inline TimingRules withRules(TimingRules rules, RuleGroup group, const TimingRules& from) {
    switch (group) {
        case RuleGroup::Resends:
            rules.resend = from.resend;
            rules.minResendTimeoutMs = from.minResendTimeoutMs;
            rules.maxResendTimeoutMs = from.maxResendTimeoutMs;
            rules.lostAfterMs = from.lostAfterMs;
            break;
        case RuleGroup::Window:
            rules.window = from.window;
            rules.initialWindow = from.initialWindow;
            rules.minWindow = from.minWindow;
            rules.maxWindow = from.maxWindow;
            rules.maxBytesAwaited = from.maxBytesAwaited;
            break;
        case RuleGroup::Acknowledgements:
            rules.ackDelayMs = from.ackDelayMs;
            rules.ackDelayTimeoutDivisor = from.ackDelayTimeoutDivisor;
            rules.ackBatch = from.ackBatch;
            rules.ackWhenDrained = from.ackWhenDrained;
            break;
        case RuleGroup::Pings:
            rules.pingIntervalMs = from.pingIntervalMs;
            rules.quietAfterMs = from.quietAfterMs;
            rules.quietPingIntervalMs = from.quietPingIntervalMs;
            rules.silenceLimitMs = from.silenceLimitMs;
            break;
    }
    return rules;
}

inline const char* timingName(const TimingRules& rules) {
    if (rules == TimingRules::classic()) return "classic";
    return rules == TimingRules::responsive() ? "responsive" : "mixed";
}
