/*
 * Settles at compile time how a refused open() reads: heldElsewhere on Windows, permission on
 * other platforms.
 */
#include "device/platform/UsbBus.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
UsbBus::~UsbBus() = default;

UsbBus::AccessRefusal UsbBus::accessRefusal() const
{
#if JUCE_WINDOWS
    return AccessRefusal::heldElsewhere;
#else
    return AccessRefusal::permission;
#endif
}
} // namespace Larkspur
