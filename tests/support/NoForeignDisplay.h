#pragma once

#include <cstdlib>

namespace Larkspur::Testing
{
/** Without DISPLAY (or with an empty one) JUCE and Xlib fall back to ":0",
    which may be some other test's private Xvfb running at the same time.
    Programs that want a display are given one explicitly; the others get a
    display number no X server uses, and run with none. Call first in main. */
inline void avoidForeignDisplay()
{
    constexpr const char* noDisplay = ":65534";

    if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == 0)
        setenv ("DISPLAY", noDisplay, 1);
}
} // namespace Larkspur::Testing
