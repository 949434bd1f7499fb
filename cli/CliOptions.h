#pragma once

#include "common/DeviceModel.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur::Cli
{
/** The commands, in the order the help and the messages list them. */
enum class Command
{
    none,
    help,
    status,
    check,
    versions,
    update,
    downgrade,
    recover,
    click,
};

/** The word that names a command on the command line ("" for none). */
const char* nameOf (Command command) noexcept;

/** The command line, parsed. parse() never exits and never throws: a bad
    command line leaves its message in error. */
struct CliOptions
{
    /** none when no command was named; help for --help, "help" or no
        arguments at all. */
    Command command = Command::none;

    bool json = false;
    bool yes = false;
    bool quiet = false;

    /** --version or -V was given: the program's version is printed, whatever
        else the line holds. Alone it is the whole request; with a command or
        a value it is also the usage error in error. */
    bool showVersion = false;

    /** update and downgrade: the VERSION argument, as canonical text (empty
        when none). With --file, the version the file must hold. */
    juce::String version;
    /** update: --file PATH. */
    juce::String firmwareFile;
    /** update and downgrade: --allow-older. */
    bool allowOlder = false;
    /** check, versions, update and downgrade: --beta. */
    bool beta = false;
    /** versions: --model, as a DeviceModel code; Invalid without it. */
    int32_t model = Invalid;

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
