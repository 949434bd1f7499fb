/*
 * Stands in for libusb: it answers the calls a host program makes, from simulated devices in
 * bootloader mode and from foreign entries that have no device behind them. Listing turns each
 * present device into an entry for its current session, whose address is passed out as a
 * libusb_device pointer; opening an entry makes a handle, and bulk transfers on that handle carry
 * requests to the device and read back the replies queued in the entry. One mutex guards this
 * state, and the waits inside a transfer release it until a device's presence changes or a reply
 * falls due. Where a call has both, a planned failure is tried first, then the answer script, then
 * the state of the device. Init comes before listing, and the last exit expects handles closed and
 * lists freed.
 */
#include "simulator/SimulatedUsbBus.h"

#include "device/BootloaderProtocol.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;

// The value libusb takes to mean no configuration; setConfiguration stores it as 0, which is what
// getConfiguration then reports.
constexpr int unconfigured = -1;
// A transfer under way when the device leaves is cancelled by the host
// controller with a protocol error, which libusb reports as IO; only the
// transfers after it get NO_DEVICE. So the real stack answered an unplug in
// the middle of a read (dummy_hcd, Linux 6.1: IO in half the runs, and
// xHCI does the same), and a model that always said NO_DEVICE was kinder.
constexpr int inFlightWhenGone = LIBUSB_ERROR_IO;
// How long transfers go on failing with IO after that, until the hub has
// reported the device gone (the real stack: up to some hundred ms).
constexpr unsigned int goneSettleMs = 200;
constexpr uint8_t deviceDescriptorLength = 18;
// Binary-coded decimal, as USB descriptors write versions: 0x0200 reads as 2.00, and
// bootloaderRelease, 0x0100, as 1.00.
constexpr uint16_t usb2 = 0x0200;
constexpr uint8_t fullSpeedControlPacket = 64;
constexpr uint16_t bootloaderRelease = 0x0100;
// The low four bits of an endpoint address are its number and the top bit its direction, so 0x81
// passes the check in clearHalt, while 0x91 has the stray bit 0x10 and fails it.
constexpr unsigned int endpointNumberMask = 0x0F;

/** A sleep wakes up some tens of microseconds late (timer slack, the
    scheduler), which thousands of transfers would add up; the last stretch
    of a transfer latency is waited out busy. */
constexpr std::chrono::microseconds awakeMargin{ 150 };

// Makes the right-hand side of a call log entry, so that success reads as "open = 0" and a refusal
// as "open = LIBUSB_ERROR_ACCESS".
juce::String codeText (int code) { return code == 0 ? juce::String ("0") : juce::String (libusb_error_name (code)); }
} // namespace

// Uses up one planned failure. A positive count runs down: with 2 remaining, two calls get the
// code and the third gets 0. A negative count is left as it is, so the failure lasts until another
// plan replaces it.
int SimulatedUsbBus::PlannedFailure::take()
{
    if (remaining == 0)
        return 0;

    if (remaining > 0)
        --remaining;

    return code;
}

SimulatedUsbBus::SimulatedUsbBus() = default;

SimulatedUsbBus::~SimulatedUsbBus()
{
    // The presence listener locks this mutex itself, so the listeners are removed from a copy with
    // the mutex free. A notice already waiting for the mutex can then get it and finish.
    std::vector<Slot> attached;
    {
        const std::lock_guard lock (mutex);
        attached = slots;
    }

    for (const auto& slot : attached)
        if (slot.device != nullptr)
            slot.device->removePresenceListener (slot.listenerId);
}

// The bus keeps a plain pointer, and its destructor still calls the device to remove the listener,
// so the device has to outlive the bus.
void SimulatedUsbBus::attach (SimulatedDevice& device)
{
    // Wakes transfers waiting on a device that just left.
    const auto id = device.addPresenceListener (
        [this]
        {
            // A waiting transfer checks presence with the mutex held. Taking it here keeps the
            // notice from falling between that check and the start of the wait, where it would be
            // missed.
            const std::lock_guard lock (mutex);
            changed.notify_all();
        });

    const std::lock_guard lock (mutex);
    // The position in this list gives the device its port number (see portOf), so the order of
    // attaching matters.
    slots.push_back ({ &device, nullptr, id, std::nullopt, false });
}

// Adds a device with identifiers and nothing behind them. It counts as present for good and can be
// listed, described and opened, but its null device pointer makes bulkTransfer refuse both
// endpoints.
void SimulatedUsbBus::addForeignDevice (uint16_t vendorId, uint16_t productId)
{
    const std::lock_guard lock (mutex);
    auto entry = std::make_unique<Entry>();
    entry->vendorId = vendorId;
    entry->productId = productId;
    // The slot takes the bare pointer before the entry is moved into the list below. The move
    // hands over ownership and leaves the entry at the same address.
    slots.push_back ({ nullptr, entry.get(), 0, std::nullopt, false });
    entries.push_back (std::move (entry));
}

// When set, setConfiguration answers BUSY as long as anybody holds the interface, the calling
// handle included.
void SimulatedUsbBus::setRefusesConfigurationWhileClaimed (bool refuses)
{
    const std::lock_guard lock (mutex);
    refusesConfigurationWhileClaimed = refuses;
}

// Takes effect when listing creates an entry, so entries that exist already keep their
// configuration. A device whose settings say it enumerates unconfigured starts at 0 regardless.
void SimulatedUsbBus::setInitialConfiguration (int configuration)
{
    const std::lock_guard lock (mutex);
    initialConfiguration = configuration;
}

// Scales transfer time-outs, reply delays and the IO period after a departure: at 0.1 a time-out
// of 1000 ms takes 100 ms. The transfer latency, the driver binding delay and the listing cost
// stay in real time.
void SimulatedUsbBus::setTimeScale (double scale)
{
    const std::lock_guard lock (mutex);
    timeScale = scale;
}

// The delay runs from the first time a slot's device is listed. It is kept per slot and not per
// session, so a device that re-enumerates does not start it again.
void SimulatedUsbBus::setDriverBindingDelay (std::chrono::milliseconds delay)
{
    const std::lock_guard lock (mutex);
    driverBindingDelay = delay;
}

// Models a driver that allows one open handle per device. It also changes what accessRefusal gives
// as the reason for an ACCESS error.
void SimulatedUsbBus::setExclusiveOpen (bool exclusive)
{
    const std::lock_guard lock (mutex);
    exclusiveOpen = exclusive;
}

void SimulatedUsbBus::setListingCostPerDriverlessDevice (std::chrono::milliseconds cost)
{
    const std::lock_guard lock (mutex);
    listingCost = cost;
}

void SimulatedUsbBus::setHeldByAnotherProgram (const SimulatedDevice& device, bool held)
{
    const std::lock_guard lock (mutex);

    for (auto& slot : slots)
        if (slot.device == &device)
            slot.heldElsewhere = held;
}

// Tells whether anyone other than the given handle has the device: another program, or another
// handle's claim. With a null handle any claim counts. The null check on the slot keeps a foreign
// entry, whose device is null too, from matching other foreign slots.
bool SimulatedUsbBus::isHeldBesides (const Entry& entry, const Handle* mine) const
{
    for (const auto& slot : slots)
        if (slot.device != nullptr && slot.device == entry.device && slot.heldElsewhere)
            return true;

    return entry.claimedBy != nullptr && entry.claimedBy != mine;
}

UsbBus::AccessRefusal SimulatedUsbBus::accessRefusal() const
{
    const std::lock_guard lock (mutex);
    return exclusiveOpen ? AccessRefusal::heldElsewhere : AccessRefusal::permission;
}

// The script is borrowed, so it must stay valid until it is replaced or null is set, which turns
// scripted answers off.
void SimulatedUsbBus::setAnswerScript (AnswerScript* newScript)
{
    const std::lock_guard lock (mutex);
    script = newScript;
}

// Drops the logs and the entries of past sessions that nobody can still refer to. An entry address
// found in an open handle or an unfreed list is kept, because the caller may still pass it in.
void SimulatedUsbBus::forgetPast()
{
    const std::lock_guard lock (mutex);
    callLog.clear();
    problemLog.clear();

    const auto referenced = [this] (const Entry* entry)
    {
        for (const auto& h : handles)
            if (h->entry == entry)
                return true;

        // The lists end with a null pointer, as listDevices builds them, so no length needs to be
        // stored.
        for (auto* list : lists)
            for (auto** d = list; *d != nullptr; ++d)
                if (reinterpret_cast<Entry*> (*d) == entry)
                    return true;

        return false;
    };

    // Foreign entries stay because their slots point at them. The entry of a present device stays
    // because it carries the claim, the halts and the waiting replies.
    entries.erase (std::remove_if (entries.begin(),
                                   entries.end(),
                                   [&] (const auto& e)
                                   { return e->device != nullptr && ! isPresent (*e) && ! referenced (e.get()); }),
                   entries.end());
}

void SimulatedUsbBus::setTransferLatency (std::chrono::microseconds latency) { transferLatencyUs = latency.count(); }

// Runs without the mutex, which is why the latency is read from an atomic. A latency of 1000 us
// sleeps for about 850 us and spins through the last 150; one of 100 us is spent spinning
// altogether.
void SimulatedUsbBus::waitTransferLatency() const
{
    const auto latency = std::chrono::microseconds (transferLatencyUs.load());

    if (latency.count() <= 0)
        return;

    const auto due = std::chrono::steady_clock::now() + latency;

    if (latency > awakeMargin)
        std::this_thread::sleep_until (due - awakeMargin);

    while (std::chrono::steady_clock::now() < due)
    {
    }
}

// Unlike the other planned failures this one has no count: init goes on failing until the code is
// set back to 0.
void SimulatedUsbBus::failInit (int libusbCode)
{
    const std::lock_guard lock (mutex);
    initFailure = libusbCode;
}

void SimulatedUsbBus::failDeviceList (int libusbCode, Times times)
{
    const std::lock_guard lock (mutex);
    // The number behind the Times value becomes the countdown that take() works on, so the
    // enumerator values must fit its rule: positive for so many calls, negative for no end.
    listFailure = { libusbCode, static_cast<int> (times) };
}

void SimulatedUsbBus::failOpen (int libusbCode, Times times)
{
    const std::lock_guard lock (mutex);
    openFailure = { libusbCode, static_cast<int> (times) };
}

void SimulatedUsbBus::failClaim (int libusbCode, Times times)
{
    const std::lock_guard lock (mutex);
    claimFailure = { libusbCode, static_cast<int> (times) };
}

void SimulatedUsbBus::failSetConfiguration (int libusbCode, Times times)
{
    const std::lock_guard lock (mutex);
    configurationFailure = { libusbCode, static_cast<int> (times) };
}

juce::StringArray SimulatedUsbBus::calls() const
{
    const std::lock_guard lock (mutex);
    return callLog;
}

juce::StringArray SimulatedUsbBus::problems() const
{
    const std::lock_guard lock (mutex);
    return problemLog;
}

int SimulatedUsbBus::openHandleCount() const
{
    const std::lock_guard lock (mutex);
    return static_cast<int> (handles.size());
}

int SimulatedUsbBus::setConfigurationCount() const
{
    const std::lock_guard lock (mutex);
    return configurationSets;
}

// The session picks out the entry for the device's current appearance, so a claim from before a
// re-enumeration does not count. A device not listed yet in this session has no entry and reads as
// unclaimed.
bool SimulatedUsbBus::isClaimed (const SimulatedDevice& device) const
{
    const auto p = device.presence();
    const std::lock_guard lock (mutex);

    for (const auto& entry : entries)
        if (entry->device == &device && entry->session == p.session)
            return entry->claimedBy != nullptr;

    return false;
}

bool SimulatedUsbBus::isHalted (const SimulatedDevice& device) const
{
    const auto p = device.presence();
    const std::lock_guard lock (mutex);

    for (const auto& entry : entries)
        if (entry->device == &device && entry->session == p.session)
            return entry->requestHalted || entry->responseHalted;

    return false;
}

// Works only once the device has been listed in its current session, since the halt is kept in the
// entry. Any address other than the request endpoint halts the response side.
void SimulatedUsbBus::haltEndpoint (const SimulatedDevice& device, unsigned char endpoint)
{
    const auto p = device.presence();
    const std::lock_guard lock (mutex);

    for (const auto& entry : entries)
        if (entry->device == &device && entry->session == p.session)
            (endpoint == BP::requestEndpoint ? entry->requestHalted : entry->responseHalted) = true;
}

// Counts reads that returned the reply to an earlier request than the one the handle had just
// sent.
int SimulatedUsbBus::staleRepliesTaken() const
{
    const std::lock_guard lock (mutex);
    return staleReads;
}

int SimulatedUsbBus::activeConfiguration (const SimulatedDevice& device) const
{
    const auto p = device.presence();
    const std::lock_guard lock (mutex);

    for (const auto& entry : entries)
        if (entry->device == &device && entry->session == p.session)
            return entry->activeConfiguration;

    // Without an entry for this session, this is the general starting value; the device's own
    // setting to enumerate unconfigured is applied only when it is listed.
    return initialConfiguration;
}

//==============================================================================
bool SimulatedUsbBus::isPresent (const Entry& entry) const
{
    if (entry.device == nullptr)
        return true;

    // One snapshot supplies both mode and session. The session matters because a device that left
    // and came back is a new appearance: an entry for session 3 stays gone while the device is
    // there as session 4.
    const auto p = entry.device->presence();
    return p.mode == DeviceMode::bootloader && p.session == entry.session;
}

// Looks the pointer up by address and never reads through it, so a pointer to an entry that has
// been dropped gives null. The caller holds the mutex.
SimulatedUsbBus::Entry* SimulatedUsbBus::entryFor (libusb_device* device)
{
    auto* wanted = reinterpret_cast<Entry*> (device);

    for (const auto& entry : entries)
        if (entry.get() == wanted)
            return wanted;

    return nullptr;
}

// Works as entryFor does, and also notes a problem under the name of the call, so that use of a
// closed handle shows up in problems().
SimulatedUsbBus::Handle* SimulatedUsbBus::handleFor (libusb_device_handle* handle, const char* call)
{
    auto* wanted = reinterpret_cast<Handle*> (handle);

    for (const auto& h : handles)
        if (h.get() == wanted)
            return wanted;

    problem (juce::String (call) + " on a handle that is not open");
    return nullptr;
}

// Hands the result back so that a call can log its answer and return it in one statement.
int SimulatedUsbBus::record (const juce::String& call, int result)
{
    callLog.add (call + " = " + codeText (result));
    return result;
}

void SimulatedUsbBus::problem (const juce::String& text) { problemLog.add (text); }

// Asks the script for the next answer to this kind of call; 0 lets the call go on. The device may
// leave even when the code is 0, so callers test for presence after this and then answer
// NO_DEVICE.
int SimulatedUsbBus::scripted (AnswerScript::Call call, Entry* entry)
{
    if (script == nullptr)
        return 0;

    const auto answer = script->nextCall (call);

    if (answer.deviceLeaves && entry != nullptr)
        leave (*entry, answer.comesBack);

    return answer.code;
}

// Takes the entry's device off the bus and, if asked, plugs it in again. An entry from an earlier
// session does nothing here, so an old handle cannot unplug the device's newer appearance.
void SimulatedUsbBus::leave (Entry& entry, bool comesBack)
{
    if (entry.device == nullptr || ! isPresent (entry))
        return;

    entry.device->unplug();

    if (! comesBack)
        return;

    // A device that reset starts its firmware, unless it holds none.
    const bool noFirmware =
        entry.device->storedVersion() == invalidVersionCode && entry.device->getSettings().staysInBootloaderWithoutFirmware;
    entry.device->plugIn (noFirmware ? DeviceMode::bootloader : DeviceMode::normal);
}

//==============================================================================
int SimulatedUsbBus::init()
{
    const std::lock_guard lock (mutex);

    // A failed init leaves the count alone, so it must not be paired with an exit.
    if (initFailure != 0)
        return record ("init", initFailure);

    ++initialised;
    return record ("init", 0);
}

void SimulatedUsbBus::exit()
{
    const std::lock_guard lock (mutex);
    callLog.add ("exit");

    if (initialised == 0)
    {
        problem ("exit without init");
        return;
    }

    // Inits and exits are paired by count. Only the exit that brings it to zero looks for
    // leftovers, and it reports them without closing or freeing them.
    if (--initialised > 0)
        return;

    if (! handles.empty())
        problem (juce::String (static_cast<int> (handles.size())) + " handle(s) still open at exit");

    if (! lists.empty())
        problem (juce::String (static_cast<int> (lists.size())) + " device list(s) not freed at exit");
}

ssize_t SimulatedUsbBus::getDeviceList (libusb_device*** list)
{
    // Stays 0 when the listing fails, so a failed call costs no extra time.
    int driverless = 0;
    const auto count = listDevices (list, driverless);
    std::chrono::milliseconds cost{ 0 };
    {
        const std::lock_guard lock (mutex);
        // Two devices still waiting for their driver at 50 ms each make the listing take 100 ms
        // longer.
        cost = listingCost * driverless;
    }

    // Outside the lock: another thread's transfers go on meanwhile.
    if (cost.count() > 0)
        std::this_thread::sleep_for (cost);

    return count;
}

ssize_t SimulatedUsbBus::listDevices (libusb_device*** list, int& driverless)
{
    const std::lock_guard lock (mutex);

    if (initialised == 0)
        problem ("getDeviceList before init");

    // The planned failure goes before the script, so a call that fails by plan does not use up a
    // scripted answer.
    if (const auto failure = listFailure.take(); failure != 0)
        return record ("getDeviceList", failure);

    if (const auto failure = scripted (AnswerScript::Call::deviceList, nullptr); failure != 0)
        return record ("getDeviceList", failure);

    std::vector<Entry*> listed;

    for (auto& slot : slots)
    {
        if (slot.device == nullptr)
        {
            listed.push_back (slot.foreign);
            continue;
        }

        const auto presence = slot.device->presence();

        // A device in normal mode, or one that is away, is not shown on this bus.
        if (presence.mode != DeviceMode::bootloader)
            continue;

        // Starts the driver binding delay, which isDriverBinding measures from this moment.
        if (! slot.firstListedAt.has_value())
            slot.firstListedAt = Clock::now();

        const auto session = presence.session;
        // Listing the same session twice finds the same entry, so its address, claim, halts and
        // replies carry over. A new session gets a fresh entry, and the old one goes on answering
        // as a device that has left.
        auto it = std::find_if (
            entries.begin(), entries.end(), [&] (const auto& e) { return e->device == slot.device && e->session == session; });

        if (it == entries.end())
        {
            auto entry = std::make_unique<Entry>();
            entry->device = slot.device;
            entry->session = session;
            entry->vendorId = BP::vendorId;
            entry->productId = BP::productId;
            entry->activeConfiguration = slot.device->getSettings().bootloaderEnumeratesUnconfigured ? 0 : initialConfiguration;
            entries.push_back (std::move (entry));
            it = std::prev (entries.end());
        }

        listed.push_back (it->get());

        if (isDriverBinding (**it))
            ++driverless;
    }

    // One element more than there are devices, for the null that ends the list; forgetPast relies
    // on that null too.
    auto* array = new libusb_device*[listed.size() + 1];

    for (size_t i = 0; i < listed.size(); ++i)
        array[i] = reinterpret_cast<libusb_device*> (listed[i]);

    array[listed.size()] = nullptr;
    // Remembered so that freeDeviceList can tell its own arrays from others and exit can report
    // the ones left over.
    lists.insert (array);
    *list = array;
    callLog.add ("getDeviceList = " + juce::String (static_cast<int> (listed.size())));
    return static_cast<ssize_t> (listed.size());
}

// Entries carry no reference count, so the unref flag is only logged; their lifetime is settled by
// forgetPast. A null list is accepted without complaint.
void SimulatedUsbBus::freeDeviceList (libusb_device** list, int unrefDevices)
{
    const std::lock_guard lock (mutex);
    callLog.add ("freeDeviceList(" + juce::String (unrefDevices) + ")");

    if (list == nullptr)
        return;

    // The array is forgotten before it is deleted, so freeing it a second time is noted as a
    // problem and does not reach delete[].
    if (lists.erase (list) == 0)
    {
        problem ("freeDeviceList of an unknown list");
        return;
    }

    delete[] list;
}

int SimulatedUsbBus::getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    const std::lock_guard lock (mutex);
    auto* entry = entryFor (device);

    if (entry == nullptr)
    {
        problem ("getDeviceDescriptor of an unknown device");
        return record ("getDeviceDescriptor", LIBUSB_ERROR_INVALID_PARAM);
    }

    // Descriptors are cached at enumeration: readable even after the device left.
    *descriptor = {};
    descriptor->bLength = deviceDescriptorLength;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = usb2;
    descriptor->bMaxPacketSize0 = fullSpeedControlPacket;
    descriptor->idVendor = entry->vendorId;
    descriptor->idProduct = entry->productId;
    descriptor->bcdDevice = bootloaderRelease;
    // Agrees with setConfiguration, which knows a single configuration value. Foreign devices get
    // the same descriptor apart from their vendor and product identifiers.
    descriptor->bNumConfigurations = 1;
    return record ("getDeviceDescriptor", 0);
}

// All devices sit on one bus, so the port number is what tells them apart.
uint8_t SimulatedUsbBus::getBusNumber (libusb_device*) { return 1; }

int SimulatedUsbBus::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length)
{
    const std::lock_guard lock (mutex);
    const auto* entry = entryFor (device);

    if (entry == nullptr)
    {
        problem ("getPortNumbers of an unknown device");
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    // The path has a single element, as for a device plugged straight into a root hub, so a buffer
    // of one is enough.
    if (length < 1)
        return LIBUSB_ERROR_OVERFLOW;

    portNumbers[0] = portOf (*entry);
    return 1;
}

// The port is the slot's position plus one: the first attached device is on port 1. It goes by
// device and not by session, so the port stays the same when a device re-enumerates.
uint8_t SimulatedUsbBus::portOf (const Entry& entry) const
{
    for (size_t i = 0; i < slots.size(); ++i)
        if ((entry.device != nullptr && slots[i].device == entry.device) || slots[i].foreign == &entry)
            return static_cast<uint8_t> (i + 1);

    return 0;
}

int SimulatedUsbBus::open (libusb_device* device, libusb_device_handle** handle)
{
    const std::lock_guard lock (mutex);
    auto* entry = entryFor (device);

    if (entry == nullptr)
    {
        problem ("open of an unknown device");
        return record ("open", LIBUSB_ERROR_INVALID_PARAM);
    }

    // An unknown pointer was turned away above, so it does not use up a planned failure.
    if (const auto failure = openFailure.take(); failure != 0)
        return record ("open", failure);

    if (const auto failure = scripted (AnswerScript::Call::open, entry); failure != 0)
        return record ("open", failure);

    if (! isPresent (*entry))
        return record ("open", LIBUSB_ERROR_NO_DEVICE);

    // libusb's Windows backend finds no usable driver API for the device yet.
    if (isDriverBinding (*entry))
        return record ("open", LIBUSB_ERROR_NOT_SUPPORTED);

    // WinUSB's device file opens once: CreateFile of a held device is
    // refused with ERROR_ACCESS_DENIED.
    if (exclusiveOpen && (isHeldBesides (*entry, nullptr) ||
                          std::any_of (handles.begin(), handles.end(), [entry] (const auto& h) { return h->entry == entry; })))
        return record ("open", LIBUSB_ERROR_ACCESS);

    // Each handle is allocated on its own, so the address given out stays valid when the list
    // grows. Without exclusive opening, several handles may refer to one entry.
    handles.push_back (std::make_unique<Handle> (Handle{ entry }));
    *handle = reinterpret_cast<libusb_device_handle*> (handles.back().get());
    return record ("open", 0);
}

void SimulatedUsbBus::close (libusb_device_handle* handle)
{
    const std::lock_guard lock (mutex);
    callLog.add ("close");
    auto* h = handleFor (handle, "close");

    if (h == nullptr)
        return;

    // Closing the file releases what it claimed, as the kernel does.
    if (h->entry->claimedBy == h)
        h->entry->claimedBy = nullptr;

    // From here on the handle's address is no longer found, so handleFor reports any further use
    // of it.
    handles.erase (std::remove_if (handles.begin(), handles.end(), [h] (const auto& p) { return p.get() == h; }), handles.end());
}

int SimulatedUsbBus::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    const std::lock_guard lock (mutex);
    const auto call = "claimInterface(" + juce::String (interfaceNumber) + ")";
    auto* h = handleFor (handle, "claimInterface");

    if (h == nullptr)
        return record (call, LIBUSB_ERROR_INVALID_PARAM);

    if (const auto failure = claimFailure.take(); failure != 0)
        return record (call, failure);

    if (const auto failure = scripted (AnswerScript::Call::claimInterface, h->entry); failure != 0)
        return record (call, failure);

    if (! isPresent (*h->entry))
        return record (call, LIBUSB_ERROR_NO_DEVICE);

    // The kernel finds no interface in a device without a configuration
    // (usbfs answers ENOENT, which libusb reports as NOT_FOUND).
    if (interfaceNumber != BP::interfaceNumber || h->entry->activeConfiguration == 0)
        return record (call, LIBUSB_ERROR_NOT_FOUND);

    // A handle that already holds the interface may claim it again and gets 0; only a claim by
    // someone else makes it busy.
    if (isHeldBesides (*h->entry, h))
        return record (call, LIBUSB_ERROR_BUSY);

    h->entry->claimedBy = h;
    return record (call, 0);
}

int SimulatedUsbBus::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    const std::lock_guard lock (mutex);
    const auto call = "releaseInterface(" + juce::String (interfaceNumber) + ")";
    auto* h = handleFor (handle, "releaseInterface");

    if (h == nullptr)
        return record (call, LIBUSB_ERROR_INVALID_PARAM);

    // Only the handle that made the claim can give it up.
    if (interfaceNumber != BP::interfaceNumber || h->entry->claimedBy != h)
        return record (call, LIBUSB_ERROR_NOT_FOUND);

    // The kernel lets go of the interface even when it answers an error.
    h->entry->claimedBy = nullptr;

    if (const auto failure = scripted (AnswerScript::Call::releaseInterface, h->entry); failure != 0)
        return record (call, failure);

    // If the device has left, the claim is dropped all the same, but the caller is told NO_DEVICE.
    return record (call, isPresent (*h->entry) ? 0 : LIBUSB_ERROR_NO_DEVICE);
}

int SimulatedUsbBus::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    const std::lock_guard lock (mutex);
    auto* h = handleFor (handle, "getConfiguration");

    if (h == nullptr)
        return record ("getConfiguration", LIBUSB_ERROR_INVALID_PARAM);

    if (const auto failure = scripted (AnswerScript::Call::getConfiguration, h->entry); failure != 0)
        return record ("getConfiguration", failure);

    if (! isPresent (*h->entry))
        return record ("getConfiguration", LIBUSB_ERROR_NO_DEVICE);

    *configuration = h->entry->activeConfiguration;
    // A device without a configuration is a success too, with the value 0.
    return record ("getConfiguration", 0);
}

int SimulatedUsbBus::setConfiguration (libusb_device_handle* handle, int configuration)
{
    const std::lock_guard lock (mutex);
    const auto call = "setConfiguration(" + juce::String (configuration) + ")";
    auto* h = handleFor (handle, "setConfiguration");

    if (h == nullptr)
        return record (call, LIBUSB_ERROR_INVALID_PARAM);

    if (const auto failure = configurationFailure.take(); failure != 0)
        return record (call, failure);

    if (const auto failure = scripted (AnswerScript::Call::setConfiguration, h->entry); failure != 0)
        return record (call, failure);

    if (! isPresent (*h->entry))
        return record (call, LIBUSB_ERROR_NO_DEVICE);

    // The kernel will not pull the configuration from under a claimed
    // interface, even one claimed by the caller itself.
    if (refusesConfigurationWhileClaimed && (h->entry->claimedBy != nullptr || isHeldBesides (*h->entry, h)))
        return record (call, LIBUSB_ERROR_BUSY);

    // -1, or 0 (which no configuration of this device uses), unconfigures.
    if (configuration != BP::configurationValue && configuration != unconfigured && configuration != 0)
        return record (call, LIBUSB_ERROR_NOT_FOUND);

    // Setting a configuration, even the one already active, clears both halts, as the USB standard
    // asks. Replies waiting in the entry are left there.
    h->entry->activeConfiguration = configuration == unconfigured ? 0 : configuration;
    h->entry->requestHalted = false;
    h->entry->responseHalted = false;
    ++configurationSets;
    return record (call, 0);
}

int SimulatedUsbBus::clearHalt (libusb_device_handle* handle, unsigned char endpoint)
{
    const std::lock_guard lock (mutex);
    const auto call = "clearHalt(0x" + juce::String::toHexString (endpoint) + ")";
    auto* h = handleFor (handle, "clearHalt");

    if (h == nullptr)
        return record (call, LIBUSB_ERROR_INVALID_PARAM);

    if (const auto failure = scripted (AnswerScript::Call::clearHalt, h->entry); failure != 0)
        return record (call, failure);

    if (! isPresent (*h->entry))
        return record (call, LIBUSB_ERROR_NO_DEVICE);

    // usbfs (findintfep, checkintf) refuses an address with bits beside the
    // direction and number (EINVAL: libusb's OTHER), then looks the endpoint
    // up in the active configuration: without one ESRCH (OTHER), not there
    // ENOENT (NOT_FOUND). Then it needs the interface: claimed by another
    // file is EBUSY (OTHER), unclaimed it claims it for the caller.
    if ((endpoint & ~(LIBUSB_ENDPOINT_IN | endpointNumberMask)) != 0 || h->entry->activeConfiguration == 0)
        return record (call, LIBUSB_ERROR_OTHER);

    if (endpoint != BP::requestEndpoint && endpoint != BP::responseEndpoint)
        return record (call, LIBUSB_ERROR_NOT_FOUND);

    if (isHeldBesides (*h->entry, h))
        return record (call, LIBUSB_ERROR_OTHER);

    // Clearing a halt on an unclaimed interface leaves the caller holding it, so a later claim by
    // another handle gets BUSY.
    h->entry->claimedBy = h;
    (endpoint == BP::requestEndpoint ? h->entry->requestHalted : h->entry->responseHalted) = false;
    return record (call, 0);
}

// Sends a request or reads a reply, depending on the endpoint. A request is handed to the device
// at once and the device's reaction may queue a reply with a due time; a read takes the oldest
// queued reply once it is due. Either way one log entry is made when the transfer ends, so calls
// that overlap are logged in the order they finish.
int SimulatedUsbBus::bulkTransfer (libusb_device_handle* handle,
                                   unsigned char endpoint,
                                   unsigned char* data,
                                   int length,
                                   int* transferred,
                                   unsigned int timeoutMs)
{
    // Waited out before the mutex is taken, so transfers on other threads can overlap with it.
    waitTransferLatency();
    std::unique_lock lock (mutex);
    const auto call = "bulkTransfer(0x" + juce::String::toHexString (endpoint) + ", " + juce::String (length) + ", " +
                      juce::String (timeoutMs) + ")";
    *transferred = 0;
    auto* h = handleFor (handle, "bulkTransfer");

    if (h == nullptr)
        return record (call, LIBUSB_ERROR_INVALID_PARAM);

    auto& entry = *h->entry;

    // For a while after a transfer was cut off, new ones fail with IO as well; once
    // cutOffByDeparture's time has run out they get NO_DEVICE.
    if (entry.failingWithIoUntil.has_value() && ! isPresent (entry) && Clock::now() < *entry.failingWithIoUntil)
        return record (call, LIBUSB_ERROR_IO);

    if (endpoint == BP::requestEndpoint && entry.device != nullptr)
    {
        if (! isPresent (entry))
            return record (call, LIBUSB_ERROR_NO_DEVICE);

        if (entry.requestHalted)
            return record (call, LIBUSB_ERROR_PIPE);

        // This device takes no new request while a reply is unread. The check comes before the
        // script is asked, so a request that never gets through uses up no scripted answer.
        if (! entry.replies.empty() && entry.device->faults().isBusyUntilReplyRead())
            return record (call, waitWhileBusy (lock, entry, timeoutMs));

        const auto answer = script != nullptr ? script->nextRequest (length) : AnswerScript::RequestAnswer{};
        using RequestKind = AnswerScript::RequestAnswer::Kind;

        switch (answer.kind)
        {
            case RequestKind::failed:
                // The request does not reach the device, so no reply is queued. Only a PIPE error
                // leaves the endpoint halted, and it stays so until clearHalt or setConfiguration.
                if (answer.deviceLeaves)
                    leave (entry, answer.comesBack);

                entry.requestHalted = answer.code == LIBUSB_ERROR_PIPE;

                *transferred = answer.transferred;
                return record (call, answer.code);

            // Reported as a success with fewer bytes than asked, so a caller has to compare the
            // count as well as the code. The device sees none of it.
            case RequestKind::partial:
                *transferred = answer.transferred;
                return record (call, 0);

            case RequestKind::honest:
            case RequestKind::swallowed:
            case RequestKind::garbled:
                break;
        }

        std::vector<unsigned char> garbled;

        // The damage is done to a copy, so the caller's buffer stays as it was and can be sent
        // again. A mask of 0x01 turns a byte 0x41 into 0x40; the index has to lie within the
        // request.
        if (answer.kind == RequestKind::garbled && length > 0)
        {
            garbled.assign (data, data + length);
            garbled[static_cast<size_t> (answer.garbleIndex)] ^= answer.garbleMask;
        }

        auto reaction = entry.device->receiveUsbRequest (garbled.empty() ? data : garbled.data(), length);
        ++entry.requestsReceived;

        // The device has carried out the request, but its reply is thrown away, so the caller
        // cannot tell this from a request that was never acted on.
        if (answer.kind == RequestKind::swallowed)
            reaction.hasReply = false;

        switch (reaction.request)
        {
            case SimulatedDevice::UsbReaction::Request::deviceGone:
                return record (call, LIBUSB_ERROR_NO_DEVICE);

            case SimulatedDevice::UsbReaction::Request::lost:
            {
                // Nothing will ever take it: wait out the time-out, or until
                // the device leaves.
                const bool gone = waitUntil (lock, timeoutMs, [&] { return ! isPresent (entry); });
                return record (call, gone ? cutOffByDeparture (entry) : LIBUSB_ERROR_TIMEOUT);
            }

            // A success with half the bytes, rounded down: 9 gives 4. No reply is queued for it.
            case SimulatedDevice::UsbReaction::Request::partial:
                *transferred = length / 2;
                return record (call, 0);

            case SimulatedDevice::UsbReaction::Request::failed:
                // A device that stalls its endpoint keeps it halted.
                entry.requestHalted = reaction.usbError == LIBUSB_ERROR_PIPE;
                return record (call, reaction.usbError);

            case SimulatedDevice::UsbReaction::Request::accepted:
                break;
        }

        *transferred = length;
        // Notes which request the next read on this handle should answer; requests are numbered
        // from 1 within the entry.
        h->awaitingReplyTo = entry.requestsReceived;

        // Replies held back until the next request become due now. They were queued before the new
        // reply, so the next read gets the old one first.
        for (auto& waiting : entry.replies)
            if (waiting.heldForNextRequest)
            {
                waiting.heldForNextRequest = false;
                waiting.due = Clock::now();
            }

        // A held reply has no due time yet, hence the maximum. Otherwise a delay of 50 ms at a
        // time scale of 0.1 falls due after 5 ms, and a negative delay counts as none.
        if (reaction.hasReply)
            entry.replies.push_back ({ reaction.replyWord,
                                       reaction.replyBytes,
                                       reaction.replyWithNextRequest ? Clock::time_point::max()
                                                                     : Clock::now() + scaled (static_cast<unsigned int> (
                                                                                          std::max (0, reaction.replyDelayMs))),
                                       entry.requestsReceived,
                                       reaction.replyAtReadTimeOut,
                                       reaction.replyWithNextRequest });

        if (reaction.stallsReply)
            entry.responseHalted = true;

        return record (call, 0);
    }

    if (endpoint == BP::responseEndpoint && entry.device != nullptr)
    {
        // Only the first read after a request is checked for a stale reply. The exchange leaves 0,
        // which is below any request number, so further reads of the same handle are not counted.
        const auto awaitingReplyTo = std::exchange (h->awaitingReplyTo, 0);

        // A device that has gone has nothing more to say than the stack's
        // own NO_DEVICE.
        const auto answer =
            script != nullptr && isPresent (entry)
                ? script->nextResponse (entry.replies.empty() ? 0 : entry.replies.front().word, ! entry.replies.empty())
                : AnswerScript::ResponseAnswer{};
        using ResponseKind = AnswerScript::ResponseAnswer::Kind;

        if (entry.responseHalted && isPresent (entry))
            return record (call, LIBUSB_ERROR_PIPE);

        // An overflow is left out because it does consume the reply: that case goes on below,
        // copies what fits and returns its code at the end.
        if (answer.kind == ResponseKind::failed && answer.code != LIBUSB_ERROR_OVERFLOW)
        {
            // The reply, if any, stays in the device: the next read gets it.
            if (answer.deviceLeaves)
                leave (entry, answer.comesBack);

            entry.responseHalted = answer.code == LIBUSB_ERROR_PIPE;

            return record (call, answer.code);
        }

        // The reply is taken out and the time-out is reported at once, without waiting for it.
        if (answer.kind == ResponseKind::lost)
        {
            if (! entry.replies.empty())
                entry.replies.pop_front();

            return record (call, LIBUSB_ERROR_TIMEOUT);
        }

        // A result of 0 means that the front of the queue holds a reply that is due, which the
        // code below relies on.
        if (const auto result = waitForReply (lock, entry, timeoutMs); result != 0)
            return record (call, result);

        int result = 0;

        // Such a read returns TIMEOUT although the data and the count are filled in, so a caller
        // that looks only at the code loses the reply. A time-out of 0 never fires, and the reply
        // then arrives as a plain success.
        if (entry.replies.front().atReadTimeOut && timeoutMs > 0)
        {
            // The read runs its whole time-out; the reply lands as it fires.
            if (waitUntil (lock, timeoutMs, [&] { return ! isPresent (entry); }))
                return record (call, cutOffByDeparture (entry));

            result = LIBUSB_ERROR_TIMEOUT;
        }

        auto reply = entry.replies.front();
        entry.replies.pop_front();

        // After sending request 2, a handle that reads the reply to request 1 has taken a stale
        // one.
        if (reply.request < awaitingReplyTo)
            ++staleReads;

        // Replaced swaps in the script's word, while flipped inverts just the bits set in it. The
        // length of the reply stays the same.
        if (answer.kind == ResponseKind::replaced)
            reply.word = answer.word;
        else if (answer.kind == ResponseKind::flipped)
            reply.word ^= answer.word;

        // A reply is cut to the caller's buffer without an error: 4 bytes read with a length of 2
        // give 2, and the rest is gone with the popped reply.
        int count = std::min ({ reply.bytes, length, BP::responseSize });

        if (answer.kind == ResponseKind::shortRead)
            count = std::min (count, answer.transferred);

        // The lowest byte goes first, so a word of 0x0201 is read as 01 02.
        for (int i = 0; i < count; ++i)
            data[i] = static_cast<unsigned char> (reply.word >> (8 * i));

        *transferred = count;
        // The only failure that can still be here is the overflow let through above.
        return record (call, answer.kind == ResponseKind::failed ? answer.code : result);
    }

    // Transfers to a foreign device end here too, whichever endpoint they name.
    problem (call + " on an endpoint the device does not have");
    return record (call, LIBUSB_ERROR_IO);
}

// Waits until the oldest reply is due and returns 0, leaving it in the queue for the caller to
// take, or returns the libusb error that ended the wait. The lock must be held on entry; it is
// released while sleeping and held again on return.
int SimulatedUsbBus::waitForReply (std::unique_lock<std::mutex>& lock, Entry& entry, unsigned int timeoutMs)
{
    // libusb waits for ever when the time-out is 0.
    const bool forever = timeoutMs == 0;
    const auto deadline = Clock::now() + scaled (timeoutMs);
    // Separates a read that the departure interrupted, which gets IO, from one begun after the
    // device had gone, which gets NO_DEVICE.
    const bool presentAtStart = isPresent (entry);

    for (;;)
    {
        const auto now = Clock::now();

        // A reply sent before the device left is still read.
        if (! entry.replies.empty() && entry.replies.front().due <= now)
            return 0;

        if (! isPresent (entry))
            return presentAtStart ? cutOffByDeparture (entry) : LIBUSB_ERROR_NO_DEVICE;

        // Tested last, so a reply that falls due exactly at the deadline is still delivered.
        if (! forever && now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;

        // A late reply tells nobody when it leaves the device: wake up for it.
        auto wakeAt = forever ? Clock::time_point::max() : deadline;

        // With a time-out of 1000 ms and a reply due in 50, the thread wakes after 50. A held
        // reply has the maximum as its due time and leaves the deadline in force.
        if (! entry.replies.empty())
            wakeAt = std::min (wakeAt, entry.replies.front().due);

        // Nothing sets a limit here, so only a presence change can wake the thread.
        if (wakeAt == Clock::time_point::max())
            changed.wait (lock);
        else
            changed.wait_until (lock, wakeAt);
    }
}

// Ends a transfer that was running when the device left, and starts the period in which
// bulkTransfer answers further ones with IO.
int SimulatedUsbBus::cutOffByDeparture (Entry& entry)
{
    entry.failingWithIoUntil = Clock::now() + scaled (goneSettleMs);
    return inFlightWhenGone;
}

int SimulatedUsbBus::waitWhileBusy (std::unique_lock<std::mutex>& lock, Entry& entry, unsigned int timeoutMs)
{
    // The host controller retries the NAKed request until libusb gives up;
    // the reply that would free the device can only be read on this thread,
    // after this transfer.
    const bool gone = waitUntil (lock, timeoutMs, [&] { return ! isPresent (entry); });
    return gone ? cutOffByDeparture (entry) : LIBUSB_ERROR_TIMEOUT;
}

// Holds from the first listing until the delay is over; with a delay of zero it is never true. A
// foreign entry has no driver to wait for.
bool SimulatedUsbBus::isDriverBinding (const Entry& entry) const
{
    for (const auto& slot : slots)
        if (slot.device != nullptr && slot.device == entry.device)
            return slot.firstListedAt.has_value() && Clock::now() < *slot.firstListedAt + driverBindingDelay;

    return false;
}

SimulatedUsbBus::Clock::duration SimulatedUsbBus::scaled (unsigned int milliseconds) const
{
    // Multiplied as a floating-point number before the conversion to clock ticks, so fractions of
    // a millisecond survive: 5 ms at 0.01 is 50 us.
    return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double, std::milli> (milliseconds * timeScale));
}

// Returns true once the condition holds and false if the time-out came first; with a time-out of 0
// it can only return true. The condition is tested with the lock held and only after a wake-up, so
// whatever it depends on has to notify changed.
bool SimulatedUsbBus::waitUntil (std::unique_lock<std::mutex>& lock, unsigned int timeoutMs, const std::function<bool()>& done)
{
    // libusb waits for ever when the time-out is 0.
    if (timeoutMs == 0)
    {
        changed.wait (lock, done);
        return true;
    }

    return changed.wait_for (lock, std::chrono::duration<double, std::milli> (timeoutMs * timeScale), done);
}
} // namespace Larkspur
