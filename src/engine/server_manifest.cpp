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
    if (signedOnly && served.manifest && isRollback(*served.manifest, served.digest, run.installed, run.accepted)) {
        served.manifest.reset();
        served.refusal = texts::olderBuild;
    }
}

}  // namespace

QCoro::Task<FetchedManifest> fetchManifest(net::Http& http, QUrl base, std::optional<Ed25519::PublicKey> key,
                                           std::chrono::milliseconds deadline, net::Cancel* cancel) {
    FetchedManifest out;
    try {
        net::FetchOptions options;
        options.ignoreCache = true;
        options.timeout = deadline;
        options.deadline = deadline;
        options.maxBytes = Limits::manifestMaxBytes;
        options.cancel = cancel;
        options.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
        net::FetchResult reply = co_await http.fetch(joinURL(base, ServerLayout::manifest()), options);
        out.httpVersion = reply.httpVersion;
        if (reply.status != 200 || reply.oversize) co_return out;
        // signatures/<digest of the exact bytes received>: the same rules as
        // the manifest's, and tested before a byte of it is decoded.
        if (key) {
            out.refusal = texts::badSignature;  // until the signature is there and good
            net::FetchOptions signature = options;
            signature.maxBytes = Ed25519::signatureSize;
            out.digest = CDC::sha256(CDC::asBytes(reply.body));
            const net::FetchResult signed_ = co_await http.fetch(joinURL(base, ServerLayout::signature(out.digest)), signature);
            if (!(signed_.status == 200 && !signed_.oversize && Ed25519::verify(*key, reply.body, signed_.body)))
                co_return out;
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
                                            std::optional<Ed25519::PublicKey> key, std::chrono::milliseconds deadline,
                                            std::optional<FetchedManifest> first) {
    // From the first base that gives one; a refusal is said when no base gives one.
    ServerManifest served;
    std::optional<ServerManifest> firstRefused;
    for (qsizetype i = 0; i < bases.size(); ++i) {
        FetchedManifest fetched;
        if (i == 0 && first) {
            fetched = std::move(*first);
        } else {
            auto fetching = fetchManifest(http, bases[i], key, deadline);
            fetched = co_await fetching;
        }
        auto judging = fromFetched(std::move(fetched), run);
        served = co_await judging;
        served.base = static_cast<int>(i);
        refuseRollback(served, run, key.has_value());
        if (served.manifest) break;
        if (served.refusal && !firstRefused) firstRefused = served;
    }
    if (!served.manifest && firstRefused) served = *firstRefused;
    co_return served;
}

}  // namespace korvex
