// The small documents a signing launcher and the player's data folder hold:
// the first byte picks which reader gets the rest (a keys document, a
// freshness document, the record of freshness taken, the move journal, the
// player's settings). None crashes; what one accepts writes back as itself;
// a keys document never follows the built-in keys without their signature.
#include "cdc/signature.h"
#include "model/freshness.h"
#include "model/game_move.h"
#include "model/keys.h"
#include "model/player_settings.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    using namespace korvex;
    switch (data[0] % 5) {
    case 0:
        if (const auto d = decodeKeys(bytes)) {
            if (decodeKeys(encodeKeys(*d)) != d) std::abort();
            // Signatures that are the document's own bytes sign nothing.
            const KeysDocument start = builtInKeys(d->game, Ed25519::PublicKey{});
            if (follows(start, *d, bytes, bytes.left(64))) std::abort();
        }
        break;
    case 1:
        if (const auto f = decodeFreshness(bytes)) {
            if (decodeFreshness(encodeFreshness(*f)) != f) std::abort();
            (void)judgeFreshness(*f, QStringLiteral("Tessaravell"), QStringLiteral("stable"), 1'800'000'000, f->version);
        }
        break;
    case 2:
        if (const auto seen = decodeFreshnessSeen(bytes)) {
            const auto again = decodeFreshnessSeen(encodeFreshnessSeen(*seen));
            if (!again || again->version != seen->version || again->keys != seen->keys || again->channel != seen->channel) std::abort();
        }
        break;
    case 3:
        if (const auto j = decodeMoveJournal(bytes)) {
            const auto again = decodeMoveJournal(encodeMoveJournal(*j));
            if (!again || again->from != j->from || again->to != j->to || again->temporary != j->temporary || again->old != j->old)
                std::abort();
        }
        break;
    default: {
        const PlayerSettings s = decodePlayerSettings(bytes);
        if (decodePlayerSettings(encodePlayerSettings(s)) != s) std::abort();
        if ((!s.channel.isEmpty() && !isChannelName(s.channel)) || (!s.installedFrom.isEmpty() && !isChannelName(s.installedFrom)))
            std::abort();
    }
    }
    return 0;
}
