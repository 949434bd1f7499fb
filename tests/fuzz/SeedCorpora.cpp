// Writes the seed corpora of the fuzz harnesses from the firmware packer's
// writer, the catalogue that builds the server's list, and the simulated
// device's reply encoders:
//
//   larkspur_fuzz_seeds <source>/tests/fuzz
//
// Seeds are named "seed-*" and rewritten on every run; other corpus entries
// (minimised finds) are left alone.

#include "common/DeviceModel.h"
#include "firmware/FirmwareFileFormat.h"
#include "firmware/FirmwareVersion.h"
#include "simulator/SimulatedFirmware.h"
#include "tools/FirmwareCatalogue.h"
#include "tools/FirmwareFileWriter.h"

#include "firmware/FirmwareServerPaths.h"
#include "tests/fuzz/minisig/FuzzKey.h"
#include "tools/MinisignSigner.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace
{
using namespace Larkspur;
namespace Format = FirmwareFileFormat;

// The firmware file harness reads one option byte before the body.
constexpr uint8_t bodyAsIs = 0x00;
// Stored as the first byte of a seed, so its value must stay in step with the one the harness
// reads there.
constexpr uint8_t repairChecksums = 0x01;

// An existing folder counts as success, and a file of the same name is replaced whole. Names must
// therefore differ within one folder, or the later seed silently takes the place of the earlier
// one.
bool writeSeed (const juce::File& folder, const juce::String& name, const juce::MemoryBlock& bytes)
{
    const auto file = folder.getChildFile ("seed-" + name);
    return folder.createDirectory() && file.replaceWithData (bytes.getData(), bytes.getSize());
}

// The byte count leaves out the terminating zero, so the seed ends with the text's last character.
juce::MemoryBlock textBytes (const juce::String& text) { return { text.toRawUTF8(), text.getNumBytesAsUTF8() }; }

// Takes the raw message with its status bytes, not just the SysEx payload.
juce::MemoryBlock midiBytes (const juce::MidiMessage& message)
{
    return { message.getRawData(), static_cast<size_t> (message.getRawDataSize()) };
}

// The result is one byte longer than the body: with repairChecksums it starts with 01, and the
// file follows unchanged.
juce::MemoryBlock withOption (uint8_t option, const juce::MemoryBlock& body)
{
    juce::MemoryBlock bytes (&option, 1);
    bytes.append (body.getData(), body.getSize());
    return bytes;
}

// Takes page words as the format stores them, flag bits included, and passes them on in the given
// order without checking them, which is how the broken seeds get their duplicate or too low pages.
// It returns the writer and not the bytes, so that a caller can still change a field before
// build().
FirmwareFileWriter fileOf (uint16_t model, uint16_t versionCode, std::initializer_list<uint32_t> pageWords)
{
    FirmwareFileWriter writer;
    writer.setModel (model).setVersionCode (versionCode);

    juce::MemoryBlock iv;
    // Counts up 0, 1, 2 and so on. A fixed vector keeps the seeds the same from run to run, where
    // a random one would change the files each time.
    for (uint8_t i = 0; i < Format::ivSize; ++i)
        iv.append (&i, 1);
    writer.setInitialisationVector (iv);

    for (const auto word : pageWords)
        writer.addPage (word, FirmwareFileWriter::patternPage (word));

    return writer;
}

struct NamedFile
{
    const char* name;
    int32_t model;
    // The low seven bits are the minor version and the bits above them the major one: 0x0085 is
    // 1.5, as 0x85 >> 7 is 1 and 5 remains. 0x4000 marks a beta and 0x8000 an alpha, so 0x4086 is
    // 1.6-beta. The writer was given the same code; keep the two equal, because the catalogue
    // seeds derive the file's path from this one.
    uint16_t versionCode;
    FirmwareFileWriter writer;
};

// Used both as single files and to fill the catalogue's folder. The samples cover pages out of
// order, a page word with its flag set, a file without pages and a differing format version.
std::vector<NamedFile> sampleFiles()
{
    std::vector<NamedFile> files;
    files.push_back ({ "tempivox-1.5", Tempivox, 0x0085, fileOf (Tempivox, 0x0085, { 4, 5 }) });
    files.push_back ({ "tempivox-1.6-beta", Tempivox, 0x4086, fileOf (Tempivox, 0x4086, { 31, 4 | Format::pageFlagBit }) });
    files.push_back ({ "quillo2-4.1", QuilloII, 0x0201, fileOf (QuilloII, 0x0201, { 47, 12, 127 }) });
    files.push_back ({ "quillo2-2.0-alpha", QuilloII, 0x8100, fileOf (QuilloII, 0x8100, {}) });
    files.push_back ({ "newer-format", Tempivox, 0x0085, fileOf (Tempivox, 0x0085, { 4 }).setFormatVersion (0x0200) });
    return files;
}

bool writeFirmwareFileSeeds (const juce::File& folder)
{
    bool ok = true;

    for (const auto& f : sampleFiles())
        ok = writeSeed (folder, f.name, withOption (bodyAsIs, f.writer.build())) && ok;

    // Broken on purpose, with the option that repairs the checksums: a
    // duplicate page and a page below the bootloader's end reach the page
    // checks.
    ok = writeSeed (
             folder, "duplicate-page-repaired", withOption (repairChecksums, fileOf (Tempivox, 0x0085, { 6, 6 }).build())) &&
         ok;
    ok = writeSeed (folder, "page-3-repaired", withOption (repairChecksums, fileOf (QuilloII, 0x0201, { 3 }).build())) && ok;
    return ok;
}

bool writeFirmwareListSeeds (const juce::File& folder)
{
    // The catalogue server's own answer, from a folder of packed files.
    juce::TemporaryFile scratch;
    // The temporary name serves as a folder here, and it has to be created before any file goes
    // in.
    const auto root = scratch.getFile();
    bool ok = root.createDirectory().wasOk();

    for (const auto& f : sampleFiles())
    {
        FirmwareVersion version;
        version.fromCode (f.versionCode);
        // The path comes from the function the server side shares, so the catalogue finds the
        // files where it expects them. It can include folders, hence the parent is created for
        // each file.
        const auto file = root.getChildFile (firmwareFilePath (f.model, version));
        const auto body = f.writer.build();
        ok = file.getParentDirectory().createDirectory().wasOk() && file.replaceWithData (body.getData(), body.getSize()) && ok;
    }

    const FirmwareCatalogue catalogue (root);
    ok = writeSeed (folder, "tempivox-releases", textBytes (catalogue.listFor (Tempivox, false, false))) && ok;
    ok = writeSeed (folder, "tempivox-all", textBytes (catalogue.listFor (Tempivox, true, true))) && ok;
    ok = writeSeed (folder, "quillo2-all", textBytes (catalogue.listFor (QuilloII, true, true))) && ok;
    ok = writeSeed (folder, "unknown-model", textBytes (catalogue.listFor (7, true, true))) && ok;
    // Reached after failures too, since nothing above returns early. TemporaryFile alone would not
    // remove a folder that still has files in it.
    root.deleteRecursively();
    return ok;
}

// The codes are turned into text first, so the harness starts from well-formed versions. The
// groups aim at comparisons: 0x008A and 0x0089 are 1.10 and 1.9, which sort the other way round as
// plain text, and 0x0000 and 0xFFFF are the ends of the code's range.
bool writeVersionTextSeeds (const juce::File& folder)
{
    // Three texts a line each, as the harness splits them.
    const std::vector<std::vector<uint16_t>> groups{
        { 0x0084, 0x0085, 0x4085 }, { 0x0200, 0x0201, 0x8201 }, { 0x3FFF, 0x0000, 0xFFFF }, { 0x008A, 0x0089, 0x0181 }
    };
    bool ok = true;
    int index = 0;

    for (const auto& group : groups)
    {
        juce::StringArray lines;

        for (const auto code : group)
            lines.add (formatVersionCode (code));

        // The position is the name, giving seed-0 to seed-3. Add new groups at the end, or the
        // existing seeds change their content.
        ok = writeSeed (folder, juce::String (index++), textBytes (lines.joinIntoString ("\n"))) && ok;
    }

    // Lenient forms the list parser meets: blanks, upper case, leading zeros.
    ok = writeSeed (folder, "lenient", textBytes (" 1.5-BETA \n01.04\n+1.4-rc")) && ok;
    return ok;
}

bool writeSysExReplySeeds (const juce::File& folder)
{
    namespace Device = SimulatedFirmware;
    bool ok = true;
    ok = writeSeed (folder, "info-tempivox-1.4", midiBytes (Device::infoReply (Tempivox, 0x0084))) && ok;
    ok = writeSeed (folder, "info-quillo2-4.1-long", midiBytes (Device::infoReply (QuilloII, 0x0201, 12))) && ok;
    ok = writeSeed (folder, "info-tempivox-3.1", midiBytes (Device::infoReply (Tempivox, 0x0181))) && ok;
    ok = writeSeed (folder, "legacy-164", midiBytes (Device::legacyReply (0x0084, 164))) && ok;
    ok = writeSeed (folder, "legacy-224", midiBytes (Device::legacyReply (0x0102, 224))) && ok;
    // Last bytes wider than the nibbles and three-bit parts the firmware sent.
    ok = writeSeed (folder,
                    "legacy-164-wide-bytes",
                    midiBytes (Device::withLastDataBytes (Device::legacyReply (0, 164), { 0x7F, 0x7F, 0x7F, 0x7F }))) &&
         ok;
    // 0x7F is the largest value a MIDI data byte can have, since the top bit marks a status byte.
    ok = writeSeed (folder,
                    "info-wide-bytes",
                    midiBytes (Device::withLastDataBytes (Device::infoReply (Tempivox, 0x0084), { 0x7F, 0x7F, 0x7F, 0x7F }))) &&
         ok;
    return ok;
}
} // namespace

// Signs one fixed text with one fixed key, and varies the algorithm, the trusted comment, the line
// ends or the signer. Most seeds are well-formed signatures, so that mutations start beyond the
// first parsing steps.
bool writeMinisigSeeds (const juce::File& folder)
{
    const auto key = FuzzKey::key();
    const std::string data = FuzzKey::signedData;
    const auto sign = [&] (const std::string& comment, MinisignSignature::Algorithm algorithm)
    { return MinisignSigner::sign (key, data.data(), data.size(), comment, algorithm).toText(); };

    using Algorithm = MinisignSignature::Algorithm;
    // The timestamp is a constant and not the current time, so that a new run does not change the
    // seed.
    const auto prehashed =
        sign ("timestamp:1797572794\tfile:" + std::string (FuzzKey::signedName) + "\thashed", Algorithm::prehashed);
    const auto crlf = juce::String (prehashed).replace ("\n", "\r\n");
    // Built from fixed input and not generated, so this second signer is the same on every run.
    const auto other = MinisignSecretKey::fromSeed ({}, {});

    // Unlike the writers above, this chain stops at the first seed that fails, and the later ones
    // are not written.
    return writeSeed (folder, "prehashed", textBytes (prehashed)) &&
           writeSeed (folder,
                      "legacy",
                      textBytes (sign ("timestamp:1797572794\tfile:" + std::string (FuzzKey::signedName), Algorithm::legacy))) &&
           writeSeed (folder, "crlf", textBytes (crlf)) &&
           writeSeed (folder, "comment-without-file", textBytes (sign ("release lists of 2026", Algorithm::prehashed))) &&
           writeSeed (folder, "other-file", textBytes (sign ("file:firmware-tempivox-beta.fwlist", Algorithm::prehashed))) &&
           writeSeed (folder,
                      "other-key",
                      textBytes (MinisignSigner::signFile (other, data.data(), data.size(), FuzzKey::signedName))) &&
           writeSeed (folder, "truncated", textBytes (prehashed.substr (0, prehashed.size() / 2))) &&
           writeSeed (folder, "public-key", textBytes (key.publicKey().toFileText()));
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <source>/tests/fuzz\n", argv[0]);
        return 2;
    }

    // getChildFile() resolves a relative argument against the working directory and takes an
    // absolute one as it is, so both work.
    const juce::File fuzzFolder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    // Maps a harness name to its folder: "minisig" gives <source>/tests/fuzz/minisig/corpus. A
    // misspelt name would not fail, as writeSeed() creates the folder.
    const auto corpus = [&fuzzFolder] (const char* name) { return fuzzFolder.getChildFile (name).getChildFile ("corpus"); };

    // Runs the writers in turn; once one reports a failure, those after it are skipped and the
    // program ends with 1.
    const bool ok = writeFirmwareFileSeeds (corpus ("firmware_file")) && writeFirmwareListSeeds (corpus ("firmware_list")) &&
                    writeVersionTextSeeds (corpus ("version_text")) && writeSysExReplySeeds (corpus ("sysex_reply")) &&
                    writeMinisigSeeds (corpus ("minisig"));

    if (! ok)
        std::fprintf (stderr, "could not write every seed below %s\n", fuzzFolder.getFullPathName().toRawUTF8());

    return ok ? 0 : 1;
}
