#include "app/launcher_view.h"

#include "engine/texts.h"
#include "engine/updater.h"
#include "model/settings.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

namespace korvex {
namespace {

// The title: pink letters over a crisp yellow copy 3 right and 3 down.
class TitleLabel : public QWidget {
public:
    TitleLabel(const QString& text, QColor face, QColor shadow, QWidget* parent)
        : QWidget(parent), text_(text), face_(face), shadow_(shadow) {
        font_ = font();
        font_.setPixelSize(54);
        font_.setWeight(QFont::ExtraBold);
        // As tall as the text: the shadow falls within the font's descent and
        // takes no room in the column.
        const QFontMetrics fm(font_);
        setFixedSize(fm.horizontalAdvance(text_) + 3, fm.height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(font_);
        const int baseline = QFontMetrics(font_).ascent();
        p.setPen(shadow_);
        p.drawText(3, baseline + 3, text_);
        p.setPen(face_);
        p.drawText(0, baseline, text_);
    }

private:
    QString text_;
    QColor face_;
    QColor shadow_;
    QFont font_;
};

QLabel* textLabel(int pixelSize, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    label->setFont(f);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

// A version line too long for its room: the version is cut, whole glyphs only,
// and " · сборка N" stays whole after it, since the build is what tells builds
// apart.
QString fittedVersion(const QString& line, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(line) <= width) return line;
    const qsizetype tail = line.lastIndexOf(QStringLiteral(" · "));
    if (tail <= 0) return metrics.elidedText(line, Qt::ElideRight, width);
    const QString build = line.mid(tail);
    const int room = width - metrics.horizontalAdvance(build);
    if (room <= metrics.horizontalAdvance(QChar(0x2026))) return metrics.elidedText(line, Qt::ElideRight, width);
    return metrics.elidedText(line.left(tail), Qt::ElideRight, room) + build;
}

// A button of the platform's look with a ring of the window's yellow while
// it has the focus: the platform's own ring is faint on a dark window.
class RingedButton : public QPushButton {
public:
    RingedButton(const QString& text, QColor ring, QWidget* parent) : QPushButton(text, parent), ring_(ring) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ring_, 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }

private:
    QColor ring_;
};

}  // namespace

LauncherView::LauncherView(Updater* updater, QWidget* parent) : QWidget(parent), u(updater) {
    setFixedSize(640, 380);
    setAutoFillBackground(false);
    const QColor gray(Qt::gray);
    const QColor white(Qt::white);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(18);

    title_ = new TitleLabel(texts::gameTitle, pink, yellow, this);
    stack->addWidget(title_, 0, Qt::AlignLeft);
    QLabel* subtitle = textLabel(15, QFont::Normal, gray, this);
    subtitle->setText(texts::subtitle);
    stack->addWidget(subtitle);
    // A 6-high element (not a spacer: the layout adds no spacing around those),
    // so that with the spacing on both sides the status sits 42 below.
    auto* gap = new QWidget(this);
    gap->setFixedHeight(6);
    stack->addWidget(gap);
    status_ = textLabel(17, QFont::DemiBold, white, this);
    stack->addWidget(status_);

    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: #33333d; border: none; border-radius: 3px; }"
                                       "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                            .arg(pink.name()));
    stack->addWidget(bar_);
    detail_ = textLabel(13, QFont::Normal, gray, this);
    stack->addWidget(detail_);
    stack->addStretch(1);

    stack->addLayout(buttonRow());

    wire();
    // The change signal fires before the value is stored: redraw afterwards.
    connect(u, &Updater::changed, this, &LauncherView::redraw, Qt::QueuedConnection);
    connect(u, &Updater::runFinished, this, &LauncherView::redraw, Qt::QueuedConnection);  // what a run's end enables
    redraw();
}

// The version line, then the buttons: Сайт игры, Повторить, ИГРАТЬ.
QHBoxLayout* LauncherView::buttonRow() {
    const QColor gray(Qt::gray);
    auto* row = new QHBoxLayout;
    version_ = textLabel(13, QFont::Normal, gray, this);
    version_->setWordWrap(false);
    // It takes the room the buttons leave, whatever its text: a long one is
    // elided, never clipped mid-glyph.
    version_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(version_, 1, Qt::AlignVCenter);
    site_ = new RingedButton(texts::siteButton, yellow, this);
    retry_ = new RingedButton(texts::retryButton, yellow, this);
    play_ = new QPushButton(texts::playButton, this);
    QFont playFont = play_->font();
    playFont.setPixelSize(20);
    playFont.setBold(true);
    play_->setFont(playFont);
    // Pressed: a darker pink while held. Focused: a yellow ring a keyboard
    // user can see (the ring is always there, clear, so nothing moves).
    play_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 2px solid transparent;"
                                        " border-radius: 8px; padding: 8px 30px; }"
                                        "QPushButton:focus { border-color: %2; }"
                                        "QPushButton:pressed { background: %3; }"
                                        "QPushButton:disabled { background: rgba(255, 61, 140, 90);"
                                        " color: rgba(255, 255, 255, 120); border-color: transparent; }")
                             .arg(pink.name(), yellow.name(), pink.darker(125).name()));
    for (QPushButton* b : {site_, retry_, play_}) row->addWidget(b, 0, Qt::AlignVCenter);
    // The platform's spacing between the row's items, not the column's 18.
    const int spacing = style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
    row->setSpacing(spacing >= 0 ? spacing : style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
    return row;
}

// The buttons, the check's action and Return/Enter, each to what it does.
void LauncherView::wire() {
    connect(site_, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(siteURL()); });
    connect(retry_, &QPushButton::clicked, this, &LauncherView::retry);
    connect(play_, &QPushButton::clicked, this, &LauncherView::pressPlay);
    verify_ = new QAction(texts::verifyAction, this);
    connect(verify_, &QAction::triggered, this, [this] {
        if (verify_->isEnabled()) u->startVerify();
    });
    // Offline, trying the server again needs no restart.
    checkAgain_ = new QAction(texts::checkAgainAction, this);
    connect(checkAgain_, &QAction::triggered, this, [this] {
        if (checkAgain_->isEnabled()) u->retry();
    });
    makeSpeedMenu();
    channelMenu_ = new QMenu(texts::channelMenu, this);
    connect(channelMenu_, &QMenu::aboutToShow, this, &LauncherView::fillChannelMenu);
    fillChannelMenu();
    download_ = new QAction(texts::downloadAnywayAction, this);
    connect(download_, &QAction::triggered, this, [this] { u->downloadAnyway(); });
    // The game folder to another folder or disk.
    move_ = new QAction(texts::moveAction, this);
    chooseFolder_ = [this] { return QFileDialog::getExistingDirectory(this, texts::moveDialogTitle, QDir::homePath()); };
    connect(move_, &QAction::triggered, this, [this] {
        if (!move_->isEnabled()) return;
        const QString into = chooseFolder_();
        if (!into.isEmpty()) u->startMove(into);
    });
    // A download held and resumed where it stands.
    pause_ = new QAction(texts::pauseAction, this);
    connect(pause_, &QAction::triggered, this, [this] {
        if (!pause_->isEnabled()) return;
        if (u->isPaused()) u->resume();
        else u->pause();
    });
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Space), QKeySequence(Qt::Key_Pause)}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setEnabled(false);  // only while downloading: Space presses a button otherwise
        connect(shortcut, &QShortcut::activated, pause_, &QAction::trigger);
        pauseKeys_.append(shortcut);
    }
    // A plain widget has no default button: Return and Enter press Play here.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (play_->isEnabled()) pressPlay();
        });
    }
}

void LauncherView::redraw() {
    const Phase phase = u->phase();
    // A download that ends ready while the player looks elsewhere is told:
    // the window manager's attention hint (a blinking task bar entry).
    if (phase == Phase::downloading) fetched_ = true;
    if (phase == Phase::ready && std::exchange(fetched_, false) && !isActiveWindow()) {
        QApplication::alert(this);
        ++attentionAsked_;
    }
    if (phase == Phase::failed || phase == Phase::offline) fetched_ = false;
    const bool downloading = phase == Phase::downloading;
    const bool failed = phase == Phase::failed;
    status_->setText(u->status());
    // The new launcher's package has a bar of its own while it arrives.
    bar_->setVisible(downloading || u->status() == texts::updatingLauncher);
    bar_->setValue(static_cast<int>(std::clamp(u->progress(), 0.0, 1.0) * 1000));
    // The detail line says why, whenever it has something to say.
    detail_->setVisible(downloading || !u->detail().isEmpty());
    detail_->setText(u->detail());
    // The site is where a newer launcher is, whatever else still plays.
    site_->setVisible(failed || u->status() == texts::launcherTooOld);
    retry_->setVisible(failed);
    play_->setEnabled(phase == Phase::ready || phase == Phase::offline);
    verify_->setEnabled(phase == Phase::ready || phase == Phase::offline);
    checkAgain_->setEnabled(phase == Phase::offline);
    pause_->setEnabled(downloading && !u->isMoving() && !u->isWaitingForWord());
    download_->setEnabled(u->isWaitingForWord());
    move_->setEnabled((phase == Phase::ready || phase == Phase::offline) && !u->isRunning() && u->installed().has_value());
    pause_->setText(u->isPaused() ? texts::resumeAction : texts::pauseAction);
    for (QShortcut* key : std::as_const(pauseKeys_)) key->setEnabled(pause_->isEnabled());
    layout()->activate();  // geometry follows the new texts at once, not on a later turn
    version_->setToolTip(u->versionLine());
    version_->setText(fittedVersion(u->versionLine(), version_->fontMetrics(), version_->width()));
}

void LauncherView::makeSpeedMenu() {
    speedMenu_ = new QMenu(texts::speedCapMenu, this);
    auto* group = new QActionGroup(speedMenu_);
    QList<qint64> caps{0, 1 << 20, 2 << 20, 5 << 20, 10 << 20, 25 << 20};
    // A cap given with --limit-rate that is none of these is offered too.
    const qint64 given = u->http().rateLimit();
    if (!caps.contains(given)) caps.append(given);
    for (const qint64 cap : std::as_const(caps)) {
        QAction* choice = speedMenu_->addAction(cap == 0 ? texts::noSpeedCap : texts::speed(static_cast<double>(cap), texts::SpeedOf::limit));
        choice->setCheckable(true);
        choice->setChecked(cap == given);
        choice->setData(cap);
        group->addAction(choice);
        connect(choice, &QAction::triggered, this, [this, cap] { u->http().setRateLimit(cap); });
    }
}

void LauncherView::fillChannelMenu() {
    channelMenu_->clear();
    // The default channel and the studio's beta; one followed by KORVEX_CHANNEL too.
    QStringList channels{defaultChannel, QStringLiteral("beta")};
    if (!channels.contains(u->channel())) channels.append(u->channel());
    for (const QString& channel : std::as_const(channels)) {
        QAction* choice = channelMenu_->addAction(texts::channelName(channel));
        choice->setCheckable(true);
        choice->setChecked(channel == u->channel());
        choice->setData(channel);
        connect(choice, &QAction::triggered, this, [this, channel] {
            if (channel != u->channel()) u->chooseChannel(channel);
        });
    }
}

QMenu* LauncherView::makeContextMenu() {
    auto* menu = new QMenu(this);
    // Like the window: its night, its text colour, the pink for what is under the pointer.
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: white; border: 1px solid #33333d; padding: 4px; }"
                                       "QMenu::item { padding: 6px 18px; border-radius: 4px; }"
                                       "QMenu::item:selected { background: %2; color: white; }")
                            .arg(night.name(), pink.name()));
    if (download_->isEnabled()) menu->addAction(download_);
    if (verify_->isEnabled()) menu->addAction(verify_);
    if (checkAgain_->isEnabled()) menu->addAction(checkAgain_);
    if (pause_->isEnabled()) menu->addAction(pause_);
    if (move_->isEnabled()) menu->addAction(move_);
    // The cap in any phase: a download is when it matters.
    menu->addMenu(speedMenu_);
    fillChannelMenu();
    menu->addMenu(channelMenu_);
    return menu;
}

void LauncherView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!started_) {
        started_ = true;
        u->start();
    }
}

void LauncherView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu();
    menu->exec(event->globalPos());
    menu->deleteLater();
}

void LauncherView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    redraw();
}

void LauncherView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), night);
}

void LauncherView::retry() {
    u->retry();
    redraw();
}

void LauncherView::pressPlay() { u->play(); }

}  // namespace korvex
