#include "publish/failure.h"

#include "model/visible_text.h"

#include <cstdio>
#include <cstring>

namespace korvex::publish {

void fail(const std::string& what) { throw Failure(what); }

std::string printable(std::string_view text) {
    return visibleText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).toStdString();
}

void sayError(std::string_view text) { std::fprintf(stderr, "korvex-publish: %s\n", printable(text).c_str()); }

void sayWarning(std::string_view text) { std::fprintf(stderr, "korvex-publish: warning: %s\n", printable(text).c_str()); }

void failWith(const Error& error) {
    if (error.domain == QLatin1String("posix") && !error.path.isEmpty())
        fail(error.path.toStdString() + ": " + std::strerror(static_cast<int>(error.code)));
    fail(error.description.toStdString());
}

}  // namespace korvex::publish
