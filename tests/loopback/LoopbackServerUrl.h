#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur::Testing
{
/** The test builds of the programs take their firmware server from the
    environment variable LARKSPUR_TEST_FIRMWARE_SERVER_URL, so that a test
    (under Wine, or on Linux with real devices) can point them at a server
    on a port chosen at run time.
    Only http://127.0.0.1:PORT/ is accepted: even a test build cannot be sent
    to another machine. The shipped programs have no such code; their server
    is the build setting. */
inline constexpr const char* serverUrlVariable = "LARKSPUR_TEST_FIRMWARE_SERVER_URL";

/** The loopback base URL, or empty with the reason in problem. */
juce::String loopbackServerUrl (juce::String& problem);

/** Whether text is exactly http://127.0.0.1:PORT/ with a port from 1 to
    65535. */
bool isLoopbackServerUrl (const juce::String& text);
} // namespace Larkspur::Testing
