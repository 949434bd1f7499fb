#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/umockdev/GObjectRef.h"
#include "tests/umockdev/MockTestbed.h"
#include "tests/umockdev/ReadinessFifo.h"
#include "tests/umockdev/UrbQueue.h"
#include "tests/umockdev/UsbDeviceRecord.h"

#include <umockdev.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Larkspur
{
/** The kernel's usbfs side of one appearance of a simulated device in
    bootloader mode: answers the ioctls that libusb sends to
    /dev/bus/usb/BBB/DDD, live, on umockdev's own thread, and hands the bytes
    of every request to the simulated device.

    What a Linux kernel does and libusb relies on:
    - CLAIMINTERFACE / RELEASEINTERFACE per open file; closing the file
      releases what it claimed. A URB on an interface nobody claimed claims it
      for the submitting file.
    - SETCONFIGURATION is refused with EBUSY while any interface is claimed,
      the caller's own included; otherwise it sets the configuration (and
      sysfs bConfigurationValue, which libusb reads back).
    - A device without an active configuration (one whose settings say it
      enumerates unconfigured) has no interfaces: CLAIMINTERFACE answers
      ENOENT, which libusb reports as NOT_FOUND.
    - URBs finish asynchronously and are reaped with REAPURBNDELAY, which
      answers EAGAIN while there is nothing to reap; DISCARDURB cancels a
      pending one (-ENOENT), as libusb does on a time-out. An IN URB with no
      reply to give stays pending until then.
    - When the device goes, pending URBs finish with -ENODEV, they can still
      be reaped, and every other ioctl fails with ENODEV.

    A reply the device sent as it left (the answer to "restart") is still
    delivered to the next IN URB; the node disconnects once it is taken. */
class UsbfsNode
{
public:
    /** What the kernel side holds, for tests. */
    struct State
    {
        bool connected = false;
        uint32_t claimedInterfaces = 0; // bit n: interface n, by a file still open
        int activeConfiguration = 0;
        int configurationsRefused = 0;
        int configurationsSet = 0;
        int pendingUrbs = 0;
        int discards = 0;
        int reaps = 0;
        int ioctls = 0; // all of them, reaps included
        /** Every ioctl but the reaps, in order: "SETCONFIGURATION(1) = EBUSY". */
        juce::StringArray calls;
    };

    /** onGone is called (on umockdev's thread, without the node's lock, before
        the ioctl completes) when the device left the bus because of a request
        it received. */
    UsbfsNode (
        MockTestbed& testbed, UsbDeviceRecord record, SimulatedDevice& device, uint32_t session, std::function<void()> onGone);
    ~UsbfsNode();

    /** Makes the /dev node (a FIFO) and attaches the ioctl handler to it:
        done before the device is added, so that whoever sees the device
        finds a working node. */
    bool attach (juce::String& error);
    void detach();

    /** The device left the bus: every ioctl but a reap fails with ENODEV
        from now on. Safe to call more than once. */
    void disconnect();

    /** Removes the /dev node; open files keep their connection. */
    void removeNode();

    /** The device left, but a reply it sent is still to be read. */
    bool isDeparting() const;

    State state() const;
    const UsbDeviceRecord& getRecord() const noexcept { return record; }
    uint32_t getSession() const noexcept { return session; }

private:
    struct Reply
    {
        uint32_t word;
        int bytes;
    };

    /** What an ioctl returns: 0 or -1, with errno. */
    struct Answer
    {
        long result = 0;
        int error = 0;
    };

    static gboolean onHandleIoctl (UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);

    Answer dispatch (UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* argument, juce::String& call);
    Answer getCapabilities (UMockdevIoctlData* argument);
    /** What the kernel answers to a claim or release of this interface number
        before it looks at who holds it; result 0 when it may go on. */
    Answer checkInterface (unsigned int number) const;
    Answer claimInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer releaseInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer setConfiguration (UMockdevIoctlData* argument, juce::String& call);
    Answer submitUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer reapUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    Answer discardUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument);

    void carryRequest (const UrbQueue::Urb& urb);
    void deliverReplies();
    void disconnectLocked();
    void dropClosedClients();
    uint32_t claimedBy (const UMockdevIoctlClient* client) const;
    uint32_t claimedByAnyone() const;
    void setClaimed (UMockdevIoctlClient* client, uint32_t interfaces);
    void updateReadiness();

    MockTestbed& testbed;
    const UsbDeviceRecord record;
    SimulatedDevice& device;
    const uint32_t session;
    const std::function<void()> onGone;

    mutable std::mutex mutex;
    GObjectRef<UMockdevIoctlBase> handler;
    ReadinessFifo readiness;
    bool attached = false;

    bool connected = true;
    bool departing = false;
    int activeConfiguration;
    std::vector<std::pair<GObjectRef<UMockdevIoctlClient>, uint32_t>> claims;
    UrbQueue urbs;
    std::deque<Reply> replies;

    int configurationsRefused = 0;
    int configurationsSet = 0;
    int discards = 0;
    int reaps = 0;
    int ioctls = 0;
    juce::StringArray calls;

    JUCE_DECLARE_NON_COPYABLE (UsbfsNode)
};
} // namespace Larkspur
