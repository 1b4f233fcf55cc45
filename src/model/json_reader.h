// JSON read in place, without a document tree: a record costs what it decodes
// to, not several times its text. `check` accepts exactly the texts Qt's own
// parser accepts (an object or array at the top, an optional UTF-8 byte-order
// mark, whitespace of space, tab, CR and LF, strict UTF-8, at most 1024
// nested containers, an unknown escape standing for its character), except
// that an escaped byte outside ASCII is refused. Values are then read where
// they stand; a key given twice means its last value, as with Qt.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

namespace korvex::json {

// Where one value stands in a checked text, and what it is.
struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    const char* begin = nullptr;
    const char* end = nullptr;  // one past its last byte
};

// A number as Qt reads it: an integer when written as one that fits in 64
// bits (a fraction of zeros counts as whole), otherwise a finite double.
struct Number {
    bool isInteger = false;
    qint64 integer = 0;
    double real = 0;
};

// The top value of a whole text, or nothing when the text is not JSON.
std::optional<Value> check(QByteArrayView text);

// Readers of values inside a checked text.
QString text(const Value& string);
Number number(const Value& number);
bool boolean(const Value& boolean);
// An object's key as written (its string value, quotes included).
struct Key {
    Value string;
    // Whether it decodes to `name` (ASCII), escapes and all.
    bool is(QLatin1StringView name) const;
};
// Each member of an object in order.
void forEachMember(const Value& object, const std::function<void(const Key& key, const Value& value)>& visit);
void forEachElement(const Value& array, const std::function<void(const Value& element)>& visit);
qsizetype countElements(const Value& array);

}  // namespace korvex::json
