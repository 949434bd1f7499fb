#pragma once

#include "device/platform/UsbBus.h"
#include "simulator/AnswerScript.h"
#include "simulator/Fault.h"
#include "simulator/SimulatedDevice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace Larkspur
{
/** libusb on a Linux kernel, with simulated devices plugged in: every attached
    device in bootloader mode is listed with vendor 28E9, product A1E4 and
    configuration 1 active (the kernel selects it on enumeration).

    Where it matters it answers as the real stack does:
    - setting a configuration while any interface is claimed answers
      LIBUSB_ERROR_BUSY (switchable, for stacks that accept it);
    - a device without an active configuration has no interfaces: a claim
      answers LIBUSB_ERROR_NOT_FOUND until a configuration is set;
    - a device that left (unplugged, or restarted into the other mode) answers
      LIBUSB_ERROR_NO_DEVICE to every call on an old handle, and a pending
      read fails with it as soon as the device leaves; it reappears as a new
      device on a new list;
    - a read that gets no answer waits its whole time-out, then answers
      LIBUSB_ERROR_TIMEOUT. setTimeScale() shortens every wait for fast tests;
      at the default 1.0 the waits are real;
    - a reply the device sent before it left can still be read; one that
      leaves the device late (Fault::lateReply) is there for whatever reads
      after it arrived, however late; one that arrives just as a read's
      time-out fires is handed over with LIBUSB_ERROR_TIMEOUT, as libusb
      fills transferred on a time-out;
    - a device that stalls an endpoint keeps it halted until the host clears
      the halt (libusb_clear_halt, which claims the interface for a handle
      that has not, as usbfs does) or sets the configuration again;
    - a busy-until-read bootloader (FaultPlan::busyUntilReplyRead) NAKs every
      request while one of its replies waits unread: the request transfer
      waits out its time-out and the device never sees the request;
    - with a driver binding delay, a bootloader shows up listed but cannot
      be opened (LIBUSB_ERROR_NOT_SUPPORTED) until the delay after its first
      appearance has passed, as libusb's Windows backend answers while
      Windows is still binding WinUSB on first plug-in;
    - another program holds a device when another handle claimed its
      interface 0 (a second link on this bus), or by setHeldByAnotherProgram():
      a claim answers LIBUSB_ERROR_BUSY, as usbfs answers EBUSY; with
      exclusive opens, as WinUSB allows, the open itself answers
      LIBUSB_ERROR_ACCESS while any other handle to the device is open;
    - with a listing cost, building the device list takes that long for
      each listed bootloader without a driver, as libusb's Windows backend
      waits for an unconfigured device while it lists it.

    It also keeps a record of every call and of misuse (calls before init,
    unknown handles, handles or lists left at exit) for tests to check.
    Attached devices must outlive this object. */
class SimulatedUsbBus final : public UsbBus
{
public:
    SimulatedUsbBus();
    ~SimulatedUsbBus() override;

    void attach (SimulatedDevice& device);

    /** Some other USB device (a keyboard, a hub) that is always listed. */
    void addForeignDevice (uint16_t vendorId, uint16_t productId);

    void setRefusesConfigurationWhileClaimed (bool refuses);
    /** The configuration every device has when it appears: 1 as the kernel
        sets it, or 0 for one left unconfigured (a device whose settings say
        bootloaderEnumeratesUnconfigured appears unconfigured anyway). */
    void setInitialConfiguration (int configuration);
    void setTimeScale (double scale);

    /** From the first time each attached device appears in bootloader mode
        on this bus until this much later (not scaled), opening it answers
        LIBUSB_ERROR_NOT_SUPPORTED; 0 (the default) for none. A change counts
        from that first appearance too, so a test can end the binding. */
    void setDriverBindingDelay (std::chrono::milliseconds delay);

    /** The WinUSB rule: a device has one open handle at a time, and opening
        it while another handle is open answers LIBUSB_ERROR_ACCESS, which
        on this stack means another program holds it (accessRefusal()).
        Off by default: usbfs lets any number of files open a device and
        refuses only the second claim. */
    void setExclusiveOpen (bool exclusive);

    /** Another program (outside this bus's handles) has the device open in
        bootloader mode and interface 0 claimed, in each appearance there
        while this holds: as a program that opens the device whenever it
        shows up. Calls on this bus's handles then answer as the stack
        answers another file's claim (see setExclusiveOpen()). */
    void setHeldByAnotherProgram (const SimulatedDevice& device, bool held);

    /** libusb's Windows backend asks the hub about each device it lists, and
        gives one that has no configuration yet (as a device without a
        driver stays) about a second to get one: getDeviceList() takes this
        long (not scaled) for each listed bootloader whose driver is still
        being bound (setDriverBindingDelay()). 0, the default: no cost. */
    void setListingCostPerDriverlessDevice (std::chrono::milliseconds cost);

    /** Every bulk transfer takes this long before it does anything, as a
        real one blocks its caller until the bus has carried it (0, the
        default: at once). Added to whatever the transfer waits for besides,
        and not scaled. On an idle core the wait ends within a microsecond of
        the latency; on a busy host the scheduler can make it later. */
    void setTransferLatency (std::chrono::microseconds latency);

    /** Bus-level failures: libusb_init, the device list, opening and claiming
        answer this libusb code. */
    void failInit (int libusbCode);
    void failDeviceList (int libusbCode, Times times = Times::once);
    void failOpen (int libusbCode, Times times = Times::once);
    void failClaim (int libusbCode, Times times = Times::once);
    void failSetConfiguration (int libusbCode, Times times = Times::once);

    /** Answers taken from the script instead of from the devices and the
        stack; nullptr (the default) for none. The script must outlive its
        use. A scripted LIBUSB_ERROR_NO_DEVICE unplugs the device; one that
        comes back is plugged in again at once, in the mode a reset leaves it
        in (its bootloader when it holds no firmware version). */
    void setAnswerScript (AnswerScript* script);

    /** Forgets the call record and the problems, and every appearance of a
        device that has left and that no handle or list still refers to, so
        that a bus serving millions of short runs stays small. */
    void forgetPast();

    /** "call(args) = result" for every call, in order. */
    juce::StringArray calls() const;
    juce::StringArray problems() const;
    int openHandleCount() const;
    int setConfigurationCount() const;
    /** Whether interface 0 of the device's current appearance is claimed. */
    bool isClaimed (const SimulatedDevice& device) const;
    /** Whether an endpoint of the device's current appearance is halted. */
    bool isHalted (const SimulatedDevice& device) const;
    /** Halts an endpoint of the device's current appearance, as a stall that
        an earlier program never cleared leaves it. */
    void haltEndpoint (const SimulatedDevice& device, unsigned char endpoint);
    /** The active configuration of the device's current appearance. */
    int activeConfiguration (const SimulatedDevice& device) const;

    /** Reads right after a request that took a reply to an earlier request:
        an exchange one behind. Counts over every device and appearance;
        reads that follow a read (a look for replies left over, after a
        failed exchange or on opening) are not counted, whatever they take. */
    int staleRepliesTaken() const;

    int init() override;
    void exit() override;
    ssize_t getDeviceList (libusb_device*** list) override;
    void freeDeviceList (libusb_device** list, int unrefDevices) override;
    int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) override;
    /** Bus 1; each attached device has a port of its own (1, 2, ... in the
        order attached), foreign devices after them. */
    uint8_t getBusNumber (libusb_device* device) override;
    int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length) override;
    int open (libusb_device* device, libusb_device_handle** handle) override;
    void close (libusb_device_handle* handle) override;
    int claimInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int releaseInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int getConfiguration (libusb_device_handle* handle, int* configuration) override;
    int setConfiguration (libusb_device_handle* handle, int configuration) override;
    int clearHalt (libusb_device_handle* handle, unsigned char endpoint) override;
    int bulkTransfer (libusb_device_handle* handle,
                      unsigned char endpoint,
                      unsigned char* data,
                      int length,
                      int* transferred,
                      unsigned int timeoutMs) override;

    AccessRefusal accessRefusal() const override;
    /** This bus's own, as long as it lives. */
    DriverRefusalRecord& driverRefusals() override { return refusals; }

private:
    using Clock = std::chrono::steady_clock;

    struct Reply
    {
        uint32_t word;
        int bytes;
        Clock::time_point due; // when it leaves the device
        uint64_t request;      // the device's request it answers
        /** It arrives as the read's time-out fires (Fault::replyAtTheTimeOut). */
        bool atReadTimeOut = false;
        /** Held in the device until the next request arrives
            (Fault::replyWithTheNextRequest). */
        bool heldForNextRequest = false;
    };

    struct Handle;

    /** One appearance of a device on the bus, or a foreign device. */
    struct Entry
    {
        SimulatedDevice* device = nullptr;
        uint32_t session = 0;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        int activeConfiguration = 1;
        Handle* claimedBy = nullptr;
        std::deque<Reply> replies;
        uint64_t requestsReceived = 0;
        /** A stalled endpoint answers LIBUSB_ERROR_PIPE until its halt is
            cleared or the configuration is set again (which clears every
            halt). */
        bool requestHalted = false;
        bool responseHalted = false;
        /** After a transfer under way ended with IO as the device left, the
            transfers that follow fail with IO too until this moment, as the
            host's hub takes its time to report the device gone. */
        std::optional<Clock::time_point> failingWithIoUntil;
    };

    struct Handle
    {
        Entry* entry;
        /** The request this handle sent last, while no read has followed
            it: the reply the next read is meant to get. 0 when a read came
            last (a look for stale replies, not an exchange). */
        uint64_t awaitingReplyTo = 0;
    };

    struct Slot
    {
        SimulatedDevice* device; // null for a foreign device
        Entry* foreign;
        int listenerId;
        /** When it first appeared in bootloader mode: its driver binding
            began. */
        std::optional<Clock::time_point> firstListedAt;
        /** setHeldByAnotherProgram(). */
        bool heldElsewhere = false;
    };

    struct PlannedFailure
    {
        int code = 0;
        int remaining = 0;

        int take();
    };

    bool isPresent (const Entry& entry) const;
    Entry* entryFor (libusb_device* device);
    Handle* handleFor (libusb_device_handle* handle, const char* call);
    int record (const juce::String& call, int result);
    /** The scripted result of a call (0: carry on honestly); a device that
        the script sends off the bus leaves here. */
    int scripted (AnswerScript::Call call, Entry* entry);
    void leave (Entry& entry, bool comesBack);
    void problem (const juce::String& text);
    int waitForReply (std::unique_lock<std::mutex>& lock, Entry& entry, unsigned int timeoutMs);
    /** The request transfer of a busy device: NAKed until its reply is read
        (never, on this thread), the time-out passes or the device leaves. */
    int waitWhileBusy (std::unique_lock<std::mutex>& lock, Entry& entry, unsigned int timeoutMs);
    int cutOffByDeparture (Entry& entry);
    bool isDriverBinding (const Entry& entry) const;
    /** Lists the devices present; driverless counts the bootloaders among
        them whose driver is still being bound. */
    ssize_t listDevices (libusb_device*** list, int& driverless);
    /** Another program's handle has the device: one outside this bus, or
        one of its own other than mine (nullptr: any of its own). */
    bool isHeldBesides (const Entry& entry, const Handle* mine) const;
    /** The port of the slot the device appears in; 0 for none. */
    uint8_t portOf (const Entry& entry) const;
    Clock::duration scaled (unsigned int milliseconds) const;
    /** Waits (scaled) until done() holds or the time-out passed; answers done(). */
    bool waitUntil (std::unique_lock<std::mutex>& lock, unsigned int timeoutMs, const std::function<bool()>& done);
    /** Blocks the calling thread for the transfer latency; holds no lock. */
    void waitTransferLatency() const;

    mutable std::mutex mutex;
    std::condition_variable changed;

    std::vector<Slot> slots;
    std::vector<std::unique_ptr<Entry>> entries;
    std::vector<std::unique_ptr<Handle>> handles;
    std::set<libusb_device**> lists;

    int initialised = 0;
    bool refusesConfigurationWhileClaimed = true;
    int initialConfiguration = 1;
    double timeScale = 1.0;
    std::chrono::milliseconds driverBindingDelay{ 0 };
    bool exclusiveOpen = false;
    std::chrono::milliseconds listingCost{ 0 };
    DriverRefusalRecord refusals;
    std::atomic<std::chrono::microseconds::rep> transferLatencyUs{ 0 };
    int initFailure = 0;
    PlannedFailure listFailure, openFailure, claimFailure, configurationFailure;
    int configurationSets = 0;
    int staleReads = 0;
    AnswerScript* script = nullptr;

    juce::StringArray callLog;
    juce::StringArray problemLog;
};
} // namespace Larkspur
