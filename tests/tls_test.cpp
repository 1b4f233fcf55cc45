// HTTPS as players meet it: nginx offering HTTP/2, with a certificate from a private
// authority made here with openssl, trusted through SSL_CERT_FILE or
// SSL_CERT_DIR as OpenSSL's tools trust it; a certificate that fails its
// check refuses the server and says why.
#include "engine/texts.h"
#include "model/manifest.h"
#include "publish/publisher.h"

#include "support/helpers.h"
#include "support/served.h"
#include "support/release.h"
#include "support/launcher.h"
#include "support/nginx.h"
#include "support/pki.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

class Tls : public Served {
public:
    QString pki() const { return env.path() + "/pki"; }

    Authority authority{pki()};

    Nginx::Tls certificate(const QString& stem, const QString& name, int days, bool selfSigned = false) {
        return authority.issue(stem, name, days, selfSigned);
    }

    QString publishBuild(const QString& name, qint64 build) {
        const QString b = env.path() + "/builds/" + name;
        writeFile(b + "/AppRun", "#!/bin/sh\n", true);
        writeFile(b + "/data/level.dat", randomBytes(300'000, static_cast<quint32>(build)));
        writeFile(b + "/data/pak.bin", randomBytes(6'000'000, 9));  // chunked, and the same in both builds
        publish::Options o = releaseOf(b, srv(), build, name);
        o.chunkFrom = 4 << 20;
        o.app = "Game.app";
        publish::publish(o);
        return b;
    }
};

// Trusted through either variable: a fresh install and an update from a
// server that offers HTTP/2 (taken where the Qt in use handles it well).
TEST_F(Tls, InstallAndUpdateOverHttps) {
    publishBuild("1", 1);
    Nginx nginx(srv(), {}, certificate("server", "localhost", 2));
    ASSERT_TRUE(nginx.running());
    for (const auto& [variable, value] : {std::pair<QString, QString>{"SSL_CERT_FILE", pki() + "/trusted/ca.pem"},
                                          std::pair<QString, QString>{"SSL_CERT_DIR", "/nonexistent:" + pki() + "/trusted"}}) {
        SCOPED_TRACE(variable.toStdString());
        QDir(env.root()).removeRecursively();
        const QString first = publishBuild("1", 1);
        Outcome o = runHeadless(nginx.url(), {}, {{variable, value}});
        ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
        EXPECT_EQ(treeOf(bundle()), treeOf(first));
        const QString second = publishBuild("2", 2);
        o = runHeadless(nginx.url(), {}, {{variable, value}});
        ASSERT_EQ(o.code, 0) << o.lines.join('\n').toStdString();
        EXPECT_EQ(treeOf(bundle()), treeOf(second));
    }
    EXPECT_TRUE(nginx.requests().join('\n').contains("/files/"));
}

struct Refused {
    const char* why;
    const char* stem;
    const char* name;
    int days;
    bool selfSigned;
};
KORVEX_PRINTS_WHY(Refused)

class RefusedCertificates : public Tls, public ::testing::WithParamInterface<Refused> {};

// With the authority trusted, each of these ends as an unreachable server,
// fetches nothing and names the certificate as the reason.
TEST_P(RefusedCertificates, EndTheRunAndSayWhy) {
    const Refused& c = GetParam();
    publishBuild("1", 1);
    Nginx nginx(srv(), {}, certificate(c.stem, c.name, c.days, c.selfSigned));
    ASSERT_TRUE(nginx.running());
    const Outcome o = runHeadless(nginx.url(), {}, {{"SSL_CERT_FILE", pki() + "/trusted/ca.pem"}});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.lines.contains(texts::unreachable))
        << o.lines.join('\n').toStdString();
    EXPECT_TRUE(o.lines.join('\n').contains("Сертификат сервера не прошёл проверку: ")) << o.lines.join('\n').toStdString();
    EXPECT_FALSE(nginx.requests().join('\n').contains("/manifest.json"));
    EXPECT_FALSE(QDir(bundle()).exists());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificates,
                         ::testing::Values(Refused{"signed by itself", "self", "localhost", 2, true},
                                           Refused{"made out to another name", "other", "updates.example", 2, false},
                                           Refused{"expired", "expired", "localhost", -1, false}),
                         caseName<::testing::TestParamInfo<Refused>>);

// Without the variables the private authority is not trusted.
TEST_F(Tls, UnknownAuthorityIsRefused) {
    publishBuild("1", 1);
    Nginx nginx(srv(), {}, certificate("server", "localhost", 2));
    ASSERT_TRUE(nginx.running());
    const Outcome o = runHeadless(nginx.url());
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.lines.join('\n').contains("Сертификат сервера не прошёл проверку: ")) << o.lines.join('\n').toStdString();
}

// Trust material that is no certificate file: a FIFO (which would hold an
// open for ever) or a file past any bound. The run ends within its usual
// bounds, fetches nothing, and names the file it could not read.
struct Material {
    const char* why;
    bool inFolder;  // at <hash>.0 in SSL_CERT_DIR, else SSL_CERT_FILE
    bool fifo;      // else 20 MiB of nothing
    const char* reason;
};
KORVEX_PRINTS_WHY(Material)

class TrustMaterial : public Tls, public ::testing::WithParamInterface<Material> {};

TEST_P(TrustMaterial, IsRefusedWithoutWaiting) {
    const Material& c = GetParam();
    publishBuild("1", 1);
    Nginx nginx(srv(), {}, certificate("server", "localhost", 2));
    ASSERT_TRUE(nginx.running());
    const QString folder = env.path() + "/certs";
    QDir().mkpath(folder);
    const ProgramRun hash = runProgram("openssl", {"x509", "-hash", "-noout", "-in", authority.certificate()});
    ASSERT_EQ(hash.code, 0);
    const QString path = c.inFolder ? folder + "/" + hash.out.trimmed() + ".0" : folder + "/bundle.pem";
    if (c.fifo) ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    else ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly) && QFile(path).resize(20 << 20));
    const Outcome o = runHeadless(nginx.url(), {}, {{c.inFolder ? "SSL_CERT_DIR" : "SSL_CERT_FILE", c.inFolder ? folder : path}});
    EXPECT_EQ(o.code, 1);
    const QString said = o.lines.join('\n');
    EXPECT_TRUE(said.contains(QStringLiteral("не прочитаны удостоверяющие центры из «%1» (%2)").arg(path, c.reason))) << said.toStdString();
    EXPECT_FALSE(nginx.requests().join('\n').contains("/manifest.json"));
    EXPECT_FALSE(QDir(bundle()).exists());
}

INSTANTIATE_TEST_SUITE_P(Table, TrustMaterial,
                         ::testing::Values(Material{"SSL_CERT_FILE a FIFO", false, true, "это не обычный файл"},
                                           Material{"a FIFO at the hashed name in SSL_CERT_DIR", true, true, "это не обычный файл"},
                                           Material{"SSL_CERT_FILE of 20 MiB", false, false, "файл больше 16 МиБ"},
                                           Material{"a hashed file of 20 MiB", true, false, "файл больше 1 МиБ"}),
                         caseName<::testing::TestParamInfo<Material>>);

}  // namespace
