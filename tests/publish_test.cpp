// korvex-publish on real folder trees, checked against the rules written out
// independently here (Qt's own SHA-256, the plain chunking rule).
#include "model/manifest.h"
#include "model/manifest_check.h"
#include "publish/publisher.h"

#include "support/helpers.h"
#include "support/release.h"
#include "support/launcher.h"
#include "support/reference_chunker.h"
#include "support/terminal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sys/stat.h>

using namespace korvex;
using test::writeFile;

namespace {

// Runs the built publisher program on small bundle trees in temporary folders, then reads back
// what it left in the server folder: manifest.json and the objects under files/. A fixture
// provides the bundle and server paths, and a second implementation of the manifest rules supplies
// the value the served manifest is compared with. Refusals are judged by exit code, a piece of the
// error text and an untouched server folder. Where a test has to act or look in the middle of a
// run, it calls the library in this process instead, through its progress callback.
QString qtSha(const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); }

using Outcome = test::ProgramRun;
// Shares its name with the publish namespace. Before "::" C++ looks up only namespaces and types,
// so publish::publish(o) is the library call in this process, while publish({...}) starts the
// program and returns its exit code and output.
Outcome publish(const QStringList& args) { return test::runProgram(QStringLiteral(KORVEX_PUBLISH_BIN), args); }

// What the manifest must say about a tree, worked out independently.
Manifest expected(const QString& bundle, const QString& app, qint64 chunkFrom) {
    // Version, build and the launcher fields stay at their defaults; the caller sets those it
    // passed to the program. chunkFrom must equal the --chunk-from of that run, or the chunk lists
    // will differ.
    Manifest m;
    m.app = app;
    QList<QByteArray> rels;
    const auto tree = test::treeOf(bundle);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) rels.append(it.key().toUtf8());
    // Sorted as UTF-8 bytes, not as QString, which compares UTF-16 units and can order characters
    // outside the basic plane differently. In bytes "a.b" (0x2E) comes before "a/b" (0x2F), and
    // "Zeta" before both.
    std::sort(rels.begin(), rels.end());
    for (const QByteArray& rel : rels) {
        const QString path = bundle + "/" + QString::fromUtf8(rel);
        const QByteArray data = test::readFile(path);
        ManifestFile f{QString::fromUtf8(rel), data.size(), qtSha(data), std::nullopt, std::nullopt};
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        // Set only when the owner may execute the file. Otherwise it stays empty, which does not
        // compare equal to false, so a manifest that spelled out false would fail.
        if (st.st_mode & S_IXUSR) f.x = true;
        // The limit itself is included: with 1,000,000 a file of exactly that size is chunked and
        // one of 999,999 bytes is not. A chunked file keeps the digest of its whole content in h
        // beside the list.
        if (data.size() >= chunkFrom) {
            QList<Chunk> list;
            for (const auto& c : test::referenceChunks(CDC::asBytes(data)))
                list.append(Chunk{qtSha(data.mid(c.offset, c.length)), c.length});
            f.c = list;
        }
        m.files.append(f);
    }
    return m;
}

class Publish : public ::testing::Test {
protected:
    // Each test gets a new fixture, so its own folder, removed afterwards. The bundle's folder
    // name doubles as the app name expected when --app is not given, and the server folder is left
    // for the publisher to create.
    QTemporaryDir dir;
    QString bundle() const { return dir.path() + "/Game.app"; }
    QString out() const { return dir.path() + "/server"; }
    void makeTree() {
        writeFile(bundle() + "/AppRun", "#!/bin/sh\n", true);
        writeFile(bundle() + "/.hidden", "h");
        writeFile(bundle() + "/empty", "");
        writeFile(bundle() + "/a.b", "dot sorts before slash");
        writeFile(bundle() + "/a/b", "nested");
        writeFile(bundle() + "/Zeta", "upper case sorts first");
        writeFile(bundle() + "/данные/файл.txt", "unicode");
        writeFile(bundle() + "/data/at-limit.pak", test::randomBytes(1'000'000, 1));
        writeFile(bundle() + "/data/below-limit.pak", test::randomBytes(999'999, 2));
        writeFile(bundle() + "/data/large.pak", test::randomBytes(9'000'000, 3));
    }
    // Call it only after a publish that succeeded: the decoded manifest is dereferenced without a
    // check.
    Manifest served() const { return *decodeManifest(test::readFile(out() + "/manifest.json")); }
};

TEST_F(Publish, ManifestAndObjectsFollowTheRules) {
    makeTree();
    const Outcome r = publish({bundle(), out(), "--version", "0.4.1", "--build", "37", "--chunk-from", "1000000",
                           "--min-launcher", "2", "--protocol", "7"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // makeTree writes exactly ten files, the empty and the hidden one included; adding one there
    // changes this number.
    EXPECT_TRUE(r.out.contains("10 files")) << r.out.toStdString();

    Manifest want = expected(bundle(), "Game.app", 1'000'000);
    want.version = "0.4.1";
    want.build = 37;
    want.min_launcher = 2;
    want.protocolVersion = 7;
    const Manifest got = served();
    EXPECT_EQ(got, want);
    // "." is 0x2E, below every letter, so the hidden file leads the byte order.
    EXPECT_EQ(got.files.front().p, ".hidden");

    // Every object a launcher asks for is there under its own digest: a
    // whole file, or each chunk of a chunked one (never the chunked whole).
    for (const ManifestFile& f : got.files) {
        if (!f.c) {
            EXPECT_EQ(qtSha(test::readFile(out() + "/files/" + f.h)), f.h) << f.p.toStdString();
            continue;
        }
        // The digest of the whole is in the manifest, but no object carries it.
        EXPECT_FALSE(QFile::exists(out() + "/files/" + f.h)) << f.p.toStdString();
        for (const Chunk& c : *f.c) EXPECT_EQ(qtSha(test::readFile(out() + "/files/" + c.h)), c.h);
    }
    // Index 1 is AppRun, 10 bytes long. The file one byte under the limit is covered by the
    // comparison with want above.
    EXPECT_FALSE(got.files[1].c);  // not chunked below the limit
}

TEST_F(Publish, NextBuildStoresOnlyNewObjects) {
    makeTree();
    ASSERT_EQ(publish({bundle(), out(), "--version", "1", "--build", "1", "--chunk-from", "1000000"}).code, 0);
    // QDir::count includes "." and "..", hence the 2 taken off.
    const int before = static_cast<int>(QDir(out() + "/files").count()) - 2;
    QByteArray large = test::readFile(bundle() + "/data/large.pak");
    // An insertion shifts everything behind it. Boundaries chosen by content are found again after
    // the change, so later chunks keep their digests; with chunks of fixed size, about half of the
    // file would be new.
    large.insert(4'500'000, QByteArray(100, 'x'));
    writeFile(bundle() + "/data/large.pak", large);
    writeFile(bundle() + "/new.txt", "new");
    const Outcome r = publish({bundle(), out(), "--version", "2", "--build", "2", "--chunk-from", "1000000", "--app", "Other"});
    ASSERT_EQ(r.code, 0);
    const int after = static_cast<int>(QDir(out() + "/files").count()) - 2;
    // One or two changed chunks, and the new file.
    EXPECT_GE(after - before, 2);
    // One object is new.txt, which leaves room for one to three changed chunks.
    EXPECT_LE(after - before, 4);
    EXPECT_EQ(served().app, "Other");
    EXPECT_EQ(served().version, "2");
}

TEST_F(Publish, LauncherPackageIsOffered) {
    makeTree();
    writeFile(dir.path() + "/launcher.zip", "zip bytes");
    ASSERT_EQ(publish({bundle(), out(), "--version", "1", "--build", "1", "--launcher-package",
                       dir.path() + "/launcher.zip", "--launcher-version", "3"})
                  .code,
              0);
    const Manifest m = served();
    ASSERT_TRUE(m.launcher);
    // The launcher's version, the digest of the package and its size: "zip bytes" is 9 bytes. The
    // package lies under files/ by its digest like any game object.
    EXPECT_EQ(*m.launcher, (LauncherInfo{3, qtSha("zip bytes"), 9}));
    EXPECT_EQ(test::readFile(out() + "/files/" + m.launcher->h), "zip bytes");
}

TEST_F(Publish, RefusesLinksAndBadArgumentsWithoutWritingAnything) {
    struct Case {
        const char* why;
        std::function<void(const QString&)> prepare;
        QStringList extra;
        const char* message;
    };
    const Case cases[] = {
        {"symbolic link", [](const QString& b) { QFile::link(b + "/AppRun", b + "/link"); }, {}, "link"},
        {"fifo", [](const QString& b) { ::mkfifo(QFile::encodeName(b + "/pipe").constData(), 0644); }, {}, "special"},
        // Named as what it is, not as a file that is not there.
        {"a name that is not UTF-8", [](const QString& b) {
             const QByteArray name = QFile::encodeName(b) + "/caf\xe9.txt";
             ::close(::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
         }, {}, "not UTF-8"},
        {"package without version", [](const QString&) {}, {"--launcher-package", "x.zip"}, "go together"},
        {"build not a number", [](const QString&) {}, {"--build", "x"}, "whole number"},
    };
    for (const Case& c : cases) {
        QTemporaryDir d;
        const QString b = d.path() + "/G";
        writeFile(b + "/AppRun", "x", true);
        c.prepare(b);
        QStringList args{b, d.path() + "/out", "--version", "1", "--build", "1"};
        args += c.extra;
        const Outcome r = publish(args);
        EXPECT_NE(r.code, 0) << c.why;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.why << ": " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(d.path() + "/out")) << c.why;
    }
}

// With --follow-links a link to a file of the bundle is published as that
// file; a link out of the bundle, or to a folder, is still refused, all of
// them named in one run.
TEST_F(Publish, FollowsLinksToFilesOfTheBundleOnly) {
    struct Case {
        const char* why;
        std::function<void(const QString&)> prepare;
        bool published;
        QStringList named;  // in the error, every refused link
    };
    const QString outside = dir.path() + "/outside.txt";
    writeFile(outside, "from the build machine");
    const Case cases[] = {
        {"a link to a file beside it", [](const QString& b) { QFile::link("data.bin", b + "/linked.bin"); }, true, {}},
        {"a link to a file in another folder", [](const QString& b) { QFile::link("../data.bin", b + "/sub/linked.bin"); }, true, {}},
        {"a link out of the bundle", [&](const QString& b) { QFile::link(outside, b + "/out.txt"); }, false, {"out.txt"}},
        {"a link to a folder, and one out: both named", [&](const QString& b) {
             QFile::link("sub", b + "/folder");
             QFile::link(outside, b + "/out.txt");
         }, false, {"folder", "out.txt"}},
        {"a dangling link", [](const QString& b) { QFile::link("gone", b + "/dangling"); }, false, {"dangling"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        QTemporaryDir d;
        const QString b = d.path() + "/G";
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        writeFile(b + "/data.bin", "the data");
        writeFile(b + "/sub/keep", "k");
        c.prepare(b);
        const Outcome r = publish({b, d.path() + "/out", "--version", "1", "--build", "1", "--follow-links"});
        EXPECT_EQ(r.code == 0, c.published) << r.err.toStdString();
        for (const QString& name : c.named) EXPECT_TRUE(r.err.contains(name)) << r.err.toStdString();
        if (!c.published) continue;
        const Manifest m = *decodeManifest(test::readFile(d.path() + "/out/manifest.json"));
        const auto it = std::find_if(m.files.begin(), m.files.end(), [](const ManifestFile& f) { return f.p.endsWith("linked.bin"); });
        ASSERT_NE(it, m.files.end());
        EXPECT_EQ(it->h, test::sha("the data"));
    }
    // Without the option a link is refused, and the option named.
    QTemporaryDir d;
    writeFile(d.path() + "/G/AppRun", "#!/bin/sh\n", true);
    QFile::link("AppRun", d.path() + "/G/link");
    const Outcome r = publish({d.path() + "/G", d.path() + "/out", "--version", "1", "--build", "1"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.err.contains("--follow-links")) << r.err.toStdString();
}

// A bundle no player could start is published with a warning saying why.
TEST_F(Publish, WarnsOfABundleNoPlayerCouldStart) {
    struct Case {
        const char* why;
        std::function<void(const QString&)> prepare;
        const char* warning;  // empty: none
    };
    const Case cases[] = {
        {"a runnable AppRun", [](const QString& b) { writeFile(b + "/AppRun", "#!/bin/sh\n", true); }, ""},
        {"no AppRun", [](const QString& b) { writeFile(b + "/data.bin", "d"); }, "no AppRun"},
        {"AppRun not executable", [](const QString& b) { writeFile(b + "/AppRun", "#!/bin/sh\n"); }, "AppRun is not executable"},
        {"AppRun empty", [](const QString& b) { writeFile(b + "/AppRun", "", true); }, "AppRun is empty"},
        {"nothing at all", [](const QString& b) { QDir().mkpath(b); }, "holds no file"},
        // A build lists files: a folder with none would silently not be there.
        {"an empty folder", [](const QString& b) {
             writeFile(b + "/AppRun", "#!/bin/sh\n", true);
             QDir().mkpath(b + "/saves");
         }, "1 empty folder is not published (a build lists files only): saves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        QTemporaryDir d;
        c.prepare(d.path() + "/G");
        const Outcome r = publish({d.path() + "/G", d.path() + "/out", "--version", "1", "--build", "1"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        if (*c.warning) {
            EXPECT_TRUE(r.err.contains("warning: ") && r.err.contains(c.warning)) << r.err.toStdString();
        } else {
            EXPECT_FALSE(r.err.contains("warning")) << r.err.toStdString();
        }
    }
}

// What a launcher would refuse, or what would break the server folder, is
// refused before anything is written, with what to change.
TEST_F(Publish, RefusesWhatALauncherWouldRefuse) {
    struct Case {
        const char* why;
        QStringList args;  // after BUNDLE_DIR OUT_DIR
        const char* message;
        bool outInside = false;  // OUT_DIR inside BUNDLE_DIR
    } cases[] = {
        {"app climbing out", {"--version", "1", "--build", "1", "--app", "../x"}, "--app"},
        {"app with a slash", {"--version", "1", "--build", "1", "--app", "a/b"}, "--app"},
        {"app absolute", {"--version", "1", "--build", "1", "--app", "/abs"}, "--app"},
        {"app dot dot", {"--version", "1", "--build", "1", "--app", ".."}, "--app"},
        {"app empty", {"--version", "1", "--build", "1", "--app", ""}, "--app"},
        {"app with a control character", {"--version", "1", "--build", "1", "--app", "G\x1b.app"}, "--app"},
        {"negative build", {"--version", "1", "--build", "-1"}, "negative"},
        {"empty version", {"--version", "", "--build", "1"}, "--version is empty"},
        {"version with a control character", {"--version", "1\r2", "--build", "1"}, "control character"},
        {"OUT_DIR inside the bundle", {"--version", "1", "--build", "1"}, "inside BUNDLE_DIR", true},
    };
    for (const Case& c : cases) {
        QTemporaryDir d;
        const QString b = d.path() + "/G";
        writeFile(b + "/AppRun", "x", true);
        // Inside the bundle, the server folder would itself be part of the tree being published.
        // Only this case uses that path, and it too must not exist afterwards.
        const QString out = c.outInside ? b + "/server" : d.path() + "/out";
        const Outcome r = publish(QStringList{b, out} + c.args);
        EXPECT_NE(r.code, 0) << c.why;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.why << ": " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(out)) << c.why;
    }
}

// A name every launcher would refuse in a manifest is refused by the
// publisher too, by the same rule, and every such item of the bundle is named
// in one run, not only the first.
TEST_F(Publish, RefusesEveryNameALauncherWouldRefuse) {
    struct Case {
        const char* why;
        QByteArray name;  // as the file system holds it
    } cases[] = {
        {"a newline", "data/two\nlines.txt"},
        {"a tab", "data/a\tb.txt"},
        {"an escape", "data/\x1b[31mred.txt"},
        {"DEL", "data/del\x7f.txt"},
        {"a C1 control (U+0085)", "data/next\xc2\x85line.txt"},
    };
    for (const Case& c : cases) {
        // The launcher's own check refuses the path in a manifest...
        Manifest m;
        m.version = "1";
        m.app = "G";
        m.files = {ManifestFile{QString::fromUtf8(c.name), 1, QString(64, 'a'), std::nullopt, std::nullopt}};
        EXPECT_TRUE(checkManifest(m, CheckFolders{"/g", "/s"})) << c.why;
        // ...and the publisher refuses the file, naming it and the plain one beside it is no reason.
        QTemporaryDir d;
        const QString b = d.path() + "/G";
        writeFile(b + "/AppRun", "x", true);
        writeFile(b + "/data/fine.txt", "x");
        const QByteArray path = QFile::encodeName(b) + "/" + c.name;
        FILE* f = std::fopen(path.constData(), "w");
        ASSERT_TRUE(f) << c.why;
        std::fclose(f);
        const Outcome r = publish({b, d.path() + "/out", "--version", "1", "--build", "1"});
        EXPECT_NE(r.code, 0) << c.why;
        EXPECT_TRUE(r.err.contains("every launcher would refuse")) << c.why << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("fine.txt")) << c.why;
        EXPECT_FALSE(r.err.contains('\n') && r.err.indexOf('\n') != r.err.size() - 1) << "one line: " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(d.path() + "/out")) << c.why;
    }
    // Several such items: each is named.
    QTemporaryDir d;
    const QString b = d.path() + "/G";
    writeFile(b + "/AppRun", "x", true);
    QFile::link(b + "/AppRun", b + "/first-link");
    QFile::link(b + "/AppRun", b + "/second-link");
    ::mkfifo(QFile::encodeName(b + "/pipe").constData(), 0644);
    const Outcome r = publish({b, d.path() + "/out", "--version", "1", "--build", "1"});
    EXPECT_NE(r.code, 0);
    for (const char* name : {"first-link", "second-link", "pipe", "3 items"}) EXPECT_TRUE(r.err.contains(name)) << r.err.toStdString();
}

// Build numbers only go up in one server folder; an explicit override warns.
TEST_F(Publish, BuildAtOrBelowTheFoldersIsRefusedUnlessReplaced) {
    makeTree();
    ASSERT_EQ(publish({bundle(), out(), "--version", "1", "--build", "5"}).code, 0);
    // Kept as raw bytes, so a refused build that rewrote the manifest in any way would show.
    const QByteArray five = test::readFile(out() + "/manifest.json");
    for (const char* build : {"5", "4"}) {
        const Outcome r = publish({bundle(), out(), "--version", "2", "--build", build});
        EXPECT_EQ(r.code, 1) << build;
        EXPECT_TRUE(r.err.contains("is not above build 5")) << r.err.toStdString();
        EXPECT_EQ(test::readFile(out() + "/manifest.json"), five);
    }
    // With the override the exit code is still 0; the warning on the error stream is the only sign
    // that a build was replaced.
    const Outcome replaced = publish({bundle(), out(), "--version", "2", "--build", "5", "--replace-build"});
    EXPECT_EQ(replaced.code, 0) << replaced.err.toStdString();
    EXPECT_TRUE(replaced.err.contains("warning: build 5 replaces build 5")) << replaced.err.toStdString();
    EXPECT_EQ(served().version, "2");
    // Build 6 is above the replaced 5, so it needs no override.
    EXPECT_EQ(publish({bundle(), out(), "--version", "3", "--build", "6"}).code, 0);
}

// A file cut short while it is read: no crash, no manifest, no temporary
// objects, and the file named. (Mapped, it ended the process with SIGBUS.)
TEST_F(Publish, FileChangedWhilePublishingFailsCleanly) {
    writeFile(bundle() + "/AppRun", "#!/bin/sh\n", true);
    const QString pak = bundle() + "/data/large.pak";
    writeFile(pak, test::randomBytes(200 << 20, 7));
    publish::Options o = test::releaseOf(bundle(), out(), 1, "1");
    bool cut = false;
    std::string error;
    try {
        publish::publish(o, [&](qint64 done, qint64) {
            // Inside the large file: cut it to a sliver.
            if (!cut && done > (8 << 20)) {
                cut = true;
                QFile(pak).resize(4096);
            }
        });
    } catch (const publish::PublishError& e) {
        error = e.what();
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(error, "file changed while publishing: " + pak.toStdString());
    EXPECT_FALSE(QFile::exists(out() + "/manifest.json"));
    for (const QString& name : QDir(out() + "/files").entryList(QDir::Files))
        EXPECT_FALSE(name.contains(".tmp")) << name.toStdString();

    // Grown or rewritten in place: the size and time it was listed with no longer hold.
    writeFile(pak, test::randomBytes(12 << 20, 8));
    bool grown = false;
    error.clear();
    try {
        publish::publish(o, [&](qint64 done, qint64) {
            if (!grown && done > 1000) {
                grown = true;
                QFile f(pak);
                f.open(QIODevice::Append);
                f.write("more");
            }
        });
    } catch (const publish::PublishError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "file changed while publishing: " + pak.toStdString());
    EXPECT_FALSE(QFile::exists(out() + "/manifest.json"));
}

// An object whose size is wrong (a copy cut short) is written again, not reused.
TEST_F(Publish, TruncatedObjectIsReplaced) {
    makeTree();
    ASSERT_EQ(publish({bundle(), out(), "--version", "1", "--build", "1"}).code, 0);
    const QString object = out() + "/files/" + qtSha(test::readFile(bundle() + "/data/below-limit.pak"));
    QFile(object).resize(10);
    const Outcome r = publish({bundle(), out(), "--version", "2", "--build", "2"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(" 1 new object,")) << r.out.toStdString();
    EXPECT_EQ(test::readFile(object), test::readFile(bundle() + "/data/below-limit.pak"));
}

// On a terminal, a line of progress that a large file moves chunk by chunk,
// gone once the summary is printed; a pipe gets the summary alone.
TEST_F(Publish, TerminalLineFollowsLargeFiles) {
    writeFile(bundle() + "/AppRun", "#!/bin/sh\n", true);
    writeFile(bundle() + "/data/large.pak", test::randomBytes(48 << 20, 5));
    const test::TerminalRun run =
        test::runInTerminal(KORVEX_PUBLISH_BIN, {bundle(), out(), "--version", "1", "--build", "1"}, {});
    EXPECT_EQ(run.exitCode, 0);
    const QString text = QString::fromUtf8(run.output);
    EXPECT_TRUE(text.contains("publishing: 48 / 48 MiB")) << text.toStdString();
    EXPECT_LE(text.count("publishing:"), static_cast<qsizetype>(run.seconds * 10) + 3);
    // Random bytes: no smaller form is worth keeping, and nothing to patch from.
    EXPECT_EQ(test::screenOf(run.output), QStringList({"published 2 files of 48.0 MiB: 45 new objects, 0 reused; a fresh "
                                                       "install fetches 48.0 MiB (0 forms made, 0 reused, patches for 0 earlier builds)"}))
        << text.toStdString();
    const Outcome piped = publish({bundle(), out(), "--version", "1", "--build", "2"});
    EXPECT_FALSE(piped.err.contains("publishing")) << piped.err.toStdString();

    // Progress inside the large file, never going back.
    publish::Options o;
    o.bundleDir = bundle();
    o.version = "1";
    o.build = 1;
    std::vector<qint64> reports;
    publish::manifestOf(o, [&](qint64 done, qint64 total) {
        EXPECT_EQ(total, 50331658);
        reports.push_back(done);
    });
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GT(std::count_if(reports.begin(), reports.end(), [](qint64 n) { return n > 10 && n < 50331658; }), 10);
}

// Help for the tool and for each command; a mistyped command is named as
// one, with the command it was likely meant to be.
TEST_F(Publish, HelpIsThere) {
    struct Case {
        const char* why;
        QStringList args;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"the tool's", {"--help"}, 0, "--chunk-from", ""},
        {"push's", {"push", "--help"}, 0, "push OUT_DIR DEST", ""},
        {"prune's, among its options", {"prune", "x", "--keep", "2", "--help"}, 0, "--keep N", ""},
        {"report's, short", {"report", "-h"}, 0, "report DEST|OUT_DIR", ""},
        {"rollback's", {"rollback", "--help"}, 0, "--to BUILD", ""},
        {"a misspelt command", {"reprot", "out"}, 64, "", "unknown command reprot: did you mean report?"},
        {"a path is a bundle, whatever its name", {dir.path() + "/prune", out(), "--version", "1", "--build", "1"}, 1, "", "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome r = publish(c.args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.out)) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    }
}

// A new key is printed alone into a pipe (for a script); on a terminal, what
// to do with it next follows. The summary counts in MiB and in words.
TEST_F(Publish, SaysWhatItMadeInPlainUnits) {
    const Outcome key = publish({"--generate-key", dir.path() + "/k.pem"});
    EXPECT_EQ(key.code, 0);
    EXPECT_EQ(key.out.trimmed().size(), 64) << key.out.toStdString();
    EXPECT_EQ(key.err, "");
    const test::TerminalRun shown = test::runInTerminal(KORVEX_PUBLISH_BIN, {"--generate-key", dir.path() + "/k2.pem"}, {});
    EXPECT_EQ(shown.exitCode, 0);
    const QString text = QString::fromUtf8(shown.output);
    EXPECT_TRUE(text.contains("-DKORVEX_UPDATE_PUBLIC_KEY=")) << text.toStdString();
    EXPECT_TRUE(text.contains("--sign-key")) << text.toStdString();
    writeFile(bundle() + "/AppRun", "#!/bin/sh\n", true);
    const Outcome one = publish({bundle(), out(), "--version", "1", "--build", "1"});
    EXPECT_EQ(one.code, 0);
    EXPECT_TRUE(one.out.startsWith("published 1 file of 0.0 MiB: 1 new object, 0 reused;")) << one.out.toStdString();
}

}  // namespace

namespace {

// Each failure says where it lies: what the engineer looks at to mend it.
TEST_F(Publish, FailuresSayWhereTheyLie) {
    writeFile(bundle() + "/AppRun", "#!/bin/sh\n", true);
    struct Case {
        const char* why;
        std::function<void(publish::Options&)> arrange;
        publish::PublishFault fault;
    };
    const Case cases[] = {
        {"an empty version", [](publish::Options& o) { o.version.clear(); }, publish::PublishFault::options},
        {"no bundle at BUNDLE_DIR", [&](publish::Options& o) { o.bundleDir = dir.path() + "/none"; }, publish::PublishFault::bundle},
        {"a link in the bundle", [&](publish::Options&) { QFile::link("/etc/hostname", bundle() + "/link"); }, publish::PublishFault::bundle},
        {"a build below one OUT_DIR holds", [&](publish::Options& o) {
             publish::Options first = test::releaseOf(bundle(), out(), 5);
             first.replaceBuild = false;
             publish::publish(first);
             o.build = 4;
         }, publish::PublishFault::outDir},
        {"a signing key others can read", [&](publish::Options& o) {
             o.signKey = dir.path() + "/key.pem";
             publish::generateKey(o.signKey);
             QFile::setPermissions(o.signKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
         }, publish::PublishFault::key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        publish::Options o = test::releaseOf(bundle(), out(), 1);
        o.replaceBuild = false;
        c.arrange(o);
        try {
            publish::publish(o);
            ADD_FAILURE() << "published";
        } catch (const publish::PublishError& e) {
            EXPECT_EQ(e.fault, c.fault) << e.what();
        }
        QFile::remove(bundle() + "/link");
    }
}

}  // namespace
