#pragma once

#include <array>

namespace Larkspur::Cli
{
/** What larkspur-update answers to the shell. The failure classes follow
    sysexits.h (64 and up); the low codes tell a script what it found. */
enum ExitCode : int
{
    exitOk = 0,             ///< done; check: an update is available
    exitNothingToDo = 1,    ///< up to date, or nothing to recover
    exitNoDevice = 2,       ///< no device connected
    exitSeveralDevices = 3, ///< more than one device connected
    exitOldBootloader = 4,  ///< the device's bootloader must be upgraded first
    exitNotConfirmed = 5,   ///< the question before writing was answered no, or could not be asked
    exitNotSigned = 6,      ///< the firmware list or file lacks the maker's valid signature; nothing was written
    exitUsage = 64,         ///< EX_USAGE: bad command line, or a downgrade not asked for
    exitDataError = 65,     ///< EX_DATAERR: a bad firmware or audio file, a version that is not published
    exitNoInput = 66,       ///< EX_NOINPUT: a file that is missing or cannot be read
    exitUnavailable = 69,   ///< EX_UNAVAILABLE: the firmware server or the network
    exitSoftware = 70,      ///< EX_SOFTWARE: the program could not set itself up
    exitDeviceIo = 74,      ///< EX_IOERR: the device did not answer properly, or the job failed on it (also: pulled mid-write)
    exitTryAgain = 75,      ///< EX_TEMPFAIL: the device changed before anything was written, or is not free yet
    exitNoPermission = 77,  ///< EX_NOPERM: the system does not let the program open the device in bootloader mode
    exitStopped = 130,      ///< stopped by Ctrl-C or a signal before anything was written (128 + SIGINT)
};

struct ExitCodeDescription
{
    ExitCode code;
    const char* meaning;
};

/** Every code with its meaning, for --help and the README. */
inline constexpr std::array<ExitCodeDescription, 16> exitCodeDescriptions{ {
    { exitOk, "success; for check: an update is available" },
    { exitNothingToDo,
      "nothing to do: up to date or newer, no older version to go back to, or no device in bootloader mode to recover" },
    { exitNoDevice, "no device connected" },
    { exitSeveralDevices, "several devices connected" },
    { exitOldBootloader, "the device has an old bootloader, which must be upgraded first" },
    { exitNotConfirmed, "not confirmed: answered no, or no terminal to ask on (or --json) and no --yes" },
    { exitNotSigned, "not signed by Larkspur: the firmware list or file lacks the maker's valid signature; nothing was written" },
    { exitUsage, "usage error: bad command, option or value, or a downgrade without --allow-older" },
    { exitDataError, "data error: a bad firmware or audio file, a file for another model, or a version not published" },
    { exitNoInput, "a file is missing or cannot be read" },
    { exitUnavailable, "the firmware server cannot be reached, or its list or file cannot be downloaded" },
    { exitSoftware, "internal error: the program could not set itself up" },
    { exitDeviceIo,
      "the device did not answer properly, or the job failed on the device; one disconnected while being written is left "
      "half-written: plug it in again and run recover" },
    { exitTryAgain,
      "try again: the device changed, was disconnected or restarted before anything was written (start over), another "
      "program holds it in bootloader mode (close that program first), or Windows is still setting it up (wait a few "
      "seconds)" },
    { exitNoPermission, "no permission to open the device in bootloader mode (Linux: the udev rule is missing, or run as root)" },
    { exitStopped, "stopped by Ctrl-C, SIGQUIT, SIGTERM or SIGHUP before anything was written; the device keeps its firmware" },
} };

/** The meaning of a code, for a failure that has no words of its own. */
inline const char* exitCodeMeaning (int code)
{
    for (const auto& entry : exitCodeDescriptions)
        if (entry.code == code)
            return entry.meaning;

    return "failed";
}
} // namespace Larkspur::Cli
