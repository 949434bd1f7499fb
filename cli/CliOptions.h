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
    versions,
    update,
    downgrade,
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
    bool quiet = false;

    /** update and downgrade: the VERSION named. */
    juce::String version;
    /** update: --file PATH. */
    juce::String firmwareFile;

    /** update: --allow-older. */
    bool allowOlder = false;

    /** check, versions, update, downgrade: --beta. */
    bool beta = false;

    /** versions: --model NAME, Invalid when not given. */
    int32_t model = 0;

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
