/*
 * Turns the release command lines into calls of push, prune, report, rollback, refresh, the keys
 * functions and promote, and prints what they return. Every command takes the same path: parse
 * splits the arguments, a help request or parse error ends it there, then the positional count and
 * option values are checked, and only then does run carry out the work. So a mistyped command line
 * is refused before any folder or DEST is touched. The exit status tells the cases apart: 0 for
 * success or help, 64 for a command line that is refused, 1 for work that threw. The commands
 * share no changing state, only the help texts and the small helpers.
 */
#include "publish/release_commands.h"

#include "publish/freshness.h"
#include "model/player_settings.h"
#include "model/settings.h"
#include "publish/keys_documents.h"

#include "publish/failure.h"
#include "publish/progress_line.h"
#include "publish/release.h"

#include "host/files.h"
#include "model/layout.h"

#include <QDateTime>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvex::publish {

namespace {

// Each release command's lines of the help.
const char* channelRule = "--channel needs a channel's name: 1 to 32 of a-z, 0-9 and -";
// The promise about a push cut short rests on push() sending manifest.json after the objects it
// names; a change of order there has to be carried into this text.
const char* pushUsage =
    "  push OUT_DIR DEST [--channel NAME]\n"
    "                          upload OUT_DIR's current build (of the channel,\n"
    "                          default stable): its history entry,\n"
    "                          the objects DEST lacks (never replacing one), a\n"
    "                          check that every object it names is there at its\n"
    "                          size (one gone meanwhile is sent again), its\n"
    "                          signature, and manifest.json last; objects with\n"
    "                          Cache-Control: public,\n"
    "                          max-age=31536000, immutable, manifests no-cache.\n"
    "                          Cut short, players stay on the previous build, and\n"
    "                          running it again sends only what is missing\n";
// The 7d quoted here is PruneOptions::graceSeconds (7 * 86400), which pruneCommand leaves alone
// when --grace is absent: change the two together.
const char* pruneUsage =
    "  prune DEST --keep N [--grace DURATION] [--dry-run]\n"
    "                          remove the objects no kept build names: kept are\n"
    "                          the current build, the N-1 before it, every build\n"
    "                          above it, and every build current, or pushed, less\n"
    "                          than DURATION ago (default 7d; also 12h, 30m, 45s;\n"
    "                          a number needs its unit, but 0);\n"
    "                          no object newer than DURATION goes. --dry-run lists\n"
    "                          what would go\n";
const char* reportUsage =
    "  report DEST|OUT_DIR [--json] [--channel NAME]\n"
    "                          for the current build against each earlier one:\n"
    "                          files added, changed, removed, and what a player\n"
    "                          on that build downloads\n";
const char* rollbackUsage =
    "  rollback OUT_DIR --to BUILD --build N [--sign-key KEY.pem]\n"
    "                          make BUILD's content current again as build N\n"
    "                          (higher than any before it); then push it\n";
// The default quoted here has to follow defaultFreshForSeconds, which refreshCommand uses without
// --expires-in.
const char* refreshUsage =
    "  refresh DEST --sign-key KEY.pem [--expires-in DURATION] [--channel NAME]\n"
    "                          re-sign DEST's freshness document (timestamp.json)\n"
    "                          for its current build, good for DURATION from now\n"
    "                          (default 7d): signing launchers take no build whose\n"
    "                          document expired, so run it from a schedule (daily)\n";
// The brackets mirror keysCommand: init is refused without --sign-key, while rotate passes an
// empty path on to rotateKeys.
const char* keysUsage =
    "  keys init OUT_DIR --private DIR --sign-key CURRENT.pem\n"
    "                          keys/1.json: a new key for each role (documents,\n"
    "                          manifest, freshness) into DIR (mode 0700, each key\n"
    "                          0600, never overwritten; keep DIR off the server),\n"
    "                          signed by CURRENT.pem, the key launchers were built\n"
    "                          with, and by its own documents key\n"
    "  keys rotate OUT_DIR --private DIR --role ROLE [--sign-key OLD.pem]\n"
    "                          keys/<N+1>.json with a new key for ROLE, signed by\n"
    "                          version N's documents key (found in DIR, or given)\n"
    "                          and by N+1's; then push (launchers walk to it)\n"
    "  keys show OUT_DIR       every keys document and its roles\n";
// Whether DEST counts as signed is decided in promote(), by FROM having a freshness document
// there, so the brackets leave the key optional.
const char* promoteUsage =
    "  promote DEST --from CHANNEL --to CHANNEL [--sign-key KEY.pem] [--expires-in D]\n"
    "                          make FROM's current build current on TO as well (no\n"
    "                          object is sent; never a build below TO's); a signed\n"
    "                          DEST needs the freshness key for TO's document\n";
const char* releaseIntro =
    "Releases (DEST is an rclone path, remote:bucket/prefix, or a folder; rclone's\n"
    "configuration is its own: RCLONE_CONFIG, or `rclone config file`):\n";

// Asked-for help goes to stdout with status 0, unlike usageError, so it can be piped and counts as
// success.
int help(const char* lines) {
    std::fputs(releaseIntro, stdout);
    std::fputs(lines, stdout);
    return 0;
}

}  // namespace

// The leading std::string makes each + a string concatenation, since two char pointers cannot be
// added. It is built during static initialisation: an initialiser in another source file must not
// read it, as it may run first.
const std::string releaseUsage =
    std::string(releaseIntro) + pushUsage + pruneUsage + reportUsage + rollbackUsage + refreshUsage + keysUsage + promoteUsage;

// Gives the first command in list order within two edits of `word`, or nothing. "prnue" is more
// than two edits from "push" but two substitutions from "prune", so "prune" comes back. An empty
// word matches none, as even the shortest commands have four letters.
std::optional<std::string> nearestCommand(const std::string& word) {
    // Levenshtein distance, for words of a few letters.
    auto distance = [](const std::string& a, const std::string& b) {
        // One row of the distance table is enough: before a pass, row[j] is the cost of turning
        // the letters of `a` handled so far into the first j letters of `b`. With no letters of
        // `a` yet, that is j insertions.
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            // Keeps the previous row's first cell, which the next line overwrites, as the diagonal
            // for column 1.
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                // The old value has to be saved before the cell is overwritten: it is the diagonal
                // neighbour of the next column.
                const std::size_t above = row[j];
                // The three candidates are dropping a letter of `a`, inserting one of `b`, and
                // matching or substituting. For "key" against "keys" the letters match at no cost
                // and the one insertion gives 1.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    // Bounds the work for long words and loses no match: the longest command has 8 letters, so a
    // word of more than 10 is already over two edits away.
    if (word.size() > 16) return std::nullopt;
    for (const char* command : {"push", "prune", "report", "rollback", "refresh", "keys", "promote"})
        if (distance(word, command) <= 2) return std::string(command);
    return std::nullopt;
}

// Reads the whole text as one decimal number, or gives nothing. A sign is accepted, so "-3" is a
// number here and the callers check the range themselves.
std::optional<qint64> integer(const char* text) {
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // `end == text` catches text with no digits, and a character left at `end` catches a tail:
    // "12x" stops at the x and is refused rather than read as 12.
    if (errno != 0 || !end || *end != '\0' || end == text) return std::nullopt;
    return v;
}

// Returns the status so that a command can report and leave in one statement. 64 is kept apart
// from the 1 that run gives when the work itself fails.
int usageError(const std::string& message) {
    sayError(message);
    std::fputs("(see korvex-publish --help)\n", stderr);
    return 64;
}

namespace {


// The arguments of one command: its positional ones and its options.
struct Arguments {
    std::vector<QString> positional;
    // In the order given, repeats included; a flag is stored with an empty value.
    std::vector<std::pair<std::string, std::string>> options;
    // The first problem met, empty when there was none. Parsing stops there, so the other members
    // are then incomplete and must not be used.
    std::string error;
    bool help = false;
};
// Starts at index 0, so argv has to begin with the command's own arguments, not the program or
// command name. Whichever comes first, a help request or a bad option, ends the parse: "--help
// --bogus" shows help, "--bogus --help" is an error.
Arguments parse(int argc, char** argv, const std::vector<std::string>& withValue, const std::vector<std::string>& flags) {
    Arguments a;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            return a;
        }
        // Only words that start with two dashes are options; a word like "-x" is taken as
        // positional and shows up in the caller's count.
        if (arg.rfind("--", 0) != 0) {
            a.positional.push_back(QString::fromLocal8Bit(argv[i]));
        } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            a.options.emplace_back(arg, "");
        } else if (std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
            if (i + 1 >= argc) {
                a.error = arg + " needs a value";
                return a;
            }
            // The next word is taken as the value whatever it looks like, and the increment keeps
            // the loop from reading it again. "--keep 3" has to be two words: "--keep=3" matches
            // no name and ends as an unknown option.
            a.options.emplace_back(arg, argv[++i]);
        } else {
            a.error = "unknown option " + arg;
            return a;
        }
    }
    return a;
}
// The first occurrence wins when an option is repeated. For a flag the result is an empty string,
// not nothing, so callers test whether there is a value and not what it says.
std::optional<std::string> option(const Arguments& a, const std::string& name) {
    for (const auto& [n, v] : a.options)
        if (n == name) return v;
    return std::nullopt;
}

// --channel NAME, checked; empty for the default channel. Nothing when refused.
std::optional<QString> channelOption(const Arguments& a) {
    const std::optional<std::string> given = option(a, "--channel");
    if (!given) return QString();
    const QString channel = QString::fromStdString(*given);
    if (!isChannelName(channel)) return std::nullopt;
    // The default channel spelled out and no --channel at all both become the empty name, so the
    // calls behind see one form of it.
    return channel == defaultChannel ? QString() : channel;
}

// The one place where exceptions become an exit status. Bodies capture the command's locals by
// reference, which holds because the body is called before run returns.
int run(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        sayError(e.what());
        return 1;
    }
}

// A grace as people read it: "7 days", "12 hours 30 minutes", "45 seconds".
std::string durationText(qint64 seconds) {
    // Without this, zero would skip every unit below and come back as an empty text.
    if (seconds == 0) return "0 seconds (none)";
    std::string out;
    for (const auto& [size, unit] : {std::pair<qint64, const char*>{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}}) {
        // Each unit takes what it can and leaves the remainder to the next smaller one, so the
        // list must run from large to small. 45000 gives 0 days (skipped), 12 hours with 1800
        // left, then 30 minutes: "12 hours 30 minutes".
        const qint64 n = seconds / size;
        seconds %= size;
        if (n == 0) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(n) + ' ' + unit + (n == 1 ? "" : "s");
    }
    return out;
}

}  // namespace

int pushCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--channel"}, {});
    if (a.help) return help(pushUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 2) return usageError("push takes OUT_DIR and DEST");
    const std::optional<QString> channel = channelOption(a);
    // Nothing means a refused name; an empty name is a valid answer, the default channel. The test
    // is therefore on the optional, not on the string.
    if (!channel) return usageError(channelRule);
    return run([&] {
        ProgressLine line;
        // push() calls this once with nothing sent before its upload starts, then again as the
        // upload reports, so the totals show from the beginning.
        const PushSummary s = push(a.positional[0], a.positional[1], [&](const PushProgress& p) {
            line.show("pushing: " + std::to_string(p.objects) + " / " + std::to_string(p.objectsTotal) + " objects · " +
                          std::to_string(p.bytes >> 20) + " / " + std::to_string(p.bytesTotal >> 20) + " MiB",
                      p.bytes, p.bytesTotal);
        }, *channel);
        // Takes the progress line away before the warnings and the result are printed.
        line.clear();
        for (const std::string& w : s.warnings) sayWarning(w);
        std::printf("pushed build %lld: %lld new objects, %lld bytes (%s) in %.1f s, %lld already there; manifest.json last\n",
                    static_cast<long long>(s.build), static_cast<long long>(s.newObjects),
                    static_cast<long long>(s.newBytes), mib(s.newBytes).c_str(), s.seconds,
                    static_cast<long long>(s.presentObjects));
        // What the players of the build it replaced download now.
        std::fputs(reportTable(report(s.current, s.previous, [&](const QString& h) -> std::optional<QByteArray> {
                       // Patch documents are read from OUT_DIR, which holds what was just pushed.
                       // An unreadable one becomes nothing, as ReadDocument allows; an Error let
                       // through would make run return 1 for a push that is already complete.
                       try {
                           return host::readWholeFile(joinPath(a.positional[0], ServerLayout::object(h)));
                       } catch (const Error&) {
                           return std::nullopt;
                       }
                   })).c_str(), stdout);
    });
}

int pruneCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--keep", "--grace"}, {"--dry-run"});
    if (a.help) return help(pruneUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 1) return usageError("prune takes DEST");
    PruneOptions o;
    const std::optional<std::string> keep = option(a, "--keep");
    // PruneOptions has a default for `keep`, but the command insists on the number, since it
    // decides which builds are removed.
    if (!keep) return usageError("prune needs --keep N");
    const std::optional<qint64> n = integer(keep->c_str());
    if (!n || *n < 1) return usageError("--keep needs a whole number of 1 or more");
    o.keep = *n;
    if (const auto grace = option(a, "--grace")) {
        const std::optional<qint64> seconds = parseDuration(QString::fromStdString(*grace));
        // 0 is accepted here, meaning no grace at all, unlike --expires-in, which has to be above
        // 0.
        if (!seconds) return usageError("--grace needs a duration with its unit, such as 7d, 12h, 30m or 45s (or 0), not " + *grace);
        o.graceSeconds = *seconds;
    }
    o.dryRun = option(a, "--dry-run").has_value();
    return run([&] {
        const PrunePlan s = prune(a.positional[0], o);
        std::string kept, dropped;
        // The separator goes in front of each number but the first, so builds 7 and 8 read "7, 8".
        for (qint64 b : s.keptBuilds) kept += (kept.empty() ? "" : ", ") + std::to_string(b);
        for (qint64 b : s.droppedBuilds) dropped += (dropped.empty() ? "" : ", ") + std::to_string(b);
        if (o.dryRun) {
            std::printf("grace: %s\n", durationText(o.graceSeconds).c_str());
            // In a dry run removedObjects holds what would go, so the same list serves both cases
            // and only the wording changes.
            for (const QString& h : s.removedObjects) std::printf("would remove files/%s\n", h.toLatin1().constData());
        }
        // With no dropped build the fourth %s prints the whole phrase and the fifth an empty list.
        std::printf("%s %lld objects (%s); kept builds %s; %s%s; %lld unneeded objects newer than the grace kept\n",
                    o.dryRun ? "would remove" : "removed", static_cast<long long>(s.removedObjects.size()),
                    mib(s.freedBytes).c_str(), kept.c_str(), dropped.empty() ? "no build dropped" : "dropped builds ",
                    dropped.c_str(), static_cast<long long>(s.keptYoungObjects));
    });
}

int reportCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--channel"}, {"--json"});
    if (a.help) return help(reportUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 1) return usageError("report takes DEST or OUT_DIR");
    const std::optional<QString> channel = channelOption(a);
    if (!channel) return usageError(channelRule);
    return run([&] {
        const Remote place(a.positional[0]);
        // Remote stands for DEST and for a local OUT_DIR alike. Its read already gives nothing for
        // a document that is not there, which is the form report expects.
        const Report r = report(readHistory(place, *channel), [&](const QString& h) { return place.read(ServerLayout::object(h)); });
        std::fputs((option(a, "--json") ? reportJson(r) : reportTable(r)).c_str(), stdout);
    });
}

int rollbackCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--to", "--build", "--sign-key"}, {});
    if (a.help) return help(rollbackUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 1) return usageError("rollback takes OUT_DIR");
    const std::optional<std::string> to = option(a, "--to"), build = option(a, "--build");
    if (!to || !build) return usageError("rollback needs --to BUILD and --build N");
    // `from` is the value of --to: the older build whose content is taken. `number` is the new
    // build that will carry it.
    const std::optional<qint64> from = integer(to->c_str()), number = integer(build->c_str());
    if (!from || !number || *number < 0) return usageError("--to and --build need whole numbers");
    // No key becomes an empty path, which rollback takes as unsigned.
    const QString key = QString::fromLocal8Bit(option(a, "--sign-key").value_or("").c_str());
    return run([&] {
        rollback(a.positional[0], *from, *number, key);
        std::printf("build %lld now has build %lld's content; push it to make it current for players\n",
                    static_cast<long long>(*number), static_cast<long long>(*from));
    });
}

int refreshCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--sign-key", "--expires-in", "--channel"}, {});
    if (a.help) return help(refreshUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 1) return usageError("refresh takes DEST");
    const std::optional<std::string> key = option(a, "--sign-key");
    if (!key) return usageError("refresh needs --sign-key KEY.pem");
    qint64 freshFor = defaultFreshForSeconds;
    if (const auto given = option(a, "--expires-in")) {
        const std::optional<qint64> seconds = parseDuration(QString::fromStdString(*given));
        // A document good for 0 seconds would be expired as soon as it was signed, so zero is
        // refused along with unreadable text.
        if (!seconds || *seconds <= 0) return usageError("--expires-in needs a duration with its unit, such as 7d or 36h, not " + *given);
        freshFor = *seconds;
    }
    const std::optional<QString> channel = channelOption(a);
    if (!channel) return usageError(channelRule);
    return run([&] {
        const RefreshSummary s = refresh(a.positional[0], QString::fromLocal8Bit(key->c_str()), freshFor, *channel);
        std::printf("refreshed build %lld: timestamp.json version %lld, good until %s\n", static_cast<long long>(s.written.build),
                    static_cast<long long>(s.written.version),
                    QDateTime::fromSecsSinceEpoch(s.written.expires, Qt::UTC).toString(Qt::ISODate).toUtf8().constData());
    });
}

int keysCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--private", "--sign-key", "--role"}, {});
    if (a.help) return help(keysUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 2) return usageError("keys takes init, rotate or show, and OUT_DIR");
    const std::string what = a.positional[0].toStdString();
    const QString outDir = a.positional[1];
    const QString privateDir = QString::fromLocal8Bit(option(a, "--private").value_or("").c_str());
    const QString signKey = QString::fromLocal8Bit(option(a, "--sign-key").value_or("").c_str());
    // Shared by init and rotate: prints the new version, where each private key was written, and
    // the table of that one document.
    auto said = [](const KeysMade& made) {
        std::printf("keys document version %lld written\n", static_cast<long long>(made.document.version));
        for (const auto& [what, path] : made.privateKeys) std::printf("  %s: %s\n", what.c_str(), path.toUtf8().constData());
        std::printf("%s", keysTable({made.document}).c_str());
    };
    // Handled before the --private check, because showing the documents needs no private key.
    if (what == "show") return run([&] { std::printf("%s", keysTable(keysIn(outDir)).c_str()); });
    if (privateDir.isEmpty()) return usageError("keys " + what + " needs --private DIR, the folder for the private keys");
    if (what == "init") {
        if (signKey.isEmpty()) return usageError("keys init needs --sign-key CURRENT.pem, the key launchers were built with");
        return run([&] { said(initKeys(outDir, privateDir, signKey)); });
    }
    if (what == "rotate") {
        // A missing --role and an unknown one get the same answer, which lists the roles there
        // are.
        const std::optional<KeyRoleName> role = roleNamed(option(a, "--role").value_or(""));
        if (!role) return usageError("keys rotate needs --role documents, manifest or freshness");
        return run([&] { said(rotateKeys(outDir, privateDir, *role, signKey)); });
    }
    return usageError("keys takes init, rotate or show, not " + what);
}

int promoteCommand(int argc, char** argv) {
    const Arguments a = parse(argc, argv, {"--from", "--to", "--sign-key", "--expires-in"}, {});
    if (a.help) return help(promoteUsage);
    if (!a.error.empty()) return usageError(a.error);
    if (a.positional.size() != 1) return usageError("promote takes DEST");
    const QString from = QString::fromStdString(option(a, "--from").value_or("")), to = QString::fromStdString(option(a, "--to").value_or(""));
    // Both names are required, so the default channel has to be spelled out here, where other
    // commands let it be left off. Equal names are refused later by promote(), which ends with
    // status 1 rather than 64.
    if (!isChannelName(from) || !isChannelName(to)) return usageError("promote needs --from and --to channel names (1 to 32 of a-z, 0-9 and -)");
    qint64 freshFor = defaultFreshForSeconds;
    if (const auto given = option(a, "--expires-in")) {
        const std::optional<qint64> seconds = parseDuration(QString::fromStdString(*given));
        if (!seconds || *seconds <= 0) return usageError("--expires-in needs a duration with its unit, such as 7d or 36h, not " + *given);
        freshFor = *seconds;
    }
    return run([&] {
        // A missing key goes on as an empty path: only promote() finds out, by reading DEST,
        // whether one is needed, and it fails before sending anything if so.
        const PromoteSummary s = promote(a.positional[0], from, to, QString::fromLocal8Bit(option(a, "--sign-key").value_or("").c_str()), freshFor);
        std::printf("%s now serves build %lld (from %s)%s\n", to.toUtf8().constData(), static_cast<long long>(s.build),
                    from.toUtf8().constData(),
                    s.previous ? (", was build " + std::to_string(*s.previous)).c_str() : "");
    });
}

}  // namespace korvex::publish
