/*
 * Gives the port interfaces their virtual destructors, defined here with default bodies.
 */
#include "device/platform/MidiPorts.h"

namespace Larkspur
{
MidiPorts::Output::~Output() = default;
MidiPorts::Input::~Input() = default;
MidiPorts::ListConnection::~ListConnection() = default;
MidiPorts::~MidiPorts() = default;
} // namespace Larkspur
