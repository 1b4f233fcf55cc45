#include "engine/retry_rule.h"

#include "net/failure.h"

namespace korvex {

bool worthAnotherTry(Tried what, const Error& e) {
    const std::optional<net::Failure> network = net::failureOf(e);
    // What its caller ended (a job that failed, a run that is ending) stays ended.
    if (network == net::Failure::cancelled) return false;
    switch (what) {
    case Tried::file:
        // Any other failure: the server, the network and the disk may each mend.
        return true;
    case Tried::chunkedFile:
        // Its chunks had their tries each: its failure is final.
        return false;
    default: break;
    }
    switch (what) {
    case Tried::chunk:
        // The network, or bytes that were not the chunk's: another base or
        // another try may serve. The disk failing is the file's failure.
        if (e.kind == ErrorKind::network) return true;
        return e.kind == ErrorKind::launcher &&
               (e.code == static_cast<int>(LauncherFault::badChunk) || e.code == static_cast<int>(LauncherFault::checksum));
    case Tried::form:
        // Only the network cutting it short: a form the server lacks or
        // refuses, or that is not its digest's bytes, is given up at once
        // (the next way serves).
        return network && *network != net::Failure::httpStatus && *network != net::Failure::tooLarge &&
               *network != net::Failure::badAddress;
    default: return false;
    }
}

}  // namespace korvex
