// The time of one SysEx round trip (info request out, info reply back) through
// the real JUCE and libasound to a simulated device behind the emulated ALSA
// sequencer, beside the same through the in-process simulated ports. The
// device answers at once, so the figures are the path's own cost. Needs
// umockdev-wrapper:
//   cmake --build build --target run_midi_round_trip_bench
// or: umockdev-wrapper build/bench/midi_round_trip_bench [round trips]

#include "device/MIDISysExComm.h"
#include "device/SysExProtocol.h"
#include "device/platform/JuceMidiPorts.h"
#include "simulator/Simulation.h"
#include "tests/alsaseq/UmockdevSequencer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

using namespace Larkspur;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int defaultRoundTrips = 300;
// Run before the clock is used, so first-time costs stay out of the figures. They still reach the
// sequencer, and main counts them when it averages the calls.
constexpr int warmUpRoundTrips = 10;
constexpr double percentHigh = 0.9;
constexpr int replyTimeoutMs = 2000;

struct Figures
{
    double median = 0, high = 0, worst = 0;
    int failures = 0;
};

/** Times each round trip on its own; the median is what one costs. */
Figures measure (int count, const std::function<bool()>& roundTrip)
{
    // The result is ignored here; failures count from the timed round trips on.
    for (int i = 0; i < warmUpRoundTrips; ++i)
        roundTrip();

    std::vector<double> micros;
    Figures figures;

    for (int i = 0; i < count; ++i)
    {
        const auto start = Clock::now();

        // A failed round trip keeps its time in the samples, so a timeout also shows up in the
        // worst figure.
        if (! roundTrip())
            ++figures.failures;

        micros.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
    }

    std::sort (micros.begin(), micros.end());
    // Needs at least one sample, which main ensures by raising the count to 1 or more.
    figures.median = micros[micros.size() / 2];
    // The index is rounded down: for 300 samples 0.9 x 299 is 269.1, so element 269 is taken. It
    // cannot pass the last element.
    figures.high = micros[static_cast<size_t> (percentHigh * static_cast<double> (micros.size() - 1))];
    figures.worst = micros.back();
    return figures;
}

void print (const char* path, const char* shape, const Figures& f)
{
    std::printf ("%-30s %-26s median %8.1f us   p90 %8.1f us   worst %8.1f us%s\n",
                 path,
                 shape,
                 f.median,
                 f.high,
                 f.worst,
                 f.failures > 0 ? "   (some round trips failed)" : "");
}

SimulatedDeviceSettings promptTempivox()
{
    auto settings = SimulatedDeviceSettings::tempivox();
    settings.midiReplyDelayMs = 0;
    return settings;
}

// The version and model are dropped; what counts is whether a reply came.
bool query (MIDISysExComm& link)
{
    uint16_t version = 0;
    int32_t model = 0;
    return link.queryDeviceInfo (version, model);
}

/** JUCE's own classes, without the link: send, and wait for the callback. */
struct Echo : juce::MidiInputCallback
{
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override
    {
        {
            const std::lock_guard lock (mutex);
            ++arrived;
        }

        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        wake.notify_all();
    }

    bool roundTrip (juce::MidiOutput& output, const juce::MidiMessage& request)
    {
        // The count is read before sending, and the lock is given up during the send so the
        // callback can get in. A reply that arrives before the wait begins is not lost: with 7
        // before and 8 now, the condition already holds. The content of the message is not looked
        // at, and a timeout returns false.
        std::unique_lock lock (mutex);
        const int before = arrived;
        lock.unlock();
        output.sendMessageNow (request);
        lock.lock();
        return wake.wait_for (lock, std::chrono::milliseconds (replyTimeoutMs), [&] { return arrived > before; });
    }

    std::mutex mutex;
    std::condition_variable wake;
    int arrived = 0;
};
} // namespace

int main (int argc, char** argv)
{
    // Text that is not a number reads as 0 and so becomes one round trip.
    const int count = argc > 1 ? std::max (1, std::atoi (argv[1])) : defaultRoundTrips;
    juce::ScopedJuceInitialiser_GUI juce;
    std::printf ("One SysEx round trip (8-byte info request, 10-byte reply), %d timed per figure\n", count);

    {
        Simulation sim;
        sim.addDevice (promptTempivox());
        MIDISysExComm link (sim.midi());

        if (! link.open())
        {
            std::printf ("in-process ports: no device\n");
            return 1;
        }

        print ("in-process SimulatedMidiPorts", "link query", measure (count, [&] { return query (link); }));
    }

    Simulation sim;
    auto& device = sim.addDevice (promptTempivox());
    // Declared after the simulation, so it is destroyed first, while the device attached to it
    // still exists.
    UmockdevSequencer sequencer;

    if (const auto problem = sequencer.getProblem(); problem.isNotEmpty())
    {
        std::printf ("umockdev: %s\n", problem.toRawUTF8());
        return 2;
    }

    sequencer.attach (device);

    {
        JuceMidiPorts midi;
        MIDISysExComm link (midi);

        if (! link.open())
        {
            std::printf ("emulated sequencer: the link does not open\n");
            return 1;
        }

        // Taken once the link is open, so the calls for opening are left out. The difference is
        // divided by timed and warm-up round trips together, 310 by default, since measure runs
        // both.
        const int before = sequencer.requestCount();
        print ("JUCE + libasound + umockdev", "link query", measure (count, [&] { return query (link); }));
        std::printf ("JUCE + libasound + umockdev: %.1f sequencer calls per round trip\n",
                     (sequencer.requestCount() - before) / static_cast<double> (count + warmUpRoundTrips));
    }

    {
        const auto id = sequencer.outputIdentifier (device);
        // Declared before the input that calls it, so it outlives that input.
        Echo echo;
        auto input = juce::MidiInput::openDevice (id, &echo);
        auto output = juce::MidiOutput::openDevice (id);

        if (input == nullptr || output == nullptr)
        {
            std::printf ("emulated sequencer: JUCE cannot open the ports\n");
            return 1;
        }

        input->start();
        // JUCE puts the SysEx start and end bytes round the data itself.
        const auto request = juce::MidiMessage::createSysExMessage (SysExProtocol::deviceInfoRequest.data(),
                                                                    static_cast<int> (SysExProtocol::deviceInfoRequest.size()));
        print ("JUCE + libasound + umockdev",
               "MidiOutput to callback",
               measure (count, [&] { return echo.roundTrip (*output, request); }));
        // Ends the callbacks before the ports and the echo go out of scope.
        input->stop();
    }

    return 0;
}
