// The launcher window's content: title, status, progress while downloading, the
// version line and the buttons. It keeps no state of its own and redraws from
// the Updater after every change.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

class QHBoxLayout;
class QShortcut;

namespace korvex {

class Updater;

class LauncherView : public QWidget {
    Q_OBJECT
public:
    explicit LauncherView(Updater* u, QWidget* parent = nullptr);

    Updater* const u;
    const QColor pink{255, 61, 140};
    const QColor yellow{255, 199, 26};
    const QColor night{10, 10, 20};

    // Exposed for tests: the controls as shown.
    QLabel* statusLabel() const { return status_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* versionLabel() const { return version_; }
    QProgressBar* progressBar() const { return bar_; }
    QPushButton* siteButton() const { return site_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* playButton() const { return play_; }
    QWidget* title() const { return title_; }
    // "Проверить файлы игры", offered by a right click in ready and offline.
    QAction* verifyAction() const { return verify_; }
    // "Проверить обновления", offered by a right click while offline.
    QAction* checkAgainAction() const { return checkAgain_; }
    // "Ограничить скорость": the caps offered, "без ограничения" first; the
    // one in force is checked. The same allowance as --limit-rate, for this
    // session (the launcher keeps no settings).
    QMenu* speedMenu() const { return speedMenu_; }
    // "Канал обновлений": stable and beta (and the one followed, if another);
    // the one followed is checked; a choice is kept and looked for at once.
    QMenu* channelMenu() const { return channelMenu_; }
    // "Пауза" / "Продолжить" while downloading: by the right click, and by
    // Space or the Pause key.
    QAction* pauseAction() const { return pause_; }
    // "Переместить игру…" while the installed game waits to be played: asks
    // for a folder (by default the system's folder dialog), then moves it there.
    QAction* moveAction() const { return move_; }
    // "Скачать" while a download waits for the player's word on a metered connection.
    QAction* downloadAction() const { return download_; }
    void setFolderChooser(std::function<QString()> choose) { chooseFolder_ = std::move(choose); }
    // How often the window asked for the player's attention: a download that
    // ended ready while another window was in front.
    int attentionAsked() const { return attentionAsked_; }
    // The menu a right click opens, styled like the window (the caller owns it).
    QMenu* makeContextMenu();

public slots:
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QHBoxLayout* buttonRow();
    void makeSpeedMenu();
    void fillChannelMenu();
    void wire();
    void retry();
    void pressPlay();

    QWidget* title_;
    QLabel* status_;
    QProgressBar* bar_;
    QLabel* detail_;
    QLabel* version_;
    QPushButton* site_;
    QPushButton* retry_;
    QPushButton* play_;
    QAction* verify_;
    QAction* checkAgain_ = nullptr;
    QMenu* speedMenu_ = nullptr;
    QMenu* channelMenu_ = nullptr;
    QAction* pause_ = nullptr;
    QAction* move_ = nullptr;
    QAction* download_ = nullptr;
    std::function<QString()> chooseFolder_;
    QList<QShortcut*> pauseKeys_;
    bool fetched_ = false;  // the phase has been downloading since it was last ready
    int attentionAsked_ = 0;
    bool started_ = false;
};

}  // namespace korvex
