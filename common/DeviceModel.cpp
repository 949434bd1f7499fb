#include "common/DeviceModel.h"

namespace Larkspur
{
int32_t normaliseModel (int64_t code) noexcept
{
    return (code == Tempivox || code == QuilloII) ? static_cast<int32_t> (code) : Invalid;
}

juce::String modelName (int64_t code)
{
    switch (normaliseModel (code))
    {
        case Tempivox:
            return "Tempivox";
        case QuilloII:
            return "Quillo II";
        default:
            return "Invalid";
    }
}
} // namespace Larkspur
