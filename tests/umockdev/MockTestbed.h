#pragma once

#include "tests/umockdev/GObjectRef.h"

#include <juce_core/juce_core.h>
#include <umockdev.h>

#include <mutex>

namespace Larkspur
{
/** A umockdev testbed: a faked /sys and /dev that the preloaded umockdev
    library shows to this process (run it under umockdev-wrapper). Every call
    is serialised, so the ioctl handlers on umockdev's thread, the simulated
    devices' threads and the test can all change it. */
class MockTestbed
{
public:
    MockTestbed();
    ~MockTestbed();

    /** True when the process runs under umockdev-wrapper, so that libusb sees
        this testbed instead of the machine. */
    bool isMockEnvironment() const noexcept { return mockEnvironment; }

    /** Adds a device from its umockdev text description. */
    bool addFromString (const juce::String& description, juce::String& error);

    void removeDevice (const juce::String& sysPath);

    /** Sends a uevent ("add", "remove", ...) to udev monitors, as the kernel
        does; libusb's hotplug thread listens for them. */
    void uevent (const juce::String& sysPath, const juce::String& action);

    void setAttribute (const juce::String& sysPath, const juce::String& name, const juce::String& value);
    juce::String readAttribute (const juce::String& sysPath, const juce::String& name) const;

    /** Lets the handler answer the ioctls on the node's file descriptors. */
    bool attachIoctl (const juce::String& devNode, UMockdevIoctlBase* handler, juce::String& error);
    void detachIoctl (const juce::String& devNode);

    /** Where a /sys or /dev path really lives. */
    juce::File realPath (const juce::String& path) const;

private:
    mutable std::mutex mutex;
    GObjectRef<UMockdevTestbed> testbed;
    juce::File root;
    bool mockEnvironment = false;

    JUCE_DECLARE_NON_COPYABLE (MockTestbed)
};
} // namespace Larkspur
