#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
/** Device name used in firmware file names: "tempivox", "quillo2", or
    "invalid" for any other model code. */
juce::String firmwareDeviceName (int64_t model);

/** Path of a firmware file below the server's base URL, such as
    "firmware-tempivox-1.4.fw" or "beta/firmware-quillo2-1.5-beta.fw": betas
    live in "beta/", alphas in "alpha/", releases at the top. */
juce::String firmwareFilePath (int64_t model, const FirmwareVersion& version);

/** The name the list of a model and its flags is published under, such as
    "firmware-tempivox.fwlist" or "firmware-quillo2-beta-alpha.fwlist": its
    signature lies next to it as that name and ".minisig", and names it in
    its trusted comment, so that a list signed for betas cannot stand in for
    the list of releases (nor one model's for another's). */
juce::String firmwareListName (int64_t model, bool includeBeta, bool includeAlpha);

/** What a detached signature's address and file name add to its file's. */
inline constexpr const char* signatureSuffix = ".minisig";

/** The list query appended to the base URL: "?deviceid=<model>", then
    "&beta=1" and "&alpha=1" when asked for. */
juce::String firmwareListQuery (int64_t model, bool includeBeta, bool includeAlpha);

/** Whether the list and the files may be fetched from baseUrl. The list is
    the only thing that vouches for a file's digest, so it comes over HTTPS,
    whose certificate curl verifies. Plain HTTP is accepted for 127.0.0.1
    alone, where the demo and the tests run their servers without crossing a
    network; a host name such as "localhost" is not, since it is resolved. */
bool isAcceptedServerUrl (const juce::String& baseUrl);
} // namespace Larkspur
