/*
 * Creates each simulated device and attaches it to both transports.
 */
#include "simulator/Simulation.h"

namespace Larkspur
{
Simulation::Simulation() = default;
Simulation::~Simulation() = default;

SimulatedDevice& Simulation::addDevice (SimulatedDeviceSettings settings)
{
    // Each device has its own heap allocation, so references to it survive the vector growing.
    devices.push_back (std::make_unique<SimulatedDevice> (std::move (settings)));
    auto& device = *devices.back();
    midiPorts.attach (device);
    usbBus.attach (device);
    return device;
}

SimulatedDevice& Simulation::device (int index) { return *devices.at (static_cast<size_t> (index)); }
} // namespace Larkspur
