#pragma once

namespace Larkspur
{
/** Runs the messages already waiting on the message thread's queue (timers,
    async calls, device-list notices) and returns; call it on the message
    thread only, and not from inside a message callback. For a front end
    that waits for a job in a loop of its own instead of running JUCE's
    dispatch loop: without it the MIDI device-list notices, which arrive as
    messages, would never reach the update task. */
void dispatchPendingMessages();
} // namespace Larkspur
