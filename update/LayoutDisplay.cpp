/*
 * Adds one main display to JUCE's own list, which it hands out as const, hence the cast; a second
 * call finds the list filled and adds nothing.
 */
#include "update/LayoutDisplay.h"

namespace Larkspur
{
namespace
{
const juce::Rectangle<int> virtualScreen{ 0, 0, 1280, 800 };
} // namespace

void ensureLayoutDisplay()
{
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());

    if (! displays.displays.isEmpty())
        return;

    juce::Displays::Display screen;
    screen.isMain = true;
    screen.totalArea = virtualScreen;
    screen.userArea = virtualScreen;
    screen.topLeftPhysical = virtualScreen.getTopLeft();
    screen.scale = 1.0;
    screen.dpi = 96.0;
    displays.displays.add (screen);
}
} // namespace Larkspur
