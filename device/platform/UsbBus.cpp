#include "device/platform/UsbBus.h"

namespace Larkspur
{
UsbBus::~UsbBus() = default;
} // namespace Larkspur
