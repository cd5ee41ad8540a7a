/*
 * Wraps the inline planReadBy in an ordinary function taking any framing.
 */
#include "protocol/read_plan.h"

#include "protocol/read_plan_rules.h"

namespace talven {

ReadPlan planRead(const DriverRequest *request, const Framing &framing) { return planReadBy(request, framing); }

}  // namespace talven
