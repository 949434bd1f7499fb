#pragma once

#include "signing/MinisignPublicKey.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace Larkspur
{
/** Command line of the catalogue server. */
struct ServeOptions
{
    bool help = false;
    juce::File root;
    int port = 0;
    juce::String basePath{ "/" };
    bool verbose = false;

    /** Write the folder's list files and exit, for the maker to sign. */
    bool writeLists = false;

    /** The maker's key: the folder is served only when every file and list
        carries a valid signature of it. */
    std::optional<MinisignPublicKey> publicKey;

    /** Check the signatures and exit instead of serving. */
    bool checkOnly = false;

    /** Parses the arguments after the program name; error is set on a bad
        command line. */
    static ServeOptions parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();

    static constexpr int maxPort = 65535;
};
} // namespace Larkspur
