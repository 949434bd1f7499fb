// Run as root in the real-stack guest: starts a GadgetDevice (a Tempivox 1.4
// in normal mode) and checks it from the host side of the same kernel, with
// the ALSA sequencer, libusb and the shipped command-line program. Prints
// one CHECK line per check and FIGURE lines with measured times; exits 1
// when a check failed.
//
//   gadget_device_check [--udc dummy_udc.0] [--tag c] [--cli build/bin/larkspur-update]
//   gadget_device_check --two 1 [--cli ...]     two devices at once, on dummy_udc.0 and .1
//   gadget_device_check --recover-runs N --cli ...
#include "device/BootloaderProtocol.h"
#include "device/SysExProtocol.h"
#include "device/platform/JuceMidiPorts.h"
#include "tests/realstack/gadget/GadgetDevice.h"

#include <alsa/asoundlib.h>
#include <libusb.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace BP = Larkspur::BootloaderProtocol;
namespace SX = Larkspur::SysExProtocol;

namespace
{
using Clock = std::chrono::steady_clock;

// waitFor and the gadget's own waits return as soon as their condition holds, so this generous
// limit costs time only when an appearance fails to come.
constexpr int appearanceTimeoutMs = 30'000;
constexpr int replyTimeoutMs = 2'000;
constexpr int programTimeoutMs = 300'000;
// Must stay below lateReplyMs: the request that is to be NAKed has to give up at 500 ms, while the
// device still holds back its reply due at 1500 ms.
constexpr unsigned int shortTimeoutMs = 500;
// Has to outlast what is left of lateReplyMs. After the 500 ms spent on the NAKed request about
// 1000 ms remain, which leaves some 2000 ms of margin.
constexpr unsigned int lateReplyReadTimeoutMs = 3'000;
// The late reply check needs this to be longer than one BP::transferTimeoutMs, so that the first
// read times out, and shorter than two of them, so that the second read still gets the reply.
constexpr int lateReplyMs = 1'500;
constexpr auto pollPeriod = std::chrono::milliseconds (20);

constexpr uint16_t tempivoxVersion = 0x0084; // 1.4
constexpr uint32_t modelReply = 0xFFFE0001;  // Tempivox (1) with its complement
// Built like modelReply: the version in the low half and its complement in the high half, 0xFFFF -
// 0x0084 = 0xFF7B. On the wire the bytes are 84 00 7B FF.
constexpr uint32_t versionReply = 0xFF7B0084;

// Raised by check alone and read by main for the exit code. It is a plain int because the checks
// all run on main's thread; the conditions handed to waitFor run there too.
int failures = 0;

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// A failed check is counted but stops nothing, so the sections after it still run and report. Code
// that cannot go on without the result has to test it itself.
void check (const juce::String& name, bool passed, const juce::String& detail = {})
{
    std::printf ("CHECK %s: %s%s\n",
                 name.toRawUTF8(),
                 passed ? "PASS" : "FAIL",
                 detail.isEmpty() ? "" : (" (" + detail + ")").toRawUTF8());
    // With stdout on a pipe the C library buffers whole blocks; flushing after each line keeps the
    // report complete up to this point if a later step hangs or crashes.
    std::fflush (stdout);

    if (! passed)
        ++failures;
}

void figure (const juce::String& name, const juce::String& value)
{
    std::printf ("FIGURE %s: %s\n", name.toRawUTF8(), value.toRawUTF8());
    std::fflush (stdout);
}

void section (const char* name)
{
    std::printf ("==== %s\n", name);
    std::fflush (stdout);
}

// Zero and positive codes print as bare numbers, negative ones with libusb's name, such as
// "LIBUSB_ERROR_TIMEOUT (-7)".
juce::String usbError (int code)
{
    return code >= 0 ? juce::String (code) : juce::String (libusb_error_name (code)) + " (" + juce::String (code) + ")";
}

//==============================================================================
/** A sequencer client of the host side, talking to the device's port. */
class SequencerLink
{
public:
    // Closing the handle also removes this client's port and its subscriptions from the sequencer,
    // so the connections made in open need no undoing of their own.
    ~SequencerLink()
    {
        if (seq != nullptr)
            snd_seq_close (seq);
    }

    // Succeeds only when the client was found by its exact name and both directions are connected.
    // The last argument of snd_seq_open, 0, selects blocking mode, which is why the receiving
    // methods ask for pending events before they read.
    bool open (const std::string& clientName)
    {
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
            return false;

        snd_seq_set_client_name (seq, "gadget_device_check");
        // The port is both ends of the link: READ with SUBS_READ lets it be the source of the
        // subscription to the device, WRITE with SUBS_WRITE the destination of the one coming
        // back. A missing pair would make that direction's connect call fail.
        port = snd_seq_create_simple_port (seq,
                                           "check",
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ |
                                               SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_APPLICATION);

        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca (&info);
        // The query returns the client with the next higher number than the one in info, so
        // starting at -1 includes client 0. The walk ends when the query returns a negative code.
        snd_seq_client_info_set_client (info, -1);

        while (snd_seq_query_next_client (seq, info) >= 0)
        {
            if (clientName == snd_seq_client_info_get_name (info))
            {
                device = snd_seq_client_info_get_client (info);
                break;
            }
        }

        // Port 0 of the device's client is used in both directions. The first connection carries
        // requests to the device, the second its replies; without the second, receive would run
        // into its time-out.
        return port >= 0 && device >= 0 && snd_seq_connect_to (seq, port, device, 0) >= 0 &&
               snd_seq_connect_from (seq, port, device, 0) >= 0;
    }

    bool send (const std::vector<uint8_t>& bytes)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_seq_ev_set_source (&event, port);
        // The event is addressed to the port's subscribers, not to a client number, so it reaches
        // the device through the subscription made in open.
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        // The event keeps a pointer to the bytes, not a copy. That is enough here because the
        // direct output below hands them over before send returns, and the cast is needed only for
        // ALSA's non-const parameter.
        snd_seq_ev_set_sysex (&event, static_cast<unsigned int> (bytes.size()), const_cast<uint8_t*> (bytes.data()));
        // Goes past the library's output buffer, so no drain call has to follow.
        return snd_seq_event_output_direct (seq, &event) >= 0;
    }

    /** The next whole SysEx message, or nothing after the time-out. */
    std::vector<uint8_t> receive (int timeoutMs)
    {
        // ALSA may deliver one long SysEx as several events, so the pieces are joined here until
        // one ends with the end byte. Events of other types are dropped, and an unfinished message
        // is thrown away at the time-out.
        std::vector<uint8_t> message;
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (Clock::now() < deadline)
        {
            // The argument 1 also fetches what waits in the kernel; with 0 only events already in
            // the library's buffer would count and the loop could miss new ones. Asking first
            // keeps the blocking read below from sleeping past the deadline.
            if (snd_seq_event_input_pending (seq, 1) == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                continue;
            }

            snd_seq_event_t* event = nullptr;

            if (snd_seq_event_input (seq, &event) < 0 || event == nullptr || event->type != SND_SEQ_EVENT_SYSEX)
                continue;

            // The data lies in the sequencer handle's input buffer and is good only until the next
            // read, so it is copied into message at once.
            const auto* data = static_cast<const uint8_t*> (event->data.ext.ptr);
            message.insert (message.end(), data, data + event->data.ext.len);

            if (! message.empty() && message.back() == SX::endByte)
                return message;
        }

        return {};
    }

    /** What arrives within the time: "sysex:LENGTH", "noteon", "clock" or
        the sequencer's event type number, in order. */
    juce::StringArray receiveAll (int forMs)
    {
        // Listens for the whole time even after the awaited events have come, so that a surplus or
        // repeated event shows up in the list and fails the comparison. Each event makes one
        // entry, so a SysEx delivered in pieces would make several.
        juce::StringArray kinds;
        const auto until = Clock::now() + std::chrono::milliseconds (forMs);

        while (Clock::now() < until)
        {
            if (snd_seq_event_input_pending (seq, 1) == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                continue;
            }

            snd_seq_event_t* event = nullptr;

            if (snd_seq_event_input (seq, &event) < 0 || event == nullptr)
                continue;

            if (event->type == SND_SEQ_EVENT_SYSEX)
                kinds.add ("sysex:" + juce::String (event->data.ext.len));
            else if (event->type == SND_SEQ_EVENT_NOTEON)
                kinds.add ("noteon");
            else if (event->type == SND_SEQ_EVENT_CLOCK)
                kinds.add ("clock");
            else
                kinds.add (juce::String (event->type));
        }

        return kinds;
    }

    int deviceClient() const { return device; }

private:
    snd_seq_t* seq = nullptr;
    int port = -1;
    int device = -1;
};

std::vector<uint8_t> sysEx (const uint8_t* body, size_t size)
{
    std::vector<uint8_t> bytes{ SX::startByte };
    bytes.insert (bytes.end(), body, body + size);
    bytes.push_back (SX::endByte);
    return bytes;
}

//==============================================================================
/** The host side of the bootloader link on raw libusb, to see each
    transfer's own result. */
class UsbHost
{
public:
    UsbHost() { libusb_init (&context); }

    // The handle belongs to the context and has to be closed before the context goes.
    ~UsbHost()
    {
        close();
        libusb_exit (context);
    }

    bool isListed()
    {
        libusb_device** list = nullptr;
        // Matching needs only the device descriptor, so the device is found without being opened
        // or claimed. On an error count is negative and the loop does not run.
        const auto count = libusb_get_device_list (context, &list);
        bool found = false;

        for (ssize_t i = 0; i < count; ++i)
        {
            libusb_device_descriptor d{};

            if (libusb_get_device_descriptor (list[i], &d) == 0 && d.idVendor == BP::vendorId && d.idProduct == BP::productId)
                found = true;
        }

        // The 1 also drops the reference the list holds on each device; without it every poll of
        // isListed would leave references behind.
        libusb_free_device_list (list, 1);
        return found;
    }

    /** Opens, claims and sets configuration 1 as the project's link does. */
    int open()
    {
        // Callers poll this method through waitFor, so the handle left by an earlier attempt that
        // opened the device but could not claim it is closed first.
        close();
        handle = libusb_open_device_with_vid_pid (context, BP::vendorId, BP::productId);

        // libusb gives no reason for a null handle, so a device that is present but could not be
        // opened is reported as NO_DEVICE as well.
        if (handle == nullptr)
            return LIBUSB_ERROR_NO_DEVICE;

        int rc = libusb_claim_interface (handle, BP::interfaceNumber);

        if (rc == 0)
            rc = libusb_set_configuration (handle, BP::configurationValue);

        // An interface that is claimed can make the kernel refuse a set configuration as busy. The
        // claim is then given up, the configuration set and the interface claimed again. A claim
        // that was itself busy also comes this way, since both results share rc.
        if (rc == LIBUSB_ERROR_BUSY)
        {
            libusb_release_interface (handle, BP::interfaceNumber);
            rc = libusb_set_configuration (handle, BP::configurationValue);

            if (rc == 0)
                rc = libusb_claim_interface (handle, BP::interfaceNumber);
        }

        return rc;
    }

    /** As the project's link opens a device found unconfigured: the claim
        fails with NOT_FOUND, so the configuration is set before it. */
    int openUnconfigured()
    {
        close();
        handle = libusb_open_device_with_vid_pid (context, BP::vendorId, BP::productId);

        if (handle == nullptr)
            return LIBUSB_ERROR_NO_DEVICE;

        // The result is kept for the report and does not decide anything: the method goes on to
        // set the configuration whatever it was, and returns the first error of the two steps
        // after it.
        firstClaim = libusb_claim_interface (handle, BP::interfaceNumber);
        int rc = libusb_set_configuration (handle, BP::configurationValue);
        return rc == 0 ? libusb_claim_interface (handle, BP::interfaceNumber) : rc;
    }

    int firstClaim = 0;

    void close()
    {
        // The null test makes a repeated close do nothing, which open, the checks and the
        // destructor rely on. The result of the release is ignored because the interface may not
        // have been claimed.
        if (handle != nullptr)
        {
            libusb_release_interface (handle, BP::interfaceNumber);
            libusb_close (handle);
        }

        handle = nullptr;
    }

    int send (uint8_t command, unsigned int timeoutMs = BP::transferTimeoutMs)
    {
        // Four bytes: start, command, mark and the command's complement.
        uint8_t request[] = { BP::headerStart, command, BP::headerMark, BP::complementOf (command) };
        int moved = 0;
        const int rc = libusb_bulk_transfer (handle, BP::requestEndpoint, request, sizeof (request), &moved, timeoutMs);
        // A transfer that ends without error but moved fewer bytes than the request holds is
        // turned into an error, so that 0 means the whole request went out.
        return rc == 0 && moved != static_cast<int> (sizeof (request)) ? LIBUSB_ERROR_OTHER : rc;
    }

    int receive (uint32_t& word, unsigned int timeoutMs = BP::transferTimeoutMs)
    {
        uint8_t reply[BP::responseSize] = {};
        int moved = 0;
        const int rc = libusb_bulk_transfer (handle, BP::responseEndpoint, reply, sizeof (reply), &moved, timeoutMs);
        // The first byte is the lowest: 01 00 FE FF gives 0xFFFE0001. The top byte is cast before
        // its shift because a value of 0x80 or more shifted by 24 would not fit a signed int.
        word = static_cast<uint32_t> (reply[0] | reply[1] << 8 | reply[2] << 16) | static_cast<uint32_t> (reply[3]) << 24;
        // The word is written even when the read fails, and is 0 if nothing arrived, so a value
        // from an earlier exchange cannot pass for this one's reply.
        return rc == 0 && moved != BP::responseSize ? LIBUSB_ERROR_OTHER : rc;
    }

    /** Sends and reads; the first error of the two, or 0. */
    int exchange (uint8_t command, uint32_t& word)
    {
        // When the send fails no read is made and word keeps its old value, which is why callers
        // test the returned code before they look at the word.
        const int rc = send (command);
        return rc != 0 ? rc : receive (word);
    }

    int clearHalt (unsigned char endpoint) { return libusb_clear_halt (handle, endpoint); }

    /** A vendor request with wIndex naming the bootloader's interface, so
        that it reaches the function. */
    int control (uint8_t requestType, uint8_t* data, uint16_t size)
    {
        constexpr uint8_t someVendorRequest = 0x01;
        return libusb_control_transfer (
            handle, requestType, someVendorRequest, 0, BP::interfaceNumber, data, size, BP::transferTimeoutMs);
    }

    int setConfigurationAgain()
    {
        // The claim has to go first, or the kernel may refuse the change as busy, and it is taken
        // again afterwards because the bulk transfers that follow need it. Only the result of the
        // set configuration is returned.
        libusb_release_interface (handle, BP::interfaceNumber);
        const int rc = libusb_set_configuration (handle, BP::configurationValue);
        libusb_claim_interface (handle, BP::interfaceNumber);
        return rc;
    }

private:
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    // The condition is tested before the clock, so it is asked at least once even with a time-out
    // of 0. A condition that itself takes long, such as a bulk transfer, is not cut short, and the
    // wait can overrun by its length.
    while (! condition())
    {
        if (Clock::now() >= deadline)
            return false;

        std::this_thread::sleep_for (pollPeriod);
    }

    return true;
}

/** Runs the program and checks its exit code. */
void runProgram (const juce::String& program, const juce::StringArray& arguments, int expectedExit = 0)
{
    juce::StringArray command (program);
    command.addArray (arguments);
    juce::ChildProcess child;
    const auto started = Clock::now();

    // A program that cannot be started counts as one failed check, and no exit code is looked at.
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        check ("start " + command.joinIntoString (" "), false);
        return;
    }

    // The output is read to its end before the wait: a child that fills the pipe while nobody
    // reads would block and never exit.
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (programTimeoutMs);
    const auto code = static_cast<int> (child.getExitCode());
    std::printf ("%s\n", output.toRawUTF8());
    figure (arguments.joinIntoString (" ") + " took", juce::String (msSince (started), 0) + " ms");
    check (arguments.joinIntoString (" ") + " exits " + juce::String (expectedExit),
           code == expectedExit,
           "exit " + juce::String (code));
}

//==============================================================================
void checkMidiAndEnterBootloader (GadgetDevice& gadget, UsbHost& usb)
{
    section ("normal mode, through the ALSA sequencer");
    SequencerLink seq;
    // The sequencer client carries the model's port name, so the name to search for is taken from
    // the simulated device's settings and not written out here.
    const auto product = gadget.device().getSettings().effectiveOutputPortName().toStdString();
    check ("sequencer client \"" + juce::String (product) + "\" found and connected",
           seq.open (product),
           "client " + juce::String (seq.deviceClient()));

    const auto request = sysEx (SX::deviceInfoRequest.data(), SX::deviceInfoRequest.size());
    auto started = Clock::now();
    seq.send (request);
    const auto reply = seq.receive (replyTimeoutMs);
    figure ("info request round trip", juce::String (msSince (started), 1) + " ms");
    const std::vector<uint8_t> expected{ 0xF0, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0xF7 };
    check ("info reply names a Tempivox 1.4",
           reply == expected,
           juce::String::toHexString (reply.data(), static_cast<int> (reply.size()), 1));

    // Other messages around the reply: a note on 20 ms ahead of it, a clock
    // tick right behind it in the same burst.
    auto& plan = gadget.device().faults();
    plan.midiRepliesComeWith ({ 0x90, 0x3C, 0x40 }, -20).midiRepliesComeWith ({ 0xF8 }, 0);
    seq.send (request);
    // The listening lasts the full 2000 ms, so the comparison below demands exactly these three
    // events in this order: one too many fails it just as a missing one does.
    const auto arrived = seq.receiveAll (replyTimeoutMs);
    check ("the note on comes before the reply and the clock after it",
           arrived == juce::StringArray ("noteon", "sysex:" + juce::String (static_cast<int> (expected.size())), "clock"),
           arrived.joinIntoString (" "));
    // Without this the extra messages would stay planned for later replies.
    plan.clear();

    started = Clock::now();
    seq.send (sysEx (SX::enterBootloaderRequest.data(), SX::enterBootloaderRequest.size()));
    const bool listed = waitFor ([&] { return usb.isListed(); }, appearanceTimeoutMs);
    figure ("enter-bootloader request to 28e9:a1e4 listed by libusb", juce::String (msSince (started), 0) + " ms");
    // Being listed does not mean that the device can be claimed yet, so opening is retried until
    // it returns 0. On success usb stays open, which checkExchanges depends on.
    const bool opened = listed && waitFor ([&] { return usb.open() == 0; }, appearanceTimeoutMs);
    figure ("enter-bootloader request to libusb open and claim", juce::String (msSince (started), 0) + " ms");
    check ("the device re-enumerates as 28e9:a1e4 and opens", opened);
    check ("the gadget calls it visible in bootloader mode",
           gadget.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
}

void checkExchanges (GadgetDevice& gadget, UsbHost& usb)
{
    auto& device = gadget.device();
    auto& plan = device.faults();
    uint32_t word = 0;

    section ("bootloader mode: plain exchanges");
    auto started = Clock::now();
    int rc = usb.exchange (BP::queryModel, word);
    figure ("query model round trip", juce::String (msSince (started), 1) + " ms");
    check ("query model 0x10", rc == 0 && word == modelReply, usbError (rc) + ", " + juce::String::toHexString (word));
    rc = usb.exchange (BP::queryFirmwareVersion, word);
    check ("query version 0x11", rc == 0 && word == versionReply, usbError (rc) + ", " + juce::String::toHexString (word));

    section ("control requests to the interface");
    uint8_t data[BP::responseSize] = {};
    const auto toInterface = static_cast<uint8_t> (LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE);
    // The direction is the top bit of the request type, so the same vendor request is sent once
    // each way. A stalled control request is over with the next setup packet, so unlike the bulk
    // endpoints nothing has to be cleared before the exchange that follows.
    const int controlIn = usb.control (toInterface | LIBUSB_ENDPOINT_IN, data, sizeof (data));
    const int controlOut = usb.control (toInterface | LIBUSB_ENDPOINT_OUT, data, sizeof (data));
    const int afterControl = usb.exchange (BP::queryModel, word);
    check ("vendor requests in either direction are stalled, and the bulk pipes go on",
           controlIn == LIBUSB_ERROR_PIPE && controlOut == LIBUSB_ERROR_PIPE && afterControl == 0 && word == modelReply,
           "in " + usbError (controlIn) + ", out " + usbError (controlOut) + ", exchange " + usbError (afterControl));

    section ("response endpoint stalls (Fault::stallOnReply)");
    // The fault is used up by one request: the same command is expected to succeed below once the
    // halt is cleared. The second read shows that the halt lasts and is not just one failed
    // transfer.
    plan.failCommand (BP::queryModel, Fault::stallOnReply);
    const int sent = usb.send (BP::queryModel);
    rc = usb.receive (word);
    const int again = usb.receive (word);
    check ("the request is taken, the read stalls, and stays stalled",
           sent == 0 && rc == LIBUSB_ERROR_PIPE && again == LIBUSB_ERROR_PIPE,
           "send " + usbError (sent) + ", read " + usbError (rc) + ", read again " + usbError (again));
    rc = usb.clearHalt (BP::responseEndpoint);
    const int after = usb.exchange (BP::queryModel, word);
    check ("clear halt 0x81, then the next exchange works",
           rc == 0 && after == 0 && word == modelReply,
           "clear " + usbError (rc) + ", exchange " + usbError (after));

    section ("request endpoint stalls on a request (Fault::stallOnRequest)");
    // The fault is set on the version query and the following request is a model query, so the
    // stall met by the latter comes from the halted endpoint and not from a fault planned for its
    // own command.
    plan.failCommand (BP::queryFirmwareVersion, Fault::stallOnRequest);
    const int taken = usb.send (BP::queryFirmwareVersion);
    const int unanswered = usb.receive (word);
    const int next = usb.send (BP::queryModel);
    check ("the request is taken (it was read before the halt), its read times out, the next request stalls",
           taken == 0 && unanswered == LIBUSB_ERROR_TIMEOUT && next == LIBUSB_ERROR_PIPE,
           "send " + usbError (taken) + ", read " + usbError (unanswered) + ", next send " + usbError (next));
    rc = usb.clearHalt (BP::requestEndpoint);
    const int fine = usb.exchange (BP::queryModel, word);
    check ("clear halt 0x01, then the next exchange works",
           rc == 0 && fine == 0 && word == modelReply,
           "clear " + usbError (rc) + ", exchange " + usbError (fine));

    section ("request endpoint halted before the request (GadgetDevice::stallRequestEndpointBefore)");
    // The count covers only requests the device got to see. With a count of 7 the halt is set
    // before request 8; the stalled send leaves the count at 7, and the same request sent after
    // the clear halt becomes number 8.
    const int count = device.usbRequestCount();
    gadget.stallRequestEndpointBefore (count + 1);
    const int stalled = usb.send (BP::queryModel);
    check ("the OUT transfer itself stalls and the device never sees it",
           stalled == LIBUSB_ERROR_PIPE && device.usbRequestCount() == count,
           "send " + usbError (stalled));
    rc = usb.clearHalt (BP::requestEndpoint);
    const int through = usb.exchange (BP::queryModel, word);
    check ("after clear halt the request goes through, numbered as the stalled one was",
           rc == 0 && through == 0 && word == modelReply && device.usbRequestCount() == count + 1,
           "clear " + usbError (rc) + ", exchange " + usbError (through));

    section ("a set configuration clears a halt");
    plan.failCommand (BP::queryModel, Fault::stallOnReply);
    const int toHalt = usb.send (BP::queryModel);
    const int halted = usb.receive (word);
    // No clear halt is sent here: the exchange that follows can only work if setting the
    // configuration reset the endpoint.
    rc = usb.setConfigurationAgain();
    const int cleared = usb.exchange (BP::queryModel, word);
    check ("halted IN, set configuration 1 again, exchange works",
           toHalt == 0 && halted == LIBUSB_ERROR_PIPE && rc == 0 && cleared == 0 && word == modelReply,
           "send " + usbError (toHalt) + ", read " + usbError (halted) + ", set configuration " + usbError (rc) + ", exchange " +
               usbError (cleared));

    section ("late reply (Fault::lateReply 1500 ms)");
    plan.failCommand (BP::queryModel, Fault::lateReply (lateReplyMs));
    started = Clock::now();
    usb.send (BP::queryModel);
    const int timedOut = usb.receive (word);
    const auto timedOutAt = msSince (started);
    // The request is not sent again. This second read picks up the reply to the first one, whose
    // own read had already given up.
    const int late = usb.receive (word);
    figure ("late reply read",
            juce::String (msSince (started), 0) + " ms after the request (first read ended after " +
                juce::String (timedOutAt, 0) + " ms)");
    check ("the first read times out, the next gets the late reply",
           timedOut == LIBUSB_ERROR_TIMEOUT && late == 0 && word == modelReply,
           usbError (timedOut) + ", " + usbError (late));

    section ("busy until its reply is read (busyUntilReplyRead + lateReply 1500 ms)");
    plan.busyUntilReplyRead().failCommand (BP::queryModel, Fault::lateReply (lateReplyMs));
    started = Clock::now();
    // Taken before the send, so the 1 added stands for the request about to go out. If the NAKed
    // request reached the device as well, the count would be one higher than this and the check
    // would fail.
    const int before = device.usbRequestCount() + 1; // with the one sent now
    usb.send (BP::queryModel);
    const int naked = usb.send (BP::queryFirmwareVersion, shortTimeoutMs);
    figure ("NAKed request ended after", juce::String (msSince (started), 0) + " ms");
    check ("the next request is NAKed until the time-out, unseen by the device",
           naked == LIBUSB_ERROR_TIMEOUT && device.usbRequestCount() == before,
           usbError (naked));
    const int read = usb.receive (word, lateReplyReadTimeoutMs);
    figure ("busy device's late reply read", juce::String (msSince (started), 0) + " ms after its request");
    const int versionRc = usb.exchange (BP::queryFirmwareVersion, word);
    check ("its reply read, the device takes requests again",
           read == 0 && versionRc == 0 && word == versionReply,
           usbError (read) + ", " + usbError (versionRc));
    // This setting stays on until switched off, unlike the faults planned for a single command.
    plan.busyUntilReplyRead (false);

    section ("restart (0x01)");
    started = Clock::now();
    rc = usb.exchange (BP::restartToFirmware, word);
    check ("restart answered 0xC0", rc == 0 && word == BP::done, usbError (rc) + ", " + juce::String::toHexString (word));
    // Every code the link meets until the device is gone for good.
    juce::StringArray codes;
    int gone = 0;
    waitFor (
        [&]
        {
            // Each round keeps its code in gone, so after the wait it holds the last one met.
            // Other errors on the way are only collected for the figure; the check asks that the
            // final one is NO_DEVICE.
            gone = usb.exchange (BP::queryModel, word);
            codes.add (usbError (gone) + " at " + juce::String (msSince (started), 0) + " ms");
            return gone == LIBUSB_ERROR_NO_DEVICE;
        },
        appearanceTimeoutMs);
    codes.removeDuplicates (false);
    figure ("exchanges after the restart", codes.joinIntoString ("; "));
    check ("the link ends with NO_DEVICE", gone == LIBUSB_ERROR_NO_DEVICE, usbError (gone));
    usb.close();
    // The wait is finished before the check is called, so the port name in the check's text is
    // read once the device is back.
    const bool back = gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs);
    figure ("restart to the sequencer client back", juce::String (msSince (started), 0) + " ms");
    check ("back in normal mode as " + gadget.hostPortName(), back);
}

void checkLeaving (GadgetDevice& gadget, UsbHost& usb)
{
    auto& device = gadget.device();
    uint32_t word = 0;

    section ("restart whose reply is never written (GadgetDevice::restartWithoutReply)");
    // Switches the mode directly, without the MIDI request. The gadget follows the presence on a
    // thread of its own, so both its visibility and a successful open have to be waited for.
    device.plugIn (DeviceMode::bootloader);
    check ("plugged in in bootloader mode",
           gadget.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs) &&
               waitFor ([&] { return usb.open() == 0; }, appearanceTimeoutMs));
    gadget.restartWithoutReply (true);
    auto started = Clock::now();
    const int sent = usb.send (BP::restartToFirmware);
    const int read = usb.receive (word);
    figure ("restart without reply: read ended", juce::String (msSince (started), 0) + " ms, " + usbError (read));
    // Only some failure of the read is asked for, because its code depends on how far the device
    // had left the bus; the figure above records which one it was.
    check ("the request is taken, the read fails", sent == 0 && read != 0, usbError (sent) + ", " + usbError (read));
    // The setting is lasting, so it is taken back to let later restarts answer again.
    gadget.restartWithoutReply (false);
    usb.close();
    check ("back in normal mode", gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));

    section ("unplugged during an exchange (GadgetDevice::unplugDuringExchange)");
    device.plugIn (DeviceMode::bootloader);
    check ("plugged in in bootloader mode",
           gadget.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs) &&
               waitFor ([&] { return usb.open() == 0; }, appearanceTimeoutMs));
    const int count = device.usbRequestCount();
    gadget.unplugDuringExchange (count + 1);
    started = Clock::now();
    const int taken = usb.send (BP::queryModel);
    const int lost = usb.receive (word);
    figure ("unplugged: read ended", juce::String (msSince (started), 0) + " ms, " + usbError (lost));
    // What this request returns is recorded as a figure only, since it may meet the device at
    // different stages of leaving.
    const int afterwards = usb.send (BP::queryModel);
    figure ("unplugged: the next request", juce::String (msSince (started), 0) + " ms, " + usbError (afterwards));
    // The count must be unchanged: the cable is pulled after the gadget took the request but
    // before the simulated device carried it out.
    check ("the request is taken, the read fails, the device is absent and did not see it",
           taken == 0 && lost != 0 && device.mode() == DeviceMode::absent && device.usbRequestCount() == count,
           usbError (taken) + ", " + usbError (lost));
    usb.close();
    check ("gone from the host side", gadget.waitUntilVisible (DeviceMode::absent, appearanceTimeoutMs));
    // An unplugged device stays absent until it is plugged in, and checkCli expects to find it in
    // normal mode.
    device.plugIn (DeviceMode::normal);
    check ("plugged in again in normal mode", gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));
}

void checkCli (GadgetDevice& gadget, const juce::String& cli)
{
    section ("the shipped command-line program");
    runProgram (cli, { "status", "--json" });
    // The same status command runs in normal mode, in bootloader mode and after the recovery, and
    // has to exit 0 each time.
    gadget.device().plugIn (DeviceMode::bootloader);
    check ("plugged in in bootloader mode", gadget.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
    runProgram (cli, { "status", "--json" });
    runProgram (cli, { "recover", "--yes", "--json" });
    check ("recover brought it back to normal mode", gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));
    runProgram (cli, { "status", "--json" });
}

// Declared ahead because checkTwo uses it before its definition.
bool nothingLeft (const std::string& tag);

/** What JUCE lists: the names the updater's discovery matches. */
juce::String juceNames()
{
    JuceMidiPorts ports;
    juce::StringArray names;

    for (const auto& info : ports.getOutputDevices())
        names.add ("out \"" + info.name + "\"");

    for (const auto& info : ports.getInputDevices())
        names.add ("in \"" + info.name + "\"");

    return names.joinIntoString (", ");
}

/** Two devices at once, each on a UDC of its own. */
void checkTwo (const juce::String& cli)
{
    section ("two devices on two UDCs");
    GadgetDevice a (SimulatedDeviceSettings::tempivox (tempivoxVersion), "dummy_udc.0", "a");
    GadgetDevice b (SimulatedDeviceSettings::quilloII(), "dummy_udc.1", "b");
    juce::String problem;
    check ("the first starts", a.start (problem), problem);
    check ("the second starts", b.start (problem), problem);
    const bool bothVisible = a.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs) &&
                             b.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs);
    check ("both visible in normal mode", bothVisible, a.hostPortName() + " and " + b.hostPortName());
    figure ("JUCE lists", juceNames());

    // The updater asks for one device only.
    constexpr int exitMultipleDevices = 3;

    // With two devices present the program is expected to refuse with its own exit code, so here 3
    // is the pass and 0 would be a failure.
    if (cli.isNotEmpty())
        runProgram (cli, { "status", "--json" }, exitMultipleDevices);

    // Now one device shows as a MIDI port and the other as a USB bootloader. The program must
    // still count two, although each way of finding them yields only one.
    b.device().plugIn (DeviceMode::bootloader);
    // The time-out of 0 gives the first device no time to come back: it has to be in normal mode
    // still while the second one changes.
    check ("the second alone in bootloader mode",
           b.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs) && a.waitUntilVisible (DeviceMode::normal, 0));

    if (cli.isNotEmpty())
        runProgram (cli, { "status", "--json" }, exitMultipleDevices);

    // Both are stopped by hand because they are still in scope when the leftovers are looked for;
    // their destructors would run too late for that check.
    a.stop();
    b.stop();
    check ("both leave nothing behind", nothingLeft ("a") && nothingLeft ("b"));
}

/** Only recover, again and again, from bootloader mode. */
void repeatRecover (const juce::String& udc, const juce::String& tag, const juce::String& cli, int runs)
{
    GadgetDevice gadget (SimulatedDeviceSettings::tempivox (tempivoxVersion).inMode (DeviceMode::bootloader), udc, tag);
    gadget.echoEvents (true);
    juce::String problem;
    check ("start", gadget.start (problem), problem);

    for (int run = 0; run < runs; ++run)
    {
        section ("recover");
        check ("visible in bootloader mode", gadget.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
        runProgram (cli, { "recover", "--yes", "--json" });
        check ("back in normal mode", gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));
        // Puts the device back where the next round's first check expects it, as a recovery ends
        // in normal mode.
        gadget.device().plugIn (DeviceMode::bootloader);
    }
}

bool nothingLeft (const std::string& tag)
{
    // True when none of the three paths can be reached. A folder cannot be removed while something
    // is mounted on it, so the missing /run folder stands for the mount as well.
    return access (("/sys/kernel/config/usb_gadget/larkspur-" + tag + "-midi").c_str(), F_OK) != 0 &&
           access (("/sys/kernel/config/usb_gadget/larkspur-" + tag + "-boot").c_str(), F_OK) != 0 &&
           access (("/run/ffs-" + tag).c_str(), F_OK) != 0;
}
} // namespace

int main (int argc, char** argv)
{
    juce::String udc = "dummy_udc.0", tag = "c", cli;
    int recoverRuns = 0;
    bool two = false;

    // Options are read in pairs, so each needs a value: --two ignores its own, but without one the
    // option is skipped if it comes last. Unknown pairs are passed over, and a run count that is
    // not a number becomes 0, which selects the normal run.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String option (argv[i]);

        if (option == "--udc")
            udc = argv[i + 1];
        else if (option == "--tag")
            tag = argv[i + 1];
        else if (option == "--cli")
            cli = argv[i + 1];
        else if (option == "--recover-runs")
            recoverRuns = juce::String (argv[i + 1]).getIntValue();
        else if (option == "--two")
            two = true;
    }

    if (two)
    {
        checkTwo (cli);
        std::printf ("%d check(s) failed\n", failures);
        return failures == 0 ? 0 : 1;
    }

    if (recoverRuns > 0)
    {
        repeatRecover (udc, tag, cli, recoverRuns);
        std::printf ("%d check(s) failed\n", failures);
        return failures == 0 ? 0 : 1;
    }

    {
        // The block ends the gadget's life before the sections below, which use the same UDC and
        // mostly the same tag.
        GadgetDevice gadget (SimulatedDeviceSettings::tempivox (tempivoxVersion), udc, tag);
        gadget.echoEvents (true);
        juce::String problem;
        auto started = Clock::now();

        if (! gadget.start (problem))
        {
            check ("start", false, problem);
            // Nothing after this could work without a device, so the run ends here and does not
            // print the count.
            return 1;
        }

        figure ("start", juce::String (msSince (started), 0) + " ms");
        check ("visible in normal mode", gadget.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));
        figure ("start to visible in normal mode", juce::String (msSince (started), 0) + " ms");
        const auto port = gadget.hostPortName();
        check ("host sees client and port " + port, port == "Tempivox:Tempivox MIDI 1");
        figure ("JUCE lists", juceNames());

        {
            // The three checks build on each other: the first leaves the bootloader open for the
            // second, the second ends in normal mode, and the third starts and ends there. The
            // inner block then closes libusb's side before the command-line program needs the
            // device.
            UsbHost usb;
            checkMidiAndEnterBootloader (gadget, usb);
            checkExchanges (gadget, usb);
            checkLeaving (gadget, usb);
        }

        if (cli.isNotEmpty())
            checkCli (gadget, cli);

        section ("stop");
        started = Clock::now();
        gadget.stop();
        figure ("stop", juce::String (msSince (started), 0) + " ms");
        check ("stop leaves no gadget, mount or folder behind", nothingLeft (tag.toStdString()));
    }

    section ("a start that cannot succeed");
    {
        // Uses the tag of the main run, so that anything this start made and did not take down is
        // found by the nothingLeft check after the block.
        GadgetDevice nowhere (SimulatedDeviceSettings::tempivox(), "no_such_udc.7", tag);
        juce::String problem;
        check ("start fails with a reason", ! nowhere.start (problem) && problem.isNotEmpty(), problem);
        // Seven characters, where five are allowed. The UDC is the one given for the run, so the
        // tag is what the refusal has to rest on.
        GadgetDevice badTag (SimulatedDeviceSettings::tempivox(), udc, "toolong");
        check ("a tag too long for the card id is refused", ! badTag.start (problem), problem);
    }
    check ("a failed start leaves nothing behind", nothingLeft (tag.toStdString()));

    section ("a bootloader that enumerates unconfigured");
    {
        GadgetDevice unconfigured (
            SimulatedDeviceSettings::tempivox (tempivoxVersion).inMode (DeviceMode::bootloader).withUnconfiguredBootloader(),
            udc,
            tag);
        juce::String problem;
        check ("starts", unconfigured.start (problem), problem);
        // Looks for the device's sysfs folder, since the next check reads a file in it.
        const bool listed =
            waitFor ([&] { return ! unconfigured.hostUsbDevice (DeviceMode::bootloader).empty(); }, appearanceTimeoutMs);
        std::this_thread::sleep_for (std::chrono::milliseconds (500)); // the kernel's choice of configuration, if any
        const auto device = unconfigured.hostUsbDevice (DeviceMode::bootloader);
        // The kernel leaves this file empty while no configuration is active. The check asks for
        // listed too, because an empty text alone would not show that the device was on the bus.
        const auto active = ConfigfsTree::read (device + "/bConfigurationValue");
        check ("on the bus without an active configuration", listed && active.empty(), "bConfigurationValue \"" + active + "\"");

        UsbHost usb;
        // The -1 stands for a device that was never listed; usbError prints it as LIBUSB_ERROR_IO.
        const int claim = waitFor ([&] { return usb.isListed(); }, appearanceTimeoutMs) ? usb.openUnconfigured() : -1;
        uint32_t word = 0;
        // A failed opening is passed on as the result, so the check fails with its code and no
        // transfer is tried.
        const int rc = claim == 0 ? usb.exchange (BP::queryModel, word) : claim;
        check ("claim fails, set configuration 1 and claim work, then an exchange",
               rc == 0 && word == modelReply && unconfigured.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs),
               "claim first " + usbError (usb.firstClaim) + ", then " + usbError (rc));
        // Gives up the interface so that the program below can claim it.
        usb.close();

        if (cli.isNotEmpty())
        {
            // Unconfigured again for the program: a new appearance.
            unconfigured.device().plugIn (DeviceMode::bootloader);
            check ("plugged in again", unconfigured.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
            runProgram (cli, { "status", "--json" });
        }
    }

    section ("a second device with the same tag starts clean");
    {
        // Another model under the tag and UDC just used: if the earlier gadgets had left items or
        // their names behind, the start or the port name checked below would show it.
        GadgetDevice again (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader), udc, tag);
        juce::String problem;
        check ("starts", again.start (problem), problem);
        check ("visible in bootloader mode", again.waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
        again.device().plugIn (DeviceMode::normal);
        check ("re-plugged in normal mode as " + again.hostPortName(),
               again.waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs) &&
                   again.hostPortName() == "Quillo II:Quillo II MIDI 1");
    }
    check ("nothing left behind", nothingLeft (tag.toStdString()));

    std::printf ("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
