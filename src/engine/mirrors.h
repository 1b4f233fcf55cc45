// The update server's bases and which of them is asked for an object. Any
// base may serve any object: objects are named by their digest and tested by
// it. A request goes to the base with the fewest failures in a row, then the
// fewest requests under way (a slow base holds more of them, so it is asked
// less); a base that fails an object is set aside for that object and the
// next one is asked before the attempt counts as failed.
#pragma once

#include "host/error.h"

#include <QList>
#include <QUrl>

namespace korvex {

class Mirrors {
public:
    void setBases(QList<QUrl> bases);
    const QList<QUrl>& bases() const { return bases_; }
    // The base to ask next, leaving out those in `tried`; -1 when none is left.
    int pick(const QList<int>& tried) const;
    // `folder`/`name` at that base.
    QUrl at(int base, const QString& folder, const QString& name) const;
    // Whether a failure is the base's own (no answer, a refusal, a body that
    // is not the object), so that another base may do better.
    static bool worthAnother(const Error& error);

    // Counts one request at a base as under way while it lives.
    class Request {
    public:
        Request(Mirrors& mirrors, int base);
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        void served() { served_ = true; }

    private:
        Mirrors& mirrors_;
        int base_;
        bool served_ = false;
    };

private:
    struct Load {
        int strikes = 0;  // failures in a row
        int underWay = 0;
    };
    QList<QUrl> bases_;
    QList<Load> load_;
};

}  // namespace korvex
