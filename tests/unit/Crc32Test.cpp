/*
 * Checks the word-wise CRC-32 routines against slow bit-by-bit loops, against fixed zlib values,
 * and against themselves when one buffer is split over two calls. Results are the raw register
 * without the final inversion, so a standard CRC appears here complemented. The register can be
 * passed in to continue a run, and that lets a word result be carried on by the byte oracle.
 */
#include "firmware/Crc32.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <vector>

using Larkspur::crc32OfLittleEndianWords;
using Larkspur::crc32OfWords;

namespace
{
// Oracles written from the definition, independent of the routine under test.

/** The common byte-wise CRC-32 loop without the final inversion. */
uint32_t bitwiseByteCrc (const uint8_t* bytes, size_t size, uint32_t crc = 0xFFFFFFFFu)
{
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= bytes[i];

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }

    return crc;
}

/** The word form: XOR a whole word, then 32 single-bit steps. */
uint32_t bitwiseWordCrc (const std::vector<uint32_t>& words)
{
    uint32_t crc = 0xFFFFFFFFu;

    for (auto w : words)
    {
        // XORing the word in whole equals feeding its four bytes lowest first: the register shifts
        // right, so the low byte is used up in the first 8 steps and the high byte in the last 8.
        crc ^= w;

        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }

    return crc;
}

std::vector<uint8_t> patternBytes (size_t size)
{
    // The division drops one to three trailing bytes, so callers pass sizes that are multiples of
    // four.
    std::vector<uint8_t> bytes (size);

    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t> (i * 7 + 3);

    return bytes;
}

std::vector<uint32_t> littleEndianWords (const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> words (bytes.size() / 4);

    for (size_t i = 0; i < words.size(); ++i)
        words[i] = juce::ByteOrder::littleEndianInt (bytes.data() + 4 * i);

    return words;
}
} // namespace

TEST (Crc32, OracleGivesTheStandardCheckValueComplemented)
{
    const char* check = "123456789";
    EXPECT_EQ (bitwiseByteCrc (reinterpret_cast<const uint8_t*> (check), 9), ~0xCBF43926u);
}

TEST (Crc32, WordsContinuedByTheLastByteGiveTheStandardCheckValue)
{
    // "12345678" as two little-endian words, then "9" through the byte oracle.
    const auto* check = reinterpret_cast<const uint8_t*> ("123456789");
    // The length counts words, not bytes: 2 covers "12345678" and leaves check + 8 at the "9".
    const auto words = crc32OfLittleEndianWords (check, 2);
    EXPECT_EQ (bitwiseByteCrc (check + 8, 1, words), ~0xCBF43926u);
}

TEST (Crc32, MatchesZlibVectorsComplemented)
{
    // zlib.crc32(data) ^ 0xFFFFFFFF, computed with Python's zlib.
    struct Vector
    {
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };

    const char* digits = "12345678";
    const Vector vectors[] = {
        { std::vector<uint8_t> (digits, digits + 8), 0x651F2550u },
        { patternBytes (1024), 0xA2C21712u }, // one page: an even number of words
        { patternBytes (1028), 0x7DFACC97u }, // an odd number of words
    };

    for (const auto& v : vectors)
    {
        const auto numWords = v.bytes.size() / 4;
        const auto words = littleEndianWords (v.bytes);
        EXPECT_EQ (crc32OfLittleEndianWords (v.bytes.data(), numWords), v.expected) << v.bytes.size();
        EXPECT_EQ (crc32OfWords (words.data(), numWords), v.expected) << v.bytes.size();
    }
}

TEST (Crc32, EqualsTheBitwiseDefinitionForEveryLengthAndAlignment)
{
    juce::Random random (1234);

    for (size_t numWords = 0; numWords <= 67; ++numWords)
    {
        // Three spare bytes let the block start at offsets 0 to 3 and still fit, even when it is
        // empty.
        std::vector<uint8_t> buffer (numWords * 4 + 3);

        for (auto& b : buffer)
            b = static_cast<uint8_t> (random.nextInt (256));

        for (size_t offset = 0; offset < 4 && offset + numWords * 4 <= buffer.size(); ++offset)
        {
            // The oracles get a copy, while the byte routine below reads from the buffer at the
            // offset itself, so unaligned reads are covered.
            const std::vector<uint8_t> bytes (buffer.begin() + (long) offset, buffer.begin() + (long) (offset + numWords * 4));
            const auto words = littleEndianWords (bytes);
            const auto expected = bitwiseWordCrc (words);

            EXPECT_EQ (expected, bitwiseByteCrc (bytes.data(), bytes.size()));
            EXPECT_EQ (crc32OfWords (words.data(), numWords), expected) << numWords;
            EXPECT_EQ (crc32OfLittleEndianWords (buffer.data() + offset, numWords), expected) << numWords << "+" << offset;
        }
    }
}

TEST (Crc32, ContinuesAcrossCalls)
{
    const auto bytes = patternBytes (36);
    const auto whole = crc32OfLittleEndianWords (bytes.data(), 9);

    // Splits 0 and 9 make one of the two calls empty. An empty call has to hand back the register
    // it was given, or the result would differ from the single run over all 9 words.
    for (size_t split = 0; split <= 9; ++split)
        EXPECT_EQ (crc32OfLittleEndianWords (bytes.data() + 4 * split, 9 - split, crc32OfLittleEndianWords (bytes.data(), split)),
                   whole)
            << split;
}
