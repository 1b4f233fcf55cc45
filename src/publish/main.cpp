// korvex-publish: turns a game bundle into an update-server folder.
#include "host/files.h"
#include "model/player_settings.h"
#include "model/settings.h"
#include "publish/progress_line.h"
#include "publish/history.h"
#include "publish/publisher.h"
#include "publish/release_commands.h"

#include <QCoreApplication>
#include <QString>

#include "cdc/signature.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <unistd.h>

namespace {

using korvex::publish::integer;
using korvex::publish::usageError;

// Printed by --help on stdout, with releaseUsage straight after it; the empty line at the end
// keeps the two apart. Nothing ties this text to the parser: an option or limit changed in
// setOption, such as the levels 1 to 19, has to be changed here by hand as well.
const char* usage =
    "Usage: korvex-publish BUNDLE_DIR OUT_DIR --version TEXT --build N [options]\n"
    "       korvex-publish push OUT_DIR DEST [--channel NAME]\n"
    "       korvex-publish prune DEST --keep N [--grace DURATION] [--dry-run]\n"
    "       korvex-publish report DEST|OUT_DIR [--json] [--channel NAME]\n"
    "       korvex-publish rollback OUT_DIR --to BUILD --build N [--sign-key KEY.pem]\n"
    "       korvex-publish refresh DEST --sign-key KEY.pem [--expires-in DURATION] [--channel NAME]\n"
    "       korvex-publish keys init|rotate|show OUT_DIR [...]\n"
    "       korvex-publish promote DEST --from CHANNEL --to CHANNEL [--sign-key KEY.pem]\n"
    "       korvex-publish --generate-key KEY.pem\n"
    "       korvex-publish --public-key KEY.pem\n"
    "\n"
    "Writes OUT_DIR/manifest.json and stores every file, chunk and launcher\n"
    "package under OUT_DIR/files/<sha256> (a chunked file as its chunks only).\n"
    "Objects already present are kept, so publishing the next build into the\n"
    "same folder adds only what is new. Every build's manifest is kept in\n"
    "OUT_DIR/manifests/<build>.json; manifest.json is written last.\n"
    "\n"
    "Options:\n"
    "  --version TEXT          the build's human-readable version (required)\n"
    "  --build N               the build number (required)\n"
    "  --app NAME              the bundle's name in the game folder (default: the\n"
    "                          name of BUNDLE_DIR)\n"
    "  --min-launcher N        the lowest launcher version that may install it\n"
    "  --protocol N            the protocol version recorded in the manifest\n"
    "  --chunk-from BYTES      files of at least this size are chunked\n"
    "                          (default 8388608)\n"
    "  --launcher-package ZIP  offer this launcher package ...\n"
    "  --launcher-version N    ... as launcher version N\n"
    "  --sign-key KEY.pem      sign the manifest with this Ed25519 private key:\n"
    "                          OUT_DIR/signatures/<sha256 of manifest.json> holds\n"
    "                          the signature, written before the manifest; then\n"
    "                          OUT_DIR/timestamp.json, the signed freshness\n"
    "                          document naming it (see refresh)\n"
    "  --expires-in DURATION   how long that document is good for (default 7d)\n"
    "  --channel NAME          make the build current on this channel (default\n"
    "                          stable; another's files go under channels/NAME/);\n"
    "                          build numbers are one count for every channel\n"
    "  --freshness-key KEY.pem sign that document with this key instead (the\n"
    "                          freshness role's, with keys documents)\n"
    "  --follow-links          publish a symbolic link to a file of the bundle as\n"
    "                          that file (any other link is still refused)\n"
    "  --no-forms              store the objects only: no compressed form, no patch\n"
    "  --level N               zstd level of each object's compressed form, kept\n"
    "                          when it saves 5% and 512 bytes (1-19, default 19)\n"
    "  --patch-level N         zstd level of the patches (1-19; default 16 when\n"
    "                          there is up to 256 MiB to patch, 12 beyond: a\n"
    "                          patch costs a core about 0.8 s per MB at 16, 0.3 at 12)\n"
    "  --patch-builds K        make patches for the players of each of the last K\n"
    "                          builds in OUT_DIR (default 3; 0: none); builds before\n"
    "                          the last only while there is at most 1 GiB to patch\n"
    "  --replace-build         publish even though OUT_DIR already holds this build\n"
    "                          number or a higher one (build numbers only go up:\n"
    "                          launchers that installed that number will refuse a\n"
    "                          different manifest under it while signing is on)\n"
    "\n"
    "Keys:\n"
    "  --generate-key KEY.pem  write a new private key (mode 0600; an existing file\n"
    "                          is never overwritten) and print its public key\n"
    "  --public-key KEY.pem    print the public key of a private key\n"
    "The public key is printed as 64 hex characters: build the launcher with\n"
    "-DKORVEX_UPDATE_PUBLIC_KEY=<it>. A private key others can read is refused.\n"
    "  --help                  show this text\n"
    "\n";


}  // namespace

// --generate-key and --public-key: a command of their own.
int keyCommand(const std::string& command, const char* path) {
    try {
        // Both commands end with a public key, so the printing below is shared: generateKey
        // returns it directly, while readPrivateKey gives the private key it is derived from. Any
        // word other than --generate-key is treated as --public-key, so the caller has to check
        // the word first, as main does.
        const korvex::Ed25519::PublicKey key = command == "--generate-key"
                                                   ? korvex::publish::generateKey(QString::fromLocal8Bit(path))
                                                   : korvex::publish::readPrivateKey(QString::fromLocal8Bit(path)).publicKey();
        // Kept in a named string because both printf calls below use its c_str(), which must stay
        // valid until the second one is done.
        const std::string hex = korvex::Ed25519::hex(key).toStdString();
        std::printf("%s\n", hex.c_str());
        // The key alone for a script; on a terminal, what to do with it next.
        if (command == "--generate-key" && ::isatty(STDOUT_FILENO) == 1)
            std::printf(
                         "next: build the launcher with -DKORVEX_UPDATE_PUBLIC_KEY=%s, publish with --sign-key %s,\n"
                         "and keep %s private (mode 0600, never on the server, a copy somewhere safe)\n",
                         hex.c_str(), path, path);
        return 0;
    } catch (const korvex::publish::PublishError& e) {
        // Both handlers turn a failure into a message and exit code 1, so a script can tell it
        // from a printed key by the code alone.
        korvex::publish::sayError(e.what());
        return 1;
    } catch (const std::exception& e) {
        korvex::publish::sayError(e.what());
        return 1;
    }
}

// Which of the required options the line gave.
struct Seen {
    // Flags rather than a test of the stored values, so that a value equal to what the untouched
    // field holds still counts as given. publishOptions reads them only after the whole line,
    // which lets the options come in any order.
    bool version = false;
    bool build = false;
};

// Takes option `a` with its value `v`; an exit code when it is refused.
std::optional<int> setOption(const std::string& a, const char* v, korvex::publish::Options& o, Seen& seen) {
    // Stores the parse result straight into its target, empty when the text is no number; each
    // caller then returns at once, so an emptied field is never used. Optional fields are passed
    // directly and stay empty when the option is absent. Plain fields go through `n`, which is
    // read only after this returned true.
    auto number = [&](std::optional<qint64>& into) -> bool {
        into = integer(v);
        return into.has_value();
    };
    std::optional<qint64> n;
    if (a == "--version") {
        o.version = QString::fromUtf8(v);
        seen.version = true;
    } else if (a == "--build") {
        if (!number(n)) return usageError("--build needs a whole number");
        o.build = *n;
        seen.build = true;
    } else if (a == "--app") {
        if (*v == '\0') return usageError("--app is empty: give the bundle's folder name, such as Game.app");
        o.app = QString::fromUtf8(v);
    } else if (a == "--min-launcher") {
        if (!number(o.minLauncher)) return usageError("--min-launcher needs a whole number");
    } else if (a == "--protocol") {
        if (!number(o.protocol)) return usageError("--protocol needs a whole number");
    } else if (a == "--chunk-from") {
        // The order of the two tests matters: `*n` is read only when there is a number. Zero is
        // accepted, a negative count is not.
        if (!number(n) || *n < 0) return usageError("--chunk-from needs a byte count");
        o.chunkFrom = *n;
    } else if (a == "--launcher-package") {
        o.launcherPackage = QString::fromUtf8(v);
    } else if (a == "--launcher-version") {
        if (!number(o.launcherVersion)) return usageError("--launcher-version needs a whole number");
    } else if (a == "--level" || a == "--patch-level") {
        // The range is checked on the 64-bit value, before the cast to int below: 4294967299 would
        // become 3 if it were narrowed first and would pass as a level.
        if (!number(n) || *n < 1 || *n > 19) return usageError(a + " needs a zstd level from 1 to 19");
        (a == "--level" ? o.forms.level : o.forms.patchLevel) = static_cast<int>(*n);
    } else if (a == "--patch-builds") {
        // Zero is a valid answer: addPatches takes the smaller of this count and the number of
        // earlier builds, so 0 makes no patches, and 3 with two earlier builds covers both.
        if (!number(n) || *n < 0 || *n > 100) return usageError("--patch-builds needs a count from 0 to 100");
        o.forms.patchBuilds = static_cast<int>(*n);
    } else if (a == "--sign-key") {
        o.signKey = QString::fromLocal8Bit(v);
    } else if (a == "--channel") {
        const QString channel = QString::fromUtf8(v);
        // Checked before it is stored, because the name becomes part of a folder path
        // (channels/NAME/).
        if (!korvex::isChannelName(channel)) return usageError("--channel needs a channel's name: 1 to 32 of a-z, 0-9 and -");
        // The default channel is stored as an empty name, so the code behind Options has one form
        // of it to handle, even when the line names that channel outright.
        o.channel = channel == korvex::defaultChannel ? QString() : channel;
    } else if (a == "--freshness-key") {
        o.freshnessKey = QString::fromLocal8Bit(v);
    } else if (a == "--expires-in") {
        const std::optional<qint64> seconds = korvex::publish::parseDuration(QString::fromLocal8Bit(v));
        // Zero is refused along with negative values, since the document would expire the moment
        // it was made. 7d arrives here as 604800 seconds.
        if (!seconds || *seconds <= 0) return usageError("--expires-in needs a duration with its unit, such as 7d or 36h");
        o.freshFor = *seconds;
    } else if (a == "--generate-key" || a == "--public-key") {
        // Reached when one of these words stands later on the line: main handles them only as the
        // first word, so a publish cannot be mixed with a key command.
        return usageError(a + " is a command of its own");
    } else {
        return usageError("unknown option " + a);
    }
    // Empty means the option was taken and the caller reads on; a value here would end the program
    // with that code.
    return std::nullopt;
}

// The publish's options from its command line; an exit code instead when the
// line asks for help or cannot be followed.
std::variant<korvex::publish::Options, int> publishOptions(int argc, char** argv) {
    korvex::publish::Options o;
    std::vector<QString> positional;
    Seen seen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Help ends the parsing as soon as it is met, before the required options are checked, and
        // its 0 becomes the exit code. A mistake earlier on the line is still reported first.
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            std::fputs(korvex::publish::releaseUsage.c_str(), stdout);
            return 0;
        }
        // The three options without a value are matched before the general branch below, which
        // would otherwise take the next word, perhaps a folder, as their value.
        if (a == "--replace-build") {
            o.replaceBuild = true;
            continue;
        }
        if (a == "--follow-links") {
            o.followLinks = true;
            continue;
        }
        if (a == "--no-forms") {
            o.forms.make = false;
            continue;
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A word with a single dash, other than -h, counts as a folder.
        if (a.rfind("--", 0) == 0) {
            // Tested before `++i` below: for an option that ends the line, the next entry is
            // argv's closing null pointer, which setOption would read as text.
            if (i + 1 >= argc) return usageError(a + " needs a value");
            // `++i` also steps over the value, so the loop does not take it for a folder. An
            // option given twice keeps its last value.
            if (const std::optional<int> refused = setOption(a, argv[++i], o, seen)) return *refused;
        } else {
            positional.push_back(QString::fromLocal8Bit(a.c_str()));
        }
    }
    // Counted after the loop, so the folders may stand before, between or after the options. A
    // line with no arguments at all ends here too.
    if (positional.size() != 2) return usageError("give BUNDLE_DIR and OUT_DIR");
    if (!seen.version || !seen.build) return usageError("--version and --build are required");
    // True when exactly one of the two was given. With neither, true != true passes; with only a
    // package, false != true is refused; with only a version, true != false is refused.
    if (o.launcherPackage.isEmpty() != !o.launcherVersion.has_value())
        return usageError("--launcher-package and --launcher-version go together");
    // The folders are told apart by their order alone: the bundle first, then the output.
    o.bundleDir = positional[0];
    o.outDir = positional[1];
    return o;
}

// Takes its own copy of the options, because it adds a progress callback to them. Both callbacks
// hold `line` by reference, so it has to outlive the publish call; declaring it first in this
// function ensures that.
int publishCommand(korvex::publish::Options o) {
    // On a terminal: one line redrawn at most ten times a second.
    korvex::publish::ProgressLine line;
    auto progress = [&](qint64 done, qint64 total) {
        // Shifting by 20 bits turns bytes into whole MiB, rounded down: 5000000 bytes show as 4.
        // The exact byte counts are passed along beside the text.
        line.show("publishing: " + std::to_string(done >> 20) + " / " + std::to_string(total >> 20) + " MiB", done, total);
    };
    // The second stage draws on the same line as the first, so the terminal shows one line for the
    // whole run.
    o.formsProgress = [&](qint64 done, qint64 total) {
        line.show("making smaller forms: " + std::to_string(done >> 20) + " / " + std::to_string(total >> 20) + " MiB", done, total);
    };
    try {
        const korvex::publish::Summary s = korvex::publish::publish(o, progress);
        // Cleared before anything else is printed, or the first warning would run into the
        // progress text still on the line. The failure path clears it for the same reason.
        line.clear();
        for (const std::string& warning : s.warnings) korvex::publish::sayWarning(warning);
        using korvex::publish::counted;
        using korvex::publish::mib;
        // The casts match %lld, which expects long long. The temporary strings behind each c_str()
        // live until the whole printf call has finished.
        std::printf("published %s of %s: %s, %lld reused; a fresh install fetches %s (%s made, %lld reused, patches for %s)\n",
                    counted(s.files, "file", "files").c_str(), mib(s.bytes).c_str(),
                    counted(s.newObjects, "new object", "new objects").c_str(), static_cast<long long>(s.reusedObjects),
                    mib(s.freshBytes).c_str(), counted(s.formsMade, "form", "forms").c_str(),
                    static_cast<long long>(s.formsReused), counted(s.patchedFrom, "earlier build", "earlier builds").c_str());
        // Warnings do not change the exit code: a publish that finished with some still returns 0.
        return 0;
    } catch (const std::exception& e) {
        line.clear();
        korvex::publish::sayError(e.what());
        return 1;
    }
}

int main(int argc, char** argv) {
    // Created before any command is looked at and alive until main returns, so every command runs
    // with the Qt application object in place.
    QCoreApplication app(argc, argv);
    if (argc >= 2) {
        const std::string command = argv[1];
        // Command words are compared exactly and win over a folder of the same name: a bundle in a
        // folder called push has to be given as ./push. Each command gets only what follows its
        // own word: for `push OUT DEST`, argc is 4, so it receives 2 and finds OUT at index 0.
        if (command == "push") return korvex::publish::pushCommand(argc - 2, argv + 2);
        if (command == "prune") return korvex::publish::pruneCommand(argc - 2, argv + 2);
        if (command == "report") return korvex::publish::reportCommand(argc - 2, argv + 2);
        if (command == "rollback") return korvex::publish::rollbackCommand(argc - 2, argv + 2);
        if (command == "refresh") return korvex::publish::refreshCommand(argc - 2, argv + 2);
        if (command == "keys") return korvex::publish::keysCommand(argc - 2, argv + 2);
        if (command == "promote") return korvex::publish::promoteCommand(argc - 2, argv + 2);
        // A word that is no folder and nearly a command was meant as one.
        if (command.find('/') == std::string::npos && command.rfind('-', 0) != 0 &&
            korvex::host::kindOf(QString::fromLocal8Bit(argv[1])) == korvex::host::ItemKind::none)
            if (const auto meant = korvex::publish::nearestCommand(command))
                return usageError("unknown command " + command + ": did you mean " + *meant + "?");
    }
    if (argc >= 2 && (!std::strcmp(argv[1], "--generate-key") || !std::strcmp(argv[1], "--public-key"))) {
        // The count is checked first because argv[2] is read next; 3 is the program, the command
        // and one path.
        if (argc != 3) return usageError(std::string(argv[1]) + " takes exactly one KEY.pem");
        return keyCommand(argv[1], argv[2]);
    }
    auto parsed = publishOptions(argc, argv);
    // The parser hands back either options or an exit code. The code is 0 after --help, so it is
    // the held type, not the number, that decides whether to stop.
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    return publishCommand(std::move(std::get<korvex::publish::Options>(parsed)));
}
