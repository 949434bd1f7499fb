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
#include <memory>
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
      sysfs bConfigurationValue, which libusb reads back). The device resets
      its endpoints on it, even when the configuration is the active one, so
      it clears every halt.
    - A device without an active configuration (one whose settings say it
      enumerates unconfigured) has no interfaces: CLAIMINTERFACE answers
      ENOENT, which libusb reports as NOT_FOUND.
    - URBs finish asynchronously and are reaped with REAPURBNDELAY, which
      answers EAGAIN while there is nothing to reap; DISCARDURB cancels a
      pending one (-ENOENT), as libusb does on a time-out. An IN URB with no
      reply to give stays pending until then.
    - When the device goes, pending URBs finish with -ENODEV, they can still
      be reaped, and every other ioctl fails with ENODEV.
    - An endpoint the device stalled stays halted on the device: every URB on
      it, pending or later, finishes with -EPIPE without reaching the device,
      until CLEAR_HALT for that endpoint or SETCONFIGURATION. CLEAR_HALT finds
      the endpoint's interface in the active configuration and, like a URB,
      claims that interface for a file that has not.

    The device's side of the wire, as the simulated device asks for it:
    - A reply may leave the device late; it arrives from a timer on
      umockdev's thread and goes to a pending IN URB, or waits for one.
      Replies arrive in the order the device made them.
    - A busy-until-read device NAKs every request while one of its replies is
      unread (arrived or still on its way): the OUT URB stays pending, unseen
      by the device, until that reply is read (then the device takes it) or
      libusb discards it.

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
        bool requestHalted = false;  // the OUT endpoint
        bool responseHalted = false; // the IN endpoint
        int unreadReplies = 0;       // arrived or still on their way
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

    /** Stops answering ioctls and cancels the replies still on their way;
        no timer touches the node once this returns. */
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
        uint64_t id;
        bool arrived; // false while it is on its late way
    };

    /** What a late reply's timer holds of the node: cut when the node is
        detached, under the lock the timer holds while it runs. */
    struct Lifeline
    {
        std::mutex mutex;
        UsbfsNode* node = nullptr;
    };

    struct LateReply
    {
        std::shared_ptr<Lifeline> lifeline;
        uint64_t id;
    };

    /** What an ioctl returns: 0 or -1, with errno. */
    struct Answer
    {
        long result = 0;
        int error = 0;
    };

    static gboolean onHandleIoctl (UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    static gboolean onReplyDue (gpointer lateReply);

    Answer dispatch (UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* argument, juce::String& call);
    Answer getCapabilities (UMockdevIoctlData* argument);
    /** What the kernel answers to a claim or release of this interface number
        before it looks at who holds it; result 0 when it may go on. */
    Answer checkInterface (unsigned int number) const;
    Answer claimInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer releaseInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer setConfiguration (UMockdevIoctlData* argument, juce::String& call);
    Answer clearHalt (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    /** What the kernel's checkintf answers when a file uses interface 0
        (a URB, CLEAR_HALT): claims it for a file that has not. */
    Answer useInterface (UMockdevIoctlClient* client, juce::String& call);
    Answer submitUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call);
    Answer reapUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    Answer discardUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument);

    void carryRequest (const UrbQueue::Urb& urb);
    /** Hands arrived replies to pending IN URBs, fails URBs on halted
        endpoints, and lets a busy device take the request it held off. */
    void deliverReplies();
    void replyArrived (uint64_t id);
    void startReplyTimer (uint64_t id, int delayMs);
    bool isBusy() const;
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
    uint64_t nextReplyId = 1;
    bool requestHalted = false;
    bool responseHalted = false;

    const std::shared_ptr<Lifeline> lifeline = std::make_shared<Lifeline>();
    std::vector<GSource*> replyTimers; // one reference each

    int configurationsRefused = 0;
    int configurationsSet = 0;
    int discards = 0;
    int reaps = 0;
    int ioctls = 0;
    juce::StringArray calls;

    JUCE_DECLARE_NON_COPYABLE (UsbfsNode)
};
} // namespace Larkspur
