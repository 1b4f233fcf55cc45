// The launcher behind proxies, as players' networks have them, and over
// HTTP/2 as a CDN serves it: real proxies from Debian's packages, named by
// the environment as curl reads it, in front of nginx speaking HTTPS with
// HTTP/2; a proxy that refuses is named to the player.
#include "publish/publisher.h"

#include "support/helpers.h"
#include "support/served.h"
#include "support/release.h"
#include "support/launcher.h"
#include "support/nginx.h"
#include "support/pki.h"
#include "support/proxies.h"

#include <QDir>
#include <QMap>

#include <algorithm>
#include <csignal>
#include <unistd.h>
#include <memory>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

class Https : public Served {
public:
    Authority authority{env.path() + "/pki"};

    // `small` files of a few hundred bytes and one of 3 MB.
    QString publishBuild(int small, qint64 build = 1) {
        const QString b = env.path() + "/builds/" + QString::number(build);
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        for (int i = 0; i < small; ++i)
            writeFile(b + QStringLiteral("/data/%1/f%2.txt").arg(i % 20).arg(i), randomBytes(100 + i % 400, static_cast<quint32>(i)));
        writeFile(b + "/data/pak.bin", randomBytes(3'000'000, 9));
        publish::Options o = releaseOf(b, srv(), build);
        o.app = "Game.app";
        publish::publish(o);
        return b;
    }

    QMap<QString, QString> trusted(QMap<QString, QString> vars = {}) const {
        vars.insert("SSL_CERT_FILE", authority.certificate());
        return vars;
    }
};

struct Route {
    const char* why;
    const char* proxy;    // the proxy it is offered: "socks", "connect" or "none"
    const char* variable; // which names it
    const char* noProxy;  // no_proxy, or nullptr
    bool throughProxy;    // whether the proxy should have carried the requests
};
KORVEX_PRINTS_WHY(Route)

class Proxies : public Https, public ::testing::WithParamInterface<Route> {};

// Each route installs the same build; the proxy's own log says whether it
// carried the requests.
TEST_P(Proxies, InstallThroughTheRouteTheEnvironmentNames) {
    const Route& c = GetParam();
    const QString built = publishBuild(40);
    Nginx nginx(srv(), {}, authority.issue("server", "localhost", 2));
    ASSERT_TRUE(nginx.running());
    std::unique_ptr<ProxyDaemon> proxy;
    QString proxyUrl;
    if (QByteArray(c.proxy) == "socks") {
        auto socks = std::make_unique<Microsocks>();
        proxyUrl = socks->url();
        proxy = std::move(socks);
    } else {
        auto connect = std::make_unique<Tinyproxy>();
        proxyUrl = connect->url();
        proxy = std::move(connect);
    }
    ASSERT_TRUE(proxy->running());
    QMap<QString, QString> vars = trusted({{c.variable, proxyUrl}});
    if (c.noProxy) vars.insert("no_proxy", c.noProxy);
    const Outcome o = runHeadless(nginx.url(), {}, vars);
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(built));
    const QString target = QStringLiteral("localhost:%1").arg(nginx.url().port());
    EXPECT_EQ(proxy->log().contains(target), c.throughProxy) << proxy->log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Proxies,
    ::testing::Values(Route{"SOCKS5 with names resolved by the proxy", "socks", "all_proxy", nullptr, true},
                      Route{"ALL_PROXY in upper case", "socks", "ALL_PROXY", nullptr, true},
                      Route{"an HTTP proxy asked to CONNECT", "connect", "https_proxy", nullptr, true},
                      Route{"HTTPS_PROXY in upper case", "connect", "HTTPS_PROXY", nullptr, true},
                      Route{"no_proxy names the host: it is reached directly", "connect", "https_proxy", "localhost", false},
                      Route{"no_proxy names another host: the proxy still carries it", "connect", "https_proxy", "example.com", true},
                      Route{"http_proxy is for http servers only", "connect", "http_proxy", nullptr, false}),
    caseName<::testing::TestParamInfo<Route>>);

// Upper-case HTTP_PROXY is ignored, as curl ignores it: a plain-HTTP install
// goes directly though it names a port nothing listens on.
TEST_F(Https, UpperCaseHttpProxyIsIgnored) {
    const QString built = publishBuild(5);
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    const Outcome o = runHeadless(nginx.url(), {}, {{"HTTP_PROXY", closedPort().toString()}});
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(built));
}

struct Refusal {
    const char* why;
    bool listening;  // a tinyproxy that refuses the tunnel, or nothing at all
};
KORVEX_PRINTS_WHY(Refusal)

class RefusingProxies : public Https, public ::testing::WithParamInterface<Refusal> {};

// A proxy that cannot be reached, or will not open the tunnel: nothing is
// installed and the detail line names the proxy.
TEST_P(RefusingProxies, AreNamedOnTheDetailLine) {
    const Refusal& c = GetParam();
    publishBuild(5);
    Nginx nginx(srv(), {}, authority.issue("server", "localhost", 2));
    ASSERT_TRUE(nginx.running());
    Tinyproxy onlyTo443(443);
    ASSERT_TRUE(onlyTo443.running());
    QString proxyUrl = onlyTo443.url();
    if (!c.listening) proxyUrl = closedPort().toString().chopped(1);  // without its "/"
    const Outcome o = runHeadless(nginx.url(), {}, trusted({{"https_proxy", proxyUrl}}));
    EXPECT_NE(o.code, 0);
    EXPECT_TRUE(o.lines.join('\n').contains(QStringLiteral("прокси-сервер %1").arg(proxyUrl))) << o.lines.join('\n').toStdString();
    EXPECT_FALSE(QDir(bundle()).exists());
    EXPECT_TRUE(nginx.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusingProxies,
                         ::testing::Values(Refusal{"nothing listens where it is named", false},
                                           Refusal{"it refuses to CONNECT to the server's port", true}),
                         caseName<::testing::TestParamInfo<Refusal>>);

// nginx ends each HTTP/2 connection after 100 requests: 2,000 files still
// install, every reply finishes, and the launcher never holds more than two
// connections at a time (the one ending and the next).
TEST_F(Https, Http2ConnectionsEndedByTheServerAreReplacedOneByOne) {
    const QString built = publishBuild(2000);
    Nginx nginx(srv(), {}, authority.issue("server", "localhost", 2), "keepalive_requests 100;");
    ASSERT_TRUE(nginx.running());
    const Outcome o = runHeadless(nginx.url(), {}, trusted());
    ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
    EXPECT_EQ(treeOf(bundle()), treeOf(built));
    // Each connection's span in the log's order; how many overlap at most.
    QMap<qint64, std::pair<int, int>> spans;
    const QStringList lines = nginx.requests();
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(' ');
        ASSERT_EQ(f.size(), 5) << lines[i].toStdString();
        EXPECT_EQ(f[1], "200") << lines[i].toStdString();
        EXPECT_EQ(f[4], "HTTP/2.0") << lines[i].toStdString();
        const qint64 connection = f[3].toLongLong();
        if (!spans.contains(connection)) spans[connection] = {i, i};
        spans[connection].second = i;
    }
    EXPECT_GE(spans.size(), 20);
    int most = 0;
    for (int i = 0; i < lines.size(); ++i)
        most = std::max(most, static_cast<int>(std::count_if(spans.begin(), spans.end(), [i](const auto& s) {
                                                  return s.first <= i && i <= s.second;
                                              })));
    QStringList shown;
    for (auto s = spans.begin(); s != spans.end(); ++s)
        shown << QStringLiteral("%1: %2..%3").arg(s.key()).arg(s->first).arg(s->second);
    EXPECT_LE(most, 2) << "connection: first..last request\n" << shown.join('\n').toStdString();
}

// Under a speed cap transfers are paused and resumed in turn: every one
// finishes over HTTP/2 as over HTTP/1.1.
TEST_F(Https, CappedInstallFinishesOverEitherProtocol) {
    const QString built = publishBuild(30);
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "HTTP/2" : "HTTP/1.1");
        QDir(env.root()).removeRecursively();
        Nginx nginx(srv(), {}, tls ? std::optional<Nginx::Tls>(authority.issue("server", "localhost", 2)) : std::nullopt);
        ASSERT_TRUE(nginx.running());
        const Outcome o = runHeadless(nginx.url(), {"--limit-rate", "2M"}, trusted());
        ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
        EXPECT_EQ(treeOf(bundle()), treeOf(built));
        for (const QString& line : nginx.requests()) EXPECT_TRUE(line.contains(" 200 ")) << line.toStdString();
    }
}

// A game started by the launcher holds the standard streams and nothing
// else: no socket of libcurl's, no connection to the update server.
TEST_F(Https, StartedGameHoldsOnlyTheStandardStreams) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        QDir(env.root()).removeRecursively();
        const QString b = publishBuild(3);
        const QString pidFile = env.path() + "/game.pid";
        QFile::remove(pidFile);
        writeFile(b + "/AppRun", QStringLiteral("#!/bin/sh\necho $$ > '%1.tmp'; mv '%1.tmp' '%1'; exec sleep 30\n").arg(pidFile).toUtf8(), true);
        publish::Options o = releaseOf(b, srv(), 2, "2");
        o.app = "Game.app";
        publish::publish(o);
        Nginx nginx(srv(), {}, tls ? std::optional<Nginx::Tls>(authority.issue("server", "localhost", 2)) : std::nullopt);
        ASSERT_TRUE(nginx.running());
        const Outcome r = runHeadless(nginx.url(), {"--play"}, trusted());
        ASSERT_EQ(r.code, 0) << r.lines.join('\n').toStdString();
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, std::chrono::seconds(10)));
        const QString pid = QString::fromLatin1(readFile(pidFile).trimmed());
        // Once the shell has become the game proper (its script no longer open).
        ASSERT_TRUE(spinUntil([&] { return readFile("/proc/" + pid + "/comm").trimmed() == "sleep"; }, std::chrono::seconds(10)));
        // Once `sleep` is past its own start (it reads its locale files through
        // descriptors of its own), what it holds is what it was given.
        // (Looked at until it holds the three, and not again after: spinUntil
        // asks once more when it ends, and `sleep` may open a file of its own
        // for a moment.)
        QStringList held;
        bool clean = false;
        spinUntil([&] {
            if (clean) return true;
            held = QDir("/proc/" + pid + "/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
            std::sort(held.begin(), held.end());
            return clean = held == QStringList({"0", "1", "2"});
        }, std::chrono::seconds(60));
        QStringList where;
        for (const QString& fd : held) {
            char target[512] = {};
            const ssize_t n = ::readlink(QFile::encodeName("/proc/" + pid + "/fd/" + fd).constData(), target, sizeof target - 1);
            where << fd + " " + QString::fromLocal8Bit(target, n > 0 ? static_cast<int>(n) : 0);
        }
        EXPECT_EQ(held, QStringList({"0", "1", "2"})) << where.join(", ").toStdString();
        ::kill(pid.toInt(), SIGKILL);
    }
}

// Addresses with a user and password in them: whatever fails, neither is ever
// printed, and a proxy is named by its own address.
struct Secret {
    const char* why;
    const char* server;   // KORVEX_UPDATE_URL, "PORT" standing for nginx's port
    const char* proxy;    // http_proxy, "CLOSED" standing for a port nothing listens on
    const char* named;    // what the output names instead, or nullptr
};
KORVEX_PRINTS_WHY(Secret)

class Credentials : public Https, public ::testing::WithParamInterface<Secret> {};

TEST_P(Credentials, AreNeverShown) {
    const Secret& c = GetParam();
    publishBuild(5);
    Nginx nginx(srv());
    ASSERT_TRUE(nginx.running());
    const QString closed = QString::number(closedPort().port());
    auto fill = [&](QString text) {
        return text.replace("PORT", QString::number(nginx.url().port())).replace("CLOSED", closed);
    };
    QMap<QString, QString> vars{{"KORVEX_UPDATE_URL", fill(c.server)}};
    if (c.proxy) vars.insert("http_proxy", fill(c.proxy));
    const ProgramRun r = runProgram(KORVEX_LAUNCHER_BIN, {"--headless"}, vars);
    EXPECT_NE(r.code, 0);
    const QString all = r.out + r.err;
    for (const char* secret : {"S3cretPW", "p@ss", "mirror:", "agent:"}) EXPECT_FALSE(all.contains(secret)) << all.toStdString();
    if (c.named) {
        EXPECT_TRUE(all.contains(fill(c.named))) << all.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Credentials,
    ::testing::Values(
        // The proxy's refusal quoted the request's whole address.
        Secret{"the server's password past a proxy that stops", "http://mirror:S3cretPW@127.0.0.1:PORT/", "http://127.0.0.1:CLOSED",
               "прокси-сервер http://127.0.0.1:CLOSED"},
        // No URL to Qt: the proxy was named by nothing, or by the server.
        Secret{"a proxy's password holding @", "http://127.0.0.1:PORT/", "http://agent:p@ss@127.0.0.1:CLOSED",
               "прокси-сервер http://127.0.0.1:CLOSED"},
        Secret{"both passwords", "http://mirror:S3cretPW@127.0.0.1:PORT/", "http://agent:p@ss@127.0.0.1:CLOSED", nullptr},
        Secret{"the server's password, nothing listening there", "http://mirror:S3cretPW@127.0.0.1:CLOSED/", nullptr, nullptr}),
    caseName<::testing::TestParamInfo<Secret>>);

}  // namespace
