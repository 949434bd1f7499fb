/*
 * Wraps a umockdev testbed behind juce types: devices come and go, uevents are sent, sysfs
 * attributes are written and read back, and ioctl handlers are tied to device nodes. After
 * construction, the calls that use the testbed or its files hold one mutex, so threads can share
 * an object. Adding a device and attaching a handler report failure by returning false with GLib's
 * message in error.
 */
#include "tests/umockdev/MockTestbed.h"

namespace Larkspur
{
namespace
{
// Copies the message before the GError that owns it is freed; a null error gives "unknown error".
juce::String takeMessage (GError* error)
{
    const juce::String text (error != nullptr ? error->message : "unknown error");
    g_clear_error (&error);
    return text;
}

// Takes over a string GLib allocated and frees it once copied; null becomes an empty string.
juce::String takeString (gchar* text)
{
    const juce::String result (text != nullptr ? text : "");
    g_free (text);
    return result;
}
} // namespace

MockTestbed::MockTestbed() : testbed (GObjectRef<UMockdevTestbed>::adopt (umockdev_testbed_new()))
{
    root = juce::File (takeString (umockdev_testbed_get_root_dir (testbed.get())));

    // Asked only now: the answer is cached on first use, and is true only
    // once a testbed exists.
    mockEnvironment = umockdev_in_mock_environment() != FALSE;
}

MockTestbed::~MockTestbed() = default;

bool MockTestbed::addFromString (const juce::String& description, juce::String& error)
{
    const std::lock_guard lock (mutex);
    GError* gerror = nullptr;

    // On success error keeps whatever the caller had in it.
    if (umockdev_testbed_add_from_string (testbed.get(), description.toRawUTF8(), &gerror) != FALSE)
        return true;

    error = takeMessage (gerror);
    return false;
}

void MockTestbed::removeDevice (const juce::String& sysPath)
{
    const std::lock_guard lock (mutex);
    umockdev_testbed_remove_device (testbed.get(), sysPath.toRawUTF8());
}

void MockTestbed::uevent (const juce::String& sysPath, const juce::String& action)
{
    const std::lock_guard lock (mutex);
    umockdev_testbed_uevent (testbed.get(), sysPath.toRawUTF8(), action.toRawUTF8());
}

void MockTestbed::setAttribute (const juce::String& sysPath, const juce::String& name, const juce::String& value)
{
    const std::lock_guard lock (mutex);
    umockdev_testbed_set_attribute (testbed.get(), sysPath.toRawUTF8(), name.toRawUTF8(), value.toRawUTF8());
}

juce::String MockTestbed::readAttribute (const juce::String& sysPath, const juce::String& name) const
{
    const std::lock_guard lock (mutex);
    // Reads the file under the root directly; one that can't be opened gives an empty string.
    return realPath (sysPath).getChildFile (name).loadFileAsString();
}

bool MockTestbed::attachIoctl (const juce::String& devNode, UMockdevIoctlBase* handler, juce::String& error)
{
    const std::lock_guard lock (mutex);
    GError* gerror = nullptr;

    if (umockdev_testbed_attach_ioctl (testbed.get(), devNode.toRawUTF8(), handler, &gerror) != FALSE)
        return true;

    error = takeMessage (gerror);
    return false;
}

void MockTestbed::detachIoctl (const juce::String& devNode)
{
    const std::lock_guard lock (mutex);
    GError* gerror = nullptr;

    // A node removed with its device has nothing left to detach.
    if (umockdev_testbed_detach_ioctl (testbed.get(), devNode.toRawUTF8(), &gerror) == FALSE)
        g_clear_error (&gerror);
}

// The leading slash has to go, since getChildFile takes an absolute path as it stands and would
// leave the root: "/sys/devices/x" becomes "sys/devices/x" below it.
juce::File MockTestbed::realPath (const juce::String& path) const { return root.getChildFile (path.trimCharactersAtStart ("/")); }
} // namespace Larkspur
