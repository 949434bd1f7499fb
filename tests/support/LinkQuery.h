#pragma once

#include "device/MIDISysExComm.h"
#include "simulator/SimulatedDeviceSettings.h"

#include <cstdint>

namespace Larkspur::Testing
{
/** One queryDeviceInfo and what it wrote; the outputs start as values no
    device reports, so a failed query visibly leaves them alone. */
struct Query
{
    bool ok;
    uint16_t version;
    int32_t model;
};

inline Query query (MIDISysExComm& link)
{
    Query q{ false, 0xABCD, 77 };
    q.ok = link.queryDeviceInfo (q.version, q.model);
    return q;
}

/** Both ports of the device under one name. */
inline SimulatedDeviceSettings named (SimulatedDeviceSettings settings, const juce::String& name)
{
    return settings.withPortNames (name, name);
}
} // namespace Larkspur::Testing
