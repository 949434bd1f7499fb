/*
 * Hands the command line to PackCommand as UTF-8 strings, then passes its collected output, errors
 * and exit code on.
 */
#include "tools/PackCommand.h"

#include <iostream>

int main (int argc, char** argv)
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto outcome = Larkspur::PackCommand::run (arguments);
    std::cout << outcome.output;
    std::cerr << outcome.errors;
    return outcome.exitCode;
}
