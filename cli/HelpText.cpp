/*
 * Builds the texts for --help and --version as strings and leaves the printing to the caller. The
 * help is one long run of literals, into which the click formats, the click slot range and the
 * exit code table are filled from shared definitions. Those parts follow the code by themselves;
 * the rest of the wording has to be kept in step by hand.
 */
#include "cli/HelpText.h"

#include "audio/ClickSoundImport.h"
#include "cli/ExitCode.h"
#include "update/FirmwareUpgrader.h"

namespace Larkspur::Cli
{
// The flag only decides whether the block on testing aids appears; the rest of the text is the
// same in either case.
juce::String helpText (bool simulationBuiltIn)
{
    juce::String text;
    // The columns are made with spaces inside the literals: descriptions start after 14 characters
    // for commands and after 21 for options, and continuation lines repeat that indent. Nothing
    // here wraps, so a line that grows has to be broken by hand. The numbers in the click
    // paragraph are literals too, unlike the slot range, and belong together: 4096 samples / 48000
    // Hz = 85.3 ms.
    text << "Usage: larkspur-update [OPTIONS] COMMAND [ARGUMENTS]\n"
         << "       larkspur-update status\n"
         << "       larkspur-update check [--beta]\n"
         << "       larkspur-update versions [--model MODEL] [--beta]\n"
         << "       larkspur-update update [VERSION] [--beta] [--allow-older] [--yes]\n"
         << "       larkspur-update update --file PATH [VERSION] [--allow-older] [--yes]\n"
         << "       larkspur-update downgrade [VERSION] [--beta] [--yes]\n"
         << "       larkspur-update recover [--yes]\n"
         << "       larkspur-update click --slot N FILE [--yes]\n"
         << "\n"
         << "Updates the firmware of a Larkspur Tempivox or Quillo II connected over USB.\n"
         << "\n"
         << "Commands:\n"
         << "  status      what is connected: model, firmware, mode, old bootloader\n"
         << "  check       compare the firmware with the newest public firmware (with --beta: the\n"
         << "              newest, betas too); a newer firmware on the device is only reported\n"
         << "  versions    the published firmware, newest first, betas only with --beta; MODEL\n"
         << "              (tempivox or quillo2) lists a model's without asking any device\n"
         << "  update      install the newest public firmware (with --beta: the newest, betas too)\n"
         << "              when it is newer than the device's, or the published VERSION; a VERSION\n"
         << "              older than the device's needs --allow-older\n"
         << "  update --file\n"
         << "              install a firmware file from disk (no internet needed); VERSION makes\n"
         << "              sure the file holds it\n"
         << "  downgrade   install an older published version: VERSION, or the newest older one\n"
         << "  recover     restart a device stuck in bootloader mode, or install the newest public\n"
         << "              firmware into it when it has none\n"
         << "  click       write a " << clickImportFormatList() << " file as custom click N ("
         << FirmwareUpgrader::firstCustomClickSlot << " to " << FirmwareUpgrader::lastCustomClickSlot << ")\n"
         << "\n"
         << "Options (anywhere on the line):\n"
         << "  --json             one JSON object on stdout (progress goes to stderr); never asks, so\n"
         << "                     writing needs --yes\n"
         << "  --quiet, -q        no progress, no informational lines (errors and warnings still go\n"
         << "                     to stderr)\n"
         << "  --yes, -y          do not ask before writing to the device; without a terminal to ask\n"
         << "                     on, commands that write refuse to run without it\n"
         << "  --help, -h         this text\n"
         << "  --version, -V      the program's version, and whether it checks firmware signatures\n"
         << "                     (and with which maker's key); nothing else\n"
         << "  --                 ends the options: what follows is arguments, even when it starts\n"
         << "                     with -\n"
         << "\n"
         << "update --file checks the file's format, model, version and every CRC, and the device\n"
         << "checks every page before anything is written. The version written is the one in the\n"
         << "file's header; VERSION makes sure it is that one. Where firmware signatures are checked\n"
         << "(see --version), the maker's signature must lie beside the file as PATH.minisig and is\n"
         << "verified before any device is asked; elsewhere the file's origin cannot be verified.\n"
         << "\n"
         << "Ctrl-C, SIGTERM or a closed terminal stop a running job safely: before anything is\n"
         << "written, the device is brought back to normal mode and the exit code is 130; once\n"
         << "the firmware is being written, the job runs to its end first and its own code counts.\n"
         << "\n"
         << "click converts the audio to mono at 48000 Hz, keeps its first 4096 samples (85 ms) or\n"
         << "pads it with silence, and reports samples clipped to 16 bits.\n";

    // This block and the exit codes each bring their own blank line in front, so the spacing stays
    // right whether or not this one is included.
    if (simulationBuiltIn)
        text << "\n"
             << "Testing aids:\n"
             << "  --simulate[=STATE_FILE]   use a simulated Tempivox with FW 1.4 and a local firmware\n"
             << "                            server offering FW 1.5 instead of real devices. With a\n"
             << "                            state file, the devices' mode, version and flash are read\n"
             << "                            at start (when the file exists) and written at exit.\n"
             << "  --scenario NAME           the simulated devices when no state file exists yet:\n"
             << "                            normal (default), none, two, bootloader (valid firmware),\n"
             << "                            bootloader-empty (no valid firmware)\n";

    text << "\n"
         << "Exit codes:\n";

    // Codes are padded on the left to three characters so that the meanings line up: 5 would
    // become two spaces and a 5, while 130 fills the width. A new entry in exitCodeDescriptions
    // shows up here without a change to this text.
    for (const auto& entry : exitCodeDescriptions)
        text << "  " << juce::String (static_cast<int> (entry.code)).paddedLeft (' ', 3) << "  " << entry.meaning << "\n";

    return text;
}

// Starting from a juce::String makes + join text; with a bare literal on the left, the type of the
// macro would decide what + means. The line about signatures is not part of this text:
// FirmwareSignatures::describe words it.
juce::String versionText() { return juce::String ("larkspur-update ") + LARKSPUR_CLI_VERSION; }
} // namespace Larkspur::Cli
