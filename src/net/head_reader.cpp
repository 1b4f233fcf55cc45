#include "net/head_reader.h"

#include "net/head_rules.h"

namespace korvex::net {

HeadReader::Step HeadReader::line(QByteArrayView raw) {
    const qint64 size = raw.size();
    QByteArrayView line = raw;
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new head: a redirect's, an interim answer's, or the last.
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        const int status = space > 0 ? line.sliced(space + 1).first(std::min<qsizetype>(3, line.size() - space - 1)).toInt(&ok) : 0;
        if (whole_ && status_ >= 300 && status_ < 400) sawRedirect_ = true;
        status_ = ok ? status : 0;
        bytes_ = size;
        length_.reset();
        badLength_ = chunked_ = otherCoding_ = whole_ = bothFramings_ = false;
        contentRange_.clear();
        if (!ok || status < 100) return Step{BadReply::notHttp};
        if (status == 101) return Step{BadReply::protocolSwitch};
        return {};
    }
    bytes_ += size;
    if (bytes_ > maxHead) return Step{BadReply::headTooLong};
    if (line.isEmpty()) {
        if (status_ < 200) return {};  // an interim answer: the real head follows
        whole_ = true;
        if (badLength_ && !chunked_) return Step{BadReply::badLength};
        if (otherCoding_) return Step{BadReply::unknownCoding};
        bothFramings_ = chunked_ && (length_ || badLength_);
        return Step{std::nullopt, true};
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(line.first(colon))) return Step{BadReply::badHead};
    const QByteArray name = line.first(colon).toByteArray().toLower();
    const QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
    if (name == "content-length") {
        const std::optional<qint64> n = lengthOf(value);
        if (!n || (length_ && *length_ != *n)) badLength_ = true;
        else length_ = n;
        if (badLength_ && !chunked_) return Step{BadReply::badLength};
    } else if (name == "transfer-encoding") {
        if (value.toLower() == "chunked") chunked_ = true;
        else otherCoding_ = true;
    } else if (name == "content-range") {
        contentRange_ = value;
    }
    return {};
}

}  // namespace korvex::net
