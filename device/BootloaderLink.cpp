#include "device/BootloaderLink.h"

#include "device/BootloaderProtocol.h"

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;

class RequestBuilder
{
public:
    explicit RequestBuilder (uint8_t command)
    {
        const uint8_t header[] = { BP::headerStart, command, BP::headerMark, BP::complementOf (command) };
        bytes.append (header, sizeof (header));
    }

    RequestBuilder& word (uint32_t w)
    {
        const uint8_t le[] = { static_cast<uint8_t> (w),
                               static_cast<uint8_t> (w >> 8),
                               static_cast<uint8_t> (w >> 16),
                               static_cast<uint8_t> (w >> 24) };
        bytes.append (le, sizeof (le));
        return *this;
    }

    juce::MemoryBlock bytes;
};

/** A reply that missed its read is waited for until one more transfer
    time-out has passed since the failure (a slow erase or page write answers
    that late); after that, a stale reply is one already waiting in the
    device, so a read looks only briefly. A device that keeps sending is given
    up on after this many replies. */
constexpr unsigned int staleReplyReadTimeoutMs = 50;
constexpr unsigned int lateReplyGraceMs = BP::transferTimeoutMs;
constexpr int staleReplyReadLimit = 20;

/** After opening, with no late reply on its way: a reply left by an earlier
    run is already queued in the device and moves with the first IN token,
    within a frame; a read that runs out as it arrives still hands over its
    bytes. Every open pays this look, so it is kept short. */
constexpr unsigned int queuedReplyReadTimeoutMs = 5;
// A device that drops off in the middle of a transfer goes on failing
// transfers with IO until the hub has reported it gone; only then do they say
// NO_DEVICE. The real stack took up to some hundred milliseconds for that
// (dummy_hcd in an emulated guest); a device that still fails with IO after
// this long is still there.
constexpr unsigned int disconnectSettleMs = 1500;
constexpr int disconnectPollMs = 20;

uint32_t littleEndianWord (const uint8_t* b)
{
    return static_cast<uint32_t> (b[0]) | (static_cast<uint32_t> (b[1]) << 8) | (static_cast<uint32_t> (b[2]) << 16) |
           (static_cast<uint32_t> (b[3]) << 24);
}
} // namespace

BootloaderLink::BootloaderLink (UsbBus& usbBus) : usb (usbBus)
{
    lastUsbError = usb.init();
    initFailed = (lastUsbError != 0);
}

BootloaderLink::~BootloaderLink()
{
    if (initFailed)
        return;

    if (handle != nullptr)
        releaseAndClose();

    usb.exit();
}

int32_t BootloaderLink::countMatches (libusb_device** list, ssize_t count, libusb_device** firstMatch)
{
    int32_t matches = 0;

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor{};
        lastUsbError = usb.getDeviceDescriptor (list[i], &descriptor);

        // A device whose descriptor cannot be read is not ours to open.
        if (lastUsbError != 0)
            continue;

        if (descriptor.idVendor == BP::vendorId && descriptor.idProduct == BP::productId)
        {
            if (matches == 0 && firstMatch != nullptr)
                *firstMatch = list[i];

            ++matches;
        }
    }

    return matches;
}

int BootloaderLink::findAndOpen()
{
    if (initFailed)
        return lastUsbError;

    if (handle != nullptr)
        releaseAndClose();

    openRefusal = OpenRefusal::none;

    libusb_device** list = nullptr;
    const auto count = usb.getDeviceList (&list);
    lastUsbError = static_cast<int32_t> (count);

    if (count < 0)
        return lastUsbError;

    libusb_device* device = nullptr;
    matchCount = countMatches (list, count, &device);

    if (device == nullptr)
    {
        usb.freeDeviceList (list, 1);
        return LIBUSB_ERROR_NO_DEVICE;
    }

    lastUsbError = usb.open (device, &handle);
    noteOpenRefusal (device, lastUsbError);

    if (lastUsbError != 0)
    {
        handle = nullptr;
        usb.freeDeviceList (list, 1);
        return lastUsbError;
    }

    usb.freeDeviceList (list, 1);

    lastUsbError = claimInterfaceZero();

    if (lastUsbError == LIBUSB_ERROR_NOT_FOUND)
        lastUsbError = configureThenClaim();
    else if (lastUsbError == 0)
        lastUsbError = selectConfiguration();

    if (lastUsbError == 0)
    {
        // A reply left by an earlier run must not answer this one, nor one
        // still on its way to the handle this one replaces (a reopen after a
        // ping that timed out).
        if (! replyMayBeWaiting || static_cast<int32_t> (lateReplyDeadlineMs - juce::Time::getMillisecondCounter()) < 0)
            lateReplyExpected = false;

        replyMayBeWaiting = true;
        return 0;
    }

    usb.close (handle);
    handle = nullptr;
    return lastUsbError;
}

int BootloaderLink::selectConfiguration()
{
    lastUsbError = usb.setConfiguration (handle, BP::configurationValue);

    if (lastUsbError != LIBUSB_ERROR_BUSY)
        return lastUsbError;

    // A Linux kernel refuses SET_CONFIGURATION while any interface is claimed,
    // our own included. It is set all the same, even when configuration 1 is
    // active already: it is what clears a halt that an earlier run left on
    // an endpoint, which nothing else sent on opening or closing would.
    lastUsbError = usb.releaseInterface (handle, BP::interfaceNumber);

    if (lastUsbError == 0)
        lastUsbError = usb.setConfiguration (handle, BP::configurationValue);

    if (lastUsbError == 0)
        lastUsbError = claimInterfaceZero();

    return lastUsbError;
}

int BootloaderLink::configureThenClaim()
{
    // A Linux kernel offers no interface of a device that has no active
    // configuration (one left unconfigured on enumeration, or unconfigured
    // since), so the claim fails with NOT_FOUND. With nothing claimed, the
    // configuration can be set first and the claim made after it.
    const auto claimError = lastUsbError;
    int active = 0;
    lastUsbError = usb.getConfiguration (handle, &active);

    if (lastUsbError != 0)
        return lastUsbError;

    // Configured, yet without interface 0: not a device this link can use.
    if (active != 0)
        return lastUsbError = claimError;

    lastUsbError = usb.setConfiguration (handle, BP::configurationValue);

    if (lastUsbError == 0)
        lastUsbError = claimInterfaceZero();

    return lastUsbError;
}

int BootloaderLink::claimInterfaceZero()
{
    const auto result = usb.claimInterface (handle, BP::interfaceNumber);

    // usbfs lets one file claim an interface; a claim of another file's
    // answers EBUSY, whichever program it is (this one's other window or
    // command line included).
    if (result == LIBUSB_ERROR_BUSY)
        openRefusal = OpenRefusal::heldElsewhere;

    return result;
}

void BootloaderLink::noteOpenRefusal (libusb_device* device, int error)
{
    if (error == 0)
    {
        usb.driverRefusals().forget (placeOf (device));
        return;
    }

    if (error == LIBUSB_ERROR_NOT_SUPPORTED)
    {
        openRefusal = OpenRefusal::noDriver;
        withoutDriverFor =
            std::chrono::duration_cast<std::chrono::milliseconds> (usb.driverRefusals().noteRefusal (placeOf (device)));
    }
    else if (error == LIBUSB_ERROR_ACCESS)
    {
        openRefusal =
            usb.accessRefusal() == UsbBus::AccessRefusal::heldElsewhere ? OpenRefusal::heldElsewhere : OpenRefusal::noPermission;
    }
}

juce::String BootloaderLink::placeOf (libusb_device* device)
{
    // USB 3.0 allows seven tiers of hubs.
    constexpr int maxPortDepth = 7;
    uint8_t ports[maxPortDepth] = {};
    const auto depth = usb.getPortNumbers (device, ports, maxPortDepth);
    juce::String place (static_cast<int> (usb.getBusNumber (device)));

    for (int i = 0; i < depth; ++i)
        place << (i == 0 ? "-" : ".") << static_cast<int> (ports[i]);

    return place;
}

int32_t BootloaderLink::connect()
{
    if (initFailed)
        return InternalError;

    if (isOpen)
    {
        libusb_device** list = nullptr;
        const auto count = usb.getDeviceList (&list);
        lastUsbError = static_cast<int32_t> (count);

        if (count >= 0)
        {
            matchCount = countMatches (list, count, nullptr);
            usb.freeDeviceList (list, 1);
        }

        uint16_t ignored = 0;

        if (exchangeHalfWord (BP::queryModel, ignored) == Ok)
            return Ok;

        isOpen = false;
    }

    const auto result = findAndOpen();

    if (result == LIBUSB_ERROR_NO_DEVICE)
        return Disconnected;

    if (result != 0)
        return InternalError;

    isOpen = true;
    return Ok;
}

CommResult BootloaderLink::exchangeWord (uint8_t command, uint32_t& response)
{
    response = 0;
    RequestBuilder request (command);
    return exchange (command, request.bytes, response);
}

CommResult BootloaderLink::exchangeWithArgument (uint8_t command, uint32_t argument, uint32_t& response)
{
    response = 0;
    RequestBuilder request (command);
    request.word (argument).word (~argument);
    return exchange (command, request.bytes, response);
}

CommResult BootloaderLink::exchangeFourWords (const std::array<uint32_t, 4>& words, uint32_t& response)
{
    response = 0;
    RequestBuilder request (BP::sendIv);

    for (auto w : words)
        request.word (w);

    for (auto w : words)
        request.word (~w);

    return exchange (BP::sendIv, request.bytes, response);
}

CommResult BootloaderLink::exchangeBlock (uint8_t command, const uint32_t* block, uint32_t& response)
{
    response = 0;
    RequestBuilder request (command);
    const int words = (command == BP::lastPageData) ? BP::lastChunkWords : BP::chunkWords;

    for (int i = 0; i < words; ++i)
        request.word (block[i]);

    return exchange (command, request.bytes, response);
}

CommResult BootloaderLink::exchangeHalfWord (uint8_t command, uint16_t& value)
{
    uint32_t word = 0;
    RequestBuilder request (command);
    const auto result = exchange (command, request.bytes, word);

    if (result != Ok)
        return result;

    const auto low = static_cast<uint16_t> (word & BP::halfWordMask);
    const auto high = static_cast<uint16_t> (word >> BP::halfWordBits);

    if (low != static_cast<uint16_t> (~high))
    {
        noteReplyOutOfStep();
        return BadReply;
    }

    value = low;
    return Ok;
}

juce::String BootloaderLink::getSupportInfo() const
{
    return formatSupportInfo (lastUsbError, lastCommand, hasResponse, lastResponse);
}

CommResult BootloaderLink::checkUsable()
{
    if (initFailed)
        return InternalError;

    if (! isOpen)
        return Disconnected;

    if (handle == nullptr)
    {
        closeAfterDisconnect();
        return Disconnected;
    }

    return Ok;
}

CommResult BootloaderLink::exchange (uint8_t command, juce::MemoryBlock& request, uint32_t& response)
{
    // Named before any test, so a failed exchange still says which command.
    lastCommand = command;

    if (const auto usable = checkUsable(); usable != Ok)
        return usable;

    if (replyMayBeWaiting)
    {
        drainStaleReplies();

        if (const auto usable = checkUsable(); usable != Ok)
            return usable;
    }

    if (const auto error = transfer (BP::requestEndpoint, request.getData(), static_cast<int> (request.getSize())); error != 0)
    {
        repairAfter (error, BP::requestEndpoint);
        return resultForTransferError (error);
    }

    hasResponse = false;
    lastResponse = 0;

    if (const auto usable = checkUsable(); usable != Ok)
        return usable;

    uint8_t reply[BP::responseSize] = {};

    if (const auto error = transfer (BP::responseEndpoint, reply, BP::responseSize); error != 0)
    {
        repairAfter (error, BP::responseEndpoint);
        return resultForTransferError (error);
    }

    lastResponse = littleEndianWord (reply);
    hasResponse = true;
    response = lastResponse;
    return Ok;
}

int BootloaderLink::transfer (unsigned char endpoint, void* data, int length)
{
    int transferred = 0;
    lastUsbError =
        usb.bulkTransfer (handle, endpoint, static_cast<unsigned char*> (data), length, &transferred, BP::transferTimeoutMs);

    // libusb hands over what moved before a time-out: a transfer that ran
    // out just as its last byte arrived is whole. Taken as a failure, the
    // reply would be lost and a command already carried out sent again.
    if (lastUsbError == LIBUSB_ERROR_TIMEOUT && transferred == length)
        lastUsbError = 0;

    // Requests and replies are never split: a short transfer is a failure.
    if (lastUsbError == 0 && transferred < length)
        lastUsbError = LIBUSB_ERROR_OTHER;

    return lastUsbError;
}

CommResult BootloaderLink::resultForTransferError (int error)
{
    switch (error)
    {
        case LIBUSB_ERROR_NO_DEVICE:
            closeAfterDisconnect();
            return Disconnected;
        case LIBUSB_ERROR_TIMEOUT:
            return TimedOut;
        case LIBUSB_ERROR_IO:
            // A pulled cable is a disconnect, not an internal error.
            return leftTheBus() ? Disconnected : InternalError;
        default:
            return InternalError;
    }
}

void BootloaderLink::repairAfter (int error, unsigned char endpoint)
{
    if (error == LIBUSB_ERROR_NO_DEVICE || handle == nullptr)
        return;

    // A stalled endpoint stays halted until it is cleared (libusb's WinUSB
    // backend clears stalls by itself; Linux does not). The support text
    // keeps the code of the transfer that failed.
    if (error == LIBUSB_ERROR_PIPE)
        usb.clearHalt (handle, endpoint);

    // Whatever failed, the device may still have taken the request and will
    // answer it later.
    expectLateReply();
}

void BootloaderLink::noteReplyOutOfStep()
{
    if (! initFailed && handle != nullptr)
        expectLateReply();
}

void BootloaderLink::expectLateReply()
{
    replyMayBeWaiting = true;
    lateReplyExpected = true;
    lateReplyDeadlineMs = juce::Time::getMillisecondCounter() + lateReplyGraceMs;
}

void BootloaderLink::drainStaleReplies()
{
    replyMayBeWaiting = false;
    const auto reportedError = lastUsbError;

    for (int read = 0; read < staleReplyReadLimit; ++read)
    {
        // Wraps safely: the counter's difference as a signed number.
        const auto untilDeadline = static_cast<int32_t> (lateReplyDeadlineMs - juce::Time::getMillisecondCounter());
        const auto timeoutMs =
            lateReplyExpected ? juce::jmax (staleReplyReadTimeoutMs, static_cast<unsigned int> (juce::jmax (0, untilDeadline)))
                              : queuedReplyReadTimeoutMs;
        uint8_t stale[BP::responseSize] = {};
        int transferred = 0;
        const auto error = usb.bulkTransfer (handle, BP::responseEndpoint, stale, BP::responseSize, &transferred, timeoutMs);

        if (error == 0 || (error == LIBUSB_ERROR_TIMEOUT && transferred > 0))
            continue;

        if (error == LIBUSB_ERROR_NO_DEVICE)
            closeAfterDisconnect();
        else if (error == LIBUSB_ERROR_PIPE)
            usb.clearHalt (handle, BP::responseEndpoint);

        break;
    }

    lateReplyExpected = false;
    lastUsbError = reportedError;
}

bool BootloaderLink::leftTheBus()
{
    if (handle == nullptr)
        return true;

    // Asked with the read for a late reply that the next exchange makes
    // anyway: a reply it finds is dropped as that drain drops it, and says
    // the device is still there.
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
        uint8_t stale[BP::responseSize] = {};
        int transferred = 0;
        const auto error =
            usb.bulkTransfer (handle, BP::responseEndpoint, stale, BP::responseSize, &transferred, staleReplyReadTimeoutMs);

        if (error == LIBUSB_ERROR_NO_DEVICE)
        {
            closeAfterDisconnect();
            return true;
        }

        if (error != LIBUSB_ERROR_IO || juce::Time::getMillisecondCounter() - start >= disconnectSettleMs)
        {
            if (error == LIBUSB_ERROR_PIPE)
                usb.clearHalt (handle, BP::responseEndpoint);

            return false;
        }

        juce::Thread::sleep (disconnectPollMs);
    }
}

void BootloaderLink::closeAfterDisconnect()
{
    isOpen = false;

    if (! initFailed && handle != nullptr)
        releaseAndClose();
}

void BootloaderLink::releaseAndClose()
{
    // Results ignored on purpose: the link closes either way, and the support
    // text keeps the code of the transfer that failed.
    usb.releaseInterface (handle, BP::interfaceNumber);
    usb.close (handle);
    handle = nullptr;
}
} // namespace Larkspur
