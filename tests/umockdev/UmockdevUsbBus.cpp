/*
 * Keeps a fake USB bus in step with the mode of the simulated devices. Presence listeners,
 * unplug() and plugIn() lead to follow(), which compares a device's mode and session with its
 * recorded appearances, then retires the stale ones and adds a new one if needed. A node can also
 * report its own end, which arrives in nodeGone(). Appearances stay in the list after they leave,
 * so the queries can still answer about the latest one. One mutex guards the slots, appearances
 * and problems.
 */
#include "tests/umockdev/UmockdevUsbBus.h"

#include <algorithm>

namespace Larkspur
{
// The member order matters: ownTestbed is declared before testbed, so the reference binds to an
// object that already exists.
UmockdevUsbBus::UmockdevUsbBus() : ownTestbed (std::make_unique<MockTestbed>()), testbed (*ownTestbed) { addRootHub(); }

UmockdevUsbBus::UmockdevUsbBus (MockTestbed& sharedTestbed) : testbed (sharedTestbed) { addRootHub(); }

void UmockdevUsbBus::addRootHub()
{
    if (! testbed.isMockEnvironment())
    {
        problems.add ("not running under umockdev-wrapper: libusb would see this machine's USB, not the testbed");
        return;
    }

    juce::String error;

    if (! testbed.addFromString (UsbDeviceRecord::rootHub (busNumber).toText(), error))
        problems.add ("root hub: " + error);
}

UmockdevUsbBus::~UmockdevUsbBus()
{
    // Without the lock: removing a listener waits for a running one, which
    // may be waiting for the lock.
    for (const auto& slot : slots)
        slot.device->removePresenceListener (slot.listenerId);

    // The nodes are taken out under the lock but detached after it is released, so a late
    // nodeGone() can still get the lock, see closing and return.
    std::vector<std::unique_ptr<Appearance>> all;
    {
        const std::lock_guard lock (mutex);
        closing = true;
        all.swap (appearances);
    }

    for (auto& appearance : all)
        appearance->node->detach();
}

juce::String UmockdevUsbBus::getProblem() const
{
    const std::lock_guard lock (mutex);
    return problems.joinIntoString ("; ");
}

void UmockdevUsbBus::attach (SimulatedDevice& device)
{
    const auto id = device.addPresenceListener ([this, &device] { follow (device); });
    {
        const std::lock_guard lock (mutex);
        // Slots are not removed while the bus lives, so the first device keeps port 1, the second
        // port 2, and so on across replugs.
        slots.push_back ({ &device, static_cast<int> (slots.size()) + 1, id });
    }

    // Shows a device that is already in bootloader mode, without waiting for its next change.
    follow (device);
}

void UmockdevUsbBus::unplug (SimulatedDevice& device)
{
    device.unplug();
    // The listener may have done this already; a second pass then finds nothing left to change.
    // Calling it here means the bus has caught up before the method returns.
    follow (device);
}

void UmockdevUsbBus::plugIn (SimulatedDevice& device)
{
    device.plugIn (DeviceMode::bootloader);
    follow (device);
}

void UmockdevUsbBus::follow (SimulatedDevice& device)
{
    const auto presence = device.presence();
    const bool inBootloader = presence.mode == DeviceMode::bootloader;
    const std::lock_guard lock (mutex);

    // Once a problem is recorded, this method changes nothing more, and getProblem() tells the
    // test why.
    if (closing || ! problems.isEmpty())
        return;

    bool current = false;

    for (auto& appearance : appearances)
    {
        if (appearance->device != &device || ! appearance->present)
            continue;

        // The mode alone is not enough. If a node belongs to session 3 and the device now reports
        // session 4, it restarted in between: the old node goes and a new one appears at another
        // address.
        if (inBootloader && appearance->node->getSession() == presence.session)
        {
            current = true;
            continue;
        }

        // A device that restarted leaves once its last reply was read, unless
        // it is already back.
        if (appearance->node->isDeparting() && ! inBootloader)
            continue;

        disappear (*appearance);
    }

    if (inBootloader && ! current)
        appear (device, presence.session);
}

void UmockdevUsbBus::appear (SimulatedDevice& device, uint32_t session)
{
    const auto slot = std::find_if (slots.begin(), slots.end(), [&] (const Slot& s) { return s.device == &device; });
    // Addresses start at 2, after the root hub, and are not reused: a device that leaves address 2
    // returns at 3 if no other device appeared meanwhile.
    auto record = UsbDeviceRecord::bootloader (
        busNumber, slot->port, nextAddress++, ! device.getSettings().bootloaderEnumeratesUnconfigured);
    auto appearance = std::make_unique<Appearance>();
    // The plain pointer stays valid after the unique_ptr moves into the list, because the
    // Appearance itself does not move.
    auto* raw = appearance.get();
    appearance->device = &device;
    appearance->present = true;

    // The node reports a device that left because of a request it got (a
    // fault, a restart), from umockdev's thread.
    appearance->node = std::make_unique<UsbfsNode> (testbed, record, device, session, [this, raw] { nodeGone (raw); });

    juce::String error;

    if (! appearance->node->attach (error))
        addProblem ("attaching " + record.getDevNode() + ": " + error);
    else if (! testbed.addFromString (record.toText(), error)) // announces it with an "add" uevent
        addProblem ("adding " + record.getSysPath() + ": " + error);

    appearances.push_back (std::move (appearance));
}

// Expects the caller to hold the mutex, as follow() and nodeGone() do.
void UmockdevUsbBus::disappear (Appearance& appearance)
{
    // As the kernel and udev do it: the open files fail first, then the node
    // goes, so that nobody opens a device that is half gone.
    appearance.node->disconnect();
    appearance.node->removeNode();
    appearance.present = false;

    const auto sysPath = appearance.node->getRecord().getSysPath();
    testbed.uevent (sysPath, "remove");
    testbed.removeDevice (sysPath);
}

void UmockdevUsbBus::nodeGone (const Appearance* gone)
{
    const std::lock_guard lock (mutex);

    if (closing)
        return;

    // The pointer is only compared, and the present check makes a report about an appearance that
    // follow() already retired do nothing.
    for (auto& appearance : appearances)
        if (appearance.get() == gone && appearance->present)
            disappear (*appearance);
}

const UmockdevUsbBus::Appearance* UmockdevUsbBus::latest (const SimulatedDevice& device) const
{
    // Searches from the newest entry back, and also accepts an appearance that has left.
    for (auto it = appearances.rbegin(); it != appearances.rend(); ++it)
        if ((*it)->device == &device)
            return it->get();

    return nullptr;
}

UsbfsNode::State UmockdevUsbBus::nodeState (const SimulatedDevice& device) const
{
    const std::lock_guard lock (mutex);
    const auto* appearance = latest (device);
    return appearance != nullptr ? appearance->node->state() : UsbfsNode::State{};
}

int UmockdevUsbBus::deviceAddress (const SimulatedDevice& device) const
{
    const std::lock_guard lock (mutex);
    const auto* appearance = latest (device);
    return appearance != nullptr ? appearance->node->getRecord().getDeviceAddress() : 0;
}

juce::String UmockdevUsbBus::sysfsAttribute (const SimulatedDevice& device, const juce::String& name) const
{
    const std::lock_guard lock (mutex);
    const auto* appearance = latest (device);
    return appearance != nullptr ? testbed.readAttribute (appearance->node->getRecord().getSysPath(), name) : juce::String();
}

// Takes no lock: appear() calls it with the mutex already held, and std::mutex cannot be locked
// twice by one thread.
void UmockdevUsbBus::addProblem (const juce::String& text) { problems.add (text); }
} // namespace Larkspur
