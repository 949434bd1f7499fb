// The command line, unmodified, against the simulated devices presented as
// real USB devices: snd-usb-audio and the ALSA sequencer in normal mode,
// usbfs and udevd in bootloader mode, a real disconnect and re-enumeration
// at every mode change.
#include "tests/realstack/RealStackRig.h"

#include "device/BootloaderLink.h"
#include "device/BootloaderProtocol.h"
#include "device/platform/LibusbBus.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;

namespace
{
// The expected exit codes are written as numbers rather than taken from the program's own
// definitions, so renumbering them there fails these cases.
constexpr int exitOk = 0;
constexpr int exitSeveralDevices = 3;
constexpr int exitTryAgain = 75;

// Without a version the device holds the installed firmware. Passing invalidVersionCode instead
// gives one that has no complete firmware, which is how the recover case gets a device that must
// be written.
SimulatedDeviceSettings tempivoxIn (DeviceMode mode, uint16_t version = versionCode (DemoWorld::installedVersion))
{
    return SimulatedDeviceSettings::tempivox (version).inMode (mode);
}

namespace BP = Larkspur::BootloaderProtocol;

// Indexing a juce::var by a property it does not have gives a void var, whose string is empty.
// Output without a "device" object therefore ends in a failed comparison that shows the empty
// value, not in a crash.
juce::String modeOf (const juce::var& report) { return report["device"]["mode"].toString(); }
juce::String firmwareOf (const juce::var& report) { return report["device"]["firmware"]["text"].toString(); }
} // namespace

TEST (RealStackCli, StatusReadsTheDeviceInEitherMode)
{
    struct Case
    {
        DeviceMode mode;
        const char* reportedMode;
    };

    for (const auto& c : { Case{ DeviceMode::normal, "normal" }, Case{ DeviceMode::bootloader, "bootloader" } })
    {
        SCOPED_TRACE (c.reportedMode);
        juce::String problem;
        // The gadget belongs to one pass of the loop, so it is gone before the next pass starts
        // its own. A failed ASSERT below leaves the whole test, not just this pass.
        auto gadget = startGadget (tempivoxIn (c.mode), problem);
        ASSERT_NE (gadget, nullptr) << problem;

        const auto run = GuestProgram::run ({ GuestPaths::updateProgram(), "status", "--json" }, programTimeoutMs);
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        EXPECT_EQ (modeOf (run.json()), c.reportedMode);
        EXPECT_EQ (firmwareOf (run.json()), DemoWorld::installedVersion);
        EXPECT_EQ (run.json()["device"]["model"].toString(), "Tempivox");
        // A status never moves the device.
        EXPECT_EQ (gadget->device().mode(), c.mode);
        // The mode alone would also match a device that went into its bootloader and came back, so
        // the requests are counted as well.
        EXPECT_EQ (gadget->device().enterBootloaderRequestCount(), 0);
    }
}

TEST (RealStackCli, CheckOffersTheNewestReleaseAndUpdateWritesItByteForByte)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto gadget = startGadget (tempivoxIn (DeviceMode::normal), problem);
    ASSERT_NE (gadget, nullptr) << problem;
    auto& device = gadget->device();

    // This check has to come before the update: it expects an upgrade on offer, which holds only
    // while the device still has the installed version.
    const auto check =
        GuestProgram::run ({ GuestPaths::loopbackUpdateProgram(), "check", "--json" }, programTimeoutMs, server.environment());
    EXPECT_EQ (check.exitCode, exitOk) << check.err;
    EXPECT_EQ (check.json()["action"].toString(), "upgrade");
    EXPECT_EQ (check.json()["latest"]["text"].toString(), DemoWorld::offeredVersion);

    const auto update = GuestProgram::run (
        { GuestPaths::loopbackUpdateProgram(), "update", "--yes", "--json" }, programTimeoutMs, server.environment());
    EXPECT_EQ (update.exitCode, exitOk) << update.err;
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::offeredVersion));
    // The stored version is a separate record and says nothing about the pages, so the flash
    // itself is compared with the release image. An empty string means no difference.
    EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
    EXPECT_EQ (device.enterBootloaderRequestCount(), 1);
    EXPECT_EQ (device.restartCount(), 1);

    // The device it came back as is the one a second check sees.
    const auto again =
        GuestProgram::run ({ GuestPaths::loopbackUpdateProgram(), "check", "--json" }, programTimeoutMs, server.environment());
    // The exit code of check tells the two answers apart: 0 above, with an upgrade on offer, and 1
    // here, where the device already runs the offered version.
    EXPECT_EQ (again.exitCode, 1) << again.err;
    EXPECT_EQ (again.json()["current"]["text"].toString(), DemoWorld::offeredVersion);
}

TEST (RealStackCli, RecoverRestartsADeviceWithFirmwareAndInstallsIntoOneWithout)
{
    // storedVersion both sets up the device and picks the flash checks at the end of the loop. A
    // valid version must survive recover unchanged, while invalidVersionCode must end as the
    // offered version. Either way the device restarts once.
    struct Case
    {
        const char* name;
        uint16_t storedVersion;
        const char* versionAfter;
        int restarts;
    };

    const Case cases[] = {
        { "with firmware", versionCode (DemoWorld::installedVersion), DemoWorld::installedVersion, 1 },
        { "without firmware", invalidVersionCode, DemoWorld::offeredVersion, 1 },
    };

    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String problem;
        auto gadget = startGadget (tempivoxIn (DeviceMode::bootloader, c.storedVersion), problem);
        ASSERT_NE (gadget, nullptr) << problem;
        auto& device = gadget->device();

        const auto run = GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), "recover", "--yes", "--json" }, programTimeoutMs, server.environment());
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        EXPECT_EQ (device.mode(), DeviceMode::normal);
        EXPECT_EQ (device.storedVersion(), versionCode (c.versionAfter));
        EXPECT_EQ (device.restartCount(), c.restarts);

        if (c.storedVersion == invalidVersionCode)
        {
            EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
        }
        else
        {
            // A device with firmware is only restarted: not a page touched.
            EXPECT_TRUE (device.programmedPageWords().isEmpty()) << device.programmedPageWords().size() << " pages programmed";
            EXPECT_TRUE (device.erasedPages().isEmpty()) << device.erasedPages().size() << " pages erased";
        }
    }
}

TEST (RealStackCli, ABootloaderAnotherProgramHoldsIsNamedAndLeftAlone)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto gadget = startGadget (tempivoxIn (DeviceMode::bootloader), problem);
    ASSERT_NE (gadget, nullptr) << problem;
    auto& device = gadget->device();
    // Both attempts go through this one lambda, so the only thing that differs between them is
    // whether the other program holds the interface.
    const auto recover = [&]
    {
        return GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), "recover", "--yes", "--json" }, programTimeoutMs, server.environment());
    };

    {
        // Another libusb program has the device open and interface 0 claimed:
        // usbfs answers the command line's claim with EBUSY.
        LibusbBus bus;
        // The link uses the bus, so it is declared after it and destroyed before it. Both end with
        // this block, which is what frees the interface for the second attempt; moving them out of
        // the block would keep it claimed.
        BootloaderLink otherProgram (bus);
        ASSERT_EQ (otherProgram.connect(), 0);

        const auto held = recover();
        EXPECT_EQ (held.exitCode, exitTryAgain) << held.err;
        EXPECT_TRUE (held.json()["error"].toString().contains (UpdateMessages::bootloaderInUse)) << held.out;
        EXPECT_EQ (device.mode(), DeviceMode::bootloader);
        EXPECT_EQ (device.restartCount(), 0);
    }

    // Once the other program has let go, the same command brings it back.
    const auto freed = recover();
    EXPECT_EQ (freed.exitCode, exitOk) << freed.err;
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.restartCount(), 1);
}

TEST (RealStackCli, ClickFromAWavFileIsWrittenAndTheDeviceComesBack)
{
    // One second of a short decaying tone at 44.1 kHz, 16-bit mono.
    const auto wav = GuestPaths::artifacts().getChildFile ("click.wav");
    {
        // JUCE opens an existing file for writing at its end, so a click.wav left by an earlier
        // run would otherwise stay in front of the new one.
        wav.deleteFile();
        juce::WavAudioFormat format;
        std::unique_ptr<juce::OutputStream> stream (wav.createOutputStream().release());
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        // A writer that was created owns the stream, so the unique_ptr must give it up or it would
        // be deleted twice. Until the check above has passed, the unique_ptr still frees it.
        stream.release();
        juce::AudioBuffer<float> buffer (1, 4410);

        // The amplitude starts at 0.8 and only falls, to about 0.29 at sample 600, so no sample
        // clips in 16 bits.
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, std::sin (i * 0.3f) * std::exp (-i / 600.0f) * 0.8f);

        // The writer completes the WAV header and closes the file when it is destroyed at the end
        // of this block, before the command line reads it.
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
    }

    juce::String problem;
    auto gadget = startGadget (tempivoxIn (DeviceMode::normal), problem);
    ASSERT_NE (gadget, nullptr) << problem;
    auto& device = gadget->device();

    constexpr int slot = 2;
    // Slots count from 0, so slot 2 starts two slots' worth of pages after the base page.
    const auto firstSlotPage = BP::customClickBasePage + BP::customClickSlotPages * static_cast<uint32_t> (slot);
    std::vector<juce::MemoryBlock> before;

    // Copied before the program runs, and indexed by page number for the comparison at the end.
    for (uint32_t page = 0; page < BP::flashPageCount; ++page)
        before.push_back (device.flashPage (static_cast<int> (page)));

    const auto run = GuestProgram::run (
        { GuestPaths::updateProgram(), "click", "--slot", juce::String (slot), wav.getFullPathName(), "--yes", "--json" },
        programTimeoutMs);
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::installedVersion));
    EXPECT_EQ (device.restartCount(), 1);

    // The slot's pages, each once and in order, and nothing else: the
    // firmware and the other slots are as they were.
    juce::Array<uint32_t> slotPages;

    for (uint32_t i = 0; i < BP::customClickSlotPages; ++i)
        slotPages.add (firstSlotPage + i);

    // Array equality covers length and order, so a page written twice, skipped or out of turn
    // fails here.
    EXPECT_EQ (device.programmedPageWords(), slotPages);
    EXPECT_TRUE (device.erasedPages().isEmpty());

    for (uint32_t page = 0; page < BP::flashPageCount; ++page)
    {
        const bool inSlot = page >= firstSlotPage && page < firstSlotPage + BP::customClickSlotPages;
        const bool unchanged = device.flashPage (static_cast<int> (page)) == before[page];
        // The two flags must be opposites. A slot page left as it was gives true and true, a
        // changed page elsewhere gives false and false, and both fail. This relies on the click
        // differing from what each slot page held before.
        EXPECT_NE (unchanged, inSlot) << "page " << page << (inSlot ? " of the slot was not written" : " was changed");
    }
}

TEST (RealStackCli, TwoDevicesAtOnceAreRefusedAndLeftAlone)
{
    juce::String problem;
    // Each gadget gets its own controller and tag, so both are attached when the program looks.
    auto first = startGadget (tempivoxIn (DeviceMode::normal), problem, "dummy_udc.0", "a");
    ASSERT_NE (first, nullptr) << problem;
    auto second = startGadget (SimulatedDeviceSettings::quilloII(), problem, "dummy_udc.1", "b");
    ASSERT_NE (second, nullptr) << problem;

    const auto run = GuestProgram::run ({ GuestPaths::updateProgram(), "status", "--json" }, programTimeoutMs);
    EXPECT_EQ (run.exitCode, exitSeveralDevices) << run.err;

    // Both are checked, since the refusal must hold whichever device the program finds first.
    for (auto* gadget : { first.get(), second.get() })
    {
        EXPECT_EQ (gadget->device().mode(), DeviceMode::normal);
        EXPECT_EQ (gadget->device().enterBootloaderRequestCount(), 0);
    }
}
