// The terminal's live area, drawn by the printer on a clock the test moves:
// its pace is counted in events, whatever the machine's speed.
#include "app/printer.h"
#include "engine/texts.h"
#include "engine/updater.h"

#include "support/helpers.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

// What a printer wrote, read back once it is done with.
class Captured {
public:
    Captured() : file_(::open_memstream(&data_, &size_)) {}
    ~Captured() {
        if (file_) std::fclose(file_);
        std::free(data_);
    }
    std::FILE* file() const { return file_; }
    QString text() {
        std::fflush(file_);
        return QString::fromUtf8(data_, static_cast<qsizetype>(size_));
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Changes come as fast as a run may make them, each moving the clock a
// little: the live area is drawn at most once every 100 ms of that clock,
// once more each second by its tick, and at once at the end. With the clock
// standing still, a burst of changes draws at its first change and its end.
TEST(Printing, DrawsTheLiveAreaAtItsPace) {
    TempEnv env;
    struct Case {
        const char* why;
        qint64 stepMs;  // the clock's move with each change
        qsizetype most;
    };
    for (const Case& c : {Case{"a clock that moves", 7, 300 * 7 / 100 + 300 * 7 / 1000 + 2},
                          Case{"a clock standing still", 0, 2}}) {
        SCOPED_TRACE(c.why);
        Updater u;
        host::ManualClock clock;
        Captured out;
        qsizetype redraws = 0;
        {
            Printer printer(u, clock, PrintTarget{out.file(), true});
            u.setPhase(Phase::downloading);
            u.setStatus("Скачиваем игру…");
            u.setProgressBytes(2 << 20);
            printer.redraw();
            const qsizetype before = out.text().count("\033[1A");
            for (int i = 1; i <= 300; ++i) {
                clock.advance(c.stepMs);
                QCoreApplication::processEvents();  // what came due on the clock
                u.setProgress(i / 300.0);
                printer.redraw();
            }
            redraws = out.text().count("\033[1A") - before;
        }
        EXPECT_LE(redraws, c.most) << clock.nowMs() << " ms";
        EXPECT_GE(redraws, 1);
        EXPECT_TRUE(out.text().contains("[########################] 100% · 2 МБ из 2 МБ")) << out.text().toStdString();
    }
}

// A narrow terminal takes room from the bar first: the speed and the time
// left still show, and no line reaches the last column.
TEST(Printing, ANarrowTerminalShrinksTheBarBeforeTheFigures) {
    TempEnv env;
    for (const int columns : {80, 60, 40}) {
        SCOPED_TRACE(columns);
        Updater u;
        host::ManualClock clock;
        Captured out;
        {
            Printer printer(u, clock, PrintTarget{out.file(), true, columns});
            u.setPhase(Phase::downloading);
            u.setStatus("Скачиваем игру…");
            u.setProgressBytes(qint64(3000) << 20);
            u.setNetworkBytes(qint64(1000) << 20);  // a delta: most from the installed copy (none came here)
            for (int i = 1; i <= 60; ++i) {
                clock.advance(100);
                QCoreApplication::processEvents();
                u.setProgress(i / 100.0);
                u.setDetail(texts::fileLine(1, 1, (qint64(3000) << 20) * i / 100, qint64(3000) << 20));
                printer.redraw();
            }
        }
        QString text = out.text();
        text.remove(QRegularExpression("\033\\[\\d*[A-Z]"));
        const QStringList pieces = text.split(QRegularExpression("[\r\n]"), Qt::SkipEmptyParts);
        for (const QString& piece : pieces) EXPECT_LT(piece.size(), columns) << piece.toStdString();
        const QString last = pieces.last();
        EXPECT_TRUE(last.contains(" МБ/с")) << last.toStdString();
        EXPECT_TRUE(last.contains("осталось ")) << last.toStdString();
        EXPECT_TRUE(last.contains(QRegularExpression("\\d+% "))) << last.toStdString();
        if (columns == 80) {
            EXPECT_TRUE(last.contains("МБ по сети")) << last.toStdString();  // room for every figure
            EXPECT_TRUE(last.startsWith("[#")) << last.toStdString();
        }
    }
}

// A terminal made narrower wraps the live area onto more rows: the next
// redraw goes up over all of them and erases them, leaving no old line.
TEST(Printing, ANarrowedTerminalLeavesNoOldLine) {
    TempEnv env;
    Updater u;
    host::ManualClock clock;
    Captured out;
    int width = 100;
    {
        Printer printer(u, clock, PrintTarget{out.file(), true, 0, &width});
        u.setPhase(Phase::downloading);
        u.setStatus("Скачиваем игру…");
        u.setProgressBytes(qint64(300) << 20);
        u.setDetail(texts::fileLine(1, 2, 0, qint64(300) << 20) + QString(60, QLatin1Char('x')));  // 90 characters
        printer.redraw();
        width = 40;  // the detail now takes three rows, the bar two
        clock.advance(1000);
        QCoreApplication::processEvents();
        u.setProgress(0.5);
        printer.redraw();
    }
    EXPECT_TRUE(out.text().contains("\033[4A\r\033[J")) << out.text().toStdString();
}

// Into a pipe, figures of work under way at most every five seconds of the
// clock, the last of them when the work ends; other lines at once.
TEST(Printing, GivesALogItsFiguresAtAPace) {
    TempEnv env;
    Updater u;
    host::ManualClock clock;
    Captured out;
    {
        Printer printer(u, clock, PrintTarget{out.file(), false});
        u.setPhase(Phase::downloading);
        u.setStatus("Проверяем файлы игры…");
        printer.redraw();
        for (int i = 1; i <= 1200; ++i) {
            clock.advance(10);  // 12 s in all
            QCoreApplication::processEvents();
            u.setDetail(texts::verified(qint64(i) << 20, qint64(1200) << 20));
            printer.redraw();
            if (i == 600) {
                u.setDetail("Повтор 1… (x)");  // not a figure: at once
                printer.redraw();
            }
        }
        u.setPhase(Phase::ready);
        u.setStatus("Готово к игре");
        printer.redraw();
    }
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    const auto figures = std::count_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("Проверено"); });
    EXPECT_LE(figures, 1 + 12 / 5 + 1) << out.text().toStdString();
    EXPECT_GE(figures, 2);
    EXPECT_TRUE(lines.contains("Повтор 1… (x)"));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2], "Проверено 1200 МБ из 1200 МБ");
    EXPECT_EQ(lines.last(), "Готово к игре");
}

}  // namespace
