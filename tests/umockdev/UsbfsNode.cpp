#include "tests/umockdev/UsbfsNode.h"

#include "device/BootloaderProtocol.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;

/** What this kernel offers; libusb asks once per open. No scatter-gather and
    no mmap: libusb then sends every transfer as plain URBs. */
constexpr uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

/** SETCONFIGURATION with -1 (or 0, which no configuration uses) unconfigures. */
constexpr int unconfigured = 0;

/** Interfaces are claimed in a bit mask per file. */
constexpr unsigned int claimableInterfaces = 32;
constexpr uint32_t interfaceBit = 1u << BP::interfaceNumber;

constexpr int bitsPerByte = 8;

/** An endpoint address is its number and the direction bit; anything else
    set is refused before the endpoint is looked up. */
constexpr unsigned int endpointNumberMask = 0x0F;

template <typename Field>
Field readArgument (const UMockdevIoctlData* argument, size_t offset = 0)
{
    Field value{};

    if (argument->data != nullptr && offset + sizeof (value) <= static_cast<size_t> (argument->data_len))
        std::memcpy (&value, argument->data + offset, sizeof (value));

    return value;
}

const char* errnoName (int error)
{
    switch (error)
    {
        case 0:
            return "0";
        case EAGAIN:
            return "EAGAIN";
        case EBUSY:
            return "EBUSY";
        case EINVAL:
            return "EINVAL";
        case ENODEV:
            return "ENODEV";
        case ENOENT:
            return "ENOENT";
        case EFAULT:
            return "EFAULT";
        case ENOTTY:
            return "ENOTTY";
        case ESRCH:
            return "ESRCH";
        default:
            return "E?";
    }
}

/** A request that fails on the wire finishes its URB with the status the
    kernel would give it; libusb turns that back into its own code. Only a
    few codes can come out of a real bulk transfer: anything else reads as a
    protocol error, which libusb reports as LIBUSB_ERROR_IO. */
int urbStatusFor (int libusbError)
{
    switch (libusbError)
    {
        case LIBUSB_ERROR_PIPE:
            return -EPIPE;
        case LIBUSB_ERROR_OVERFLOW:
            return -EOVERFLOW;
        case LIBUSB_ERROR_NO_DEVICE:
            return -ENODEV;
        default:
            return -EPROTO;
    }
}

juce::String hexByte (int value) { return "0x" + juce::String::toHexString (value).paddedLeft ('0', 2); }
} // namespace

UsbfsNode::UsbfsNode (MockTestbed& bed,
                      UsbDeviceRecord deviceRecord,
                      SimulatedDevice& simulatedDevice,
                      uint32_t deviceSession,
                      std::function<void()> goneCallback)
    : testbed (bed), record (std::move (deviceRecord)), device (simulatedDevice), session (deviceSession),
      onGone (std::move (goneCallback)),
      activeConfiguration (simulatedDevice.getSettings().bootloaderEnumeratesUnconfigured ? unconfigured : BP::configurationValue)
{
    lifeline->node = this;
}

UsbfsNode::~UsbfsNode() { detach(); }

bool UsbfsNode::attach (juce::String& error)
{
    handler = GObjectRef<UMockdevIoctlBase>::adopt (UMOCKDEV_IOCTL_BASE (g_object_new (UMOCKDEV_TYPE_IOCTL_BASE, nullptr)));
    g_signal_connect (handler.get(), "handle-ioctl", G_CALLBACK (onHandleIoctl), this);

    if (! readiness.create (testbed.realPath (record.getDevNode()), error))
        return false;

    attached = testbed.attachIoctl (record.getDevNode(), handler.get(), error);
    return attached;
}

void UsbfsNode::detach()
{
    if (attached)
        testbed.detachIoctl (record.getDevNode());

    attached = false;
    handler.reset();

    // A timer that is running holds the lifeline's lock: this waits for it,
    // and every later one finds the node gone.
    {
        const std::lock_guard lock (lifeline->mutex);
        lifeline->node = nullptr;
    }

    std::vector<GSource*> timers;
    {
        const std::lock_guard lock (mutex);
        timers.swap (replyTimers);
    }

    for (auto* timer : timers)
    {
        g_source_destroy (timer);
        g_source_unref (timer);
    }
}

void UsbfsNode::disconnect()
{
    const std::lock_guard lock (mutex);
    disconnectLocked();
}

void UsbfsNode::removeNode()
{
    const std::lock_guard lock (mutex);
    readiness.remove();
}

bool UsbfsNode::isDeparting() const
{
    const std::lock_guard lock (mutex);
    return departing;
}

UsbfsNode::State UsbfsNode::state() const
{
    const std::lock_guard lock (mutex);
    State s;
    s.connected = connected;
    s.claimedInterfaces = claimedByAnyone();
    s.activeConfiguration = activeConfiguration;
    s.configurationsRefused = configurationsRefused;
    s.configurationsSet = configurationsSet;
    s.pendingUrbs = urbs.pendingCount();
    s.requestHalted = requestHalted;
    s.responseHalted = responseHalted;
    s.unreadReplies = static_cast<int> (replies.size());
    s.discards = discards;
    s.reaps = reaps;
    s.ioctls = ioctls;
    s.calls = calls;
    return s;
}

//==============================================================================
gboolean UsbfsNode::onHandleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto& node = *static_cast<UsbfsNode*> (self);
    const auto request = umockdev_ioctl_client_get_request (client);
    auto* raw = umockdev_ioctl_client_get_arg (client);

    // The argument points into the client; bring over what it points to.
    // DISCARDURB has none: its argument is the URB's address itself.
    GObjectRef<UMockdevIoctlData> argument;

    if (_IOC_SIZE (request) > 0)
    {
        argument = GObjectRef<UMockdevIoctlData>::adopt (umockdev_ioctl_data_resolve (raw, 0, _IOC_SIZE (request), nullptr));

        if (! argument)
        {
            umockdev_ioctl_client_complete (client, -1, EFAULT);
            return TRUE;
        }
    }

    Answer answer;
    bool becameGone = false;
    {
        const std::lock_guard lock (node.mutex);
        const bool wasConnected = node.connected;
        juce::String call;

        answer = node.dispatch (client, request, argument ? argument.get() : raw, call);
        ++node.ioctls;

        if (call.isNotEmpty())
            node.calls.add (call + " = " + errnoName (answer.error));

        node.updateReadiness();
        becameGone = wasConnected && ! node.connected;
    }

    // The bus takes a departed device out of sysfs and /dev before the
    // client learns of it, as the kernel has by the time a transfer fails.
    if (becameGone && node.onGone)
        node.onGone();

    // Every ioctl is completed exactly once, the EAGAIN ones included.
    umockdev_ioctl_client_complete (client, answer.result, answer.error);
    return TRUE;
}

UsbfsNode::Answer
UsbfsNode::dispatch (UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* argument, juce::String& call)
{
    switch (request)
    {
        case USBDEVFS_GET_CAPABILITIES:
            call = "GET_CAPABILITIES";
            return getCapabilities (argument);
        case USBDEVFS_CLAIMINTERFACE:
            return claimInterface (client, argument, call);
        case USBDEVFS_RELEASEINTERFACE:
            return releaseInterface (client, argument, call);
        case USBDEVFS_SETCONFIGURATION:
            return setConfiguration (argument, call);
        case USBDEVFS_CLEAR_HALT:
            return clearHalt (client, argument, call);
        case USBDEVFS_SUBMITURB:
            return submitUrb (client, argument, call);
        case USBDEVFS_REAPURBNDELAY:
            return reapUrb (client, argument);
        case USBDEVFS_DISCARDURB:
            call = "DISCARDURB";
            return discardUrb (client, argument);
        default:
            call = "ioctl 0x" + juce::String::toHexString (static_cast<juce::int64> (request));
            return { -1, ENOTTY };
    }
}

UsbfsNode::Answer UsbfsNode::getCapabilities (UMockdevIoctlData* argument)
{
    if (! connected)
        return { -1, ENODEV };

    std::memcpy (argument->data, &capabilities, sizeof (capabilities));
    return {};
}

UsbfsNode::Answer UsbfsNode::checkInterface (unsigned int number) const
{
    if (! connected)
        return { -1, ENODEV };

    if (number >= claimableInterfaces)
        return { -1, EINVAL };

    // Without a configuration there are no interfaces to claim or release.
    if (activeConfiguration != BP::configurationValue || number != static_cast<unsigned int> (BP::interfaceNumber))
        return { -1, ENOENT };

    return {};
}

UsbfsNode::Answer UsbfsNode::claimInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call)
{
    const auto number = readArgument<unsigned int> (argument);
    call = "CLAIMINTERFACE(" + juce::String (number) + ")";

    if (const auto refused = checkInterface (number); refused.result != 0)
        return refused;

    if ((claimedBy (client) & interfaceBit) != 0)
        return {};

    if ((claimedByAnyone() & interfaceBit) != 0)
        return { -1, EBUSY };

    setClaimed (client, claimedBy (client) | interfaceBit);
    return {};
}

UsbfsNode::Answer UsbfsNode::releaseInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call)
{
    const auto number = readArgument<unsigned int> (argument);
    call = "RELEASEINTERFACE(" + juce::String (number) + ")";

    if (const auto refused = checkInterface (number); refused.result != 0)
        return refused;

    if ((claimedBy (client) & interfaceBit) == 0)
        return { -1, EINVAL };

    setClaimed (client, claimedBy (client) & ~interfaceBit);
    return {};
}

UsbfsNode::Answer UsbfsNode::setConfiguration (UMockdevIoctlData* argument, juce::String& call)
{
    const auto value = readArgument<int> (argument);
    call = "SETCONFIGURATION(" + juce::String (value) + ")";

    if (! connected)
        return { -1, ENODEV };

    // The kernel does not pull a configuration from under a claimed
    // interface, whoever claimed it.
    if (claimedByAnyone() != 0)
    {
        ++configurationsRefused;
        return { -1, EBUSY };
    }

    if (value > unconfigured && value != BP::configurationValue)
        return { -1, EINVAL };

    activeConfiguration = std::max (value, unconfigured);
    ++configurationsSet;

    // The kernel sends SET_CONFIGURATION to the device even for the active
    // configuration (usb_reset_configuration), and a device clears the halt
    // of every endpoint on it.
    requestHalted = false;
    responseHalted = false;

    // libusb reads the active configuration from sysfs; unconfigured reads empty.
    testbed.setAttribute (record.getSysPath(),
                          "bConfigurationValue",
                          activeConfiguration == unconfigured ? juce::String() : juce::String (activeConfiguration));
    return {};
}

UsbfsNode::Answer UsbfsNode::clearHalt (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call)
{
    const auto endpoint = readArgument<unsigned int> (argument);
    call = "CLEAR_HALT(" + hexByte (static_cast<int> (endpoint)) + ")";

    if (! connected)
        return { -1, ENODEV };

    // findintfep: the endpoint is looked up in the active configuration's
    // interfaces.
    if ((endpoint & ~(static_cast<unsigned int> (USB_DIR_IN) | endpointNumberMask)) != 0)
        return { -1, EINVAL };

    if (activeConfiguration != BP::configurationValue)
        return { -1, ESRCH };

    if (endpoint != BP::requestEndpoint && endpoint != BP::responseEndpoint)
        return { -1, ENOENT };

    if (const auto refused = useInterface (client, call); refused.result != 0)
        return refused;

    // usb_clear_halt: CLEAR_FEATURE(ENDPOINT_HALT) to the device.
    (endpoint == BP::requestEndpoint ? requestHalted : responseHalted) = false;
    deliverReplies();
    return {};
}

UsbfsNode::Answer UsbfsNode::useInterface (UMockdevIoctlClient* client, juce::String& call)
{
    if ((claimedBy (client) & interfaceBit) != 0)
        return {};

    if ((claimedByAnyone() & interfaceBit) != 0)
        return { -1, EBUSY };

    setClaimed (client, claimedBy (client) | interfaceBit);
    call << " claiming interface " << BP::interfaceNumber;
    return {};
}

UsbfsNode::Answer UsbfsNode::submitUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument, juce::String& call)
{
    const auto type = readArgument<unsigned char> (argument, offsetof (usbdevfs_urb, type));
    const auto endpoint = readArgument<unsigned char> (argument, offsetof (usbdevfs_urb, endpoint));
    const auto length = readArgument<int> (argument, offsetof (usbdevfs_urb, buffer_length));
    call = "SUBMITURB(" + hexByte (endpoint) + ", " + juce::String (length) + ")";

    if (! connected)
        return { -1, ENODEV };

    if (type != USBDEVFS_URB_TYPE_BULK || length < 0)
        return { -1, EINVAL };

    if (activeConfiguration != BP::configurationValue || (endpoint != BP::requestEndpoint && endpoint != BP::responseEndpoint))
        return { -1, ENOENT };

    // Using an interface nobody claimed claims it for this file.
    if (const auto refused = useInterface (client, call); refused.result != 0)
        return refused;

    UrbQueue::Urb urb;
    urb.block = GObjectRef<UMockdevIoctlData>::share (argument);
    urb.client = GObjectRef<UMockdevIoctlClient>::share (client);
    urb.endpoint = endpoint;

    if (length > 0)
    {
        urb.buffer = GObjectRef<UMockdevIoctlData>::adopt (
            umockdev_ioctl_data_resolve (argument, offsetof (usbdevfs_urb, buffer), static_cast<gsize> (length), nullptr));

        if (! urb.buffer)
            return { -1, EFAULT };
    }

    // A halted endpoint is failed in deliverReplies, before the device
    // could see the request.
    if (endpoint == BP::requestEndpoint && ! requestHalted && isBusy())
        urb.heldOff = true;

    urbs.submit (urb);

    if (endpoint == BP::requestEndpoint && ! requestHalted && ! urb.heldOff)
        carryRequest (urb);

    deliverReplies();
    return {};
}

UsbfsNode::Answer UsbfsNode::reapUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    ++reaps;
    dropClosedClients();
    const auto urb = urbs.takeFinished (client);

    // Finished URBs can be reaped even after the device went.
    if (! urb.has_value())
        return { -1, connected ? EAGAIN : ENODEV };

    // Hands the client its own URB back; completing the ioctl copies the
    // URB's status, length and data over.
    umockdev_ioctl_data_set_ptr (argument, 0, urb->block.get());
    return {};
}

UsbfsNode::Answer UsbfsNode::discardUrb (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    const auto address = readArgument<gulong> (argument);

    if (! connected)
        return { -1, ENODEV };

    if (! urbs.discard (client, address))
        return { -1, EINVAL };

    ++discards;
    return {};
}

//==============================================================================
void UsbfsNode::carryRequest (const UrbQueue::Urb& urb)
{
    const auto reaction = device.receiveUsbRequest (urb.data(), urb.length());
    const auto now = device.presence();
    const bool left = now.mode != DeviceMode::bootloader || now.session != session;
    using Request = SimulatedDevice::UsbReaction::Request;

    switch (reaction.request)
    {
        case Request::accepted:
            urbs.finish (urb, 0, urb.length());
            break;

        case Request::partial:
            urbs.finish (urb, 0, urb.length() / 2);
            break;

        case Request::failed:
            // A time-out is a request nobody takes: it stays pending. A
            // stalled endpoint stays halted on the device.
            if (reaction.usbError != LIBUSB_ERROR_TIMEOUT)
                urbs.finish (urb, urbStatusFor (reaction.usbError), 0);

            if (reaction.usbError == LIBUSB_ERROR_PIPE)
                requestHalted = true;
            break;

        case Request::lost:       // never taken: libusb discards it after its time-out
        case Request::deviceGone: // finished below, with the others
            break;
    }

    if (reaction.hasReply)
    {
        const auto id = nextReplyId++;
        const bool late = reaction.replyDelayMs > 0;
        replies.push_back ({ reaction.replyWord, reaction.replyBytes, id, ! late });

        if (late)
            startReplyTimer (id, reaction.replyDelayMs);
    }

    if (reaction.stallsReply)
        responseHalted = true;

    if (left || reaction.request == Request::deviceGone)
    {
        if (replies.empty())
            disconnectLocked();
        else
            departing = true;
    }
}

void UsbfsNode::deliverReplies()
{
    while (connected)
    {
        // The device stalls every transaction on a halted endpoint.
        if (requestHalted)
            urbs.finishAll (BP::requestEndpoint, -EPIPE);

        if (responseHalted)
            urbs.finishAll (BP::responseEndpoint, -EPIPE);

        const auto* in = urbs.oldestPending (BP::responseEndpoint);

        if (in != nullptr && ! replies.empty() && replies.front().arrived)
        {
            const auto reply = replies.front();
            replies.pop_front();
            const int count = std::min ({ reply.bytes, in->length(), BP::responseSize });

            for (int i = 0; i < count; ++i)
                in->data()[i] = static_cast<uint8_t> (reply.word >> (bitsPerByte * i));

            urbs.finish (*in, in->length() < reply.bytes ? -EOVERFLOW : 0, count);
            continue;
        }

        // Its reply read, a busy device takes the request it held off.
        if (const auto* out = urbs.oldestHeldOff (BP::requestEndpoint); out != nullptr && ! isBusy())
        {
            const auto request = *out;
            urbs.setHeldOff (request, false);
            carryRequest (request);
            continue;
        }

        break;
    }

    if (departing && replies.empty())
        disconnectLocked();
}

bool UsbfsNode::isBusy() const { return ! replies.empty() && device.faults().isBusyUntilReplyRead(); }

void UsbfsNode::startReplyTimer (uint64_t id, int delayMs)
{
    // Sources that have fired are destroyed already; only their references
    // are left to drop.
    replyTimers.erase (std::remove_if (replyTimers.begin(),
                                       replyTimers.end(),
                                       [] (GSource* timer)
                                       {
                                           if (g_source_is_destroyed (timer) == FALSE)
                                               return false;

                                           g_source_unref (timer);
                                           return true;
                                       }),
                       replyTimers.end());

    // Run where the ioctls are answered: umockdev's thread, which iterates
    // its own context.
    auto* timer = g_timeout_source_new (static_cast<guint> (delayMs));
    g_source_set_callback (
        timer, onReplyDue, new LateReply{ lifeline, id }, [] (gpointer data) { delete static_cast<LateReply*> (data); });
    auto* context = g_main_context_ref_thread_default();
    g_source_attach (timer, context);
    g_main_context_unref (context);
    replyTimers.push_back (timer);
}

gboolean UsbfsNode::onReplyDue (gpointer data)
{
    const auto& late = *static_cast<const LateReply*> (data);
    const std::lock_guard lock (late.lifeline->mutex);

    if (auto* node = late.lifeline->node)
        node->replyArrived (late.id);

    return G_SOURCE_REMOVE;
}

void UsbfsNode::replyArrived (uint64_t id)
{
    bool becameGone = false;
    {
        const std::lock_guard lock (mutex);
        const bool wasConnected = connected;

        // Gone with the device when it disconnected meanwhile.
        for (auto& reply : replies)
            if (reply.id == id)
                reply.arrived = true;

        deliverReplies();
        updateReadiness();
        becameGone = wasConnected && ! connected;
    }

    if (becameGone && onGone)
        onGone();
}

void UsbfsNode::disconnectLocked()
{
    if (! connected)
        return;

    connected = false;
    departing = false;
    replies.clear();
    claims.clear();
    // URBs under way end with a protocol error (libusb: IO), as a host
    // controller cancels them when the device drops off; every ioctl after
    // this answers ENODEV (libusb: NO_DEVICE).
    urbs.finishAll (-EPROTO);
    updateReadiness();
}

void UsbfsNode::dropClosedClients()
{
    claims.erase (std::remove_if (claims.begin(),
                                  claims.end(),
                                  [] (const auto& claim)
                                  { return umockdev_ioctl_client_get_connected (claim.first.get()) == FALSE; }),
                  claims.end());
    urbs.dropClosedClients();
}

uint32_t UsbfsNode::claimedBy (const UMockdevIoctlClient* client) const
{
    for (const auto& [owner, interfaces] : claims)
        if (owner.get() == client)
            return interfaces;

    return 0;
}

uint32_t UsbfsNode::claimedByAnyone() const
{
    // A file that was closed released what it claimed.
    uint32_t all = 0;

    for (const auto& [owner, interfaces] : claims)
        if (umockdev_ioctl_client_get_connected (owner.get()) != FALSE)
            all |= interfaces;

    return all;
}

void UsbfsNode::setClaimed (UMockdevIoctlClient* client, uint32_t interfaces)
{
    for (auto& claim : claims)
    {
        if (claim.first.get() == client)
        {
            claim.second = interfaces;
            return;
        }
    }

    claims.emplace_back (GObjectRef<UMockdevIoctlClient>::share (client), interfaces);
}

void UsbfsNode::updateReadiness() { readiness.setReady (urbs.hasFinished() || ! connected); }
} // namespace Larkspur
