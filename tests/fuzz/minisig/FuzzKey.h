#pragma once

#include "tools/MinisignSecretKey.h"

namespace Larkspur::FuzzKey
{
/** The key the minisig seeds are signed with and the harness checks
    against, so that seeds start out valid and mutations can break them. */
inline MinisignSecretKey key()
{
    MinisignSecretKey::Seed seed{};
    MinisignPublicKey::KeyId id{};

    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t> (i * 7 + 1);

    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t> (0xa0 + i);

    return MinisignSecretKey::fromSeed (seed, id);
}

/** What the seeds sign, and the name they sign it for. */
inline constexpr const char* signedData = "FWLIST:1.5:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* signedName = "firmware-tempivox.fwlist";
} // namespace Larkspur::FuzzKey
