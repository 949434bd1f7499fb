#include "tests/realstack/gadget/BootloaderFunction.h"

#include "device/BootloaderProtocol.h"
#include "tests/realstack/gadget/FunctionFsDescriptors.h"
#include "tests/realstack/gadget/GadgetEvents.h"

#include <libusb.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Larkspur::RealStack
{
namespace
{
namespace BP = BootloaderProtocol;
namespace FD = FunctionFsDescriptors;

/** The longest request of the protocol. Reading exactly this much ends a
    read at the end of any request at either speed: a shorter one ends with
    a short packet, and one this long fills the buffer even where it is a
    full packet (64 bytes at full speed). */
constexpr int requestBufferSize = BP::blockRequestSize;

constexpr int bitsPerByte = 8;

/** A parking write that finds the FIFO empty completes at once; one that
    has not completed after this found it full, and is called off. */
constexpr long parkingTimeoutNs = 200'000'000;
constexpr long cancelTimeoutNs = 1'000'000'000;

/** ep0 hands over up to this many events per read. */
constexpr int eventsPerRead = 4;

/** How long a loop waits before it looks again after an error it cannot
    wait out in a call: an endpoint file that is not usable yet. */
constexpr auto retryPause = std::chrono::milliseconds (20);

/** How long a change of faults waits for the request thread to notice, and
    how often the thread's read is called off meanwhile. */
constexpr auto faultNoticeTimeout = std::chrono::seconds (1);
constexpr auto faultNoticePeriod = std::chrono::milliseconds (2);

/** How long a condition wait lasts before the loop looks at its stop flag. */
constexpr auto stopCheckPeriod = std::chrono::milliseconds (50);

/** dummy_hcd refuses to halt an IN endpoint that has a request queued
    (EAGAIN); a halt is tried this often before it counts as failed. */
constexpr int haltAttempts = 5;
constexpr auto haltRetryPause = std::chrono::milliseconds (100);

/** How often a device that reads no request looks at the host controller's
    pending URBs, and how long it waits for the host's request before a
    planned unplug counts as failed. */
constexpr auto urbPollPeriod = std::chrono::milliseconds (10);
constexpr auto pendingRequestTimeout = std::chrono::seconds (30);

/** How long a device that pulled its cable waits for the unbind. */
constexpr auto departureTimeout = std::chrono::seconds (10);

/** dummy_hcd's line for a URB names its endpoint as "ep1out". */
const juce::String requestUrbName = "ep" + juce::String (BP::requestEndpoint & USB_ENDPOINT_NUMBER_MASK) + "out";

const char* eventName (int type)
{
    switch (type)
    {
        case FUNCTIONFS_BIND:
            return "BIND";
        case FUNCTIONFS_UNBIND:
            return "UNBIND";
        case FUNCTIONFS_ENABLE:
            return "ENABLE";
        case FUNCTIONFS_DISABLE:
            return "DISABLE";
        case FUNCTIONFS_SETUP:
            return "SETUP";
        case FUNCTIONFS_SUSPEND:
            return "SUSPEND";
        case FUNCTIONFS_RESUME:
            return "RESUME";
        default:
            return "?";
    }
}

juce::String hex (const uint8_t* data, int size) { return juce::String::toHexString (data, size, 1).toUpperCase(); }

juce::String errnoText (int error) { return juce::String (std::strerror (error)) + " (" + juce::String (error) + ")"; }

juce::String msSince (std::chrono::steady_clock::time_point since)
{
    return juce::String (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - since).count(), 1);
}

juce::String event (const char* word, const juce::String& details) { return juce::String (word) + ": " + details; }
} // namespace

BootloaderFunction::BootloaderFunction (SimulatedDevice& d, GadgetFaults& f, EventLog& l) : device (d), faults (f), log (l) {}

BootloaderFunction::~BootloaderFunction() { close(); }

bool BootloaderFunction::open (const std::string& mountPoint, const std::string& interfaceName, juce::String& problem)
{
    const auto ep0Path = mountPoint + "/ep0";
    ep0 = ::open (ep0Path.c_str(), O_RDWR | O_CLOEXEC);

    if (ep0 < 0)
    {
        problem = "cannot open " + juce::String (ep0Path) + ": " + juce::String (std::strerror (errno));
        return false;
    }

    const auto descriptors = FD::descriptors();
    const auto strings = FD::strings (interfaceName);

    if (::write (ep0, descriptors.data(), descriptors.size()) != static_cast<ssize_t> (descriptors.size()) ||
        ::write (ep0, strings.data(), strings.size()) != static_cast<ssize_t> (strings.size()))
    {
        problem = "FunctionFS refused the bootloader's descriptors: " + juce::String (std::strerror (errno));
        close();
        return false;
    }

    // The endpoint files appear once the descriptors are in.
    const auto requestPath = mountPoint + "/ep" + std::to_string (FD::requestEndpointFile);
    const auto responsePath = mountPoint + "/ep" + std::to_string (FD::responseEndpointFile);
    const auto parkingPath = mountPoint + "/ep" + std::to_string (FD::parkingEndpointFile);
    requestFile = ::open (requestPath.c_str(), O_RDWR | O_CLOEXEC);
    responseFile = ::open (responsePath.c_str(), O_RDWR | O_CLOEXEC);
    parkingFile = ::open (parkingPath.c_str(), O_RDWR | O_CLOEXEC);

    if (requestFile < 0 || responseFile < 0 || parkingFile < 0)
    {
        problem = "cannot open the endpoint files " + juce::String (requestPath) + ", " + juce::String (responsePath) + " and " +
                  juce::String (parkingPath) + ": " + juce::String (std::strerror (errno));
        close();
        return false;
    }

    // The parking write is made asynchronously, so that one finding the FIFO
    // full can be called off.
    if (syscall (SYS_io_setup, 1, &parkingContext) != 0)
    {
        problem = "cannot set up asynchronous I/O: " + juce::String (std::strerror (errno));
        close();
        return false;
    }

    events.start ([this] (const std::atomic<bool>& stopping) { eventLoop (stopping); });
    requests.start ([this] (const std::atomic<bool>& stopping) { requestLoop (stopping); });
    replies.start ([this] (const std::atomic<bool>& stopping) { responseLoop (stopping); });
    return true;
}

void BootloaderFunction::close()
{
    requests.stop();
    replies.stop();
    events.stop();

    if (parkingContext != 0)
        syscall (SYS_io_destroy, parkingContext);

    parkingContext = 0;

    for (auto* fd : { &requestFile, &responseFile, &parkingFile, &ep0 })
    {
        if (*fd >= 0)
            ::close (*fd);

        *fd = -1;
    }

    const std::lock_guard lock (mutex);
    responses.clear();
    writing = false;
}

void BootloaderFunction::beginSession (uint32_t newSession)
{
    const std::lock_guard lock (mutex);
    session = newSession;
    responses.clear();
    changed.notify_all();
}

void BootloaderFunction::endSession()
{
    bool wasWriting = false;
    {
        const std::lock_guard lock (mutex);
        wasWriting = writing;

        if (! responses.empty())
            log.add ("bootloader: " + juce::String (static_cast<int> (responses.size())) +
                     " queued response(s) dropped as the device leaves");

        responses.clear();
        changed.notify_all();
    }

    // A write waiting for the host would wait on until the unbind; it is
    // called off now, and finds its reply gone.
    if (wasWriting)
        replies.interrupt();
}

bool BootloaderFunction::isEnabled() const
{
    const std::lock_guard lock (mutex);
    return enabled;
}

bool BootloaderFunction::waitUntilRepliesTaken (int timeoutMs)
{
    std::unique_lock lock (mutex);
    return changed.wait_for (
        lock, std::chrono::milliseconds (timeoutMs), [this] { return ! receiving && ! hasReplyQueuedLocked(); });
}

void BootloaderFunction::requestFaultsChanged()
{
    const auto generation = ++faultGeneration;
    const auto deadline = Clock::now() + faultNoticeTimeout;

    while (requests.isRunning() && seenFaultGeneration < generation && Clock::now() < deadline)
    {
        requests.interrupt();
        std::this_thread::sleep_for (faultNoticePeriod);
    }
}

bool BootloaderFunction::hasReplyQueuedLocked() const
{
    for (const auto& response : responses)
        if (! response.halt)
            return true;

    return false;
}

int BootloaderFunction::firstUnreadRequestLocked() const
{
    for (const auto& response : responses)
        if (! response.halt)
            return response.request;

    return 0;
}

bool BootloaderFunction::isBusyLocked() const { return device.faults().isBusyUntilReplyRead() && hasReplyQueuedLocked(); }

//==============================================================================
void BootloaderFunction::eventLoop (const std::atomic<bool>& stopping)
{
    usb_functionfs_event batch[eventsPerRead] = {};

    while (! stopping)
    {
        const auto got = ::read (ep0, batch, sizeof (batch));

        if (got < 0)
        {
            if (errno != EINTR)
            {
                log.add ("bootloader: ep0 read failed: " + errnoText (errno));
                std::this_thread::sleep_for (retryPause);
            }

            continue;
        }

        for (size_t i = 0; i < static_cast<size_t> (got) / sizeof (batch[0]); ++i)
        {
            const auto& event = batch[i];
            log.add (juce::String ("bootloader: ep0 event ") + eventName (event.type));

            if (event.type == FUNCTIONFS_SETUP)
            {
                // The bootloader has no requests of its own on ep0: it
                // stalls every one addressed to its interface. FunctionFS
                // stalls the control transfer on I/O in the direction
                // opposite to the request's data stage.
                const bool hostReads = (event.u.setup.bRequestType & USB_DIR_IN) != 0;
                const auto result = hostReads ? ::read (ep0, nullptr, 0) : ::write (ep0, nullptr, 0);
                log.add ("bootloader: SETUP " + juce::String::toHexString (event.u.setup.bRequestType) + "/" +
                         juce::String::toHexString (event.u.setup.bRequest) + " stalled (" +
                         (result < 0 ? errnoText (errno) : juce::String (result)) + ")");
                continue;
            }

            const std::lock_guard lock (mutex);

            if (event.type == FUNCTIONFS_ENABLE)
            {
                enabled = true;
                endpointsReset();
            }
            else if (event.type == FUNCTIONFS_DISABLE || event.type == FUNCTIONFS_UNBIND || event.type == FUNCTIONFS_BIND)
                enabled = false;

            changed.notify_all();
        }
    }
}

void BootloaderFunction::requestLoop (const std::atomic<bool>& stopping)
{
    uint8_t buffer[requestBufferSize] = {};
    int lastError = 0;

    while (! stopping)
    {
        {
            // A busy device takes no request while its reply is unread. No
            // read is queued on the OUT endpoint meanwhile, so the host
            // controller NAKs the host's next request until this one is read.
            std::unique_lock lock (mutex);

            // The faults are looked at after this: a change until now is
            // seen.
            seenFaultGeneration = faultGeneration.load();

            if (! stopping && isBusyLocked())
                waitWhileBusy (lock, stopping);
        }

        if (stopping)
            break;

        if (faults.takeArmedPendingUnplug())
        {
            unplugWithRequestPending (stopping);
            continue;
        }

        const int number = device.usbRequestCount() + 1;

        if (faults.isRequestStallDue (number))
        {
            // Halted before the request is taken: the host's OUT transfer
            // itself stalls, and the device never sees that request. A halt
            // that failed is not made again: its event fails the case.
            if (halt (requestFile, false, number) != HaltResult::calledOff)
                faults.requestStallDone (number);

            continue;
        }

        const auto got = ::read (requestFile, buffer, sizeof (buffer));

        if (got < 0)
        {
            // ESHUTDOWN: the endpoint was disabled under the read (the host
            // set the configuration again, or the gadget was unbound); the
            // next read waits until it is enabled again.
            if (errno != EINTR && errno != lastError)
                log.add ("bootloader: request read: " + errnoText (errno));

            if (errno != EINTR)
            {
                lastError = errno;

                if (errno == ESHUTDOWN)
                    endpointsReset();
                else
                    std::this_thread::sleep_for (retryPause);
            }

            continue;
        }

        lastError = 0;
        takeRequest (buffer, static_cast<int> (got), number);
    }
}

void BootloaderFunction::waitWhileBusy (std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopping)
{
    // Every reply makes the device busy until the host has read it; only a
    // spell in which the host had a request waiting is worth an event.
    const auto since = Clock::now();
    const auto unread = juce::String (firstUnreadRequestLocked());
    bool nakSeen = false;

    while (! stopping && isBusyLocked())
    {
        changed.wait_for (lock, urbPollPeriod);
        seenFaultGeneration = faultGeneration.load();

        if (nakSeen)
            continue;

        lock.unlock();
        juce::String urb;
        nakSeen = isRequestPendingOnHost (urb);

        if (nakSeen)
            log.add (event (GadgetEvent::requestNaked, "request=" + unread + " after=" + msSince (since) + " " + urb));

        lock.lock();
    }

    if (nakSeen)
        log.add (event (GadgetEvent::busyEnded, "request=" + unread + " after=" + msSince (since)));
}

void BootloaderFunction::unplugWithRequestPending (const std::atomic<bool>& stopping)
{
    const auto number = juce::String (device.usbRequestCount() + 1);
    const auto deadline = Clock::now() + pendingRequestTimeout;
    juce::String urb;

    while (! stopping && Clock::now() < deadline)
    {
        if (isRequestPendingOnHost (urb))
        {
            // The host's OUT transfer stays pending until the device leaves:
            // it ends as the cable goes, not as the device reads it.
            log.add (event (GadgetEvent::unpluggedWithRequestPending, "request=" + number + " " + urb));
            device.unplug();

            // A read now would still take the request before the unbind
            // takes the device off the bus: the host's transfer would have
            // completed after all. Nothing is read until the endpoints are
            // gone.
            const auto until = Clock::now() + departureTimeout;
            std::unique_lock lock (mutex);

            while (! stopping && enabled && Clock::now() < until)
                changed.wait_for (lock, stopCheckPeriod);

            return;
        }

        std::this_thread::sleep_for (urbPollPeriod);
    }

    log.add (event (GadgetEvent::pendingUnplugFailed,
                    "request=" + number + (urbList.empty() ? " this UDC lists no pending URBs" : " no request came")));
}

bool BootloaderFunction::isRequestPendingOnHost (juce::String& urb) const
{
    if (urbList.empty())
        return false;

    // One line per pending URB: "urb/00000000b1c2d3e4 hs ep1out-bulk len 0/8".
    std::ifstream list (urbList);
    std::string line;

    while (std::getline (list, line))
        if (juce::String (line).contains (" " + requestUrbName))
        {
            urb = juce::String (line).trim();
            return true;
        }

    return false;
}

void BootloaderFunction::takeRequest (const uint8_t* data, int size, int number)
{
    using Request = SimulatedDevice::UsbReaction::Request;
    const auto command = size >= 2 ? static_cast<int> (data[1]) : -1;
    const auto description = event (GadgetEvent::requestTaken,
                                    "request=" + juce::String (number) + " command=" + juce::String::toHexString (command) +
                                        " [" + hex (data, size) + "]");

    if (faults.takeUnplug (number))
    {
        // The cable is pulled as the request arrives: the device does not
        // carry it out, and leaves the bus until it is plugged in again.
        log.add (description + ": unplugged during the exchange");
        device.unplug();
        return;
    }

    // The device may leave as it handles the request (a restart): whoever
    // follows its presence waits for the reply it is about to send.
    {
        const std::lock_guard lock (mutex);
        receiving = true;
    }

    const auto restartsBefore = device.restartCount();
    const auto reaction = device.receiveUsbRequest (data, size);
    const bool restarted = device.restartCount() > restartsBefore;
    const auto doneReceiving = [this]
    {
        const std::lock_guard lock (mutex);
        receiving = false;
        changed.notify_all();
    };
    juce::String outcome;

    switch (reaction.request)
    {
        case Request::accepted:
            break;

        case Request::lost:
        case Request::partial:
            // The host's OUT transfer has completed in full before the
            // device could see a byte of it: a request already taken cannot
            // turn into a NAK (time-out) or a short transfer any more. What
            // the host sees is a request without an answer: its response
            // read times out.
            outcome = reaction.request == Request::lost ? "lost (taken whole: no reply)" : "partial (taken whole: no reply)";
            break;

        case Request::failed:
            if (reaction.usbError == LIBUSB_ERROR_PIPE)
            {
                // The device stalls its request endpoint. On a real link the
                // transfer that brought this request has completed already,
                // so the halt strikes the host's next OUT transfer; this
                // request goes unanswered and its read times out.
                outcome = "failed: request endpoint to halt";
                halt (requestFile, false, number);
            }
            else
            {
                // No other error can be made from the device's side of a
                // completed transfer: unanswered, the read times out.
                outcome = "failed with libusb code " + juce::String (reaction.usbError) + " (taken: no reply)";
            }
            break;

        case Request::deviceGone:
            // The device has left; unbinding the gadget is the presence
            // listener's part.
            outcome = "device gone";
            break;
    }

    if (reaction.hasReply)
    {
        if (restarted && faults.restartsWithoutReply())
        {
            outcome << (outcome.isEmpty() ? "" : "; ") << "restart without a reply";
            log.add (event (GadgetEvent::resetBeforeReply,
                            "request=" + juce::String (number) + " the device restarts before its reply is written"));
        }
        else
        {
            Response response;
            response.request = number;
            response.plannedDelayMs = juce::jmax (0, reaction.replyDelayMs);
            response.taken = Clock::now();

            for (int i = 0; i < juce::jlimit (0, BP::responseSize, reaction.replyBytes); ++i)
                response.bytes.push_back (static_cast<uint8_t> (reaction.replyWord >> (bitsPerByte * i)));

            response.due = Clock::now() + std::chrono::milliseconds (juce::jmax (0, reaction.replyDelayMs));
            queueResponse (std::move (response));
            outcome << (outcome.isEmpty() ? "" : "; ") << "reply " << juce::String::toHexString (reaction.replyWord)
                    << (reaction.replyBytes != BP::responseSize ? " (" + juce::String (reaction.replyBytes) + " bytes)" : "")
                    << (reaction.replyDelayMs > 0 ? " in " + juce::String (reaction.replyDelayMs) + " ms" : "");
        }
    }

    if (reaction.stallsReply)
    {
        Response response;
        response.halt = true;
        response.request = number;
        response.due = Clock::now();
        queueResponse (std::move (response));
        outcome << (outcome.isEmpty() ? "" : "; ") << "response endpoint to halt";
    }

    if (! reaction.hasReply && ! reaction.stallsReply && reaction.request == Request::accepted)
        outcome << "taken, never answered";

    log.add (description + ": " + outcome);
    faults.requestTaken (command);
    doneReceiving();
}

void BootloaderFunction::queueResponse (Response response)
{
    const std::lock_guard lock (mutex);
    response.id = nextId++;
    responses.push_back (std::move (response));
    changed.notify_all();
}

BootloaderFunction::HaltResult BootloaderFunction::halt (int fd, bool inEndpoint, int request)
{
    juce::String why;

    for (int attempt = 0; attempt < haltAttempts; ++attempt)
    {
        // The call fails with EBADMSG once the UDC has halted the endpoint.
        uint8_t byte = 0;
        const auto result = inEndpoint ? ::read (fd, &byte, sizeof (byte)) : ::write (fd, &byte, sizeof (byte));
        const int error = result < 0 ? errno : 0;

        // Called off, or the endpoint was disabled under the call: again later.
        if (error == EINTR || error == ESHUTDOWN)
            return HaltResult::calledOff;

        if (error == EBADMSG)
        {
            log.add (event (inEndpoint ? GadgetEvent::responseEndpointHalted : GadgetEvent::requestEndpointHalted,
                            "request=" + juce::String (request)));
            return HaltResult::halted;
        }

        why = result < 0 ? errnoText (error) : juce::String (result) + " bytes moved";
        std::this_thread::sleep_for (haltRetryPause);
    }

    log.add (
        event (GadgetEvent::haltFailed,
               juce::String (inEndpoint ? "response" : "request") + " endpoint request=" + juce::String (request) + " " + why));
    return HaltResult::failed;
}

void BootloaderFunction::endpointsReset() { ++endpointGeneration; }

bool BootloaderFunction::parkFifo()
{
    const auto generation = endpointGeneration.load();

    if (parkedGeneration == generation)
        return true;

    static const uint8_t parkedByte = 0;
    iocb request = {};
    request.aio_fildes = static_cast<uint32_t> (parkingFile);
    request.aio_lio_opcode = IOCB_CMD_PWRITE;
    request.aio_buf = reinterpret_cast<uint64_t> (&parkedByte);
    request.aio_nbytes = sizeof (parkedByte);
    iocb* requests_[] = { &request };

    // Waits for the endpoints to be enabled, like any I/O on them.
    if (syscall (SYS_io_submit, parkingContext, 1, requests_) != 1)
    {
        if (errno == EINTR)
            return false;

        parkedGeneration = generation;
        log.add (event (GadgetEvent::parkingFailed, "cannot park a byte in the IN FIFO: " + errnoText (errno)));
        return true;
    }

    io_event done = {};
    timespec wait = { 0, parkingTimeoutNs };

    if (syscall (SYS_io_getevents, parkingContext, 1, 1, &done, &wait) == 1)
    {
        parkedGeneration = generation;
        return true;
    }

    // The FIFO was full already: a reply written before the endpoints were
    // known to be enabled again took it, and counted as read too early.
    syscall (SYS_io_cancel, parkingContext, &request, &done);
    timespec cancelWait = { 0, cancelTimeoutNs };
    syscall (SYS_io_getevents, parkingContext, 1, 1, &done, &cancelWait);
    parkedGeneration = generation;
    log.add (event (GadgetEvent::parkingFailed, "the IN FIFO was full when the byte was to be parked"));
    return true;
}

void BootloaderFunction::responseLoop (const std::atomic<bool>& stopping)
{
    while (! stopping)
    {
        Response response;
        {
            std::unique_lock lock (mutex);
            const auto now = Clock::now();

            if (responses.empty() || responses.front().due > now)
            {
                const auto until =
                    responses.empty() ? now + stopCheckPeriod : std::min (responses.front().due, now + stopCheckPeriod);
                changed.wait_until (lock, until);
                continue;
            }

            response = responses.front();
            writing = true;
        }

        bool done = false;

        if (response.halt)
        {
            done = halt (responseFile, true, response.request) != HaltResult::calledOff;
        }
        else if (! parkFifo())
        {
            // Called off: the reply waits, and is looked at again.
        }
        else
        {
            const auto written = ::write (responseFile, response.bytes.data(), response.bytes.size());
            const int error = written < 0 ? errno : 0;

            if (error == ESHUTDOWN)
                endpointsReset();

            errno = error;

            if (written == static_cast<ssize_t> (response.bytes.size()))
            {
                done = true;
                log.add (event (GadgetEvent::replyRead,
                                "request=" + juce::String (response.request) +
                                    " planned=" + juce::String (response.plannedDelayMs) + " after=" + msSince (response.taken) +
                                    " [" + hex (response.bytes.data(), static_cast<int> (response.bytes.size())) + "]"));
            }
            else if (written >= 0 || (errno != EINTR && errno != ESHUTDOWN))
            {
                // Nothing a retry would mend.
                log.add ("bootloader: reply write: " + (written < 0 ? errnoText (errno) : juce::String (written) + " bytes"));
                done = true;
            }
            // EINTR: called off (the reply may be gone). ESHUTDOWN: the
            // endpoint was disabled under the write (the host set the
            // configuration again); a device keeps its reply and sends it
            // once the endpoint is enabled again.
        }

        const std::lock_guard lock (mutex);
        writing = false;

        if (done && ! responses.empty() && responses.front().id == response.id)
            responses.pop_front();

        changed.notify_all();
    }
}
} // namespace Larkspur::RealStack
