#include "tools/MinisignSecretKey.h"

#include "signing/Base64Text.h"
#include "signing/TextLines.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Larkspur
{
namespace Format = MinisignFormat;

namespace
{
// Offsets in the decoded secret key record.
constexpr size_t kdfAlgorithmOffset = Format::algorithmSize;
constexpr size_t checksumAlgorithmOffset = kdfAlgorithmOffset + Format::kdfAlgorithmSize;
constexpr size_t keyIdOffset =
    checksumAlgorithmOffset + Format::checksumAlgorithmSize + Format::kdfSaltSize + 2 * Format::kdfLimitSize;
constexpr size_t secretKeyOffset = keyIdOffset + Format::keyIdSize;
constexpr size_t checksumOffset = secretKeyOffset + Format::secretKeySize;

// The Ed25519 secret key holds its public key in its second half.
constexpr size_t publicHalfOffset = Format::secretKeySize - Format::publicKeySize;

// libsodium's set-up picks its fastest routines and seeds its generator;
// it may run any number of times from any thread.
void initialise() { [[maybe_unused]] const auto ready = sodium_init(); }
} // namespace

MinisignSecretKey MinisignSecretKey::generate()
{
    initialise();
    MinisignPublicKey::KeyId id{};
    KeyBytes key{};
    std::array<uint8_t, Format::publicKeySize> unused{};
    crypto_sign_keypair (unused.data(), key.data());
    randombytes_buf (id.data(), id.size());
    return { id, key };
}

std::optional<MinisignSecretKey> MinisignSecretKey::fromText (const std::string& text)
{
    auto lines = textLines (text);

    while (! lines.empty() && lines.back().empty())
        lines.pop_back();

    if (lines.empty() || lines.size() > 2 || (lines.size() == 2 && lines[0].rfind (Format::untrustedCommentPrefix, 0) != 0))
        return std::nullopt;

    const auto record = Base64Text::decode (lines.back(), Format::secretKeyRecordSize);

    // A key kept under a password has "Sc" here; one kept in the clear, zeros.
    if (! record || std::memcmp (record->data(), Format::legacyAlgorithm, Format::algorithmSize) != 0 ||
        (*record)[kdfAlgorithmOffset] != 0 || (*record)[kdfAlgorithmOffset + 1] != 0 ||
        std::memcmp (record->data() + checksumAlgorithmOffset, Format::checksumAlgorithm, Format::checksumAlgorithmSize) != 0)
        return std::nullopt;

    MinisignPublicKey::KeyId id{};
    KeyBytes key{};
    std::copy (record->begin() + keyIdOffset, record->begin() + secretKeyOffset, id.begin());
    std::copy (record->begin() + secretKeyOffset, record->begin() + checksumOffset, key.begin());

    MinisignSecretKey secretKey (id, key);
    const auto expected = secretKey.checksum();
    const auto stored = record->begin() + checksumOffset;

    // minisign -G -W (0.11) leaves the checksum of a key without a password
    // zero, and signs with such a key without looking at it.
    const bool noChecksum = std::all_of (stored, stored + Format::keyChecksumSize, [] (uint8_t b) { return b == 0; });

    if (! noChecksum && ! std::equal (expected.begin(), expected.end(), stored))
        return std::nullopt;

    return secretKey;
}

std::string MinisignSecretKey::toFileText() const
{
    std::vector<uint8_t> record (Format::secretKeyRecordSize, 0);
    std::memcpy (record.data(), Format::legacyAlgorithm, Format::algorithmSize);
    std::memcpy (record.data() + checksumAlgorithmOffset, Format::checksumAlgorithm, Format::checksumAlgorithmSize);
    std::copy (keyId.begin(), keyId.end(), record.begin() + keyIdOffset);
    std::copy (secret.begin(), secret.end(), record.begin() + secretKeyOffset);
    const auto sum = checksum();
    std::copy (sum.begin(), sum.end(), record.begin() + checksumOffset);

    return std::string (Format::untrustedCommentPrefix) + "minisign encrypted secret key\n" +
           Base64Text::encode (record.data(), record.size()) + "\n";
}

MinisignPublicKey MinisignSecretKey::publicKey() const
{
    MinisignPublicKey::KeyBytes key{};
    std::copy (secret.begin() + publicHalfOffset, secret.end(), key.begin());
    return { keyId, key };
}

std::array<uint8_t, Format::keyChecksumSize> MinisignSecretKey::checksum() const
{
    // minisign's check that a key was decrypted with the right password:
    // BLAKE2b-256 over the algorithm, the key id and the secret key.
    initialise();
    std::vector<uint8_t> input (Format::legacyAlgorithm, Format::legacyAlgorithm + Format::algorithmSize);
    input.insert (input.end(), keyId.begin(), keyId.end());
    input.insert (input.end(), secret.begin(), secret.end());

    std::array<uint8_t, Format::keyChecksumSize> sum{};
    crypto_generichash (sum.data(), sum.size(), input.data(), input.size(), nullptr, 0);
    return sum;
}
} // namespace Larkspur
