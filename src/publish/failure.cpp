#include "publish/failure.h"

#include <cstring>

namespace korvex::publish {

void fail(const std::string& what) { throw Failure(what); }

void failWith(const Error& error) {
    if (error.domain == QLatin1String("posix") && !error.path.isEmpty())
        fail(error.path.toStdString() + ": " + std::strerror(static_cast<int>(error.code)));
    fail(error.description.toStdString());
}

}  // namespace korvex::publish
