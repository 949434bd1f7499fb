#include "tests/support/NoForeignDisplay.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// JUCE objects that need the message manager (timers, async calls) expect it
// to exist; no test needs a running message loop unless it runs one itself.
int main (int argc, char** argv)
{
    Larkspur::Testing::avoidForeignDisplay();
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
