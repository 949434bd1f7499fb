#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Larkspur
{
/** Windows' ShutdownBlockReasonCreate and ShutdownBlockReasonDestroy, behind
    a seam, so that what is built on them is compiled and tested everywhere.
    Each answers whether the call succeeded. */
struct ShutdownBlockReasonApi
{
    std::function<bool (void* window, const juce::String& reason)> create;
    std::function<bool (void* window)> destroy;

#if JUCE_WINDOWS
    /** The real calls, on a native window handle (HWND). */
    static ShutdownBlockReasonApi system();
#endif
};

/** While a job runs, the main window gives Windows the reason the session
    should not end now. The program refuses a session end during a job (its
    quit waits for the job's end, see QuitDeferral); Windows then shows this
    reason beside the program instead of a bare "this app is preventing
    shutdown". Message thread only. */
class SessionEndReason
{
public:
    SessionEndReason (ShutdownBlockReasonApi api, juce::String reason);

    /** Takes the reason back if it is still set. */
    ~SessionEndReason();

    /** Sets the reason on this window (its native handle). */
    void jobStarted (void* window);

    /** Takes the reason back from the window it was set on. */
    void jobFinished();

private:
    ShutdownBlockReasonApi api;
    juce::String reason;
    void* blockedWindow = nullptr;

    JUCE_DECLARE_NON_COPYABLE (SessionEndReason)
};
} // namespace Larkspur
