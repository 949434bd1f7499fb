#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/realstack/gadget/EventLog.h"
#include "tests/realstack/gadget/GadgetFaults.h"
#include "tests/realstack/gadget/InterruptibleThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <linux/aio_abi.h>
#include <mutex>
#include <string>
#include <vector>

namespace Larkspur::RealStack
{
/** The device side of the bootloader's two bulk pipes, on FunctionFS: every
    request the host controller delivers to the OUT endpoint goes to the
    simulated device, and its reaction is acted out on the real endpoints.

    Three threads: ep0's events, the request (OUT) reader and the response
    (IN) writer. A write to a FunctionFS IN file completes when the UDC has
    handed the data to the host, so a reply "was read" when its write
    returns; replies wait in a queue until then, in the order the device
    made them.

    dummy_hcd emulates a one-request IN FIFO for the whole UDC: an IN request
    of up to 64 bytes that finds it empty is completed at once, before any
    host has read it. A byte parked in an endpoint the host never reads
    keeps that FIFO full, so every reply waits for its reader as on a real
    link. Each disabling of the endpoints empties the FIFO; the byte is
    parked again before the next reply. A parking that fails is an event
    (GadgetEvent::parkingFailed): the replies' timing is then not a real
    link's.

    dummy_hcd lists the URBs its host side has pending (its urbs file): a
    request the device does not read shows there, so the device can tell
    when the host's OUT transfer is being NAKed. */
class BootloaderFunction
{
public:
    BootloaderFunction (SimulatedDevice& device, GadgetFaults& faults, EventLog& log);
    ~BootloaderFunction();

    /** Opens ep0 of the FunctionFS mounted at mountPoint, writes the
        descriptors and the interface's name, opens the endpoint files and
        starts the threads. The gadget can be bound once this succeeded. */
    bool open (const std::string& mountPoint, const std::string& interfaceName, juce::String& problem);

    /** The host controller's list of pending URBs (dummy_hcd's urbs file),
        where a request the device does not read shows as pending; empty
        when the UDC has none. Set before open. */
    void setHostUrbList (std::string path) { urbList = std::move (path); }

    /** Stops the threads and closes every file; unbind first, so no call is
        left waiting for the host. */
    void close();

    /** The gadget is about to be bound for this appearance of the device; an
        appearance starts with nothing queued. */
    void beginSession (uint32_t session);

    /** The gadget is about to be unbound: what is queued leaves with it. */
    void endSession();

    /** The host has configured the function since it was last bound. */
    bool isEnabled() const;

    /** A fault that acts before a request is taken was set: a read already
        waiting on the request endpoint is called off and made again, so
        the fault strikes the very next request. Returns once the request
        thread has looked at the faults. */
    void requestFaultsChanged();

    /** Waits until no reply is queued or being written, nor about to be
        queued for a request the device is handling; false when one is still
        there after timeoutMs. */
    bool waitUntilRepliesTaken (int timeoutMs);

private:
    using Clock = std::chrono::steady_clock;

    struct Response
    {
        std::vector<uint8_t> bytes;
        bool halt = false; // no reply: the endpoint halts instead
        Clock::time_point due;
        uint64_t id = 0;
        int request = 0; // the exchange number it answers
        int plannedDelayMs = 0;
        Clock::time_point taken; // when its request was taken
    };

    enum class HaltResult
    {
        halted,
        calledOff, // to be made again
        failed,    // the endpoint is not halted; the event says why
    };

    void eventLoop (const std::atomic<bool>& stopping);
    void requestLoop (const std::atomic<bool>& stopping);
    void responseLoop (const std::atomic<bool>& stopping);
    void takeRequest (const uint8_t* data, int size, int number);
    void queueResponse (Response response);

    /** FunctionFS halts an endpoint on I/O in the wrong direction: a write
        to an OUT file, a read from an IN file. false when the call was cut
        short and is to be made again. */
    HaltResult halt (int fd, bool inEndpoint, int request);

    /** Fills dummy_hcd's IN FIFO with a byte on the parking endpoint, if the
        endpoints were disabled since it was last filled. false when the
        parking was called off and the reply is to wait; a parking that
        failed is an event, and true. */
    bool parkFifo();

    /** Whether the host's OUT transfer on the request endpoint is pending on
        the host controller; the controller's line for it in urb. */
    bool isRequestPendingOnHost (juce::String& urb) const;

    /** Reads no request while a reply is unread; notes whether the host's
        next request was NAKed meanwhile. */
    void waitWhileBusy (std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopping);

    /** Waits until the host's next request is pending, then pulls the cable. */
    void unplugWithRequestPending (const std::atomic<bool>& stopping);

    /** Something showed that the endpoints were disabled (and the FIFO
        emptied) since the last parking. */
    void endpointsReset();

    bool hasReplyQueuedLocked() const;
    int firstUnreadRequestLocked() const;
    bool isBusyLocked() const;

    SimulatedDevice& device;
    GadgetFaults& faults;
    EventLog& log;

    int ep0 = -1;
    int requestFile = -1;
    int responseFile = -1;
    int parkingFile = -1;
    aio_context_t parkingContext = 0;
    std::string urbList;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Response> responses;
    bool writing = false;   // the front response is on the wire
    bool receiving = false; // a request is with the device, its reply not queued yet
    uint64_t nextId = 1;
    uint32_t session = 0;
    bool enabled = false;

    // Bumped by requestFaultsChanged; the request thread stores what it
    // saw before it looks at the faults.
    std::atomic<uint64_t> faultGeneration{ 0 };
    std::atomic<uint64_t> seenFaultGeneration{ 0 };

    // Bumped on each sign that the endpoints were disabled; the response
    // thread parks when it differs from what it parked for.
    std::atomic<uint64_t> endpointGeneration{ 1 };
    uint64_t parkedGeneration = 0;

    InterruptibleThread events;
    InterruptibleThread requests;
    InterruptibleThread replies;
};
} // namespace Larkspur::RealStack
