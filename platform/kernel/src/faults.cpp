// The fault plan: armed rules that make platform calls fail, and the machine's seeded random
// numbers. Every matching call counts against every rule it matches.
#include <mutex>
#include <vector>

#include "services.h"

namespace ntos {
namespace {

// An armed rule with its own call count, which starts at 0 when the rule is armed.
struct ArmedRule {
    FaultRule rule;
    uint64_t matchingCalls = 0;
};

struct FaultPlan {
    std::mutex lock;
    std::vector<ArmedRule> rules;
    uint64_t fired = 0;
    uint64_t randomState = 0;
};

FaultPlan& ThePlan()
{
    static FaultPlan plan;
    return plan;
}

// A rule tag of 0 matches any pool tag and a rule minor of -1 any minor code. Both fields are
// ignored at fault points they do not apply to.
bool Matches(const FaultRule& rule, FaultPoint point, ULONG tag, int minor)
{
    if (rule.point != point) return false;
    if (point == FaultPoint::PoolAllocation && rule.tag != 0 && rule.tag != tag) return false;
    if ((point == FaultPoint::LowerPnp || point == FaultPoint::LowerPower) && rule.minor != -1 && rule.minor != minor)
        return false;
    return true;
}

}  // namespace

void detail::ResetFaults(uint64_t seed)
{
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    plan.rules.clear();
    plan.fired = 0;
    plan.randomState = seed;
}

void ArmFault(const FaultRule& rule)
{
    // Counting starts at 1, so a plain rule with 0 would not fire, while a persistent one would
    // fire on every matching call.
    if (rule.nth == 0) VerifierStop("ArmFault: a rule's nth call counts from 1");
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    plan.rules.push_back(ArmedRule{rule, 0});
}

// Keeps the fired count and the random state; ResetFaults restarts those too.
void ClearFaults()
{
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    plan.rules.clear();
}

// Decides whether this call fails. A rule with nth 3 fails the third matching call, and if
// persistent every later one too. The status is written only on failure, so callers can preset a
// default.
bool ShouldFail(FaultPoint point, ULONG tag, int minor, NTSTATUS* status)
{
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    bool fail = false;
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    for (ArmedRule& armed : plan.rules) {
        if (!Matches(armed.rule, point, tag, minor)) continue;
        uint64_t call = ++armed.matchingCalls;
        bool fires = call == armed.rule.nth || (armed.rule.persistent && call > armed.rule.nth);
        // The first firing rule in arming order supplies the status. The loop carries on so that
        // later rules still count this call.
        if (fires && !fail) {
            fail = true;
            failure = armed.rule.status;
        }
    }
    if (fail) {
        // Counts failed calls, not rules: two rules firing on one call add 1.
        plan.fired++;
        if (status != nullptr) *status = failure;
    }
    return fail;
}

uint64_t FaultsFired()
{
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    return plan.fired;
}

uint64_t Random()
{
    // splitmix64: every value follows from the seed alone, so a run replays from its seed.
    FaultPlan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    // Only this sum is stored; the mixing below works on a copy.
    uint64_t z = (plan.randomState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace ntos
