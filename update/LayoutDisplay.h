#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Larkspur
{
/** JUCE 7.0.5 lays out a new AlertWindow against the screen it would appear
    on, and dereferences a null display when the machine has none (no X
    server, a build server, a command line over SSH). The update task builds
    its progress window on construction, even for front ends that never show
    it; this gives JUCE one virtual screen to lay it out against when it
    knows of no real one. With a real display it changes nothing. */
void ensureLayoutDisplay();
} // namespace Larkspur
