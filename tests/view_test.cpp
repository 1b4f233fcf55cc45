// The launcher window: what each phase shows, its keys and buttons, and a few
// pixels of the drawn window. Screenshots of each phase go to the build folder.
#include "app/launcher_app.h"
#include "app/launcher_view.h"
#include "model/settings.h"

#include "support/helpers.h"

#include <QAction>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QStyle>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace korvex;
using namespace korvex::test;

namespace {

// Receives addresses the window hands to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Kept in the order of arrival, so comparing the whole list also proves that nothing was
    // opened twice.
    QList<QUrl> opened;
public slots:
    // QDesktopServices finds this method by its name at run time, so it has to be a slot taking a
    // QUrl, and renaming it means changing the string passed to setUrlHandler.
    void open(const QUrl& url) { opened.append(url); }
};

// Joins a real Updater to a real window. Members are built in the order written and destroyed in
// reverse, so the window goes before the Updater it points to, and the Updater before the
// environment.
class View : public ::testing::Test {
public:
    TempEnv env;
    Updater u;
    LauncherView view{&u};
    View() {
        // A request to quit does nothing here, so a test goes on after it.
        u.setQuitHandler([] {});
        // No server: a run started from the window ends quickly and offline.
        u.setServerBase(QUrl("http://127.0.0.1:1/"));
    }
    // A run the window started ends before its Updater goes.
    ~View() override { spinUntil([&] { return !u.isRunning(); }); }
    // Puts the window in a chosen state by writing to the Updater, then processes pending events
    // so that widgets and layout have caught up when the test reads them. A run still going could
    // overwrite these values, so tests that depend on them wait for it to end first.
    void show(Phase phase, const QString& status, double progress = 0, const QString& detail = {},
              const QString& version = {}) {
        u.setPhase(phase);
        u.setStatus(status);
        u.setProgress(progress);
        u.setDetail(detail);
        u.setVersionLine(version);
        QCoreApplication::processEvents();
    }
    // The name becomes part of the file name, "ready" giving window-ready.png, so a second shot
    // with the same name replaces the first. The image is also returned for pixel checks.
    QImage shot(const QString& name) {
        const QImage image = view.grab().toImage();
        image.save(QStringLiteral(KORVEX_BUILD_DIR) + "/window-" + name + ".png");
        return image;
    }
};

// Compares channel by channel, limits included: with the default 12, a red of 10 matches anything
// up to 22. One channel out of range is enough to fail.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// One row per phase. downloadGroup covers the progress bar and the detail line, failureButtons the
// site and retry buttons. playEnabled is about enabling only, since the play button is visible in
// every row.
struct PhaseCase {
    const char* why;
    Phase phase;
    bool downloadGroup;
    bool failureButtons;
    bool playEnabled;
};
KORVEX_PRINTS_WHY(PhaseCase)

class Phases : public View, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(Phases, ShowWhatThePhaseOffers) {
    const PhaseCase& c = GetParam();
    view.show();
    // Showing the window has started a run. It must be over before the phase is set by hand, or
    // its own result could replace the one under test.
    spinUntil([&] { return !u.isRunning(); });
    // The detail line is shown while downloading, and otherwise only when it has something to say.
    const QString status = c.downloadGroup ? "Скачиваем обновление 0.4.2 (сборка 38)…" : "Статус";
    show(c.phase, status, 0.4, c.downloadGroup ? "Файл 2 из 3 · 100 МБ из 250 МБ" : "", "Версия 0.4.2 · сборка 38");
    EXPECT_EQ(view.statusLabel()->text(), status);
    EXPECT_EQ(view.versionLabel()->text(), "Версия 0.4.2 · сборка 38");
    EXPECT_EQ(view.progressBar()->isVisible(), c.downloadGroup);
    EXPECT_EQ(view.detailLabel()->isVisible(), c.downloadGroup);
    EXPECT_EQ(view.siteButton()->isVisible(), c.failureButtons);
    EXPECT_EQ(view.retryButton()->isVisible(), c.failureButtons);
    EXPECT_TRUE(view.playButton()->isVisible());
    EXPECT_EQ(view.playButton()->isEnabled(), c.playEnabled);
    if (c.downloadGroup) {
        EXPECT_EQ(view.detailLabel()->text(), "Файл 2 из 3 · 100 МБ из 250 МБ");
        // The bar counts in thousandths, so a progress of 0.4 reads as 400.
        EXPECT_EQ(view.progressBar()->value(), 400);
        EXPECT_LT(view.progressBar()->geometry().bottom(), view.detailLabel()->geometry().top());
    }
    if (c.failureButtons) {
        // From left to right the row is site, retry, play. Comparing one button's right edge with
        // the next one's left also rules out any overlap.
        EXPECT_LT(view.siteButton()->geometry().right(), view.retryButton()->geometry().left());
        EXPECT_LT(view.retryButton()->geometry().right(), view.playButton()->geometry().left());
    }
    // The bottom row sits at the bottom margin in every phase.
    EXPECT_EQ(view.playButton()->geometry().bottom() + 1 + 32, 380);
    EXPECT_EQ(view.playButton()->geometry().right() + 1 + 32, 640);
    shot(phaseName(c.phase));
}

INSTANTIATE_TEST_SUITE_P(Table, Phases,
                         ::testing::Values(PhaseCase{"checking", Phase::checking, false, false, false},
                                           PhaseCase{"downloading", Phase::downloading, true, false, false},
                                           PhaseCase{"ready", Phase::ready, false, false, true},
                                           PhaseCase{"offline", Phase::offline, false, false, true},
                                           PhaseCase{"failed", Phase::failed, false, true, false},
                                           PhaseCase{"launching", Phase::launching, false, false, false}),
                         caseName<::testing::TestParamInfo<PhaseCase>>);

// The checks before view.show() describe the window before any run has touched it; those after it
// need a finished layout.
TEST_F(View, FirstLookAndLayout) {
    EXPECT_EQ(view.statusLabel()->text(), "Проверяем обновления…");
    EXPECT_EQ(view.versionLabel()->text(), "");
    EXPECT_FALSE(view.playButton()->isEnabled());
    EXPECT_EQ(view.playButton()->text(), "ИГРАТЬ");
    EXPECT_EQ(view.siteButton()->text(), "Сайт игры");
    EXPECT_EQ(view.retryButton()->text(), "Повторить");
    EXPECT_EQ(view.size(), QSize(640, 380));
    view.show();
    QCoreApplication::processEvents();
    // Margins of 32, and 42 from the subtitle to the status (18 + 6 + 18).
    EXPECT_EQ(view.statusLabel()->geometry().left(), 32);
    // The subtitle is found by its text. It stays null when no label matches, and the assertion
    // then ends the test before the pointer is used.
    QWidget* subtitle = nullptr;
    for (QLabel* l : view.findChildren<QLabel*>())
        if (l->text() == "Korvex · ранний прототип") subtitle = l;
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(view.statusLabel()->geometry().top() - subtitle->geometry().bottom() - 1, 42);
    EXPECT_EQ(view.statusLabel()->font().pixelSize(), 17);
    EXPECT_EQ(view.statusLabel()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(view.playButton()->font().pixelSize(), 20);
    EXPECT_TRUE(view.playButton()->font().bold());
}

// The title's box is as tall as its text (the shadow takes no room), and the
// bottom row keeps the platform's spacing between its buttons.
TEST_F(View, TitleAndBottomRowTakeTheRoomTheyShould) {
    // The failed phase is the one that shows the retry button, whose distance to the play button
    // is measured below.
    show(Phase::failed, "x");
    view.show();
    QCoreApplication::processEvents();
    // The expected height comes from font metrics at the title's size and weight, so it follows
    // whatever font the platform supplies. Extra room for the shadow would make the label taller
    // than that.
    QFont titleFont = view.title()->font();
    titleFont.setPixelSize(54);
    titleFont.setWeight(QFont::ExtraBold);
    EXPECT_EQ(view.title()->height(), QFontMetrics(titleFont).height());
    // A style may answer with a negative number when it has no single spacing for this pair of
    // controls; the general pixel metric is then the expected value.
    const int spacing = view.style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
    EXPECT_EQ(view.playButton()->geometry().left() - view.retryButton()->geometry().right() - 1,
              spacing >= 0 ? spacing : view.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
    // 18 is the spacing used above the status line, and the buttons must not take it over.
    EXPECT_NE(view.playButton()->geometry().left() - view.retryButton()->geometry().right() - 1, 18);
}

// "ИГРАТЬ" darkens while held and shows a ring when it has the focus.
TEST_F(View, PlayShowsPressedAndFocus) {
    show(Phase::ready, "Готово к игре");
    view.show();
    QCoreApplication::processEvents();
    QPushButton* play = view.playButton();
    // Both samplers grab the button again on every call, because its look changes between calls.
    // This one reads row 4, just inside the top edge; the next reads row 0, where the focus ring
    // shows.
    auto centre = [&] { return play->grab().toImage().pixelColor(play->width() / 2, 4); };
    auto edge = [&] { return play->grab().toImage().pixelColor(play->width() / 2, 0); };
    const QColor normal = centre();
    // setDown changes the look without emitting a click, so nothing is launched.
    play->setDown(true);
    const QColor held = centre();
    play->setDown(false);
    EXPECT_LT(held.lightness(), normal.lightness());
    EXPECT_GT(held.red(), held.green());  // still pink, only darker
    // The button may already have the focus, so it is dropped first. The colour read here appears
    // only in the failure message.
    play->clearFocus();
    const QColor unfocused = edge();
    play->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QColor focused = edge();
    // The ring has the yellow of the title's shadow. The tolerance is wider than usual: a green of
    // 199 passes from 159 to 239.
    EXPECT_TRUE(near(focused, QColor(255, 199, 26), 40)) << focused.name().toStdString() << " " << unfocused.name().toStdString();
    shot("play-focused");
}

// "Сайт игры" and "Повторить" show the same yellow where they have the focus.
TEST_F(View, TheOtherButtonsShowTheirFocus) {
    show(Phase::failed, texts::interrupted);
    view.show();
    QCoreApplication::processEvents();
    for (QPushButton* b : {view.siteButton(), view.retryButton()}) {
        SCOPED_TRACE(b->text().toStdString());
        auto yellowPixels = [&] {
            const QImage image = b->grab().toImage();
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) n += near(image.pixelColor(x, y), QColor(255, 199, 26), 60);
            return n;
        };
        b->clearFocus();
        QCoreApplication::processEvents();
        EXPECT_EQ(yellowPixels(), 0);
        b->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_GT(yellowPixels(), b->width());  // a ring, not a dot
    }
    shot("retry-focused");
}

TEST_F(View, StartsTheRunWhenFirstShown) {
    EXPECT_FALSE(u.isRunning());
    view.show();
    // Checked before any events are processed, so the run has to start within show() itself.
    EXPECT_TRUE(u.isRunning());
    spinUntil([&] { return !u.isRunning(); });
    QCoreApplication::processEvents();
    // With no server and no installed build the run ends in failure, which is why the retry button
    // is visible.
    EXPECT_EQ(view.statusLabel()->text(), texts::unreachable);
    EXPECT_TRUE(view.retryButton()->isVisible());
}

TEST_F(View, ReturnPlaysOnlyWhileEnabled) {
    // A record the first run reads: the Updater then knows a build to play.
    Manifest m;
    // Nothing on disk has this name, so a launch reaches the launching phase and then fails. That
    // brings the phase back to ready, and the loop can try the next key.
    m.app = "Missing.app";
    // Must be written before the window is shown, since showing it starts the run that reads the
    // record.
    writeFile(env.root() + "/installed.json", encodeManifest(m));
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    for (const Phase phase : {Phase::failed, Phase::checking, Phase::ready, Phase::offline}) {
        show(phase, "x");
        // Qt tells the main Return key from the keypad's Enter, so both are tried.
        for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
            // Set again for every key, because the one before may have moved the phase. In the
            // offline case Return ends in ready, and without this line Enter would be tested from
            // ready instead.
            show(phase, "x");
            QTest::keyClick(&view, static_cast<Qt::Key>(key));
            const bool plays = phase == Phase::ready || phase == Phase::offline;
            // Read straight after the key press: a phase that can play is already launching, any
            // other is unchanged.
            EXPECT_EQ(u.phase(), plays ? Phase::launching : phase) << phaseName(phase).toStdString();
            if (!plays) continue;
            spinUntil([&] { return u.phase() == Phase::ready; });
            EXPECT_TRUE(u.status().startsWith("Игра не запустилась: "));
        }
    }
}

TEST_F(View, RetryHidesTheButtonsAtOnceThenRunsAgain) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    QCoreApplication::processEvents();
    ASSERT_EQ(u.phase(), Phase::failed);
    // Leftovers such as a broken download leaves behind. The click changes the phase and status at
    // once but keeps these two, as the checks below show.
    u.setProgress(0.5);
    u.setDetail("Повтор 4… (x)");
    QTest::mouseClick(view.retryButton(), Qt::LeftButton);
    EXPECT_EQ(u.phase(), Phase::checking);
    EXPECT_EQ(view.statusLabel()->text(), "Проверяем обновления…");
    EXPECT_FALSE(view.retryButton()->isVisible());
    EXPECT_FALSE(view.siteButton()->isVisible());
    EXPECT_EQ(u.progress(), 0.5);
    EXPECT_EQ(u.detail(), "Повтор 4… (x)");
    // Everything above was read without waiting, so it describes the window at the moment of the
    // click, before the new run has got anywhere.
    EXPECT_TRUE(u.isRunning());
    spinUntil([&] { return !u.isRunning(); });
    EXPECT_EQ(u.phase(), Phase::failed);
}

TEST_F(View, SiteButtonOpensTheSiteAndChangesNothing) {
    UrlCatcher catcher;
    // The handler is registered for the whole process and points at a local object, so it has to
    // be removed before the test ends. It catches https addresses only.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    show(Phase::failed, "x");
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    // The run has written its own phase and status meanwhile. Known values are put back so that a
    // change made by the click would be noticed.
    show(Phase::failed, "status");
    QTest::mouseClick(view.siteButton(), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(catcher.opened, QList<QUrl>{siteURL()});
    EXPECT_EQ(u.phase(), Phase::failed);
    EXPECT_EQ(u.status(), "status");
}


// "Проверить файлы игры" is offered by a right click in ready and offline
// only; choosing it starts a run that checks every file first.
TEST_F(View, RightClickOffersTheCheckWhenTheGameCanBePlayed) {
    // The window is never shown in this test, so no run starts by itself and the phases set here
    // stay put.
    for (const Phase phase : {Phase::checking, Phase::downloading, Phase::ready, Phase::offline, Phase::failed, Phase::launching}) {
        show(phase, "x");
        EXPECT_EQ(view.verifyAction()->isEnabled(), phase == Phase::ready || phase == Phase::offline) << phaseName(phase).toStdString();
    }
    EXPECT_EQ(view.verifyAction()->text(), "Проверить файлы игры");
    // Gives the check an installed build to work on: one file, "a", with a made-up digest.
    writeFile(env.root() + "/installed.json",
              R"({"version":"1","build":1,"app":"Game.app","files":[{"p":"a","s":1,"h":")" + QByteArray(64, 'a') + R"("}]})");
    QStringList statuses;
    // The text looked for is gone by the end of the run, so statuses are collected along the way.
    // The connection is queued: each entry is the status at delivery, not at the moment of the
    // signal, and quick changes may repeat a text.
    QObject::connect(&u, &Updater::changed, &u, [&] { statuses.append(u.status()); }, Qt::QueuedConnection);
    // A disabled action ignores trigger(), so the phase has to be one that offers the check.
    show(Phase::offline, "x");
    view.verifyAction()->trigger();
    spinUntil([&] { return !u.isRunning(); });
    EXPECT_TRUE(statuses.contains("Проверяем файлы игры…"));
}

TEST_F(View, PixelsOfTheDrawnWindow) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    show(Phase::ready, "Готово к игре", 1, "", "Версия 0.4.2 · сборка 38");
    const QImage image = shot("pixels");
    // Corners are compared with the background colour at the default tolerance of 12 per channel.
    const QColor night(10, 10, 20);
    for (const QPoint corner : {QPoint(0, 0), QPoint(639, 0), QPoint(0, 379), QPoint(639, 379)})
        EXPECT_TRUE(near(image.pixelColor(corner), night)) << corner.x() << "," << corner.y();
    // The title band: pink letters with a yellow copy behind them.
    int pink = 0, yellow = 0;
    // The area is 568 by 75 pixels, 42600 in all. A tolerance of 6 leaves out most blended edge
    // pixels, and the minimums below are low enough to allow for different fonts.
    for (int y = 32; y < 32 + 75; ++y)
        for (int x = 32; x < 600; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (near(c, QColor(255, 61, 140), 6)) ++pink;
            if (near(c, QColor(255, 199, 26), 6)) ++yellow;
        }
    EXPECT_GT(pink, 1000);
    EXPECT_GT(yellow, 100);
    // The shadow lies 3 down and 3 right: right below-right of pink there is yellow.
    int offsetPairs = 0;
    // Both ranges stop 3 short of the area above, so the shifted pixel stays inside it: the last
    // row is 103 and 103 + 3 = 106, the last column 596 and 596 + 3 = 599.
    for (int y = 32; y < 32 + 72; ++y)
        for (int x = 32; x < 597; ++x)
            if (near(image.pixelColor(x, y), QColor(255, 61, 140), 6) &&
                !near(image.pixelColor(x + 3, y + 3), QColor(255, 61, 140), 40) &&
                near(image.pixelColor(x + 3, y + 3), QColor(255, 199, 26), 6))
                ++offsetPairs;
    // Inside a letter the shifted pixel is still pink, so only edges facing down and right are
    // counted. That makes this number far smaller than the pink one.
    EXPECT_GT(offsetPairs, 20);
}

// A server whose update is refused: the refusal is the status, what that
// leaves (the installed game plays) on the detail line, both on screen.
TEST_F(View, SignatureRefusalIsWhereThePlayerReads) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    show(Phase::offline, texts::badSignature, 0, texts::refusedPlayable, "Установлена версия 1 · сборка 1");
    EXPECT_EQ(view.statusLabel()->text(), "Подпись обновления не прошла проверку.");
    EXPECT_TRUE(view.detailLabel()->isVisible());
    EXPECT_EQ(view.detailLabel()->text(), texts::refusedPlayable);
    EXPECT_FALSE(view.progressBar()->isVisible());
    shot("refused");
}

// The check run from the window: its result stays on screen with the game
// playable, and a damaged file waiting for the server is said so.
TEST_F(View, VerifyShowsItsResult) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    writeFile(env.root() + "/game/Game.app/AppRun", "run");
    writeFile(env.root() + "/installed.json", R"({"version":"0.4.2","build":38,"app":"Game.app","files":[{"p":"AppRun","s":3,"h":")" +
                                                  sha("run").toUtf8() + R"("}]})");
    for (const bool damaged : {false, true}) {
        if (damaged) writeFile(env.root() + "/game/Game.app/AppRun", "RUN");
        show(Phase::offline, "x");
        view.verifyAction()->trigger();
        spinUntil([&] { return !u.isRunning(); });
        QCoreApplication::processEvents();
        EXPECT_EQ(u.phase(), Phase::offline);
        EXPECT_TRUE(view.playButton()->isEnabled());
        EXPECT_TRUE(view.detailLabel()->isVisible());
        EXPECT_EQ(view.detailLabel()->text(), damaged ? "Повреждено файлов: 1. Он будет восстановлен при следующем подключении."
                                                      : "Все файлы в порядке.");
        EXPECT_EQ(view.versionLabel()->text(), "Установлена версия 0.4.2 · сборка 38");
        shot(damaged ? "verify-damaged" : "verify");
    }
}

// "Переместить игру…" is offered while the installed game waits to be
// played: the folder chosen gets the game, the detail line says where.
TEST_F(View, MovesTheGameToTheFolderChosen) {
    writeFile(env.root() + "/game/Game.app/AppRun", "run");
    writeFile(env.root() + "/installed.json", R"({"version":"0.4.2","build":38,"app":"Game.app","files":[{"p":"AppRun","s":3,"h":")" +
                                                  sha("run").toUtf8() + R"("}]})");
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    QCoreApplication::processEvents();
    ASSERT_EQ(u.phase(), Phase::offline);
    EXPECT_TRUE(view.moveAction()->isEnabled());
    EXPECT_EQ(view.moveAction()->text(), "Переместить игру…");
    std::unique_ptr<QMenu> menu(view.makeContextMenu());
    EXPECT_TRUE(menu->actions().contains(view.moveAction()));
    const QString into = env.path() + "/games";
    QDir().mkpath(into);
    view.setFolderChooser([&] { return into; });
    view.moveAction()->trigger();
    spinUntil([&] { return !u.isRunning(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(view.detailLabel()->text(), "Игра перемещена в «" + into + "/Tessaravell».");
    EXPECT_TRUE(view.playButton()->isEnabled());
    EXPECT_EQ(readFile(into + "/Tessaravell/Game.app/AppRun"), "run");
    shot("moved");
    // Not while anything else is under way.
    show(Phase::downloading, texts::downloadingGame);
    EXPECT_FALSE(view.moveAction()->isEnabled());
}

// "Канал обновлений" offers stable and beta, the one followed checked; a
// choice is kept in the data folder and looked for at once.
TEST_F(View, ChoosesTheChannelFromTheRightClick) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    QMenu* channels = view.channelMenu();
    std::unique_ptr<QMenu> menu(view.makeContextMenu());
    EXPECT_EQ(channels->title(), "Канал обновлений");
    QStringList names;
    for (QAction* a : channels->actions()) names.append(a->text() + (a->isChecked() ? " ✓" : ""));
    EXPECT_EQ(names, QStringList({"Основной (stable) ✓", "Бета (beta)"}));
    channels->actions().at(1)->trigger();
    EXPECT_EQ(u.channel(), "beta");
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(env.root() + "/settings.json"); }));
    EXPECT_EQ(decodePlayerSettings(readFile(env.root() + "/settings.json")).channel, "beta");
    spinUntil([&] { return !u.isRunning(); });
    std::unique_ptr<QMenu> again(view.makeContextMenu());
    EXPECT_TRUE(channels->actions().at(1)->isChecked());
}

// A version text longer than the room the buttons leave is cut with "…",
// whole glyphs only, before " · сборка 38", which stays whole; it never runs
// under the buttons, and the full text is its tooltip.
TEST_F(View, LongVersionIsElided) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    const QString longVersion = "Установлена версия 0.4.2-предварительная-сборка-для-проверки-очень-длинная · сборка 38";
    show(Phase::failed, texts::unreachable, 0, "", longVersion);
    QLabel* version = view.versionLabel();
    EXPECT_TRUE(version->text().endsWith(QString(QChar(0x2026)) + " · сборка 38")) << version->text().toStdString();
    EXPECT_TRUE(longVersion.startsWith(version->text().section(QChar(0x2026), 0, 0)));
    EXPECT_LE(version->fontMetrics().horizontalAdvance(version->text()), version->width());
    EXPECT_LT(version->geometry().right(), view.siteButton()->geometry().left());
    EXPECT_EQ(version->toolTip(), longVersion);
    shot("elided");
    show(Phase::ready, texts::ready, 0, "", "Версия 0.4.2 · сборка 38");  // room again: the whole text
    EXPECT_EQ(version->text(), "Версия 0.4.2 · сборка 38");
}

// Offline, the right click also offers to try the server again, with no
// restart; a build that needs a newer launcher still plays, with the site
// beside ИГРАТЬ.
TEST_F(View, OfflineOffersAnotherTryAndTheSiteForANewLauncher) {
    for (const Phase phase : {Phase::checking, Phase::downloading, Phase::ready, Phase::offline, Phase::failed, Phase::launching}) {
        show(phase, "x");
        EXPECT_EQ(view.checkAgainAction()->isEnabled(), phase == Phase::offline) << phaseName(phase).toStdString();
    }
    EXPECT_EQ(view.checkAgainAction()->text(), "Проверить обновления");
    show(Phase::offline, texts::offline);
    std::unique_ptr<QMenu> menu(view.makeContextMenu());
    EXPECT_EQ(menu->actions(), (QList<QAction*>{view.verifyAction(), view.checkAgainAction(), view.speedMenu()->menuAction(), view.channelMenu()->menuAction()}));
    view.checkAgainAction()->trigger();
    EXPECT_EQ(u.status(), "Проверяем обновления…");
    EXPECT_TRUE(u.isRunning());
    spinUntil([&] { return !u.isRunning(); });

    view.show();
    show(Phase::offline, texts::launcherTooOld);
    EXPECT_TRUE(view.playButton()->isEnabled());
    EXPECT_TRUE(view.siteButton()->isVisible());
    EXPECT_FALSE(view.retryButton()->isVisible());
}

// A download that ends ready while another window is in front asks for the
// player's attention, once; a run that fetched nothing, or ended otherwise,
// does not.
TEST_F(View, AsksForAttentionWhenADownloadEndsBehindAnotherWindow) {
    ASSERT_FALSE(view.isActiveWindow());
    show(Phase::ready, texts::ready);
    EXPECT_EQ(view.attentionAsked(), 0);  // nothing was fetched
    show(Phase::downloading, texts::downloadingGame, 0.5);
    show(Phase::ready, texts::ready, 1);
    EXPECT_EQ(view.attentionAsked(), 1);
    show(Phase::ready, texts::ready, 1);
    EXPECT_EQ(view.attentionAsked(), 1);  // once
    show(Phase::downloading, texts::downloadingGame, 0.5);
    show(Phase::failed, texts::interrupted);
    show(Phase::ready, texts::ready);
    EXPECT_EQ(view.attentionAsked(), 1);  // the download did not end ready
}

// The speed cap from the right click, in any phase: a few values and "без
// ограничения", the one in force checked, the same allowance as --limit-rate.
TEST_F(View, SpeedCapFromTheRightClick) {
    show(Phase::downloading, texts::downloadingGame, 0.5);
    std::unique_ptr<QMenu> menu(view.makeContextMenu());
    EXPECT_EQ(menu->actions(), (QList<QAction*>{view.pauseAction(), view.speedMenu()->menuAction(), view.channelMenu()->menuAction()}));  // no check while fetching
    EXPECT_EQ(view.speedMenu()->title(), "Ограничить скорость");
    QStringList offered;
    for (QAction* a : view.speedMenu()->actions()) offered.append(a->text());
    EXPECT_EQ(offered, QStringList({"без ограничения", "1 МБ/с", "2 МБ/с", "5 МБ/с", "10 МБ/с", "25 МБ/с"}));
    EXPECT_TRUE(view.speedMenu()->actions().first()->isChecked());
    for (QAction* a : view.speedMenu()->actions()) {
        a->trigger();
        EXPECT_EQ(u.http().rateLimit(), a->data().toLongLong()) << a->text().toStdString();
        EXPECT_TRUE(a->isChecked());
    }
    view.speedMenu()->actions().first()->trigger();
    EXPECT_EQ(u.http().rateLimit(), 0);
    // A cap the command line gave that is none of these is offered, checked.
    Updater capped;
    capped.http().setRateLimit(300 << 10);
    LauncherView other(&capped);
    const QList<QAction*> caps = other.speedMenu()->actions();
    EXPECT_EQ(caps.last()->text(), "300 КБ/с");
    EXPECT_TRUE(caps.last()->isChecked());
}

// The self-update shows how much of the new launcher has arrived: the bar and
// the amount, though the phase is still checking.
TEST_F(View, SelfUpdateHasABarAndAnAmount) {
    view.show();
    spinUntil([&] { return !u.isRunning(); });
    show(Phase::checking, texts::updatingLauncher, 0.25, texts::launcherAmount(9 << 20, 36 << 20));
    EXPECT_TRUE(view.progressBar()->isVisible());
    EXPECT_EQ(view.progressBar()->value(), 250);
    EXPECT_EQ(view.detailLabel()->text(), "Лаунчер · 9 МБ из 36 МБ");
    show(Phase::checking, texts::checking);
    EXPECT_FALSE(view.progressBar()->isVisible());
}

// While downloading, "Пауза" from the right click or Space (or Pause)
// holds the download and says so; the same again ("Продолжить") goes on.
// Space is the download's only while it lasts: otherwise it presses buttons.
TEST_F(View, PauseAndResumeFromTheWindow) {
    for (const Phase phase : {Phase::checking, Phase::downloading, Phase::ready, Phase::offline, Phase::failed, Phase::launching}) {
        show(phase, "x");
        EXPECT_EQ(view.pauseAction()->isEnabled(), phase == Phase::downloading) << phaseName(phase).toStdString();
    }
    view.show();
    spinUntil([&] { return !u.isRunning(); });  // the run the window starts, over
    show(Phase::downloading, texts::downloadingGame, 0.3, "Файл 1 из 2 · 1 МБ из 3 МБ");
    EXPECT_EQ(view.pauseAction()->text(), "Пауза");
    QTest::keyClick(&view, Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_TRUE(u.isPaused());
    EXPECT_EQ(view.detailLabel()->text(), "Пауза");
    EXPECT_EQ(view.pauseAction()->text(), "Продолжить");
    view.pauseAction()->trigger();
    QCoreApplication::processEvents();
    EXPECT_FALSE(u.isPaused());
    EXPECT_EQ(view.detailLabel()->text(), "Файл 1 из 2 · 1 МБ из 3 МБ");
    QTest::keyClick(&view, Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_TRUE(u.isPaused());
    u.resume();
    show(Phase::ready, texts::ready);
    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_FALSE(u.isPaused());
}

// The right-click menu is drawn like the window: its night behind white text,
// the pink under the pointer.
TEST_F(View, ContextMenuLooksLikeTheWindow) {
    show(Phase::ready, texts::ready);
    std::unique_ptr<QMenu> menu(view.makeContextMenu());
    ASSERT_EQ(menu->actions(), (QList<QAction*>{view.verifyAction(), view.speedMenu()->menuAction(), view.channelMenu()->menuAction()}));
    menu->adjustSize();
    auto count = [](const QImage& image, QColor colour) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += near(image.pixelColor(x, y), colour, 6);
        return n;
    };
    const QImage plain = menu->grab().toImage();
    const int area = plain.width() * plain.height();
    EXPECT_GT(count(plain, QColor(10, 10, 20)), area / 2);
    EXPECT_GT(count(plain, Qt::white), 20);  // the item's text
    EXPECT_EQ(count(plain, QColor(255, 61, 140)), 0);
    menu->setActiveAction(view.verifyAction());
    const QImage selected = menu->grab().toImage();
    // (Half of the item's share of the menu, at least.)
    EXPECT_GT(count(selected, QColor(255, 61, 140)), area / (2 * static_cast<int>(menu->actions().size())));
    selected.save(QStringLiteral(KORVEX_BUILD_DIR) + "/window-menu.png");
}

TEST(App, OneFixedWindowWithOneUpdater) {
    // Declared before the app, so it is in place when the app is built and outlives it.
    TempEnv env;
    LauncherApp app;
    LauncherView* window = app.openWindow();
    app.updater().setQuitHandler([] {});
    // The window must use the app's Updater rather than one of its own, or the quit handler set
    // above would not apply to it.
    EXPECT_EQ(window->u, &app.updater());
    EXPECT_EQ(window->windowTitle(), "Тессаравель");
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(window->minimumSize(), QSize(640, 380));
    EXPECT_EQ(window->maximumSize(), QSize(640, 380));
    // A second call returns the window already open instead of making another.
    EXPECT_EQ(app.openWindow(), window);
    // A run must be over before the app and its Updater are destroyed at the end of the test.
    spinUntil([&] { return !app.updater().isRunning(); });
}

}  // namespace

#include "view_test.moc"
