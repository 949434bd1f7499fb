// Prints how long fetching and checking the largest possible firmware file
// takes against the loopback catalogue server, unsigned and with the maker's
// signatures, and the CRC throughput.

#include "firmware/Crc32.h"
#include "firmware/FirmwareList.h"
#include "firmware/FirmwareServerPaths.h"
#include "signing/SignatureCheck.h"
#include "tools/CatalogueServer.h"
#include "tools/CatalogueSignatures.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/MinisignSigner.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace Larkspur;
using Clock = std::chrono::steady_clock;

namespace
{
// Also the number of rounds for the signature check on its own, so the printed medians rest on
// equally many samples.
constexpr int fetchRounds = 40;
constexpr int throughputRounds = 5;
// A multiple of four, so the same 64 MiB can be read as whole 32-bit words or as bytes with
// nothing left over.
constexpr size_t throughputBytes = 64 * 1024 * 1024;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// Gathers the times of one kind of step, in milliseconds. print needs at least one sample, since
// it reads the first and the middle element.
struct Figures
{
    std::vector<double> samples;

    void add (double ms) { samples.push_back (ms); }

    void print (const char* what)
    {
        // Sorting puts the minimum in front and the median in the middle. With 40 samples the
        // median printed is index 20, the upper of the two middle values, not their mean.
        std::sort (samples.begin(), samples.end());
        double sum = 0;

        for (auto s : samples)
            sum += s;

        std::printf ("  %-50s median %8.3f ms   min %8.3f ms   mean %8.3f ms\n",
                     what,
                     samples[samples.size() / 2],
                     samples.front(),
                     sum / (double) samples.size());
    }
};

/** The classic byte-at-a-time table CRC, the usual yardstick. */
class ByteTableCrc
{
public:
    // Works out what eight single-bit steps do to each possible low byte, so the call operator can
    // replace them with one lookup. Bits leave at the low end, which is why the shifts go right.
    ByteTableCrc()
    {
        for (uint32_t b = 0; b < 256; ++b)
        {
            uint32_t c = b;

            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1u) != 0 ? (c >> 1) ^ crc32Polynomial : c >> 1;

            table[b] = c;
        }
    }

    uint32_t operator() (const uint8_t* bytes, size_t size) const
    {
        uint32_t crc = crc32InitialValue;

        // The low byte of the register, mixed with the next data byte, picks the table entry; the
        // other 24 bits move down. The register is returned without a final inversion, as JAMCRC
        // defines it.
        for (size_t i = 0; i < size; ++i)
            crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);

        return crc;
    }

private:
    std::array<uint32_t, 256> table{};
};

// Keeps the fastest round, since other load on the host can slow a round down but not speed it up.
// 67,108,864 bytes in a best time of 100 ms print as 671.1 MB/s. The CRC is printed so that the
// work has a visible result and the variants can be compared.
template <typename Run>
void throughput (const char* what, size_t bytes, Run&& run)
{
    double best = 1.0e9;
    uint32_t result = 0;

    for (int round = 0; round < throughputRounds; ++round)
    {
        const auto start = Clock::now();
        result = run();
        best = std::min (best, millisecondsSince (start));
    }

    std::printf ("  %-50s %9.1f MB/s   (crc 0x%08X)\n", what, (double) bytes / 1.0e6 / (best / 1000.0), (unsigned) result);
}

// Fills the whole range of pages the format allows, both ends included. The version code 0x0084
// belongs to the 1.4 under which the file is published and asked for.
juce::MemoryBlock largestFile()
{
    FirmwareFileWriter writer;
    writer.setModel (Tempivox).setVersionCode (0x0084).setInitialisationVector (juce::MemoryBlock (16, true));

    for (uint32_t page = FirmwareFileFormat::firstPage; page <= FirmwareFileFormat::lastPage; ++page)
        writer.addPage (page, FirmwareFileWriter::patternPage (page));

    return writer.build();
}

/** Fetches the list and the file fetchRounds times, checking signatures
    of makerKey when it is not empty, and prints the times. */
int timeFetches (CatalogueServer& server, const juce::MemoryBlock& file, const FirmwareEntry& entry, const juce::String& makerKey)
{
    Figures listTimes, fileTimes, checkTimes;

    for (int round = 0; round < fetchRounds; ++round)
    {
        // A new list object for each round, so nothing an earlier round left in it can shorten
        // this one. It is built before the clock starts.
        FirmwareList list (server.getBaseUrl(), makerKey);

        auto start = Clock::now();
        const auto listResult = list.fetch (Tempivox, false, false);
        listTimes.add (millisecondsSince (start));

        start = Clock::now();
        const auto fileResult = list.downloadFile ("1.4");
        fileTimes.add (millisecondsSince (start));

        // Checks the copy already in memory, so the gap between this time and the download's shows
        // roughly what the transfer adds.
        FirmwareFile local;
        start = Clock::now();
        const auto checkResult = local.load (file, entry, Tempivox);
        checkTimes.add (millisecondsSince (start));

        // Looked at after the three timings, so the test is in none of them. One failure ends the
        // run, because the time of a failed step would distort the figures.
        if (listResult != ListFetchResult::ok || fileResult != FileFetchResult::ok || checkResult != FileFetchResult::ok)
        {
            std::fprintf (stderr,
                          "round %d failed: list %d, file %d, check %d\n",
                          round,
                          (int) listResult,
                          (int) fileResult,
                          (int) checkResult);
            return 1;
        }
    }

    listTimes.print ("list fetch (FirmwareList::fetch)");
    fileTimes.print ("file fetch + all checks (downloadFile)");
    checkTimes.print ("all checks alone, in memory (FirmwareFile::load)");
    return 0;
}

int benchFetch()
{
    // This picks an unused name in the temporary directory and creates nothing; the folder appears
    // when the target's parent directory is created below.
    const auto folder = juce::File::createTempFile ("larkspur-bench");
    const auto file = largestFile();
    FirmwareVersion version;
    version.fromText ("1.4");
    const auto target = folder.getChildFile (firmwareFilePath (Tempivox, version));

    if (! target.getParentDirectory().createDirectory() || ! target.replaceWithData (file.getData(), file.getSize()))
    {
        std::fprintf (stderr, "cannot write %s\n", target.getFullPathName().toRawUTF8());
        return 1;
    }

    CatalogueServer server (FirmwareCatalogue (folder), "/");

    // A negative result means the server did not start. Its address is asked for after this point,
    // once it is running.
    if (server.start (0) < 0)
    {
        std::fprintf (stderr, "cannot start the catalogue server\n");
        return 1;
    }

    std::printf ("Largest firmware file: %d pages, %d bytes, served from %s (%d rounds)\n",
                 (int) FirmwareFileFormat::maxPageCount,
                 (int) file.getSize(),
                 server.getBaseUrl().toRawUTF8(),
                 fetchRounds);

    FirmwareEntry entry;
    entry.version = version;
    // The digest comes from the very bytes that were written to the folder, so the in-memory check
    // has a matching value to compare with.
    entry.sha256 = FirmwareFile::digestOf (file);

    if (const auto failed = timeFetches (server, file, entry, {}); failed != 0)
        return failed;

    // The same catalogue signed as the maker publishes it, fetched by an
    // updater that checks every signature.
    const auto key = MinisignSecretKey::generate();
    juce::String problem;

    // Signs the folder the running server already serves. It comes after the unsigned pass, so
    // that pass ran on a catalogue without signatures, and before the pass that is given the
    // public key.
    if (! CatalogueSignatures::signAll (FirmwareCatalogue (folder), key, problem))
    {
        std::fprintf (stderr, "cannot sign the catalogue: %s\n", problem.toRawUTF8());
        return 1;
    }

    std::printf ("\nSigned with the maker's key (each list and file with its .minisig):\n");

    if (const auto failed = timeFetches (server, file, entry, juce::String (key.publicKey().toLine())); failed != 0)
        return failed;

    Figures verifyTimes;
    // Signing and checking are given the same bytes and the same file name, so the verdict below
    // has to be valid.
    const auto signature = MinisignSigner::signFile (key, file.getData(), file.getSize(), "firmware-tempivox-1.4.fw");

    for (int round = 0; round < fetchRounds; ++round)
    {
        const auto start = Clock::now();
        const auto verdict =
            SignatureCheck::verify (key.publicKey(), file.getData(), file.getSize(), signature, "firmware-tempivox-1.4.fw");
        verifyTimes.add (millisecondsSince (start));

        if (verdict != SignatureVerdict::valid)
            return 1;
    }

    verifyTimes.print ("signature check alone, in memory (SignatureCheck)");

    // The server stops before the folder it serves from is deleted.
    server.stop();
    folder.deleteRecursively();
    return 0;
}

void benchCrc()
{
    std::vector<uint32_t> words (throughputBytes / 4);
    // A fixed seed gives the same data on each run, so the printed CRCs can be compared between
    // runs.
    juce::Random random (42);

    for (auto& w : words)
        w = (uint32_t) random.nextInt();

    std::vector<uint8_t> bytes (throughputBytes);
    // Copied byte for byte, so the word and byte variants work on the same memory contents.
    std::memcpy (bytes.data(), words.data(), throughputBytes);

    const ByteTableCrc byteTable;

    std::printf ("\nCRC-32/JAMCRC over %d MiB (best of %d):\n", (int) (throughputBytes >> 20), throughputRounds);
    // The word variants take a count of words, 16,777,216 here, while the rate is worked out from
    // the size in bytes.
    throughput ("crc32OfWords (uint32_t array)", throughputBytes, [&] { return crc32OfWords (words.data(), words.size()); });
    throughput ("crc32OfLittleEndianWords (byte buffer)",
                throughputBytes,
                [&] { return crc32OfLittleEndianWords (bytes.data(), bytes.size() / 4); });
    throughput ("byte-wise table CRC (reference)", throughputBytes, [&] { return byteTable (bytes.data(), bytes.size()); });

    const juce::MemoryBlock block (bytes.data(), 16 * 1024 * 1024);
    double best = 1.0e9;

    for (int round = 0; round < throughputRounds; ++round)
    {
        const auto start = Clock::now();
        // The constructor computes the digest, so this one line is the measured work. The block is
        // 16 MiB, a quarter of the CRC data, and the rate below uses that size.
        juce::SHA256 digest (block);
        best = std::min (best, millisecondsSince (start));
    }

    std::printf ("  %-50s %9.1f MB/s\n", "juce::SHA256 (for comparison)", (double) block.getSize() / 1.0e6 / (best / 1000.0));
}
} // namespace

int main()
{
    // A failed fetch or signature step ends the program with its code before the CRC part starts.
    if (const auto failed = benchFetch(); failed != 0)
        return failed;

    benchCrc();
    return 0;
}
