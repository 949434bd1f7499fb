#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur::Cli
{
enum class Command
{
    none,
    help,
    programVersion,
    status,
    check,
    update,
    recover,
    click,
};

/** The command line, parsed. parse() never exits: a bad command line leaves
    its message in error. */
struct CliOptions
{
    Command command = Command::none;
    bool json = false;
    bool yes = false;

    /** update: --version V (a version text; with --file, the version the file must hold). */
    juce::String version;
    /** update: --file PATH. */
    juce::String firmwareFile;

    /** click: --slot N and the audio file. */
    int slot = 0;
    juce::String audioFile;

    /** --simulate[=STATE_FILE] and --scenario NAME. */
    bool simulate = false;
    juce::String stateFile;
    juce::String scenario;

    juce::String error;

    bool isValid() const noexcept { return error.isEmpty(); }

    static CliOptions parse (const juce::StringArray& arguments);
};
} // namespace Larkspur::Cli
