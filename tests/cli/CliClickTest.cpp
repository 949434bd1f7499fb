// larkspur-update click: a real audio file written here, read by the
// program through the audio import, written into a slot of the simulated
// Tempivox, and the slot's pages read back from the simulation's state.

#include "audio/ClickSoundImport.h"
#include "cli/ExitCode.h"
#include "device/BootloaderProtocol.h"
#include "tests/cli/CliRun.h"
#include "tests/unit/ClickAudioFixtures.h"

#include <gtest/gtest.h>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;
namespace BP = BootloaderProtocol;

// Tests the click command end to end. A sine is written to a temporary audio file and imported
// twice, once directly through the library and once by the program, and the pages found in the
// simulated device must equal the directly imported samples as expectedPage lays them out. One
// state file carries the device through the runs of a test, so its pages are read after the run
// that writes them. A second fixture hands the program paths it has to refuse and checks that no
// page was written.
constexpr int samplesPerPage = clickSampleCount / static_cast<int> (BP::customClickSlotPages);

/** Page i of a slot as the device must hold it: samples 512i to 512i + 511,
    16-bit little-endian, two to a word, the first in the low half. */
juce::MemoryBlock expectedPage (const ClickSound& sound, int pageIndex)
{
    juce::MemoryOutputStream page;

    // writeShort puts the low byte first whatever the host's own byte order, so the expected bytes
    // do not depend on the machine that runs the test.
    for (int i = 0; i < samplesPerPage; ++i)
        page.writeShort (sound[static_cast<size_t> (pageIndex * samplesPerPage + i)]);

    return page.getMemoryBlock();
}

struct ClickCase
{
    const char* name;
    int channels;
    double rate;
    int bits;
    int length;
    // Peak of the sine, with 1.0 as full scale. A value such as 1.5 survives only in a 32-bit
    // floating-point file; 16-bit and 24-bit integer samples cannot go beyond full scale.
    double amplitude;
    int slot;
    const char* fitField; // the one of trimmed/padded/clipped that must be above 0
};

class CliClick : public ::testing::TestWithParam<ClickCase>
{
};

TEST_P (CliClick, WritesTheImportedSoundIntoTheSlotsPages)
{
    const auto& c = GetParam();
    // The destructor deletes the file, also when a failed ASSERT leaves the test early.
    juce::TemporaryFile file (".wav");
    const auto audio = makeAudio (c.channels, c.length, sine (440.0, c.rate, c.amplitude));
    const auto bytes = writeAudio ("wav", c.rate, c.bits, audio);
    ASSERT_TRUE (file.getFile().replaceWithData (bytes.getData(), bytes.getSize()));

    // The import library's own answer for the same file is what must land.
    const auto imported = importClickSound (file.getFile());
    // The imported sound and its counts are the expected values for the rest of the test, so there
    // is nothing to compare with if this import fails.
    ASSERT_TRUE (imported.ok) << imported.error;

    SimulationStateFile state;
    const auto slot = juce::String (c.slot);
    const auto text = CliRun::run ({ state.option(), "click", "--slot", slot, file.getFile().getFullPathName(), "--yes" });

    EXPECT_EQ (text.exitCode, exitOk) << text.out << text.err;
    EXPECT_TRUE (text.out.contains (imported.describe())) << text.out;
    EXPECT_TRUE (
        text.out.contains ("Custom click upload successful\nThe custom click has been successfully uploaded to your Tempivox."))
        << text.out;

    // Slot n starts n whole slots after the base page: slot 1 one slot's length past it, slot 4
    // four lengths past it.
    const auto firstPage = static_cast<int> (BP::customClickBasePage + BP::customClickSlotPages * static_cast<uint32_t> (c.slot));
    juce::Array<int> slotPages;

    for (int i = 0; i < static_cast<int> (BP::customClickSlotPages); ++i)
    {
        slotPages.add (firstPage + i);
        EXPECT_EQ (state.page (firstPage + i), expectedPage (imported.sound, i)) << "page " << firstPage + i;
    }

    // Equality of the whole lists also shows that no page outside the slot was written, which the
    // page-by-page comparison above cannot tell.
    EXPECT_EQ (state.writtenPages(), slotPages);
    EXPECT_EQ (state.version(), "1.4");
    EXPECT_EQ (state.mode(), "normal");

    // The same again as JSON: the fit as the import reports it.
    const auto json =
        CliRun::run ({ state.option(), "click", "--slot", slot, file.getFile().getFullPathName(), "--yes", "--json" });
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, exitOk);
    EXPECT_EQ (object["slot"], juce::var (c.slot));
    EXPECT_EQ (object["source"]["channels"], juce::var (c.channels));
    EXPECT_EQ (static_cast<double> (object["source"]["sampleRate"]), c.rate);
    EXPECT_EQ (static_cast<juce::int64> (object["trimmedSamples"]), imported.trimmedSamples);
    EXPECT_EQ (static_cast<int> (object["paddedSamples"]), imported.paddedSamples);
    EXPECT_EQ (static_cast<int> (object["clippedSamples"]), imported.clippedSamples);
    // A property missing from the JSON converts to 0 and would match an import count of 0. Asking
    // for more than 0 in the field this case is about rules that out: the 20000-sample file, for
    // example, must report trimmedSamples.
    EXPECT_GT (static_cast<double> (object[c.fitField]), 0.0) << json.out;
    EXPECT_TRUE (static_cast<bool> (object["success"]));
}

// The rows write slots 1, 4 and 2, and the clipping test below takes slot 3. The last argument
// turns each row's name into the test's name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliClick,
    ::testing::Values (ClickCase{ "ShortStereoAt44100IsPadded", 2, 44100.0, 16, 2000, 0.5, 1, "paddedSamples" },
                       ClickCase{ "LongMonoAt96000IsTrimmed", 1, 96000.0, 24, 20000, 0.5, 4, "trimmedSamples" },
                       ClickCase{ "LoudFloatStereoIsClipped", 2, 48000.0, 32, 4096, 1.5, 2, "clippedSamples" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (CliClick, ClippingIsReportedAsAWarning)
{
    juce::TemporaryFile file (".wav");
    // The sine peaks at twice full scale. Clipping costs quality but is no failure, so the run
    // still ends with exitOk and the warning goes to stderr.
    const auto bytes = writeAudio ("wav", 48000.0, 32, makeAudio (1, 4096, sine (440.0, 48000.0, 2.0)));
    ASSERT_TRUE (file.getFile().replaceWithData (bytes.getData(), bytes.getSize()));
    SimulationStateFile state;

    const auto run = CliRun::run ({ state.option(), "click", "--slot", "3", file.getFile().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitOk);
    EXPECT_TRUE (run.err.contains ("samples were beyond full scale and were clipped")) << run.err;
}

//==============================================================================
struct BadAudioCase
{
    const char* name;
    // Receives an existing empty folder and returns the path to pass to the program. The path
    // itself may be missing, as in the first row, or be the folder.
    std::function<juce::File (const juce::File& folder)> make;
    int exitCode;
    const char* message;
};

class CliClickBadFile : public ::testing::TestWithParam<BadAudioCase>
{
};

TEST_P (CliClickBadFile, IsRefusedAndNothingIsSent)
{
    const auto& c = GetParam();
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto file = c.make (folder.getFile());
    SimulationStateFile state;

    const auto run = CliRun::run ({ state.option(), "click", "--slot", "1", file.getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE (run.err.contains (c.message)) << run.err;
    EXPECT_TRUE (run.out.contains ("Nothing was sent to the device.")) << run.out;
    EXPECT_TRUE (state.writtenPages().isEmpty());
    EXPECT_EQ (state.mode(), "normal");

    // TemporaryFile's own clean-up does not remove a folder that still has something in it, as the
    // NotAudio row leaves behind.
    folder.getFile().deleteRecursively();
}

INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliClickBadFile,
    ::testing::Values (BadAudioCase{ "Missing",
                                     [] (const juce::File& f) { return f.getChildFile ("none.wav"); },
                                     exitNoInput,
                                     "does not exist" },
                       BadAudioCase{ "AFolder", [] (const juce::File& f) { return f; }, exitNoInput, "is a folder" },
                       BadAudioCase{ "NotAudio",
                                     [] (const juce::File& f)
                                     {
                                         const auto text = f.getChildFile ("notes.wav");
                                         text.replaceWithText ("These are not samples, whatever the name says.\n");
                                         return text;
                                     },
                                     exitDataError,
                                     "is not an audio file this program can read" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });
} // namespace
} // namespace Larkspur::Testing
