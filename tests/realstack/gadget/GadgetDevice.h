#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/realstack/gadget/BootloaderFunction.h"
#include "tests/realstack/gadget/ConfigfsTree.h"
#include "tests/realstack/gadget/EventLog.h"
#include "tests/realstack/gadget/GadgetFaults.h"
#include "tests/realstack/gadget/MidiFunction.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Larkspur::RealStack
{
/** One simulated device presented to the host as a real USB device, through
    the kernel's gadget stack (configfs, on a UDC such as dummy_hcd's): in
    normal mode an f_midi gadget that snd-usb-audio turns into a MIDI port
    named after the model, in bootloader mode a FunctionFS gadget 28E9:A1E4
    with the bootloader's two bulk endpoints 0x01 and 0x81, at full speed
    (64-byte packets) as the real bootloader, where the kernel lets a
    gadget's speed be limited.

    The gadget follows the simulated device's presence: a mode change unbinds
    one gadget from the UDC and binds the other, a new appearance in the same
    mode unbinds and binds again (the host sees a re-enumeration), and absent
    unbinds. Needs root, configfs, and the modules libcomposite, usb_f_midi
    and usb_f_fs.

    A bootloader whose settings say it enumerates unconfigured is bound with
    its root hub port claimed through usbfs (dummy_hcd's UDCs only), which
    makes the host's kernel leave it without a configuration.

    What a real link cannot show as the simulated transports do: a request
    reaches the device only once the host's OUT transfer has completed, so a
    request the device fails (stall, loss, a short take, leaving the bus)
    shows up as an unanswered request (the read times out, or fails as the
    device leaves), and a request endpoint stall strikes the next request;
    stallRequestEndpointBefore stalls the transfer itself. A transfer under
    way as the device leaves may fail with LIBUSB_ERROR_IO before libusb
    reports LIBUSB_ERROR_NO_DEVICE.

    The tag names everything the device makes, so that devices with
    different tags can run at once on different UDCs: configfs gadgets
    larkspur-TAG-midi and larkspur-TAG-boot, the FunctionFS instance lsrTAG
    mounted on /run/ffs-TAG, and the serial numbers LSR-TAG-MIDI and
    LSR-TAG-BOOT. Up to five letters or digits. */
class GadgetDevice
{
public:
    GadgetDevice (SimulatedDeviceSettings settings, juce::String udcName, juce::String tag);
    ~GadgetDevice();

    /** Makes both gadgets and binds the one the device's presence asks for;
        false with the reason when any step fails, with everything made so
        far taken down again. */
    bool start (juce::String& problem);

    /** Unbinds, stops every thread and removes all it made: configfs items,
        the FunctionFS mount and its folder. Safe after a failed start and
        more than once. */
    void stop();

    SimulatedDevice& device() noexcept { return simulated; }

    /** Waits until the host side sees the device in this mode: for normal,
        the sequencer client of the device's sound card is listed and the
        gadget's rawmidi device is open on this side; for bootloader, the
        host has configured the device (unless it is to enumerate
        unconfigured) and its /dev/bus/usb node exists;
        for absent, neither gadget is on the bus. */
    bool waitUntilVisible (DeviceMode mode, int timeoutMs);

    //==========================================================================
    // Faults of the link itself (see GadgetFaults)

    /** Halts the request endpoint before the request with this exchange
        number is taken: the host's OUT transfer itself stalls. */
    void stallRequestEndpointBefore (int exchangeNumber);

    /** The restart command (0x01) is carried out, but the device resets
        before its reply is written: the host's read of it fails. */
    void restartWithoutReply (bool on);

    /** The cable is pulled right after the request with this exchange
        number was taken: the device does not carry it out and stays absent
        until SimulatedDevice::plugIn. */
    void unplugDuringExchange (int exchangeNumber);

    /** Once a request with this command byte was taken, the device reads no
        further request: when the host's next OUT transfer is pending on the
        host controller, the cable is pulled (dummy_hcd's UDCs only). */
    void unplugWithRequestPendingAfter (uint8_t command);

    //==========================================================================
    // What the host side shows, for checks and reports

    /** The sequencer client and port names of the device's sound card, as
        "Client:Port"; empty while it has none. */
    juce::String hostPortName() const;

    /** The USB device's sysfs folder while it is on the bus in this mode. */
    std::string hostUsbDevice (DeviceMode mode) const;

    juce::String serialNumber (DeviceMode mode) const;
    juce::StringArray events() const { return log.events(); }
    std::vector<EventLog::Entry> eventEntries() const { return log.entries(); }
    juce::String getTag() const { return juce::String (tag); }
    void echoEvents (bool on) { log.setEcho (on); }

private:
    struct Bound
    {
        DeviceMode mode = DeviceMode::absent;
        uint32_t session = 0;
    };

    bool makeGadget (DeviceMode mode, juce::String& problem);
    bool mountFunctionFs (juce::String& problem);
    std::string gadgetPath (DeviceMode mode) const;

    /** Brings the bound gadget in line with the device's presence. */
    void follow();
    bool bind (DeviceMode mode, uint32_t session, juce::String& problem);
    void unbind();
    void followLoop();
    void claimHostPort();
    void releaseHostPort();

    bool isVisible (DeviceMode mode) const;
    int hostCardNumber() const;

    SimulatedDevice simulated;
    const std::string udc;
    const std::string tag;
    EventLog log;
    GadgetFaults transportFaults;
    ConfigfsTree tree;
    BootloaderFunction bootloader;
    MidiFunction midi;

    mutable std::mutex mutex;
    std::condition_variable presenceChanged;
    bool presenceChangePending = false;
    Bound bound; // written by the thread that follows presence (or start/stop)
    juce::String lastBindProblem;
    bool quitting = false;
    int listenerId = 0;
    int hubFile = -1; // the root hub's usbfs file while its port is claimed
    bool started = false;
    std::thread follower;
};
} // namespace Larkspur::RealStack
