// Decoding and encoding of manifests.
#include "model/manifest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "support/helpers.h"
#include "support/reference_manifest.h"
#include "support/strict_json.h"

#include <random>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvex;

namespace {

// Filler for the h fields. The decoder does not look at the form of a digest: the cases below use
// "x" and expect it to be accepted.
const char* H = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Wraps the given members in an object whose version, build and app are already good, so a case
// differs only in what it passes. The argument follows a comma, so it must hold at least one
// member: "files":[] gives {"version":"0.4.1","build":37,"app":"Game.app","files":[]}. Markers
// such as %1 inside the argument are not filled here; the caller fills them first.
QByteArray doc(const QString& filesAndRest) {
    return QStringLiteral(R"({"version":"0.4.1","build":37,"app":"Game.app",%1})").arg(filesAndRest).toUtf8();
}

// One text and whether decodeManifest should return a record for it; why is printed when the
// answer differs.
struct DecodeCase {
    const char* why;
    QByteArray json;
    bool ok;
};
KORVEX_PRINTS_WHY(DecodeCase)


class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Compares only whether a record came back. What the fields hold is checked by the Manifest tests
// further down.
TEST_P(Decode, AcceptsOrRefusesWholeDocument) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeManifest(c.json).has_value(), c.ok) << c.why;
}

const QString file = QStringLiteral(R"({"p":"a","s":1,"h":"%1"})").arg(QLatin1String(H));

// A null optional counts as absent, while a null required field refuses the document. Whole
// numbers are judged by value, not spelling: 12.0 passes as 12 and 1e3 as 1000, but 12.5 fails.
// The 64-bit limits are exact: 9223372036854775807 passes and 9223372036854775808 fails, although
// both round to the same double, so reading integers through a double would break one of the two.
// One bad element, chunk or repeated key refuses the whole document, never just that part.
INSTANTIATE_TEST_SUITE_P(
    Rules, Decode,
    ::testing::Values(
        DecodeCase{"minimal document", doc(QStringLiteral(R"("files":[])")), true},
        DecodeCase{"unknown keys at every level are ignored",
                   doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x","zz":1}],"extra":{"y":[1]})")), true},
        DecodeCase{"null optionals are absent",
                   doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x","x":null,"c":null}],"min_launcher":null,"launcher":null,"protocol":null)")),
                   true},
        DecodeCase{"12.0 and 1e3 are whole numbers", R"({"version":"v","build":12.0,"app":"a","files":[{"p":"a","s":1e3,"h":"x"}]})", true},
        DecodeCase{"largest signed 64-bit integer", R"({"version":"v","build":9223372036854775807,"app":"a","files":[]})", true},
        DecodeCase{"smallest signed 64-bit integer", R"({"version":"v","build":-9223372036854775808,"app":"a","files":[]})", true},
        DecodeCase{"one past the largest", R"({"version":"v","build":9223372036854775808,"app":"a","files":[]})", false},
        DecodeCase{"far out of range", R"({"version":"v","build":1e300,"app":"a","files":[]})", false},
        DecodeCase{"fraction", R"({"version":"v","build":12.5,"app":"a","files":[]})", false},
        DecodeCase{"size as a string", doc(QStringLiteral(R"("files":[{"p":"a","s":"1","h":"x"}])")), false},
        DecodeCase{"x as a string", doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x","x":"true"}])")), false},
        DecodeCase{"x as a number", doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x","x":1}])")), false},
        DecodeCase{"files missing", doc(QStringLiteral(R"("launcher":null)")), false},
        DecodeCase{"required null", R"({"version":null,"build":1,"app":"a","files":[]})", false},
        DecodeCase{"files not an array", doc(QStringLiteral(R"("files":{})")), false},
        DecodeCase{"one bad element fails all", doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x"},{"p":"b","s":1}])")), false},
        DecodeCase{"bad chunk fails all", doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"x","c":[{"h":"y","s":0.5}]}])")), false},
        DecodeCase{"launcher missing its v", doc(QStringLiteral(R"("files":[],"launcher":{"h":"x","s":1})")), false},
        DecodeCase{"min_launcher as a boolean", doc(QStringLiteral(R"("files":[],"min_launcher":true)")), false},
        DecodeCase{"a key twice, the last one good", R"({"version":"v","build":"x","build":1,"app":"a","files":[]})", false},
        DecodeCase{"a key twice inside a file", doc(QStringLiteral(R"("files":[{"p":"a","p":"b","s":1,"h":"x"}])")), false},
        DecodeCase{"an escape JSON does not name", R"({"version":"\q","build":1,"app":"a","files":[]})", false},
        DecodeCase{"an escaped surrogate alone", R"({"version":"\ud800","build":1,"app":"a","files":[]})", false},
        DecodeCase{"a byte-order mark before the text", "\xEF\xBB\xBF" R"({"version":"v","build":1,"app":"a","files":[]})", true},
        DecodeCase{"a second object after the first", R"({"version":"v","build":1,"app":"a","files":[]}{})", false},
        DecodeCase{"a closing brace too many", R"({"version":"v","build":1,"app":"a","files":[]}})", false},
        DecodeCase{"a bad literal where nobody reads", doc(QStringLiteral(R"("files":[],"z":[tru])")), false},
        DecodeCase{"top level is an array", "[]", false},
        DecodeCase{"not JSON", "{\"version\":", false},
        DecodeCase{"empty", "", false}), test::caseName<::testing::TestParamInfo<DecodeCase>>);

TEST(Manifest, DecodesEveryFieldRegardlessOfKeyOrder) {
    // Keys are shuffled at every level, including the two chunks, which order h and s differently.
    // The trailing protocolVersion is an unknown key with another number, so 9 in the result would
    // mean the wrong key was read.
    const QByteArray json = R"({"protocol":7,"launcher":{"s":10,"h":"ph","v":3},"files":[
        {"c":[{"s":5,"h":"c1"},{"h":"c2","s":6}],"x":true,"h":"fh","s":11,"p":"dir/f"},
        {"p":"g","s":0,"h":"gh","x":false,"c":[]}],"min_launcher":2,"app":"Game.app","build":38,"version":"0.4.2",
        "protocolVersion":9})";
    const auto m = decodeManifest(json);
    ASSERT_TRUE(m);
    // The expected record is filled in by hand rather than taken from encodeManifest, so a mistake
    // shared by encoder and decoder cannot cancel out.
    Manifest want;
    want.version = "0.4.2";
    want.build = 38;
    want.protocolVersion = 7;
    want.app = "Game.app";
    want.min_launcher = 2;
    // The second file gives x as false and c as an empty list. Both must come back as present
    // values: an optional holding false or an empty list is not equal to an absent one.
    want.files = {ManifestFile{"dir/f", 11, "fh", true, QList<Chunk>{{"c1", 5}, {"c2", 6}}},
                  ManifestFile{"g", 0, "gh", false, QList<Chunk>{}}};
    want.launcher = LauncherInfo{3, "ph", 10};
    EXPECT_EQ(*m, want);
}

// The member is called protocolVersion but its JSON key is protocol. A document with only the
// longer key still decodes, as unknown keys are ignored, and the member stays absent.
TEST(Manifest, KeyProtocolVersionIsNotProtocol) {
    const auto m = decodeManifest(R"({"version":"v","build":1,"app":"a","files":[],"protocolVersion":7})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->protocolVersion);
}

TEST(Manifest, EncodesInCanonicalOrderLeavingAbsentOut) {
    Manifest m;
    m.version = "0.4.1";
    m.build = 37;
    m.app = "Game \"x\".app";
    m.protocolVersion = 7;
    // The three files cover the states of the optionals. In the first, x and c are absent and
    // leave no key at all; in the second, the empty list is written as "c":[]; in the third, false
    // is written as "x":false.
    m.files = {ManifestFile{"a", 1, "h1", std::nullopt, std::nullopt},
               ManifestFile{"b/ц", 2, "h2", true, QList<Chunk>{}},
               ManifestFile{"c", 3, "h3", false, QList<Chunk>{{"k", 3}}}};
    // Compared byte for byte, so the order of keys, the lack of spaces and the escaping are all
    // fixed. Quotes are escaped, ц stays as plain UTF-8, and the unset min_launcher and launcher
    // are left out rather than written as null.
    EXPECT_EQ(encodeManifest(m),
              QByteArray(R"({"version":"0.4.1","build":37,"app":"Game \"x\".app","files":[{"p":"a","s":1,"h":"h1"},)"
                         R"({"p":"b/ц","s":2,"h":"h2","x":true,"c":[]},{"p":"c","s":3,"h":"h3","x":false,"c":[{"h":"k","s":3}]}],)"
                         R"("protocol":7})"));
}

TEST(Manifest, RoundTripsThroughItsOwnEncoding) {
    Manifest m;
    // Every kind of text: escapes, two- three- and four-byte characters, and
    // a byte-order mark that starts a string.
    m.version = QStringLiteral("1.0\n\ttab\x01 é € 𝄞 ");
    m.app = QChar(0xfeff) + QStringLiteral("A");
    // Negative builds are legal as far as the format goes; the decoder sets no lower limit but
    // that of 64 bits.
    m.build = -5;
    // The largest signed 64-bit value has to be written digit by digit. Passed through a double it
    // would become 9223372036854775808, which the decoder refuses.
    m.min_launcher = 9223372036854775807LL;
    m.launcher = LauncherInfo{3, "h", 10};
    m.files = {ManifestFile{"x", 1, "h", true, QList<Chunk>{{"a", 1}}}};
    const auto back = decodeManifest(encodeManifest(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

// A lone surrogate (found by fuzzing) has no UTF-8 form: it is written as an
// escape, which strict JSON does not read back, so such a record is refused
// where it is read, never taken for another.
TEST(Manifest, LoneSurrogateIsWrittenButNotReadBack) {
    Manifest m;
    // 0xd800 is the first half of a surrogate pair, and as the string ends there, nothing
    // completes it.
    m.version = QStringLiteral("v") + QChar(0xd800);
    m.app = "A";
    const QByteArray written = encodeManifest(m);
    EXPECT_TRUE(written.contains("\\ud800")) << written.toStdString();
    EXPECT_FALSE(decodeManifest(written));
}

// The digest is kept as the text it came as: letters are not folded to lower case, and six
// characters are as good as any other length.
TEST(Manifest, UpperCaseDigestDecodesUnchanged) {
    const auto m = decodeManifest(doc(QStringLiteral(R"("files":[{"p":"a","s":1,"h":"ABCDEF"}])")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->files[0].h, "ABCDEF");
}

// A document too big for the memory left must fail as a bad one, never end
// the process. Run in a child whose
// address space is capped a little above what it holds.
TEST(Manifest, DocumentTooBigForTheMemoryLeftFailsWithoutEndingTheProcess) {
#ifdef KORVEX_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
    // Each entry takes about 92 bytes, so the text comes to some 27 MB. It is built before the
    // fork, so it is already part of the size the child measures and does not use up the
    // allowance.
    QByteArray json = R"({"version":"1","build":1,"app":"Game.app","files":[)";
    for (int i = 0; i < 300000; ++i)
        json += (i ? "," : "") + QByteArray(R"({"p":")") + QByteArray::number(i) + R"(","s":1,"h":")" +
                QByteArray(64, 'a') + R"("})";
    json += "]}";
    // The limit holds for a whole process and the hard limit cannot be raised again without
    // privilege, so it is set in a child and the other tests keep their memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // VmSize is given in kB: "VmSize:   51200 kB" loses its seven-character label, leaves
        // 51200 as the first word and becomes 52428800 bytes. If the line is not found, size stays
        // 0 and the child reports a failed setup.
        qint64 size = 0;
        for (const QByteArray& line : test::readFile("/proc/self/status").split('\n'))
            if (line.startsWith("VmSize:")) size = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
        // Allows 64 MiB of address space beyond what the child has mapped now, which the decoded
        // record of 300000 files is meant to exceed.
        const rlimit cap{static_cast<rlim_t>(size + (64 << 20)), static_cast<rlim_t>(size + (64 << 20))};
        // The exit code is the child's only report: 2 when the limit could not be set, 1 when a
        // record was decoded after all, 0 when the document was refused. _exit skips exit handlers
        // and does not flush output buffers copied from the parent.
        if (size == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        ::_exit(decodeManifest(json) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit. An allocation failure that nobody
    // catches would abort the child, and that shows here as a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(decodeManifest(json).has_value());  // with room, the same document decodes
}

// The decoder reads every text as Qt's document tree does, but for what
// strict JSON refuses: the same record or none. Tricky texts first, then many damaged copies of a
// real manifest (a fixed seed: the same copies every run).
TEST(Manifest, DecodesEveryTextAsQtsParserDoes) {
    // Uses every optional field at least once, so that random damage can land in any of them. The
    // single arg call fills all the %1 markers with the same digest.
    const QByteArray good = doc(QStringLiteral(R"("files":[{"p":"a/b.txt","s":12,"h":"%1","x":true},)"
                                               R"({"p":"c","s":3,"h":"%1","c":[{"h":"%1","s":1},{"h":"%1","s":2}]}],)"
                                               R"("launcher":{"v":2,"h":"%1","s":9},"min_launcher":1,"protocol":1)")
                                    .arg(QLatin1String(H)));
    // No answer is written down for these texts; each is only compared by agree below. Some sit
    // right at a limit: 9007199254740993.0 is 2^53 + 1, which a double cannot hold, and the 1023
    // and 1024 nested arrays make 1024 and 1025 levels with the outer object, either side of the
    // depth Qt's parser allows.
    const QList<QByteArray> tricky = {
        good,
        "\xEF\xBB\xBF" + good,                                              // a byte-order mark
        " \t\r\n" + good + " \n",                                           // whitespace around
        good + " x",                                                        // something after
        good + "\f",                                                        // not whitespace
        R"({"version":"1","build":"x","build":5,"app":"a","files":[]})",   // a key twice
        R"({"version":"1","build":5,"build":"x","app":"a","files":[]})",
        R"({"version":"1","build":null,"build":5,"app":"a","files":[]})",
        R"({"version":"1","build":5,"app":"a","files":[],"z":{"k":1,"\u006b":2}})",  // twice in a value nobody reads
        R"({"version":"1","build":5,"app":"a","files":[],"z":{"é":1,"\u00e9":2}})",
        R"({"version":"1","build":5,"app":"a","files":[],"z":[{"k":1},{"k":2}]})",  // once in each of two objects
        R"({"\u0076ersion":"1","build":5,"app":"a","files":[]})",          // a key with an escape
        R"({"version":"\u00e9\ud83d\ude00\ud800\/\"\\\b\f\n\r\t\q","build":5,"app":"a","files":[]})",
        "{\"version\":\"\xc3\xa9\x01\x7f\",\"build\":5,\"app\":\"a\",\"files\":[]}",
        "{\"version\":\"\xc0\x80\",\"build\":5,\"app\":\"a\",\"files\":[]}",         // overlong
        "{\"version\":\"\xed\xa0\x80\",\"build\":5,\"app\":\"a\",\"files\":[]}",     // a surrogate in UTF-8
        "{\"version\":\"\xf4\x90\x80\x80\",\"build\":5,\"app\":\"a\",\"files\":[]}", // past U+10FFFF
        "{\"version\":\"\xef\xbf\xbe\",\"build\":5,\"app\":\"a\",\"files\":[]}",     // a noncharacter
        "{\"version\":\"\xef\xbb\xbf\\n\xef\xbb\xbf" "a\",\"build\":5,\"app\":\"a\",\"files\":[]}",  // byte-order marks inside a string
        "{\"version\":\"\xef\xbb\xbf\xef\xbb\xbf" "a\",\"build\":5,\"app\":\"a\",\"files\":[]}",  // ...in one without escapes
        QByteArray("{\"version\":\"a\0b\",\"build\":5,\"app\":\"a\",\"files\":[]}", 49),  // a raw NUL
        R"({"version":"\u12","build":5,"app":"a","files":[]})",
        R"({"version":"1","build":1.0,"app":"a","files":[]})",
        R"({"version":"1","build":1.,"app":"a","files":[]})",
        R"({"version":"1","build":.5,"app":"a","files":[]})",
        R"({"version":"1","build":-0,"app":"a","files":[]})",
        R"({"version":"1","build":01,"app":"a","files":[]})",
        R"({"version":"1","build":1e,"app":"a","files":[]})",
        R"({"version":"1","build":1E+2,"app":"a","files":[]})",
        R"({"version":"1","build":9007199254740993.0,"app":"a","files":[]})",
        R"({"version":"1","build":-9.223372036854775808e18,"app":"a","files":[]})",
        R"({"version":"1","build":1e400,"app":"a","files":[]})",
        R"({"version":"1","build":-1e-400,"app":"a","files":[]})",
        R"({"version":"1","build":+1,"app":"a","files":[]})",
        R"({"version":"1","build":5,"app":"a","files":[],})",
        R"({"version":"1","build":5,"app":"a","files":[1,]})",
        R"({"version":"1","build":5,"app":"a","files":[],"z":[tru]})",
        R"({"version":"1","build":5,"app":"a","files":[],"z":nul})",
        "{\"version\":\"1\",\"build\":5,\"app\":\"a\",\"files\":[],\"z\":" + QByteArray(1023, '[') + QByteArray(1023, ']') + "}",
        "{\"version\":\"1\",\"build\":5,\"app\":\"a\",\"files\":[],\"z\":" + QByteArray(1024, '[') + QByteArray(1024, ']') + "}",
    };
    // Works out the expected answer from Qt's reading, corrected by the strict one, and compares
    // the decoder's answer with it.
    auto agree = [](const QByteArray& text) {
        const auto ours = decodeManifest(text);
        auto qt = test::decodeManifestWithQt(text);
        const test::StrictReading strict = test::readStrictly(text);
        // Qt accepts some texts that strict JSON refuses, such as a repeated key. Dropping its
        // record makes refusal the expected answer.
        if (qt && strict.refuses) qt.reset();
        // Where no record is expected but the strict reading takes a number too small for a double
        // as zero, the decoder may answer either way.
        if (!qt && strict.readsUnderflowAsZero) return true;
        // Both must give a record or neither. The records are then compared, except where a
        // leading byte-order mark is kept, when their contents may differ. Testing ours first
        // keeps an empty optional from being dereferenced.
        return ours.has_value() == qt.has_value() && (!ours || strict.keepsLeadingMark || *ours == *qt);
    };
    // EXPECT goes on after a mismatch, so one run names every tricky text that disagrees.
    for (qsizetype i = 0; i < tricky.size(); ++i)
        EXPECT_TRUE(agree(tricky[i])) << "text " << i << " ours " << decodeManifest(tricky[i]).has_value() << " qt "
                                      << test::decodeManifestWithQt(tricky[i]).has_value() << ": " << tricky[i].toStdString();

    // The standard fixes the sequence of mt19937 for a seed, but not the results of its
    // distributions, which is why the draws below use plain remainders.
    std::mt19937 random(7);
    // Bits that open, close or break a token. \xc3 and \xa9 are the two halves of é, so either one
    // alone makes broken UTF-8; 1e999 is too large for a double.
    const QByteArray pieces[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "0", "-", ".", "e", "null", "\\u", "\xc3", "\xa9", " ", "1e999"};
    for (int round = 0; round < 20000; ++round) {
        QByteArray text = good;
        // One to three edits, each made on the result of the one before.
        for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) {
            // The remainder needs a text that is not empty. Three edits remove at most 24 bytes,
            // far fewer than the text has.
            const auto at = static_cast<qsizetype>(random() % static_cast<unsigned>(text.size()));
            switch (random() % 4) {
            case 0: text[at] = static_cast<char>(random()); break;
            // Removes one to eight bytes; near the end of the text, only as many as are left.
            case 1: text.remove(at, 1 + static_cast<qsizetype>(random() % 8)); break;
            case 2: text.insert(at, pieces[random() % std::size(pieces)]); break;
            // Copies up to 12 bytes from elsewhere in the text, which can repeat whole keys or
            // brackets. mid returns its own copy, so inserting into the same text is sound.
            default: text.insert(at, text.mid(static_cast<qsizetype>(random() % static_cast<unsigned>(text.size())), 12));
            }
        }
        // ASSERT stops at the first disagreement and prints the damaged text along with its round.
        ASSERT_TRUE(agree(text)) << round << ": " << text.toStdString();
    }
}

}  // namespace
