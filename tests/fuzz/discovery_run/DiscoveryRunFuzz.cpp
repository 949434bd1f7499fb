// Device discovery as the update check runs it (detection over raw USB, then
// over USB-MIDI, the old-bootloader and several-devices checks) and as the
// job repeats it before it starts, against a Tempivox and a Quillo II whose
// every answer comes from the input.
//
// Input: one byte for the devices' modes (two bits each, Tempivox first:
// normal, bootloader, absent, absent), then the answer script (AnswerScript).

#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/device_answers/ScriptedDevices.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdateMessages.h"

namespace
{
using namespace Larkspur;
using Fuzz::ScriptedDevices;

constexpr int modeBits = 2;
constexpr uint8_t modeMask = 0x03;

DeviceMode modeFrom (uint8_t bits)
{
    switch (bits & modeMask)
    {
        case 0:
            return DeviceMode::normal;
        case 1:
            return DeviceMode::bootloader;
        default:
            return DeviceMode::absent;
    }
}

/** What a device found without a misleading answer must be: one that is
    plugged in, with the firmware it holds. */
bool isTrueFind (int32_t model, uint16_t version, DeviceMode tempivoxMode, DeviceMode quilloMode)
{
    if (model == Tempivox)
        return tempivoxMode != DeviceMode::absent && version == ScriptedDevices::tempivoxVersion;

    if (model == QuilloII)
        return quilloMode != DeviceMode::absent && version == ScriptedDevices::quilloVersion;

    return false;
}

void checkFailure (const FirmwareUpgrader& upgrader) { LARKSPUR_FUZZ_CHECK (upgrader.getLastError().isNotEmpty()); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& devices = ScriptedDevices::get();
    const uint8_t setup = size > 0 ? data[0] : 0;
    const auto tempivoxMode = modeFrom (setup);
    const auto quilloMode = modeFrom (static_cast<uint8_t> (setup >> modeBits));
    devices.start (tempivoxMode, quilloMode, size > 0 ? data + 1 : nullptr, size > 0 ? size - 1 : 0);

    {
        FirmwareUpgrader upgrader (devices.environment(), nullptr, nullptr);
        const auto status = upgrader.getDeviceStatus();
        const auto& info = upgrader.getDeviceInfo();
        const bool misled = devices.script.hasMisled();

        if (! info.found)
        {
            checkFailure (upgrader);
            LARKSPUR_FUZZ_CHECK (status.model == Invalid);
            LARKSPUR_FUZZ_CHECK (status.detectedWithErrors == (upgrader.getLastError() != UpdateMessages::noDevice));

            // Nothing plugged in answers nothing.
            if (tempivoxMode == DeviceMode::absent && quilloMode == DeviceMode::absent)
                LARKSPUR_FUZZ_CHECK (upgrader.getLastError() == UpdateMessages::noDevice);
        }
        else
        {
            LARKSPUR_FUZZ_CHECK (status.model == Tempivox || status.model == QuilloII);
            LARKSPUR_FUZZ_CHECK (status.inBootloader == info.inBootloader);
            LARKSPUR_FUZZ_CHECK (! (status.inBootloader && status.hasOldBootloader));

            if (! misled)
            {
                LARKSPUR_FUZZ_CHECK (isTrueFind (status.model, status.firmwareVersion.getCode(), tempivoxMode, quilloMode));

                // Both devices answer the info request: none is taken for one
                // with an old bootloader.
                LARKSPUR_FUZZ_CHECK (! status.hasOldBootloader);

                if (status.multipleDevices)
                    LARKSPUR_FUZZ_CHECK (tempivoxMode != DeviceMode::absent && quilloMode != DeviceMode::absent);
            }

            // The job's first step: the same device, or a reason why not.
            if (! upgrader.checkDeviceUnchanged())
                checkFailure (upgrader);
            else if (! devices.script.hasMisled())
                LARKSPUR_FUZZ_CHECK (isTrueFind (
                    upgrader.getDeviceInfo().model, upgrader.getDeviceInfo().firmwareVersion, tempivoxMode, quilloMode));
        }
    }

    LARKSPUR_FUZZ_CHECK (devices.busLeftClean());
    return 0;
}
