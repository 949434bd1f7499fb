// The time of one bootloader exchange (request out, status word back) through
// the real libusb to a simulated device behind umockdev, beside the same
// through the in-process simulated bus. Needs umockdev-wrapper:
//   cmake --build build --target run_usb_exchange_bench
// or: umockdev-wrapper build/bench/usb_exchange_bench [exchanges]

#include "device/BootloaderLink.h"
#include "device/platform/LibusbBus.h"
#include "simulator/Simulation.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace Larkspur;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int defaultExchanges = 1000;
constexpr int warmUpExchanges = 20;
constexpr double percentLow = 0.1;
constexpr double percentHigh = 0.9;

struct Figures
{
    // All three are in microseconds; low and high hold the 10th and 90th percentiles, not the
    // extremes.
    double median = 0, low = 0, high = 0;
    int failures = 0;
};

/** Times each exchange on its own; the median is what one costs. */
Figures measure (int count, const std::function<bool()>& exchange)
{
    // Warm-up results are dropped: these calls are neither timed nor counted as failures, so
    // first-use costs stay out of the figures.
    for (int i = 0; i < warmUpExchanges; ++i)
        exchange();

    std::vector<double> micros;
    Figures figures;

    for (int i = 0; i < count; ++i)
    {
        const auto start = Clock::now();

        // A failed exchange is still timed below, so its duration counts towards the median and
        // percentiles.
        if (! exchange())
            ++figures.failures;

        // The clock is read while the argument is built, before push_back runs, so growth of the
        // vector is not part of the time.
        micros.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
    }

    std::sort (micros.begin(), micros.end());
    // The cast rounds the rank down: with 1000 samples, 0.5 * 999 = 499.5 picks index 499, and 0.9
    // * 999 = 899.1 picks 899. There must be at least one sample, since size() - 1 would wrap on
    // an empty vector; main sees to that.
    const auto at = [&] (double fraction) { return micros[static_cast<size_t> (fraction * (micros.size() - 1))]; };
    figures.median = at (0.5);
    figures.low = at (percentLow);
    figures.high = at (percentHigh);
    return figures;
}

void print (const char* path, const char* shape, const Figures& f)
{
    std::printf ("%-26s %-22s median %8.1f us   p10 %8.1f us   p90 %8.1f us%s\n",
                 path,
                 shape,
                 f.median,
                 f.low,
                 f.high,
                 f.failures > 0 ? "   (some exchanges failed)" : "");
}

void run (const char* path, BootloaderLink& link, int count)
{
    uint16_t model = 0;
    print (path, "model query (4 + 4 B)", measure (count, [&] { return link.exchangeHalfWord (0x10, model) == Ok; }));

    // Chunk 0 always starts a page again, so it can be sent over and over.
    const std::array<uint32_t, 15> chunk{};
    uint32_t response = 0;
    // An exchange passes only when the link reports Ok and the device answers 0xC1.
    print (path,
           "page chunk (64 + 4 B)",
           measure (count, [&] { return link.exchangeBlock (0x70, chunk.data(), response) == Ok && response == 0xC1; }));
}
} // namespace

int main (int argc, char** argv)
{
    // atoi gives 0 for text that is no number, so such an argument, like a negative one, ends up
    // as 1 exchange.
    const int count = argc > 1 ? std::max (1, std::atoi (argv[1])) : defaultExchanges;
    std::printf ("One exchange, %d timed per figure\n", count);

    {
        Simulation sim;
        sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
        BootloaderLink link (sim.usb());

        if (link.connect() != 0)
        {
            std::printf ("in-process bus: no device\n");
            return 1;
        }

        run ("in-process SimulatedUsbBus", link, count);
    }

    {
        Simulation sim;
        auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
        UmockdevUsbBus bus;

        // Exit code 2 sets a umockdev that cannot run apart from a device that cannot be opened,
        // which is 1.
        if (const auto problem = bus.getProblem(); problem.isNotEmpty())
        {
            std::printf ("umockdev: %s\n", problem.toRawUTF8());
            return 2;
        }

        // The device must be attached before link.connect() looks for it through libusb.
        bus.attach (device);
        LibusbBus libusb;
        BootloaderLink link (libusb);

        if (link.connect() != 0)
        {
            std::printf ("umockdev: cannot open the device:%s\n", link.getSupportInfo().toRawUTF8());
            return 1;
        }

        // Taken after connecting, so the ioctls spent on opening the device are left out.
        const auto before = bus.nodeState (device);
        run ("real libusb + umockdev", link, count);
        const auto after = bus.nodeState (device);
        // run() measures two shapes, each with its warm-ups, and the ioctl counts include those:
        // 1000 exchanges give 2 * 1020 = 2040.
        const double exchanges = 2.0 * (count + warmUpExchanges);
        std::printf ("real libusb + umockdev: %.1f ioctls per exchange (%.1f of them reaps)\n",
                     (after.ioctls - before.ioctls) / exchanges,
                     (after.reaps - before.reaps) / exchanges);
    }

    return 0;
}
