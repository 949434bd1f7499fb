#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Larkspur
{
/** A trace of what the window does, for the GUI tests that drive the real
    executable from outside. Off unless the environment variable
    LARKSPUR_UI_PROBE names a file; then each event is appended to it as one
    line: the millisecond counter, a blank, the event text. */
class UiProbe
{
public:
    static bool isEnabled();

    static void note (const juce::String& event);

    /** Notes the window's title, content size and each child button's text
        and bounds. */
    static void describeWindow (const juce::DocumentWindow& window);

    /** Notes each button of a message box drawn by JUCE itself (as on
        Linux) with its text and its bounds on the screen, so that a test can
        press it as a user would. */
    static void describeDialog (const juce::Component& dialog);
};
} // namespace Larkspur
