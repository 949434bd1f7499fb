// A whole update of the largest firmware a file can hold (124 pages, 4-127)
// against a simulated Tempivox, at the production poll interval (200 ms):
//   build/bench/update_bench [transfer latency in us, default 1000] [runs, default 3]
//
// (a) No added latency: the host CPU the update costs, per exchange and in
//     all. Exchanges are counted by the device.
// (b) Every USB transfer blocks for the latency, 1 ms by default; an exchange
//     is a request transfer and a reply transfer, so its round trip is twice
//     that. The wall time of the device-facing part against the protocol's
//     lower bound: its exchanges times the round trip, plus the engine's two
//     poll steps.
//
// The device-facing part runs from the start of verification (the
// enter-bootloader request) to the device found again on MIDI with the new
// version; the HTTP fetches before it are timed apart. The device takes
// 50 ms for each mode change, less than one poll step, so the engine's own
// waits are exactly the two poll steps before it first looks for the
// bootloader and for the restarted device. The time spent inside transfers
// is summed apart, so the host's lateness in the modelled waits shows apart
// from the updater's own time between transfers.

#include "firmware/FirmwareFileFormat.h"
#include "tests/support/NoForeignDisplay.h"
#include "tests/support/UpdateRig.h"
#include "update/UpdateMessages.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

using namespace Larkspur;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr const char* installedVersion = "1.4";
constexpr const char* newVersion = "1.5";
constexpr uint16_t installedVersionCode = 0x0084;
constexpr uint16_t newVersionCode = 0x0085;
constexpr int modeChangeMs = 50;
constexpr int defaultLatencyUs = 1000;
constexpr int defaultRuns = 3;

/** Mode changes the engine waits a poll step for before it first looks. */
constexpr int prescribedPollSteps = 2;
constexpr int transfersPerExchange = 2;

double cpuSeconds (clockid_t clock)
{
    timespec t{};
    clock_gettime (clock, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1e-9;
}

/** The simulated bus, with the time spent inside bulk transfers summed up:
    what the modelled latency really cost on this host, scheduler lateness
    included, as against what the updater spends between transfers. */
class TransferClock final : public UsbBus
{
public:
    explicit TransferClock (UsbBus& b) : bus (b) {}

    int init() override { return bus.init(); }
    void exit() override { bus.exit(); }
    ssize_t getDeviceList (libusb_device*** list) override { return bus.getDeviceList (list); }
    void freeDeviceList (libusb_device** list, int unref) override { bus.freeDeviceList (list, unref); }
    int getDeviceDescriptor (libusb_device* d, libusb_device_descriptor* desc) override
    {
        return bus.getDeviceDescriptor (d, desc);
    }
    uint8_t getBusNumber (libusb_device* d) override { return bus.getBusNumber (d); }
    int getPortNumbers (libusb_device* d, uint8_t* ports, int length) override { return bus.getPortNumbers (d, ports, length); }
    int open (libusb_device* d, libusb_device_handle** h) override { return bus.open (d, h); }
    void close (libusb_device_handle* h) override { bus.close (h); }
    int claimInterface (libusb_device_handle* h, int i) override { return bus.claimInterface (h, i); }
    int releaseInterface (libusb_device_handle* h, int i) override { return bus.releaseInterface (h, i); }
    int getConfiguration (libusb_device_handle* h, int* c) override { return bus.getConfiguration (h, c); }
    int setConfiguration (libusb_device_handle* h, int c) override { return bus.setConfiguration (h, c); }
    int clearHalt (libusb_device_handle* h, unsigned char endpoint) override { return bus.clearHalt (h, endpoint); }

    int bulkTransfer (libusb_device_handle* h,
                      unsigned char endpoint,
                      unsigned char* data,
                      int length,
                      int* transferred,
                      unsigned int timeoutMs) override
    {
        const auto start = Clock::now();
        const auto result = bus.bulkTransfer (h, endpoint, data, length, transferred, timeoutMs);
        nanosInside += std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
        ++transfers;
        return result;
    }

    AccessRefusal accessRefusal() const override { return bus.accessRefusal(); }
    DriverRefusalRecord& driverRefusals() override { return bus.driverRefusals(); }

    double secondsInside() const { return static_cast<double> (nanosInside.load()) * 1e-9; }
    int transferCount() const { return transfers.load(); }

private:
    UsbBus& bus;
    std::atomic<int64_t> nanosInside{ 0 };
    std::atomic<int> transfers{ 0 };
};

struct Mark
{
    Clock::time_point wall;
    double processCpu = 0;
    double threadCpu = 0;
    int exchanges = 0;
    double inTransfers = 0;
    int transfers = 0;
};

struct Span
{
    double wall = 0, processCpu = 0, threadCpu = 0;
    int exchanges = 0;
    double inTransfers = 0;
    int transfers = 0;
};

Span between (const std::optional<Mark>& from, const std::optional<Mark>& to)
{
    if (! from || ! to)
        return {};

    return { std::chrono::duration<double> (to->wall - from->wall).count(),
             to->processCpu - from->processCpu,
             to->threadCpu - from->threadCpu,
             to->exchanges - from->exchanges,
             to->inTransfers - from->inTransfers,
             to->transfers - from->transfers };
}

struct Run
{
    bool success = false;
    juce::String problem;
    double wholeWall = 0, wholeCpu = 0;
    int wholeExchanges = 0, wholeTransfers = 0;
    Span deviceFacing, programming;
};

juce::MemoryBlock largestFirmware()
{
    FirmwareFileWriter writer;
    juce::MemoryBlock iv (FirmwareFileFormat::ivSize, true);
    writer.setModel (static_cast<uint16_t> (Tempivox)).setVersionCode (newVersionCode).setInitialisationVector (iv);

    for (auto page = FirmwareFileFormat::firstPage; page <= FirmwareFileFormat::lastPage; ++page)
        writer.addPage (page, FirmwareFileWriter::patternPage (page));

    return writer.build();
}

Run runUpdate (std::chrono::microseconds latency)
{
    Simulation sim;
    auto& device = sim.addDevice (
        SimulatedDeviceSettings::tempivox (installedVersionCode).withModeChangeDelays (modeChangeMs, modeChangeMs));
    sim.usb().setTransferLatency (latency);
    TransferClock clock (sim.usb());

    Testing::FirmwareServer server;
    server.publish (Tempivox, installedVersion, { 4, 5 });
    const auto file = largestFirmware();
    server.publishFile (Tempivox, newVersion, file);

    Run run;
    bool done = false;
    FirmwareUpgrader upgrader (
        UpdaterEnvironment (sim.midi(), clock).withFirmwareServerUrl (server.getBaseUrl()),
        [&] (bool success, juce::String error)
        {
            run.success = success;
            run.problem = error;
            done = true;
        },
        nullptr);

    std::optional<Mark> verifyStart, programStart, programEnd, found;
    const auto mark = [&]
    {
        return Mark{
            Clock::now(),
            cpuSeconds (CLOCK_PROCESS_CPUTIME_ID),
            cpuSeconds (CLOCK_THREAD_CPUTIME_ID),
            device.usbRequestCount(),
            clock.secondsInside(),
            clock.transferCount(),
        };
    };

    // Called on the job's thread, at each progress step.
    upgrader.setProgressObserver (
        [&] (double progress)
        {
            const auto status = upgrader.getStatusMessage();

            if (! verifyStart && status == UpdateMessages::verifying (newVersion))
                verifyStart = mark();
            else if (! programStart && status == UpdateMessages::updating (newVersion))
                programStart = mark();
            else if (status == UpdateMessages::updating (newVersion) && progress >= 1.0)
                programEnd = mark();
            else if (status == UpdateMessages::waitingForRestart && progress >= 1.0)
                found = mark();
        });

    const auto wallStart = Clock::now();
    const auto cpuStart = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);

    upgrader.detectDevice (false);
    upgrader.fetchFirmwareList();
    upgrader.startFirmwareUpdateWithoutWindow (newVersion);

    while (upgrader.pollJobWithoutWindow())
    {
    }

    run.wholeWall = std::chrono::duration<double> (Clock::now() - wallStart).count();
    run.wholeCpu = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    run.wholeExchanges = device.usbRequestCount();
    run.wholeTransfers = clock.transferCount();
    run.deviceFacing = between (verifyStart, found);
    run.programming = between (programStart, programEnd);

    if (! done || ! run.success)
        run.problem = "the update failed: " + run.problem;
    else if (const auto difference = Testing::differenceFromFirmware (device, file); difference.isNotEmpty())
        run.problem = "the update claims success, but " + difference;
    else if (! found)
        run.problem = "the device was never reported found again";

    return run;
}

double micros (double seconds, int count) { return count > 0 ? seconds * 1e6 / count : 0.0; }
} // namespace

int main (int argc, char** argv)
{
    Testing::avoidForeignDisplay();
    const auto latencyUs = argc > 1 ? std::max (1, std::atoi (argv[1])) : defaultLatencyUs;
    const auto runs = argc > 2 ? std::max (1, std::atoi (argv[2])) : defaultRuns;
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto pollSeconds = UpdaterEnvironment::defaultPollIntervalMs / 1000.0;

    std::printf ("Whole update of a %u-page firmware, Tempivox %s -> %s, poll interval %d ms, mode changes %d ms\n\n",
                 FirmwareFileFormat::maxPageCount,
                 installedVersion,
                 newVersion,
                 UpdaterEnvironment::defaultPollIntervalMs,
                 modeChangeMs);

    std::printf ("(a) no added latency; CPU = CLOCK_PROCESS_CPUTIME_ID (every thread: job, simulated device,\n"
                 "    MIDI, HTTP) and CLOCK_THREAD_CPUTIME_ID of the job's thread (engine, link and the simulated\n"
                 "    bus and device it calls into)\n");

    for (int i = 0; i < runs; ++i)
    {
        const auto r = runUpdate (std::chrono::microseconds (0));

        if (r.problem.isNotEmpty())
        {
            std::printf ("    run %d: %s\n", i + 1, r.problem.toRawUTF8());
            return 1;
        }

        std::printf ("    run %d: whole update        %5d exchanges (%d transfers)  process CPU %7.1f ms = %5.1f us/exchange"
                     "   wall %6.0f ms\n",
                     i + 1,
                     r.wholeExchanges,
                     r.wholeTransfers,
                     r.wholeCpu * 1e3,
                     micros (r.wholeCpu, r.wholeExchanges),
                     r.wholeWall * 1e3);
        std::printf ("           device-facing part  %5d exchanges  process CPU %7.1f ms = %5.1f us/exchange,"
                     " job thread %5.1f us/exchange\n",
                     r.deviceFacing.exchanges,
                     r.deviceFacing.processCpu * 1e3,
                     micros (r.deviceFacing.processCpu, r.deviceFacing.exchanges),
                     micros (r.deviceFacing.threadCpu, r.deviceFacing.exchanges));
        std::printf ("           programming pass    %5d exchanges  process CPU %7.1f ms = %5.1f us/exchange,"
                     " job thread %5.1f us/exchange\n",
                     r.programming.exchanges,
                     r.programming.processCpu * 1e3,
                     micros (r.programming.processCpu, r.programming.exchanges),
                     micros (r.programming.threadCpu, r.programming.exchanges));
    }

    std::printf ("\n(b) every bulk transfer blocks %d us: an exchange's round trip is %d us\n"
                 "    lower bound = device-facing exchanges x round trip + %d poll steps x %d ms\n",
                 latencyUs,
                 latencyUs * transfersPerExchange,
                 prescribedPollSteps,
                 UpdaterEnvironment::defaultPollIntervalMs);

    for (int i = 0; i < runs; ++i)
    {
        const auto r = runUpdate (std::chrono::microseconds (latencyUs));

        if (r.problem.isNotEmpty())
        {
            std::printf ("    run %d: %s\n", i + 1, r.problem.toRawUTF8());
            return 1;
        }

        const auto& span = r.deviceFacing;
        const auto roundTrip = latencyUs * transfersPerExchange * 1e-6;
        const auto bound = span.exchanges * roundTrip + prescribedPollSteps * pollSeconds;
        const auto lateness = span.inTransfers - span.transfers * latencyUs * 1e-6;
        const auto outside = span.wall - span.inTransfers - prescribedPollSteps * pollSeconds;
        std::printf ("    run %d: device-facing part %d exchanges, %d transfers: wall %.1f ms, lower bound %.1f ms,"
                     " ratio %.4f\n",
                     i + 1,
                     span.exchanges,
                     span.transfers,
                     span.wall * 1e3,
                     bound * 1e3,
                     span.wall / bound);
        std::printf ("           inside transfers %.1f ms (%.1f us late each); between them, beyond the poll steps,"
                     " %.1f ms (%.1f us per exchange);\n"
                     "           ratio without the transfers' lateness %.4f; HTTP and detection before: %.0f ms\n",
                     span.inTransfers * 1e3,
                     micros (lateness, span.transfers),
                     outside * 1e3,
                     micros (outside, span.exchanges),
                     (span.wall - lateness) / bound,
                     (r.wholeWall - span.wall) * 1e3);
    }

    return 0;
}
