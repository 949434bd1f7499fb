/*
 * Builds the names, paths and queries that are appended to a server's base URL, and decides which
 * base URLs may be contacted. The functions keep no state. An unknown model is no error here: it
 * gets the device name "invalid", while the list query sends the number as it was given.
 */
#include "firmware/FirmwareServerPaths.h"

namespace Larkspur
{
namespace
{
const juce::String httpsScheme ("https://");
const juce::String loopbackHttp ("http://127.0.0.1");
constexpr int maxPortDigits = 5;
} // namespace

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

// The list's signature is fetched and checked under this name, so the suffix order matters:
// Tempivox with both flags gives "firmware-tempivox-beta-alpha.fwlist".
juce::String firmwareListName (int64_t model, bool includeBeta, bool includeAlpha)
{
    juce::String name;
    name << "firmware-" << firmwareDeviceName (model);

    if (includeBeta)
        name << "-beta";

    if (includeAlpha)
        name << "-alpha";

    return name + ".fwlist";
}

bool isAcceptedServerUrl (const juce::String& baseUrl)
{
    // The comparison is case-sensitive, so a scheme in capitals is refused.
    if (baseUrl.startsWith (httpsScheme))
        return true;

    if (! baseUrl.startsWith (loopbackHttp))
        return false;

    auto rest = baseUrl.substring (loopbackHttp.length());

    // A rest of ":8080/fw/" loses its port here and leaves "/fw/", which passes the last test.
    if (rest.startsWithChar (':'))
    {
        const auto port = rest.substring (1).initialSectionContainingOnly ("0123456789");

        if (port.isEmpty() || port.length() > maxPortDigits)
            return false;

        rest = rest.substring (1 + port.length());
    }

    // Anything else after the address would make it part of another host
    // ("127.0.0.1.example") or a user name ("127.0.0.1:80@example").
    return rest.isEmpty() || rest.startsWithChar ('/');
}
} // namespace Larkspur
