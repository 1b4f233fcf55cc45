/*
 * Makes a throwaway certificate authority and server certificates by running the openssl program.
 * The constructor writes the authority's key and certificate, which issue() later reads from the
 * same folder to sign requests.
 */
#include "support/pki.h"

#include "support/helpers.h"
#include "support/launcher.h"

#include <QDir>

#include <gtest/gtest.h>

namespace korvex::test {
namespace {

// ASSERT_EQ returns from this function only, which is why it is void: the test is marked failed,
// but the caller carries on with its next step.
void openssl(const QStringList& args) {
    const ProgramRun r = runProgram(QStringLiteral("openssl"), args);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
}

}  // namespace

Authority::Authority(const QString& folder) : folder_(folder) {
    // Creates folder_ too, as the parent, before ca.key is written there.
    QDir().mkpath(trustedFolder());
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             folder_ + "/ca.key", "-out", certificate(), "-days", "2", "-subj", "/CN=Korvex Test CA"});
    // Found by its hashed name in the folder, as SSL_CERT_DIR is read.
    openssl({"rehash", trustedFolder()});
}

Nginx::Tls Authority::issue(const QString& stem, const QString& name, int days, bool selfSigned) const {
    const QString key = folder_ + "/" + stem + ".key", cert = folder_ + "/" + stem + ".pem";
    const QString csr = folder_ + "/" + stem + ".csr", ext = folder_ + "/" + stem + ".ext";
    // Clients match the host against this extension. It is passed at signing, since x509 does not
    // copy it from the request by default.
    writeFile(ext, ("subjectAltName=DNS:" + name + "\n").toUtf8());
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
             csr, "-subj", "/CN=" + name});
    // Signed with its own key, the certificate has no chain to the authority.
    if (selfSigned)
        openssl({"x509", "-req", "-in", csr, "-signkey", key, "-out", cert, "-days", QString::number(days), "-extfile", ext});
    else
        openssl({"x509", "-req", "-in", csr, "-CA", certificate(), "-CAkey", folder_ + "/ca.key", "-CAcreateserial", "-out",
                 cert, "-days", QString::number(days), "-extfile", ext});
    return Nginx::Tls{cert, key};
}

}  // namespace korvex::test
