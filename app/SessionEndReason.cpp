/*
 * Remembers the window whose shutdown reason is set, so that a new job's window, a finished job or
 * destruction can take it back.
 */
#include "app/SessionEndReason.h"

namespace Larkspur
{
SessionEndReason::SessionEndReason (ShutdownBlockReasonApi apiToUse, juce::String reasonToGive)
    : api (std::move (apiToUse)), reason (std::move (reasonToGive))
{
}

SessionEndReason::~SessionEndReason() { jobFinished(); }

void SessionEndReason::jobStarted (void* window)
{
    // One window at a time holds the reason.
    if (blockedWindow == window)
        return;

    jobFinished();

    // The handle is kept only on success; after a failed create there is nothing to destroy.
    if (window != nullptr && api.create && api.create (window, reason))
        blockedWindow = window;
}

void SessionEndReason::jobFinished()
{
    if (blockedWindow == nullptr)
        return;

    if (api.destroy)
        api.destroy (blockedWindow);

    blockedWindow = nullptr;
}
} // namespace Larkspur
