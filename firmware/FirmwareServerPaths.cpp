#include "firmware/FirmwareServerPaths.h"

namespace Larkspur
{
juce::String firmwareDeviceName (int64_t model)
{
    switch (normaliseModel (model))
    {
        case Tempivox:
            return "tempivox";
        case QuilloII:
            return "quillo2";
        default:
            return "invalid";
    }
}

juce::String firmwareFilePath (int64_t model, const FirmwareVersion& version)
{
    juce::String path;

    if (version.isBeta())
        path << "beta/";
    else if (version.isAlpha())
        path << "alpha/";

    path << "firmware-" << firmwareDeviceName (model) << "-" << version.getText() << ".fw";
    return path;
}

juce::String firmwareListQuery (int64_t model, bool includeBeta, bool includeAlpha)
{
    juce::String query;
    query << "?deviceid=" << juce::String (model);

    if (includeBeta)
        query << "&beta=1";

    if (includeAlpha)
        query << "&alpha=1";

    return query;
}
} // namespace Larkspur
