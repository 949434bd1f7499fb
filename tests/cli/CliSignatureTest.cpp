// The maker's signature as the command line meets it, against --simulate: the
// world's state file names the key the program trusts, so a key of the test's
// own makes the demo's catalogue one that the maker did not sign.

#include "LarkspurBuildSettings.h"
#include "LarkspurDemoSigningKey.h"
#include "cli/ExitCode.h"
#include "common/DeviceModel.h"
#include "firmware/FirmwareVersion.h"
#include "signing/MinisignPublicKey.h"
#include "tests/cli/CliRun.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/MinisignSecretKey.h"
#include "tools/MinisignSigner.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;

// Goes through the program's own key parser, so the id compared is the one the key itself carries.
// Text that does not parse gives an empty string and no failure, so a caller that builds an
// expected line from the result must make sure it holds an id.
juce::String keyIdOf (const juce::String& publicKey)
{
    const auto key = MinisignPublicKey::fromText (publicKey.toStdString());
    return key ? juce::String (key->keyIdText()) : juce::String();
}

/** A key pair that is not the maker's. */
const MinisignSecretKey& strangersKey()
{
    // Made on the first call and kept for the whole process: every caller gets the same pair, but
    // the next test run gets another one. Nothing may therefore compare against a fixed id or
    // signature of this key.
    static const auto key = MinisignSecretKey::generate();
    return key;
}

// The form that trust() takes: the key as a single line of text, without the comment line of a
// minisign key file.
juce::String publicLine (const MinisignSecretKey& key) { return juce::String (key.publicKey().toLine()); }

// Compares with a freshly made state, so it only suits a world in which no update has succeeded
// yet. The version alone would not be enough: a write that began and broke off could leave it at
// 1.4, but would show in the mode or in the written pages.
void expectUntouched (const SimulationStateFile& state)
{
    EXPECT_EQ (state.version(), "1.4");
    EXPECT_EQ (state.mode(), "normal");
    EXPECT_TRUE (state.writtenPages().isEmpty());
}

//==============================================================================
TEST (CliSignatureKey, VersionAndStatusNameTheKeyTheProgramTrusts)
{
    const juce::String demoKey (DemoSigningKey::publicKey);
    const auto demoKeyId = keyIdOf (demoKey);
    // A minisign key id has eight bytes, so 16 hex digits. Without this check, an unreadable demo
    // key would give an empty id and the expected lines below would be built without one.
    ASSERT_EQ (demoKeyId.length(), 16);

    struct Case
    {
        const char* name;
        juce::String trusted;
        juce::String line;
        // The case without a key leaves this a void var, which is what JUCE makes of a JSON null.
        juce::var json;
    };

    const Case cases[] = {
        { "demo key", demoKey, "Firmware signatures: checked with the maker's key " + demoKeyId, demoKeyId },
        { "no key", {}, "Firmware signatures: not checked (this build has no maker's key)", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new world for each case, so that the key trusted in one does not carry over to the
        // next.
        SimulationStateFile state;
        ASSERT_TRUE (state.trust (c.trusted));

        const auto version = CliRun::run ({ state.option(), "--version" });
        EXPECT_EQ (version.exitCode, exitOk) << version.err;
        EXPECT_TRUE (version.out.startsWith ("larkspur-update ")) << version.out;
        // Index 1 is the second line; the first, with the program's name, was checked above. If
        // the output had one line only, StringArray would give an empty string for the index, so
        // the comparison fails without a crash.
        EXPECT_EQ (juce::StringArray::fromLines (version.out.trimEnd())[1], c.line) << version.out;

        const auto status = CliRun::run ({ state.option(), "status", "--json" });
        EXPECT_EQ (status.exitCode, exitOk) << status.out << status.err;
        EXPECT_EQ (status.json()["firmwareSignatureKey"], c.json) << status.out;
    }

    // Without --simulate: the key the program was built with.
    const juce::String builtKey (BuildSettings::firmwarePublicKey);
    // What to expect here depends on the build under test, so the test reads the same setting and
    // accepts either wording: the id of the built-in key, or the note that there is none.
    const auto own = CliRun::run ({ "--version" });
    EXPECT_TRUE (own.out.contains (builtKey.isEmpty() ? juce::String ("not checked (this build has no maker's key)")
                                                      : "checked with the maker's key " + keyIdOf (builtKey)))
        << own.out;
}

//==============================================================================
// A catalogue that another key signed, or none did, is refused whole: the
// check says so apart from a network failure, and no update starts.
struct ListCase
{
    const char* name;
    // The words after the state option. The test adds --json itself for its second run, so a row
    // must not contain it.
    juce::StringArray arguments;
};

class CliUnsignedList : public ::testing::TestWithParam<ListCase>
{
};

// Runs each command twice in one world, first for its text and then for its JSON. Trusting the
// stranger's key leaves the demo's catalogue as it is and changes only whose signature counts, so
// the refusal can't come from a damaged list.
TEST_P (CliUnsignedList, IsItsOwnOutcomeAndNothingIsWritten)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    ASSERT_TRUE (state.trust (publicLine (strangersKey())));

    auto arguments = juce::StringArray{ state.option() };
    arguments.addArray (c.arguments);
    const auto text = CliRun::run (arguments);

    EXPECT_EQ (text.exitCode, exitNotSigned) << text.out << text.err;
    EXPECT_TRUE (text.err.contains (UpdateMessages::listNotSigned)) << text.err;
    // Checked after each of the two runs, because they share one state file: a write by the first
    // run would otherwise be blamed on the second.
    expectUntouched (state);

    // Added to the same array, so the second run differs in this one word: for the first row it is
    // the state option, "check" and "--json".
    arguments.add ("--json");
    const auto json = CliRun::run (arguments);
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, exitNotSigned) << json.out << json.err;
    EXPECT_EQ (object["outcome"].toString(), "notSigned") << json.out;
    EXPECT_TRUE (object["error"].toString().contains (UpdateMessages::listNotSigned)) << json.out;
    // The refusal concerns the list and not the device, so the device's version is still read and
    // reported. A refused firmware file, tested further down, ends before that.
    EXPECT_EQ (object["device"]["firmware"]["text"].toString(), "1.4") << json.out;
    expectUntouched (state);
}

// The rows that would write carry --yes, so an unanswered question can't be the reason why nothing
// was written.
INSTANTIATE_TEST_SUITE_P (Cli,
                          CliUnsignedList,
                          ::testing::Values (ListCase{ "Check", { "check" } },
                                             ListCase{ "CheckWithBetas", { "check", "--beta" } },
                                             ListCase{ "Update", { "update", "--yes" } },
                                             ListCase{ "UpdateToANamedVersion", { "update", "1.5", "--yes" } },
                                             ListCase{ "Downgrade", { "downgrade", "--yes" } }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// update --file where signatures are checked: PATH.minisig must be the
// maker's signature of this very file, under its own name.
juce::MemoryBlock firmwareFile (const char* version)
{
    FirmwareVersion parsed;
    parsed.fromText (version);

    FirmwareFileWriter writer;
    writer.setModel (Tempivox).setVersionCode (parsed.getCode());

    // The pages leave a gap after 5, and each is filled with the pattern of its number plus 100.
    // Page 9 thus holds pattern 109, which the test reads back from the device to see that the
    // content arrived, and at the right page.
    for (const auto page : { 4u, 5u, 9u })
        writer.addPage (page, FirmwareFileWriter::patternPage (page + 100));

    return writer.build();
}

/** The firmware file and, unless it is to be missing, its .minisig. */
struct SignedFile
{
    // TemporaryFile only picks a free name and deletes the file at the end; it creates nothing. A
    // test has to write the content before it signs the file or passes it to the program.
    juce::TemporaryFile file{ ".fw" };

    juce::File path() const { return file.getFile(); }
    // The suffix is added to the full name and does not replace the extension: x.fw gives
    // x.fw.minisig.
    juce::File signature() const { return juce::File (path().getFullPathName() + ".minisig"); }

    // TemporaryFile removes only the file it named, so the signature beside it is deleted here.
    // This runs before the member is destroyed, so path() still works, and a signature that was
    // never written does no harm.
    ~SignedFile() { signature().deleteFile(); }
};

/** Signs a file as the maker does, with Debian's minisign and the demo's
    key files: its .minisig beside it, or signatureFile. extra: more of
    minisign's arguments (a trusted comment, say). */
bool signWithMinisign (const juce::File& file, const juce::File& signatureFile, const juce::StringArray& extra = {})
{
    // Given as separate arguments and not as one command line, so a temporary path with blanks in
    // it stays one argument.
    juce::StringArray arguments{ LARKSPUR_MINISIGN,
                                 "-S",
                                 "-s",
                                 DemoSigningKey::secretKeyFile,
                                 "-m",
                                 file.getFullPathName(),
                                 "-x",
                                 signatureFile.getFullPathName() };
    // Without a -t here, minisign writes its default trusted comment, which names the signed file.
    // That is what the test of a good signature relies on.
    arguments.addArray (extra);
    juce::ChildProcess minisign;

    if (! minisign.start (arguments))
        return false;

    // Reads until minisign closes its output, and only then asks for the exit code. This also
    // keeps the child from blocking on a full pipe.
    const auto output = minisign.readAllProcessOutput();
    // An EXPECT, since gtest's ASSERT macros return without a value and can't be used in a
    // function that returns bool. The result below lets the caller stop.
    EXPECT_EQ (minisign.getExitCode(), 0u) << output;
    return minisign.getExitCode() == 0;
}

TEST (CliSignedFile, TheMakersSignatureLetsItInWithItsKeyNamed)
{
    const juce::String demoKey (DemoSigningKey::publicKey);
    SimulationStateFile state;
    ASSERT_TRUE (state.trust (demoKey));
    SignedFile fw;
    const auto content = firmwareFile ("1.6");
    ASSERT_TRUE (fw.path().replaceWithData (content.getData(), content.getSize()));
    ASSERT_TRUE (signWithMinisign (fw.path(), fw.signature()));

    const auto run = CliRun::run ({ state.option(), "update", "--file", fw.path().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitOk) << run.out << run.err;
    // The order matters: what the file is and who signed it must be told before the success
    // message.
    EXPECT_TRUE (containsInOrder (run.out,
                                  { "FW 1.6 for the Tempivox",
                                    "Signed by Larkspur: its signature " + fw.signature().getFileName() +
                                        " is valid for the maker's key " + keyIdOf (demoKey),
                                    "Your Tempivox has been successfully updated to FW 1.6." }))
        << run.out;
    EXPECT_FALSE (run.err.contains ("Warning")) << run.err;
    EXPECT_EQ (state.version(), "1.6");
    EXPECT_EQ (state.page (9), FirmwareFileWriter::patternPage (109));

    // The state file keeps 1.6 from the first run, so this run installs the version the device
    // already has, and must succeed as well.
    const auto json = CliRun::run ({ state.option(), "update", "--file", fw.path().getFullPathName(), "--yes", "--json" });
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, exitOk) << json.out << json.err;
    EXPECT_TRUE (static_cast<bool> (object["originVerified"])) << json.out;
    EXPECT_EQ (object["warnings"].size(), 0) << json.out;
}

struct BadSignatureCase
{
    const char* name;
    /** Writes (or leaves out) the signature file for the firmware file. */
    std::function<bool (const juce::File& file, const juce::File& signature)> sign;
    // Part of the reason that the text run prints to stdout. The error on stderr is the same for
    // all rows, so this text is what tells one kind of refusal from another.
    const char* why;
};

class CliUnsignedFile : public ::testing::TestWithParam<BadSignatureCase>
{
};

TEST_P (CliUnsignedFile, IsRefusedBeforeAnyDeviceIsAsked)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    ASSERT_TRUE (state.trust (DemoSigningKey::publicKey));
    SignedFile fw;
    const auto content = firmwareFile ("1.6");
    ASSERT_TRUE (fw.path().replaceWithData (content.getData(), content.getSize()));

    // A row returns false when it could not prepare its signature file. Stopping here keeps a
    // failed setup from passing as a refusal; the row without a signature has nothing to write and
    // returns true.
    ASSERT_TRUE (c.sign (fw.path(), fw.signature()));

    // Messages name the file by its bare name, not by the full path given on the command line.
    const auto label = fw.path().getFileName();
    const auto run = CliRun::run ({ state.option(), "update", "--file", fw.path().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitNotSigned) << run.out << run.err;
    EXPECT_TRUE (run.err.contains (UpdateMessages::firmwareNotSigned (label))) << run.err;
    EXPECT_TRUE (containsInOrder (run.out, { c.why, "Nothing was sent to the device." })) << run.out;
    // Refused on its signature alone: the device was never looked at.
    EXPECT_FALSE (run.out.contains ("Device:")) << run.out;
    expectUntouched (state);

    const auto json = CliRun::run ({ state.option(), "update", "--file", fw.path().getFullPathName(), "--yes", "--json" });
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, exitNotSigned) << json.out;
    EXPECT_EQ (object["outcome"].toString(), "notSigned") << json.out;
    EXPECT_EQ (object["error"].toString(), UpdateMessages::firmwareNotSigned (label)) << json.out;
    EXPECT_FALSE (static_cast<bool> (object["originVerified"])) << json.out;
    expectUntouched (state);
}

// Each row that carries a real signature gets one thing wrong and the rest right, so the reason
// printed shows which check refused it. A new row should keep to that, or it may be refused for a
// reason other than its own.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliUnsignedFile,
    ::testing::Values (
        BadSignatureCase{ "Missing", [] (const auto&, const auto&) { return true; }, "is missing" },
        BadSignatureCase{ "NotASignature",
                          [] (const auto&, const auto& signature) { return signature.replaceWithText ("not a signature\n"); },
                          "no readable minisign signature" },
        BadSignatureCase{ "AnotherKey",
                          [] (const auto& file, const auto& signature)
                          {
                              // Signs the right bytes under the right name, so that only the key
                              // is wrong.
                              juce::MemoryBlock content;
                              return file.loadFileAsData (content) &&
                                     signature.replaceWithText (MinisignSigner::signFile (
                                         strangersKey(), content.getData(), content.getSize(), file.getFileName().toStdString()));
                          },
                          "signed with another key" },
        // The maker's signature of this very file, but published for
        // another name: moved over from elsewhere.
        BadSignatureCase{ "SignedForAnotherName",
                          [] (const auto& file, const auto& signature) {
                              // minisign also signs the trusted comment. Passing the other name
                              // with -t therefore keeps the signature itself valid, where editing
                              // a finished .minisig would break it.
                              return signWithMinisign (file, signature, { "-t", "timestamp:0\tfile:other.fw" });
                          },
                          "the signature is for another file" },
        BadSignatureCase{ "SignedForOtherBytes",
                          [] (const auto& file, const auto& signature)
                          {
                              // Exists only while this row prepares its signature: the 1.7 file is
                              // deleted on return, and just its signature stays beside the 1.6
                              // file under test.
                              juce::TemporaryFile other (".fw");
                              const auto content = firmwareFile ("1.7");
                              // The file must be written before minisign reads it, which the order
                              // of && ensures. The comment names the file under test, so the name
                              // fits and only the bytes differ.
                              return other.getFile().replaceWithData (content.getData(), content.getSize()) &&
                                     signWithMinisign (other.getFile(), signature, { "-t", "file:" + file.getFileName() });
                          },
                          "the signature does not match the file" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });
} // namespace
} // namespace Larkspur::Testing
