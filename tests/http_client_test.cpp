// The HTTP client over plain HTTP/1.1, spoken to by a server that answers from
// a script: framing, the bounds on what a server can make it hold, kept
// connections (and ones the server drops meanwhile), and redirects.
#include "net/http.h"
#include "support/helpers.h"

#include "net/failure.h"
#include "net/head_rules.h"
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

// Answers each request, on whatever connection it comes, with the next of
// its scripted replies; a reply marked `close` ends its connection after it.
class ScriptServer : public QObject {
public:
    struct Reply {
        QByteArray bytes;
        bool close = false;
    };
    explicit ScriptServer(QList<Reply> replies) : replies_(std::move(replies)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connections_ += 1;
                connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const QString& path = QStringLiteral("/")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }
    int connections() const { return connections_; }
    // Writes these bytes on every open connection now, unasked, and returns
    // once the client's side has them (its kernel acknowledged every byte).
    void sendOnEveryConnection(const QByteArray& bytes) {
        for (QTcpSocket* s : buffers_.keys()) {
            s->write(bytes);
            s->waitForBytesWritten(1000);
            int unacknowledged = 0;
            while (::ioctl(static_cast<int>(s->socketDescriptor()), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
                QThread::yieldCurrentThread();
        }
    }
    const QStringList& requests() const { return requests_; }

private:
    void serve(QTcpSocket* s) {
        QByteArray& pending = buffers_[s];
        pending += s->readAll();
        for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
            requests_.append(QString::fromLatin1(pending.left(pending.indexOf("\r\n"))));
            pending.remove(0, end + 4);
            const Reply reply = replies_.isEmpty() ? Reply{"HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n", true}
                                                   : replies_.takeFirst();
            s->write(reply.bytes);
            if (reply.close) {
                s->disconnectFromHost();
                return;
            }
        }
    }
    QTcpServer server_;
    QList<Reply> replies_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QStringList requests_;
    int connections_ = 0;
};

using Reply = ScriptServer::Reply;

std::variant<net::FetchResult, Error> get(net::Http& http, const QUrl& url, qint64 maxBytes = -1) {
    net::FetchOptions options;
    options.maxBytes = maxBytes;
    return awaitValue(http.fetch(url, options));
}

struct FramingCase {
    const char* why;
    QByteArray reply;  // sent, then the connection closes
    QByteArray body;   // the body taken, when it is taken
    std::optional<net::Failure> error;  // else the request fails so
    const char* says = "";
};

KORVEX_PRINTS_WHY(FramingCase)

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, BodyIsExactOrTheReplyFails) {
    const FramingCase& c = GetParam();
    ScriptServer server({Reply{c.reply, true}});
    net::Http http;
    // Longer than any row takes: a client that waits for it instead of
    // seeing the close fails with another error.
    http.setIdleTimeout(std::chrono::seconds(30));
    const auto result = get(http, server.url("/f"), 1 << 20);
    if (!c.error) {
        ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result)) << std::get<Error>(result).code << " " << texts::describe(std::get<Error>(result)).toStdString();
        EXPECT_EQ(std::get<net::FetchResult>(result).status, 200);
        EXPECT_EQ(std::get<net::FetchResult>(result).body, c.body);
    } else {
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        const Error& e = std::get<Error>(result);
        EXPECT_EQ(net::failureOf(e), c.error) << texts::describe(e).toStdString();
        EXPECT_TRUE(texts::describe(e).contains(QString::fromUtf8(c.says))) << texts::describe(e).toStdString();
    }
}

const QByteArray longHead = "HTTP/1.1 200 OK\r\n" + QByteArray(70'000, 'x') + ": y\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FramingCase{"by length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        // Sizes in hex, an extension and a trailer are all part of the framing, not the body.
        FramingCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n, chunked!\r\n0\r\nX-Sum: 1\r\n\r\n", "hello, chunked!"},
        FramingCase{"until the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", "until close"},
        FramingCase{"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
        FramingCase{"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        FramingCase{"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok"},
        // A body cut short is a cut transfer, never a whole one.
        FramingCase{"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "", net::Failure::cutShort, "пришло 4 из 10 байт"},
        FramingCase{"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", net::Failure::cutShort, "не закончив ответ"},
        FramingCase{"closed before any answer", "", "", net::Failure::cutShort, "не закончив ответ"},
        // A close is the end whatever was under way: nothing waits for more.
        FramingCase{"closed in the middle of a head", "HTTP/1.1 200 OK\r\nContent-Le", "", net::Failure::cutShort, "не закончив ответ"},
        FramingCase{"closed in the middle of a chunk's size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", "", net::Failure::cutShort, "не закончив ответ"},
        // Both framings: the chunks frame it (the length is not believed).
        FramingCase{"a length and chunks", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
        // What cannot be framed for sure is refused, not guessed.
        FramingCase{"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk", "", net::Failure::badReply, "неверную длину"},
        FramingCase{"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "", net::Failure::badReply, "неверную длину"},
        FramingCase{"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", net::Failure::badReply, "разбивку"},
        FramingCase{"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n", "", net::Failure::badReply, "разбивку"},
        FramingCase{"a transfer coding it cannot undo", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", "", net::Failure::badReply, "кодировке передачи"},
        FramingCase{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "", net::Failure::badReply, "не HTTP-ответ"},
        FramingCase{"a header line without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", "", net::Failure::badReply, "заголовок"},
        FramingCase{"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "", net::Failure::badReply, "сменил протокол"},
        // The head is held in memory: past 64 KiB it is refused.
        FramingCase{"a head past 64 KiB", longHead, "", net::Failure::badReply, "64 КиБ"}),
    caseName<::testing::TestParamInfo<FramingCase>>);

// A chunked body is held to the caller's cap like any other: the chunks stop
// being read one byte past it.
TEST(HttpClient, EndlessChunkedBodyIsCutAtTheCap) {
    QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 2000; ++i) reply += "400\r\n" + QByteArray(1024, 'z') + "\r\n";
    ScriptServer server({Reply{reply, false}});
    net::Http http;
    const auto result = get(http, server.url("/f"), 100'000);
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result));
    EXPECT_TRUE(std::get<net::FetchResult>(result).oversize);
    EXPECT_EQ(std::get<net::FetchResult>(result).size, 100'001);
}

// Requests one after another share a connection; one the server dropped
// while it was kept is left for a new one, and the request is sent once.
TEST(HttpClient, ConnectionsAreKeptAndADroppedOneIsReplaced) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* why;
        QByteArray first;
        bool dropAfterFirst;
        int connections;
    } cases[] = {{"kept: one connection for all three", ok, false, 1},
                 {"dropped silently after the first answer: a new one", ok, true, 2},
                 // Where the answer ends is in doubt: the connection goes with it.
                 {"a length and chunks: not kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptServer server({Reply{c.first, c.dropAfterFirst}, Reply{ok}, Reply{ok}});
        net::Http http;
        for (const char* path : {"/a", "/b", "/c"}) {
            const auto result = get(http, server.url(path));
            ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result)) << texts::describe(std::get<Error>(result)).toStdString();
            EXPECT_EQ(std::get<net::FetchResult>(result).body, "ok");
        }
        EXPECT_EQ(server.connections(), c.connections);
        EXPECT_EQ(server.requests(), QStringList({"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1"}));
    }
}

// Bytes a server sends on a kept connection after an answer, before anything
// was asked again, are not the next answer: the connection is not reused.
TEST(HttpClient, BytesAfterAnAnswerAreNotTheNextOne) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ScriptServer server({Reply{ok}, Reply{ok}});
    net::Http http;
    auto first = get(http, server.url("/a"));
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(first));
    // Sent after the answer was taken, and in the client's kernel buffer
    // before it asks again.
    server.sendOnEveryConnection("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil");
    const auto second = get(http, server.url("/b"));
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(second)) << texts::describe(std::get<Error>(second)).toStdString();
    EXPECT_EQ(std::get<net::FetchResult>(second).body, "ok");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests(), QStringList({"GET /a HTTP/1.1", "GET /b HTTP/1.1"}));
}

// Redirects are followed by one rule whatever the client: relative targets
// resolve against the request, ten hops at most.
TEST(HttpClient, RedirectsAreFollowedWithinBounds) {
    const QByteArray toB = "HTTP/1.1 302 Found\r\nLocation: /b?x=1\r\nContent-Length: 3\r\n\r\nabc";
    {
        ScriptServer server({Reply{toB}, Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere"}});
        net::Http http;
        const auto result = get(http, server.url("/a"));
        ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result));
        EXPECT_EQ(std::get<net::FetchResult>(result).body, "here");  // the redirect's own body is not taken
        EXPECT_EQ(server.requests(), QStringList({"GET /a HTTP/1.1", "GET /b?x=1 HTTP/1.1"}));
    }
    {
        QList<Reply> loop;
        for (int i = 0; i < 20; ++i) loop.append(Reply{toB});
        ScriptServer server(loop);
        net::Http http;
        const auto result = get(http, server.url("/a"));
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        EXPECT_EQ(net::failureOf(std::get<Error>(result)), net::Failure::redirectRefused);
        EXPECT_EQ(server.requests().size(), 11);
    }
}

// Only what the caller asked for goes out: its headers, the cache rule for
// the manifest, and bytes taken as stored.
TEST(HttpClient, RequestCarriesTheCallersHeadersAndAsksForStoredBytes) {
    QByteArray head;
    net::Http http;
    net::FetchOptions options;
    options.ignoreCache = true;
    options.from = 5;
    options.headers.append(qMakePair(QByteArray("X-Test"), QByteArray("1")));
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = listener.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [&head, s] {
            head += s->readAll();
            if (head.contains("\r\n\r\n")) {
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                s->disconnectFromHost();
            }
        });
    });
    const auto result = awaitValue(http.fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/m?x").arg(listener.serverPort())), options));
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result));
    const QByteArray lower = head.toLower();
    EXPECT_TRUE(head.startsWith("GET /m?x HTTP/1.1\r\n")) << head.toStdString();
    for (const char* line : {"\r\nhost: 127.0.0.1:", "\r\nrange: bytes=5-\r\n", "\r\nx-test: 1\r\n",
                             "\r\ncache-control: no-cache\r\n", "\r\naccept-encoding: identity\r\n"})
        EXPECT_TRUE(lower.contains(line)) << line;
}

}  // namespace

namespace {

// A proxy the environment names for the server is not bypassed: the request
// goes to it, in the proxy's form, through Qt.
TEST(HttpClient, ProxyNamedByTheEnvironmentIsUsed) {
    ScriptServer proxy({Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true}});
    const QByteArray was = qgetenv("http_proxy");
    qputenv("http_proxy", proxy.url().toString().toLatin1());
    net::Http http;
    const auto result = get(http, QUrl("http://update.example.invalid/files/x"));
    if (was.isEmpty()) qunsetenv("http_proxy");
    else qputenv("http_proxy", was);
    ASSERT_TRUE(std::holds_alternative<net::FetchResult>(result)) << texts::describe(std::get<Error>(result)).toStdString();
    EXPECT_EQ(std::get<net::FetchResult>(result).body, "ok");
    EXPECT_EQ(proxy.requests(), QStringList({"GET http://update.example.invalid/files/x HTTP/1.1"}));
}

// A Range reply is taken as the rest only when its Content-Range says so in
// plain digits: anything a lenient number reader would let through is not.
struct RangeCase {
    const char* why;
    const char* header;
    qint64 offset, size;
    bool continues;
};
KORVEX_PRINTS_WHY(RangeCase)
class ContentRanges : public ::testing::TestWithParam<RangeCase> {};
TEST_P(ContentRanges, ContinueOnlyWhereAsked) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(net::contentRangeContinues(c.header, c.offset, c.size), c.continues);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ContentRanges,
    ::testing::Values(RangeCase{"the rest, total known", "bytes 5-9/10", 5, 10, true},
                      RangeCase{"the rest, total unknown", "bytes 5-9/*", 5, 10, true},
                      RangeCase{"blanks around it", "  bytes 5-9/10 ", 5, 10, true},
                      RangeCase{"another start", "bytes 4-9/10", 5, 10, false},
                      RangeCase{"not to the end", "bytes 5-8/10", 5, 10, false},
                      RangeCase{"another total", "bytes 5-9/11", 5, 10, false},
                      // A number reader that skips signs and blanks read these as the rest.
                      RangeCase{"a sign before the start", "bytes +5-9/10", 5, 10, false},
                      RangeCase{"a blank inside", "bytes  5-9/10", 5, 10, false},
                      RangeCase{"a total that is no number", "bytes 5-9/ten", 5, 0, false},
                      RangeCase{"past any size", "bytes 5-9999999999999999999/10", 5, -1, false},
                      RangeCase{"another unit", "items 5-9/10", 5, 10, false}),
    caseName<::testing::TestParamInfo<RangeCase>>);

}  // namespace
