#pragma once

#include "tests/support/UpdateRig.h"

#include <functional>
#include <memory>

namespace Larkspur::Testing
{
/** Runs caseCount cases, each on a fresh rig from makeRig and a thread of its own,
    at most width at once; returns when all have ended.

    The rigs are built and destroyed on the calling thread, which must be the
    message thread: the update task is a progress window, a component. A case
    may use everything a front end without a window uses (detection, the list
    fetch, update() and runJob(), the simulator): none of it needs the message
    loop. Whatever runCase writes for case i it writes alone; it is visible to
    the caller once run() returns. */
void runOnFreshRigs (int caseCount,
                     int width,
                     const std::function<std::unique_ptr<UpdateRig>()>& makeRig,
                     const std::function<void (int index, UpdateRig& rig)>& runCase);
} // namespace Larkspur::Testing
