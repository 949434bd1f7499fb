#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace Larkspur
{
/** A hold on the computer that keeps it awake and running: no sleep, no
    idle suspend, no shutdown that does not ask first. Destroying it lets go.
    A job takes one for as long as it may leave a device half-written. */
class KeepAwake
{
public:
    virtual ~KeepAwake() = default;
};

/** The platform's own hold, asked for on behalf of `who` (the program's name)
    for `why` (what users are shown when something wants to end the session).
    Answers nullptr, silently, when the system gives none: no system bus, no
    logind, a refusal, a bus that does not answer in time. Taking it may block
    for a short, bounded time. On Windows the hold is the calling thread's:
    take and release it on the same thread. */
std::unique_ptr<KeepAwake> keepSystemAwake (const juce::String& who, const juce::String& why);

/** The desktop session's own hold on logout and suspend, for a program the
    user runs in it (on Linux the XDG desktop portal's inhibitor; elsewhere
    none). Answers nullptr, silently, when the session gives none: no session
    bus, no portal, a refusal, a portal that does not answer in time. Taking
    it may block for a short, bounded time. */
std::unique_ptr<KeepAwake> keepDesktopSessionOpen (const juce::String& why);

/** One hold made of two; either may be nullptr. nullptr when both are. */
std::unique_ptr<KeepAwake> holdBoth (std::unique_ptr<KeepAwake> first, std::unique_ptr<KeepAwake> second);
} // namespace Larkspur
