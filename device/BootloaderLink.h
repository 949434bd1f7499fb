#pragma once

#include "device/CommResult.h"
#include "device/platform/UsbBus.h"

#include <juce_core/juce_core.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace Larkspur
{
/** The raw USB link to a device in bootloader mode: finds and opens it, and
    carries out one request/response exchange at a time. Every exchange
    answers a CommResult and leaves the codes of what happened on the wire for
    the support text. No lock: one thread at a time uses it.

    Real bootloaders break their promises, and the link repairs what it can
    before the caller's retry: a reply that arrives after its read timed out
    is read off and dropped before the next request (so no later exchange
    takes it for its own, and a bootloader that waits for its reply to be
    read takes requests again), also after a reply that was not the one the
    request should get, and a stalled endpoint is cleared.

    Halts, as the platforms leave them: on Linux, opening sets configuration 1
    (the kernel sends SET_CONFIGURATION even when it is active), which clears
    every halt an earlier run left; a stall met during an exchange is cleared
    with clear_halt before the retry. WinUSB completes SET_CONFIGURATION(1)
    without sending it, and clears IN stalls by itself (AUTO_CLEAR_STALL), so
    an OUT halt there costs one failed attempt before the link's clear_halt. */
class BootloaderLink
{
public:
    /** Initialises the bus (libusb's default context); a failure makes the
        link unusable and no further bus call is made. */
    explicit BootloaderLink (UsbBus& usbBus);
    ~BootloaderLink();

    /** 0 when a device is open and answering, 1 when no bootloader-mode device
        is present, 3 on any other failure. An open link is pinged first and
        reopened when the ping fails. */
    int32_t connect();

    /** Enumerates, opens the first matching device and ends with
        configuration 1 active and interface 0 claimed; answers a libusb
        code. Interface 0 is claimed before the configuration is set, except
        on a device found unconfigured, whose interface cannot be claimed
        before it has a configuration. The configuration is always set, so
        the device resets its endpoints and any halt left on them. */
    int findAndOpen();

    /** The last connect() found a bootloader-mode device that could not be
        opened yet: libusb's Windows backend answers NOT_SUPPORTED until
        Windows has bound WinUSB to a newly seen device, and a Linux node is
        root's (ACCESS) until udev has applied the seat's access. */
    bool isOpenRefusedForNow() const noexcept
    {
        return openRefusal == OpenRefusal::noDriver || openRefusal == OpenRefusal::noPermission;
    }

    /** The last connect() found a bootloader-mode device that the system did
        not let this process open (LIBUSB_ERROR_ACCESS on a stack where that
        is a permission): on Linux, no udev rule gave the access, or not yet. */
    bool wasOpenDenied() const noexcept { return openRefusal == OpenRefusal::noPermission; }

    /** The last connect() found a bootloader-mode device with no driver that
        libusb can use (LIBUSB_ERROR_NOT_SUPPORTED): on Windows, WinUSB is not
        bound to it, or not yet. */
    bool wasOpenWithoutDriver() const noexcept { return openRefusal == OpenRefusal::noDriver; }

    /** With wasOpenWithoutDriver(): how long ago a device at the same place
        on the bus was first refused so, as far as the stack remembers. */
    std::chrono::milliseconds refusedWithoutDriverFor() const noexcept { return withoutDriverFor; }

    /** The last connect() found a bootloader-mode device that another program
        holds: on Linux the claim of interface 0 answered BUSY (usbfs lets one
        file claim an interface), on Windows the open answered ACCESS (WinUSB
        lets one handle open the device). It stays so until that program lets
        go. */
    bool wasHeldElsewhere() const noexcept { return openRefusal == OpenRefusal::heldElsewhere; }

    /** Any of the findings above: a bootloader-mode device is there, though
        this process could not open it. */
    bool foundUnopenedBootloader() const noexcept { return openRefusal != OpenRefusal::none; }

    CommResult exchangeWord (uint8_t command, uint32_t& response);
    CommResult exchangeWithArgument (uint8_t command, uint32_t argument, uint32_t& response);

    /** The "send AES IV" request: the four words, then their complements. */
    CommResult exchangeFourWords (const std::array<uint32_t, 4>& words, uint32_t& response);

    /** Sends words 0..14 of block, or only word 0 for the last page-data
        command; reads no more of block than it sends. */
    CommResult exchangeBlock (uint8_t command, const uint32_t* block, uint32_t& response);

    /** A 16-bit value carried with its complement; value is written only on
        Ok, and a failed complement test answers BadReply. */
    CommResult exchangeHalfWord (uint8_t command, uint16_t& value);

    /** The last exchange got a reply that was not what its request should
        get (a wrong status word): it may have been an earlier request's,
        with this one's own still to come. Whatever arrives is read off and
        dropped before the next request, as after a failed transfer. */
    void noteReplyOutOfStep();

    juce::String getSupportInfo() const;

    int32_t getMatchCount() const noexcept { return matchCount; }
    int32_t getLastUsbError() const noexcept { return lastUsbError; }
    uint32_t getLastCommand() const noexcept { return lastCommand; }
    bool getHasResponse() const noexcept { return hasResponse; }
    uint32_t getLastResponse() const noexcept { return lastResponse; }
    bool isLinkOpen() const noexcept { return isOpen; }
    bool hasInitFailed() const noexcept { return initFailed; }

private:
    /** Runs one exchange: sends request, reads the four-byte response word. */
    CommResult exchange (uint8_t command, juce::MemoryBlock& request, uint32_t& response);
    CommResult checkUsable();
    int transfer (unsigned char endpoint, void* data, int length);
    CommResult resultForTransferError (int error);
    void closeAfterDisconnect();
    void releaseAndClose();
    int selectConfiguration();
    int configureThenClaim();
    /** Claims interface 0, noting a claim that another program's holds. */
    int claimInterfaceZero();
    /** Notes why opening the device failed, for the findings above. */
    void noteOpenRefusal (libusb_device* device, int error);
    /** "bus-port.port...", as Linux names the place. */
    juce::String placeOf (libusb_device* device);

    /** Reads off replies left waiting by an earlier failed exchange or an
        earlier run, without touching what the support text reports. */
    void drainStaleReplies();
    bool leftTheBus();
    /** After a transfer error: clears a stall, and marks that a reply may
        come in late. */
    void repairAfter (int error, unsigned char endpoint);
    void expectLateReply();

    /** Counts the bootloader-mode devices in list; the first goes to
        firstMatch when it is given. */
    int32_t countMatches (libusb_device** list, ssize_t count, libusb_device** firstMatch);

    UsbBus& usb;

    libusb_device_handle* handle = nullptr;
    bool initFailed = false;
    int32_t matchCount = 0;
    int32_t lastUsbError = 0;
    bool isOpen = false;
    uint32_t lastResponse = 0;
    bool hasResponse = false;
    uint32_t lastCommand = 0;
    bool replyMayBeWaiting = false;
    /** A reply may still be on its way until lateReplyDeadlineMs; otherwise
        only one already queued in the device is looked for. */
    bool lateReplyExpected = false;
    juce::uint32 lateReplyDeadlineMs = 0;

    enum class OpenRefusal
    {
        none,
        noDriver,
        noPermission,
        heldElsewhere,
    };

    OpenRefusal openRefusal = OpenRefusal::none;
    std::chrono::milliseconds withoutDriverFor{ 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootloaderLink)
};
} // namespace Larkspur
