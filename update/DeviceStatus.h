#pragma once

#include "common/DeviceModel.h"
#include "firmware/FirmwareVersion.h"

#include <cstdint>

namespace Larkspur
{
/** What the user interface needs to know about the connected device to
    decide what to tell the user. */
struct DeviceStatus
{
    int32_t model = Invalid;
    FirmwareVersion firmwareVersion;
    bool inBootloader = false;
    /** Answered only the legacy information request: its bootloader must be
        upgraded before its firmware. */
    bool hasOldBootloader = false;
    bool multipleDevices = false;
    /** Nothing was identified, but something answered: the failure is not
        "No device found". */
    bool detectedWithErrors = false;
};
} // namespace Larkspur
