// The update job from its device check to the confirmation of the new
// version, and its recovery after a failure, against a Tempivox whose every
// answer comes from the input. The firmware file is loaded as a download
// leaves it; the device was found honestly, as the update check found it.
//
// Input: one byte of setup (bit 0: the device starts in its bootloader; bit
// 1: the recovery hears honest answers; bits 2-3: which file; bit 4: the
// bootloader takes no request while a reply of its waits unread), then the
// answer script (AnswerScript).

#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareVersion.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/device_answers/ScriptedDevices.h"
#include "tests/support/FirmwareFixtures.h"
#include "tests/support/UpdateRig.h"
#include "update/FirmwareUpgrader.h"

#include <array>

namespace
{
using namespace Larkspur;
using Fuzz::ScriptedDevices;

constexpr const char* targetVersion = "1.5";
constexpr uint8_t startsInBootloaderBit = 0x01;
constexpr uint8_t honestRecoveryBit = 0x02;
constexpr int fileShift = 2;
constexpr uint8_t fileBits = 0x03;
constexpr int fileChoices = 3;
constexpr uint8_t busyUntilReadBit = 0x10;
constexpr int settleMs = 1000;

/** Files of one, two and three pages of the Tempivox's span, the last with
    its final page. */
const std::array<juce::MemoryBlock, 3>& files()
{
    static const std::array<juce::MemoryBlock, 3> built{
        Testing::validWriter (Tempivox, targetVersion, { 4 }).build(),
        Testing::validWriter (Tempivox, targetVersion, { 4, 17 }).build(),
        Testing::validWriter (Tempivox, targetVersion, { 4, 5, 31 }).build(),
    };
    return built;
}

/** The firmware held as a successful download leaves it. */
void load (FirmwareUpgrader& upgrader, const juce::MemoryBlock& file)
{
    FirmwareVersion version;
    LARKSPUR_FUZZ_CHECK (version.fromText (targetVersion));
    const FirmwareEntry entry{ version, FirmwareFile::digestOf (file) };
    LARKSPUR_FUZZ_CHECK (upgrader.getFirmwareList().getFile().load (file, entry, Tempivox) == FileFetchResult::ok);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& devices = ScriptedDevices::get();
    auto& device = devices.tempivox;
    const uint8_t setup = size > 0 ? data[0] : 0;
    const bool honestRecovery = (setup & honestRecoveryBit) != 0;
    const auto& file = files()[static_cast<size_t> (((setup >> fileShift) & fileBits) % fileChoices)];

    devices.start (
        (setup & startsInBootloaderBit) != 0 ? DeviceMode::bootloader : DeviceMode::normal, DeviceMode::absent, nullptr, 0);
    device.faults().busyUntilReplyRead ((setup & busyUntilReadBit) != 0);

    {
        FirmwareUpgrader upgrader (devices.environment(), nullptr, nullptr);
        LARKSPUR_FUZZ_CHECK (upgrader.detectDevice (false));
        load (upgrader, file);
        devices.script.reset (size > 0 ? data + 1 : nullptr, size > 0 ? size - 1 : 0);

        // The job's run: the device check, then the update after its
        // download; the recovery only for a device that passed the check.
        const bool unchanged = upgrader.checkDeviceUnchanged();

        if (unchanged)
            upgrader.installFirmware (targetVersion);

        const bool success = unchanged && upgrader.hasSucceeded();
        const bool misled = devices.script.hasMisled();

        if (! success)
            LARKSPUR_FUZZ_CHECK (upgrader.getLastError().isNotEmpty());

        // Whatever the answers, a success is a device found running its
        // firmware, never one answering from its bootloader.
        if (success)
            LARKSPUR_FUZZ_CHECK (! upgrader.getDeviceInfo().inBootloader);

        // Without a misleading answer, success is a device that holds the
        // file, version included, and runs it.
        if (success && ! misled)
        {
            LARKSPUR_FUZZ_CHECK (Testing::differenceFromFirmware (device, file).isEmpty());
            LARKSPUR_FUZZ_CHECK (device.waitUntilSettled (settleMs));
            LARKSPUR_FUZZ_CHECK (device.mode() == DeviceMode::normal);
        }

        if (unchanged && ! success)
        {
            if (honestRecovery)
                devices.script.finish();

            const auto error = upgrader.getLastError();
            LARKSPUR_FUZZ_CHECK (device.waitUntilSettled (settleMs));
            const bool inBootloader = device.mode() == DeviceMode::bootloader;
            const auto restarts = device.restartCount();

            upgrader.runRecovery();

            // The first failure stays the message.
            LARKSPUR_FUZZ_CHECK (upgrader.getLastError() == error);

            // A device left in its bootloader is asked to restart whenever it
            // answers honestly, even with an endpoint left stalled or a
            // reply left unread.
            if (honestRecovery && inBootloader)
                LARKSPUR_FUZZ_CHECK (device.restartCount() > restarts);
        }
    }

    LARKSPUR_FUZZ_CHECK (devices.busLeftClean());
    return 0;
}
