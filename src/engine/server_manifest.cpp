#include "engine/server_manifest.h"

#include "cdc/digest.h"
#include "cdc/signature.h"
#include "host/workers.h"
#include "model/limits.h"
#include "model/manifest_check.h"
#include "engine/texts.h"
#include "net/failure.h"
#include "model/accepted_build.h"
#include "model/settings.h"
#include "model/layout.h"

namespace korvex {
namespace {

// The manifest is held in memory whole and decoded there: a real build's is a
// few MiB (100,000 files with chunk lists stay under 20 MiB), so anything
// larger than this is not a manifest.

// Judged off the main thread: decoded, and every location inside its folder
// and fitting the file system, every name and size sane. The same bytes as
// the installed record are the same record.
QCoro::Task<std::optional<Manifest>> judged(QByteArray body, const UpdateRun& run) {
    std::optional<Manifest> same;
    if (run.installed && !run.recordDigest.isEmpty()) same = run.installed;
    auto judging = host::onWorker([body = std::move(body), folders = CheckFolders{run.layout.gameDir(), run.stagingDir()}, same,
                                   recordDigest = run.recordDigest] {
        std::optional<Manifest> m = same && CDC::sha256(CDC::asBytes(body)) == recordDigest ? same : decodeManifestInPlace(body);
        if (m && checkManifest(*m, folders)) m.reset();
        return m;
    });
    co_return co_await judging;
}

ServerManifest judgedAlready(const FetchedManifest& fetched) {
    ServerManifest out;
    out.refusal = fetched.refusal;
    out.problem = fetched.problem;
    out.digest = fetched.digest;
    out.httpVersion = fetched.httpVersion;
    out.freshness = fetched.freshness;
    out.keys = fetched.keys;
    out.newerKeys = fetched.newerKeys;
    return out;
}

QCoro::Task<ServerManifest> fromFetched(FetchedManifest fetched, const UpdateRun& run) {
    ServerManifest out = judgedAlready(fetched);
    if (!fetched.body) co_return out;
    try {
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        auto judging = judged(std::move(*fetched.body), run);
        out.manifest = co_await judging;
    } catch (...) {
        out.manifest.reset();  // no memory for it: unusable all the same
    }
    co_return out;
}

// With signing on, a replayed manifest, however well signed, must not roll
// the game back: not under an older build number, nor under the same one.
void refuseRollback(ServerManifest& served, const UpdateRun& run, bool signedOnly) {
    const QString keys = served.keys ? fingerprint(served.keys->manifest) : QString();
    if (signedOnly && served.manifest &&
        isRollback(*served.manifest, served.digest, run.installed, run.accepted, keys, run.builtInManifestKeys(), run.channel)) {
        served.manifest.reset();
        served.refusal = texts::olderBuild;
    }
}

}  // namespace

namespace {

// What a signing launcher asks one base for besides the manifest, with the
// manifest request's bounds and a cap of each document's own.
class SignedFetch {
public:
    SignedFetch(net::Http& http, QUrl base, net::FetchOptions options) : http_(http), base_(std::move(base)), options_(std::move(options)) {}

    // signatures/<digest of the exact bytes received>: one signature or
    // several, tested before a byte of what they sign is decoded.
    QCoro::Task<std::optional<QByteArray>> signaturesOf(QString digest) {
        net::FetchOptions signature = options_;
        signature.maxBytes = Ed25519::signatureSize * maxSignatures;
        net::FetchResult signed_ = co_await http_.fetch(joinURL(base_, ServerLayout::signature(digest)), signature);
        if (signed_.status != 200 || signed_.oversize) co_return std::nullopt;
        co_return std::move(signed_.body);
    }
    // (`digest`: of `body`, when the caller has it already.)
    QCoro::Task<bool> signedBy(KeyRole role, QByteArray body, QString digest = {}) {
        if (digest.isEmpty()) digest = CDC::sha256(CDC::asBytes(body));
        auto fetching = signaturesOf(digest);
        const std::optional<QByteArray> signatures = co_await fetching;
        co_return signatures && signedEnough(role, body, *signatures);
    }

    // The keys documents this base offers above `keys`, in turn: a missing
    // one, or one not signed well enough, ends the walk; `keys` is then the
    // newest that followed (its bytes in `out`).
    QCoro::Task<> walkKeys(KeysDocument& keys, int bound, FetchedManifest& out) {
        net::FetchOptions small = options_;
        small.maxBytes = Limits::keysDocumentMaxBytes;
        for (int i = 0; i < bound; ++i) {
            const net::FetchResult next = co_await http_.fetch(joinURL(base_, ServerLayout::keysDocument(keys.version + 1)), small);
            if (next.status != 200 || next.oversize) break;
            const std::optional<KeysDocument> doc = decodeKeys(next.body);
            if (!doc) break;
            auto fetching = signaturesOf(CDC::sha256(CDC::asBytes(next.body)));
            const std::optional<QByteArray> signatures = co_await fetching;
            if (!signatures || !follows(keys, *doc, next.body, *signatures)) break;
            keys = *doc;
            out.newerKeys = next.body;
        }
        out.keys = keys;
    }

    // The channel's freshness document, signed by the freshness keys and
    // judged; false when the run ends there (`out` says why).
    QCoro::Task<bool> takeFreshness(const KeysDocument& keys, FreshnessAsk ask, FetchedManifest& out) {
        net::FetchOptions small = options_;
        small.maxBytes = Limits::freshnessMaxBytes;
        const net::FetchResult stamp = co_await http_.fetch(joinURL(base_, ServerLayout::freshness(ask.channel)), small);
        out.httpVersion = stamp.httpVersion;
        if (stamp.status != 200 || stamp.oversize) {
            // Not there (or no such small document): said so. Any other
            // answer is a server that cannot be used, said as such.
            if (stamp.status == 404 || stamp.oversize) out.problem = texts::noFreshness;
            co_return false;
        }
        auto checking = signedBy(keys.freshness, stamp.body);
        if (!co_await checking) {
            out.refusal = texts::badSignature;
            co_return false;
        }
        const std::optional<Freshness> f = decodeFreshness(stamp.body);
        if (!f) {
            out.problem = texts::noFreshness;
            co_return false;
        }
        const FreshnessVerdict verdict = judgeFreshness(*f, ask.game, ask.channel, ask.now, std::nullopt);
        if (verdict == FreshnessVerdict::otherGame || verdict == FreshnessVerdict::otherChannel) out.refusal = texts::otherGameOrChannel;
        else if (verdict != FreshnessVerdict::fresh) out.problem = texts::freshnessProblem(verdict, *f, ask.now, std::nullopt);
        else out.freshness = f;
        co_return verdict == FreshnessVerdict::fresh;
    }

private:
    net::Http& http_;
    QUrl base_;
    net::FetchOptions options_;
};

}  // namespace

QCoro::Task<FetchedManifest> fetchManifest(net::Http& http, QUrl base, std::optional<KeysDocument> keys,
                                           std::chrono::milliseconds deadline, net::Cancel* cancel, FreshnessAsk ask) {
    const bool key = keys.has_value();
    FetchedManifest out;
    try {
        net::FetchOptions options;
        options.ignoreCache = true;
        options.timeout = deadline;
        options.deadline = deadline;
        options.maxBytes = Limits::manifestMaxBytes;
        options.cancel = cancel;
        options.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
        SignedFetch signing(http, base, options);
        QString path = ServerLayout::manifest(ask.channel);
        if (key) {
            auto walking = signing.walkKeys(*keys, ask.keysWalk, out);
            co_await walking;
            auto taking = signing.takeFreshness(*keys, ask, out);
            if (!co_await taking) co_return out;
            path = ServerLayout::historyEntry(out.freshness->build);
            options.maxBytes = std::min(out.freshness->size, Limits::manifestMaxBytes);
        }
        net::FetchResult reply = co_await http.fetch(joinURL(base, path), options);
        out.httpVersion = reply.httpVersion;
        if (reply.status != 200 || reply.oversize) {
            if (key && (reply.status == 404 || reply.oversize)) out.problem = texts::manifestNotNamed;
            co_return out;
        }
        if (key) {
            out.digest = CDC::sha256(CDC::asBytes(reply.body));
            if (out.digest != out.freshness->manifest || reply.body.size() != out.freshness->size) {
                out.problem = texts::manifestNotNamed;
                co_return out;
            }
            out.refusal = texts::badSignature;  // until the signature is there and good
            auto checking = signing.signedBy(keys->manifest, reply.body, out.digest);
            if (!co_await checking) co_return out;
            out.refusal.reset();
        }
        out.body = std::move(reply.body);
    } catch (...) {
        out.body.reset();  // a transport error, or no memory for the body: unusable all the same
        // A refused certificate, or a proxy that fails, is something the
        // player can act on: said on the detail line.
        const Error error = errorOf(std::current_exception());
        const std::optional<net::Failure> failure = net::failureOf(error);
        if (failure == net::Failure::tls || failure == net::Failure::proxy) out.problem = texts::playerReason(error);
    }
    co_return out;
}

QCoro::Task<ServerManifest> trustedManifest(net::Http& http, const UpdateRun& run, QList<QUrl> bases,
                                            std::optional<KeysDocument> keys, std::chrono::milliseconds deadline,
                                            std::optional<FetchedManifest> first, FreshnessAsk ask) {
    // From the first base that gives one; a refusal is said when no base gives one.
    ServerManifest served;
    std::optional<ServerManifest> firstRefused;
    for (qsizetype i = 0; i < bases.size(); ++i) {
        FetchedManifest fetched;
        if (i == 0 && first) {
            fetched = std::move(*first);
        } else {
            auto fetching = fetchManifest(http, bases[i], keys, deadline, nullptr, ask);
            fetched = co_await fetching;
        }
        // Older than a document taken before (under the same keys): a
        // replay, whatever its signature.
        if (fetched.freshness && run.freshnessSeen && fetched.keys && run.builtInKeys &&
            fetched.freshness->version < *run.freshnessSeen && run.freshnessSeenChannel == run.channel &&
            (run.freshnessSeenKeys.isEmpty() ? fingerprint(run.builtInKeys->freshness) : run.freshnessSeenKeys) ==
                fingerprint(fetched.keys->freshness)) {
            fetched.problem = texts::freshnessProblem(FreshnessVerdict::replayed, *fetched.freshness, ask.now, run.freshnessSeen);
            fetched.body.reset();
            fetched.freshness.reset();
        }
        auto judging = fromFetched(std::move(fetched), run);
        served = co_await judging;
        served.base = static_cast<int>(i);
        refuseRollback(served, run, keys.has_value());
        if (served.manifest) break;
        if (served.refusal && !firstRefused) firstRefused = served;
    }
    if (!served.manifest && firstRefused) served = *firstRefused;
    co_return served;
}

}  // namespace korvex
