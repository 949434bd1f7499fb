#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

namespace
{
constexpr const char* noDisplay = ":65534";
} // namespace

// JUCE objects that need the message manager (timers, async calls) expect it
// to exist; no test needs a running message loop unless it runs one itself.
int main (int argc, char** argv)
{
    // Without DISPLAY (or with an empty one) JUCE and Xlib fall back to ":0",
    // which may be some other test's private Xvfb running at the same time. A
    // test that wants a display is given one explicitly; the others get a
    // display number no X server uses, and run with none.
    if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == 0)
        setenv ("DISPLAY", noDisplay, 1);

    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
