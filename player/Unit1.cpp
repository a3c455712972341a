#include "Unit1.h"
#include "Translations.h"

#include "Accessibility.h"
#include "Controls.h"
#include "FileSystems.h"
#include "Glyphs.h"
#include "LibraryScan.h"
#include "PlaylistModel.h"
#include "Program.h"
#include "Scan.h"
#include "Tray.h"
#include "Unit2.h"
#include "Unit3.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>

#ifdef __linux__
#include <unistd.h>
#endif

HSTREAM Stream = 0;
BASS_CHANNELINFO ChannelInfo = {};
TForm1 *Form1 = nullptr;

namespace {

const QString kTitle = QStringLiteral(QARVEL_NAME);
const QString kTitlePrefix = kTitle + QStringLiteral(" - ");
const QString kOpenFailed = QStringLiteral("打开文件失败！");
const QString kNoDevice = QStringLiteral("多媒体初始化错误！");
// Stream handles below this are failures, not merely 0.
constexpr HSTREAM kFirstValidHandle = 45;
// How long the start waits on the notification area: for a tray to place the icon before the balloon
// is shown, and for a tray to come at all before the window is shown instead. A panel started with
// the session is there within a second or two.
constexpr std::chrono::milliseconds kTrayPatience{3000};
// One tick mark on the seek bar every 30 seconds.
constexpr int kTickSeconds = 30;

// The program's own path as raw bytes: a folder whose name is not valid UTF-8 must still be found.
QByteArray executablePath() {
#ifdef __linux__
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && size_t(n) < sizeof buffer) return QByteArray(buffer, n);
#endif
    return QFile::encodeName(QCoreApplication::applicationFilePath());
}

// How long the window waits to learn whether a file is there: a USB disk waking up takes a second or
// two; a share that stopped answering would take for ever, and then counts as a failed open.
constexpr std::chrono::milliseconds kDiskPatience{2000};
// After a failed create, how long a second look at the file may take: one on a file system that has
// stopped answering comes back at once, one on a healthy disk in well under this.
constexpr std::chrono::milliseconds kGlance{200};
// A pass that found a file system not answering is tried again after kFirstRetry, then after twice as
// long each time, up to kLastRetry: a share that hangs each new read costs the window a wait that
// often, no more.
constexpr int kFirstRetry = 5000, kLastRetry = 300000;
// A pass whose files were all there or gone, and whose file systems all answered, is tried again this
// often: a look at a file that is gone costs next to nothing, and a USB stick put back plays at once.
constexpr int kMissingRetry = 1200;
// A pass over entries that do not open holds the window for about this long at a time; then the window
// draws and answers what waits for it, and the pass goes on from the next entry. A library of many
// thousands of broken files would otherwise freeze it for as long as they take to fail, one by one.
constexpr std::chrono::milliseconds kPassSlice{40};
// How long the status bar keeps saying that a file was passed over once the next one plays: the texts
// for the file that failed would otherwise be overwritten before they were ever drawn.
constexpr std::chrono::milliseconds kPassedOverShown{2000};

// The open dialog's filter: what the user sees, each with the masks it stands for.
const QString kAudioFilterText = QStringLiteral("音频文件(") + QLatin1String(AudioMask) + QStringLiteral(")");
const QString kAllFilterText = QStringLiteral("所有文件(*.*)");

QStringList openFilterTexts() { return {kAudioFilterText, kAllFilterText}; }

// Qt's own dialog reads masks separated by spaces only and takes "*.*" to need a dot; this gives its
// file list the masks each filter stands for.
void applyOpenFilterMasks(QFileDialog *dialog) {
    auto *files = dialog->findChild<QFileSystemModel *>();
    if (!files) return;  // a native dialog reads the masks itself
    const bool audio = dialog->selectedNameFilter() == kAudioFilterText;
    files->setNameFilters(audio ? QString::fromLatin1(AudioMask).split(u';') : QStringList{QStringLiteral("*")});
}

// Enabling a timer that runs already changes nothing; only a stopped one starts its period anew.
// What the status bar says of an entry whose file has gone.
QString missingText(const QByteArray &path) {
    return QStringLiteral("文件：\"") + QFile::decodeName(path) + QStringLiteral("\"不存在！");
}

// Unseen, how soon after the sound's expected end the end is looked for, and again while it is not heard.
constexpr int kEndLookMs = 50;

void enable(QTimer *timer) {
    if (!timer->isActive()) timer->start();
}

}  // namespace

TForm1::TForm1(AudioApi &audio, TForm1Seams seams, QWidget *parent)
    : QWidget(parent), audio_(audio), seams_(std::move(seams)), ui(std::make_unique<Ui::TForm1>()) {
    installAccessibility();
    ui->setupUi(this);
    // The group box's client area is the one its layout's margins give, as defined (587 x 103 at 2, 17);
    // the box only draws its frame around it, without margins of its own on top.
    ui->GroupBox1->setContentsMargins(0, 0, 0, 0);
    ImageList1 = buttonGlyphs();
    const auto buttons = transportButtons();
    for (int i = 0; i < 6; ++i) setImageIndex(buttons[i], i);  // button n shows glyph n - 1

    playlist_ = new PlaylistModel(this);
    ui->ListView1->setModel(playlist_);
    ui->ListView1->horizontalHeader()->resizeSection(0, 60);
    ui->ListView1->horizontalHeader()->resizeSection(1, 500);
    ui->ListView1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    connect(ui->ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
                // A move of the selection is reported as the row losing it, then the row gaining it.
                for (const QModelIndex &i : deselected.indexes())
                    if (i.column() == 0) ListView1SelectItem(i.row(), false);
                for (const QModelIndex &i : selected.indexes())
                    if (i.column() == 0) ListView1SelectItem(i.row(), true);
            });

    Timer1 = new QTimer(this);
    Timer2 = new QTimer(this);
    Timer3 = new QTimer(this);
    Timer1->setInterval(1000);
    Timer2->setInterval(1000);
    Timer3->setInterval(200);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    connect(Timer3, &QTimer::timeout, this, &TForm1::Timer3Timer);
    for (QTimer *t : {Timer1, Timer2, Timer3}) t->start();
    retryPass_ = new QTimer(this);
    retryPass_->setSingleShot(true);
    connect(retryPass_, &QTimer::timeout, this, &TForm1::retryPass);
    passResume_ = new QTimer(this);
    passResume_->setSingleShot(true);
    passResume_->setInterval(0);
    connect(passResume_, &QTimer::timeout, this, &TForm1::resumePass);
    passedOverShown_ = new QTimer(this);
    passedOverShown_->setSingleShot(true);
    passedOverShown_->setInterval(kPassedOverShown);
    connect(passedOverShown_, &QTimer::timeout, this, &TForm1::showWhatPlays);
    advanceWait_ = new QTimer(this);
    advanceWait_->setSingleShot(true);
    connect(advanceWait_, &QTimer::timeout, this, &TForm1::finishAdvance);
    endSoon_ = new QTimer(this);
    endSoon_->setSingleShot(true);
    endSoon_->setTimerType(Qt::PreciseTimer);
    connect(endSoon_, &QTimer::timeout, this, &TForm1::endLook);

    buildStatusBar();
    buildTrayMenu();
    FormCreate();
    if (!IsPlaying) Timer3->stop();  // nothing to watch for until something plays
    followVisibility();              // not shown yet
}

// The search stops first: it must not announce finds to a window that is going.
TForm1::~TForm1() { endScan(); }

void TForm1::buildStatusBar() {
    auto *row = new TStatusPanels(ui->StatusBar1);
    row->setObjectName(QStringLiteral("StatusPanels"));
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QLabel(row);
        panels_[i]->setObjectName(QString("StatusPanel%1").arg(i));
        // What a screen reader says before the panel's text.
        panels_[i]->setAccessibleDescription(QStringList{"当前时间", "播放状态", "当前文件"}[i]);
        panels_[i]->setAlignment((i == 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
        // A file's name is text, never markup: a label left to guess would draw "<img src=...>.wav" as
        // a picture, loaded from wherever the name points.
        panels_[i]->setTextFormat(Qt::PlainText);
        row->addPanel(panels_[i], i < 2 ? 160 : 0);
    }
}

void TForm1::buildTrayMenu() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    PopupMenu1->addAction(ui->MenuItem1);
    PopupMenu1->addSeparator()->setObjectName("Separator1");
    PopupMenu1->addAction(ui->MenuItem3);
    PopupMenu1->addSeparator()->setObjectName("Separator2");
    PopupMenu1->addAction(ui->MenuItem2);
    PopupMenu1->setDefaultAction(ui->MenuItem1);
    trayTip_ = kTitle;
}

// Made only once the desktop has a notification area, or once the wait for one is over: the toolkit
// chooses the icon's protocol when the first icon is made and keeps that choice, so an icon made before
// a StatusNotifierItem host came would never reach it.
void TForm1::showTrayIcon(std::chrono::milliseconds balloonPatience) {
    if (TrayIcon1) return;
    statusNotifier_ = seams_.statusNotifierTray ? seams_.statusNotifierTray() : statusNotifierHostRegistered();
    const bool statusNotifier = statusNotifier_;
    TrayIcon1 = new QSystemTrayIcon(programIcon(), this);
    TrayIcon1->setObjectName("TrayIcon1");
    TrayIcon1->setToolTip(trayTipMarkup(trayTip_, statusNotifier_));
    TrayIcon1->setContextMenu(PopupMenu1);
    // An XEmbed tray reports a double-click, which opens the window; its single click does nothing. A
    // StatusNotifierItem host has no double-click: its one primary click, "activate", opens the window.
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this, statusNotifier](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick || (statusNotifier && reason == QSystemTrayIcon::Trigger))
            TrayIcon1DblClick();
    });
    TrayIcon1->setVisible(true);
    showBalloonAtIcon(TrayIcon1, statusNotifier_, QStringLiteral("温馨提示"), kTitle, balloonPatience);
}

void TForm1::setTrayTip(const QString &text) {
    trayTip_ = text;
    if (TrayIcon1) TrayIcon1->setToolTip(trayTipMarkup(text, statusNotifier_));
}

bool TForm1::TrayAvailable() const {
    if (seams_.trayAvailable) return seams_.trayAvailable();
    // Once the icon is made its protocol is fixed: only an area of that protocol can show it.
    return TrayIcon1 ? QSystemTrayIcon::isSystemTrayAvailable() : notificationAreaPresent();
}

QLabel *TForm1::StatusPanel(int index) const { return panels_[index]; }

int TForm1::ImageIndex(const QAbstractButton *button) { return button->property("ImageIndex").toInt(); }

void TForm1::setImageIndex(QAbstractButton *button, int index) {
    button->setProperty("ImageIndex", index);
    button->setIcon(ImageList1.value(index));
}

std::array<QAbstractButton *, 6> TForm1::transportButtons() const {
    return {ui->BitBtn1, ui->BitBtn2, ui->BitBtn3, ui->BitBtn4, ui->BitBtn5, ui->BitBtn6};
}

// BitBtn1 offers what a press would do: "暂停" with the pause glyph while playing, else "播放".
void TForm1::showPlayButton(bool playing) {
    ui->BitBtn1->setText(playing ? QStringLiteral("暂停") : QStringLiteral("播放"));
    setImageIndex(ui->BitBtn1, playing ? 6 : 0);
}

// The row becomes the current one too: the view marks its current cell, which would otherwise stay
// on the first row beside the selected one.
void TForm1::selectRow(int row) {
    ui->ListView1->selectionModel()->setCurrentIndex(playlist_->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// --- start-up ---

void TForm1::ErrorBox(const QString &text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // Like every dialog here, modal to the main window alone, so that the tray icon's menu still opens.
    box.setWindowModality(Qt::WindowModal);
    placeOverMainWindow(&box);
    box.exec();
}

void TForm1::FormCreate() {
    BaseDir = folderPartOf(seams_.executablePath.isEmpty() ? executablePath() : seams_.executablePath);
    FileList = std::make_unique<PathList>();
    PositionSecs = 0;
    LengthSecs = 0;
    CurrentIndex = 0;

    const auto errorBox = [this](const QString &text) { seams_.errorBox ? seams_.errorBox(text) : ErrorBox(text); };
    if ((audio_.BASS_GetVersion() >> 16) != 0x0204) errorBox(QStringLiteral("bass.dll文件版本不正确！"));
    if (!audio_.BASS_Init(-1, 44100, 0, nullptr, nullptr)) errorBox(kNoDevice);

    // The search runs beside the window, which shows the icon at once and plays the first file as soon
    // as it is found; the list grows while music plays.
    playlist_->show(FileList.get());
    scan_ = std::make_unique<LibraryScan>(BaseDir, [this] {
        QMetaObject::invokeMethod(this, &TForm1::takeFound, Qt::QueuedConnection);
    }, seams_.scan);
    if (TrayAvailable()) showTrayIcon(kTrayPatience);
}

// What the search found since last time joins the list's end. The first find plays, as does the first
// new one after a pass over the list opened nothing.
void TForm1::takeFound() {
    if (!scan_ || !FileList) return;
    PathList found = scan_->take();
    if (found.isEmpty()) return;
    const qsizetype known = FileList->size();
    const QString counted = playingText();
    playlist_->append(FileList.get(), std::move(found));
    if (StatusPanel(1)->text() == counted) StatusPanel(1)->setText(playingText());
    if (known == 0 || (nothingPlayable_ && !advancePending_)) {
        // Only the new entries: the others failed a moment ago.
        CurrentIndex = int32_t(known);
        selectRow(CurrentIndex);
        newFindsOnly_ = true;
        LoadTrack();
        newFindsOnly_ = false;
        PlayTrack();
    } else if (PassPending() && passWraps_ && passAt_ < passStart_ && passMissed_ < 0) {
        passMissed_ = int32_t(known);  // the pass has wrapped past them: it tries them at its end
    }
}

bool TForm1::ScanFinished() const { return !scan_ || scan_->finished(); }

// Ends the search at once, wherever it is: nothing it finds afterwards joins the list.
void TForm1::endScan() { scan_.reset(); }

// Without a notification area a hidden window could never be reached: shown then, unless one comes
// within a few seconds (a panel that starts just after the program, as at login). The icon is made
// either way, so that a tray that comes later still takes it.
void TForm1::ShowUnlessTrayComes() {
    if (TrayIcon1) return;
    whenTrayComes(this, [this] { return TrayAvailable(); }, kTrayPatience, [this](bool came) {
        showTrayIcon(came ? kTrayPatience : std::chrono::milliseconds(0));  // no tray: no place to wait for
        if (!came) show();
    });
}

// --- playback operations ---

void TForm1::LoadTrack() {
    if (loading_) {  // NextTrack after a failed creation: the loop below opens that entry
        reloadRequested_ = true;
        return;
    }
    passResume_->stop();  // a new load replaces a pass that waits to go on
    passStart_ = CurrentIndex;
    passWraps_ = !newFindsOnly_;
    passMissed_ = -1;
    passPick_ = -1;
    passUnanswered_ = passMissing_ = false;
    passedOver_.clear();
    passedOverShown_->stop();
    runPass();
}

// Opens entries from CurrentIndex on until one opens or the pass is over: back where it began, or at
// the list's end for a pass over new finds. The list may grow meanwhile: entries found before the pass
// gets there are tried on the way, those found after it wrapped past them at its end. When its slice
// of the window's time is over it goes on from the next entry once the window has answered.
void TForm1::runPass() {
    loading_ = true;
    nothingPlayable_ = false;
    retryPass_->stop();
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        reloadRequested_ = false;
        if (openCurrent()) {
            retryDelay_ = kFirstRetry;
            break;
        }
        passedOver_ = {StatusPanel(1)->text(), StatusPanel(2)->text()};
        if (nextIndex() == passEnd() && passMissed_ < 0) {  // a whole pass and nothing opened
            nothingPlayable_ = true;  // each failed open has said so already
            showUnplayable();
            // A file system that did not answer may again (a disk spinning up, a share back): the
            // pass is tried again later, less often each time.
            if (passUnanswered_) {
                retryPass_->start(retryDelay_);
                retryDelay_ = std::min(retryDelay_ * 2, kLastRetry);
            } else if (passMissing_) {
                retryPass_->start(kMissingRetry);
            }
            break;
        }
        if (std::chrono::steady_clock::now() - began >= kPassSlice) {
            passAt_ = CurrentIndex;
            passResume_->start();
            break;
        }
        playEntry(passNext(CurrentIndex));
        if (!reloadRequested_) break;
    }
    loading_ = false;
}

// Where the pass is over: back where it began, or at the list's end for a pass over new finds.
int32_t TForm1::passEnd() const { return passWraps_ ? passStart_ : 0; }

// The entry the pass tries after `at`: the next one, or, once back at its end, the first of those
// found after it had wrapped past them.
int32_t TForm1::passNext(int32_t at) {
    const int32_t next = at >= FileList->size() - 1 ? 0 : at + 1;
    if (next != passEnd() || passMissed_ < 0) return next;
    passWraps_ = false;
    return passStart_ = std::exchange(passMissed_, -1);
}

bool TForm1::PassPending() const { return passResume_->isActive(); }

// The pass goes on from the entry after the one it stood on, whatever row was picked meanwhile; that
// row is selected again once the pass is over, as the one the next advance goes on from.
void TForm1::resumePass() {
    if (!hasEntries()) return;
    CurrentIndex = passNext(passAt_);
    CurrentFile = FileList->at(CurrentIndex);
    selectRow(CurrentIndex);
    runPass();
    PlayTrack();
    if (!PassPending() && passPick_ >= 0) selectRow(std::exchange(passPick_, -1));
}

// One attempt at the entry at CurrentIndex. False when it could not be opened, for whatever reason:
// a file gone since the scan (a pulled USB stick) or on a share that no longer answers fails like one
// the engine cannot decode, so that none is shown as playing. Neither the look at the file nor the
// create waits on the disk for more than a bounded time.
bool TForm1::openCurrent() {
    audio_.BASS_StreamFree(Stream);
    loadedIndex_ = -1;
    CurrentFile = FileList->at(CurrentIndex);
    const audio::Presence presence = presenceOf(CurrentFile, kDiskPatience);
    // A file system that did not answer may again, and a file gone may come back (a USB stick put back).
    passUnanswered_ |= presence == audio::Presence::Unknown;
    passMissing_ |= presence == audio::Presence::Missing;
    // A file that fails is named beside the failure, never the file that played before it.
    if (presence != audio::Presence::File) {
        StatusPanel(1)->setText(kOpenFailed);
        StatusPanel(2)->setText(presence == audio::Presence::Missing
                                    ? missingText(CurrentFile)
                                    : QFile::decodeName(CurrentFile));
        return false;
    }
    Stream = audio_.BASS_StreamCreateFile(FALSE, CurrentFile.constData(), 0, 0, 0);
    if (Stream < kFirstValidHandle) {
        StatusPanel(1)->setText(kOpenFailed);
        StatusPanel(2)->setText(QFile::decodeName(CurrentFile));
        // The engine gives up on a file system that does not answer; one that has stopped answering
        // does not answer this either.
        passUnanswered_ |= presenceOf(CurrentFile, kGlance) == audio::Presence::Unknown;
        return false;
    }

    loadedIndex_ = CurrentIndex;
    audio_.BASS_ChannelGetInfo(Stream, &ChannelInfo);
    channelInfoName_ = ChannelInfo.filename ? QByteArray(ChannelInfo.filename) : QByteArray();
    const QString name = fileNameOf(CurrentFile);
    setWindowTitle(kTitlePrefix + name);
    LengthExact = audio_.BASS_ChannelBytes2Seconds(Stream, audio_.BASS_ChannelGetLength(Stream, ENGINE_POS_BYTES));
    LengthSecs = int64_t(LengthExact);
    PositionSecs = 0;
    ui->TrackBar1->setMaximum(int32_t(uint32_t(LengthSecs)));
    ui->TrackBar1->setValue(0);
    ui->TrackBar1->setTickInterval(kTickSeconds);
    enable(Timer2);
    ui->Label1->setText(QStringLiteral("00:00:00"));
    ui->Label2->setText(QStringLiteral("00:00:00"));
    ui->Label3->setText(SecondsToHMS(int32_t(uint32_t(LengthSecs))));
    StatusPanel(1)->setText(playingText());
    StatusPanel(2)->setText(QFile::decodeName(CurrentFile));
    setTrayTip(kTitlePrefix + name);
    return true;
}

// After a pass in which nothing opened, the window describes the entry the pass ended on, rather than
// the file that played before it: its name and path, and no rate, channels, length or position.
void TForm1::showUnplayable() {
    const QString name = fileNameOf(CurrentFile);
    setWindowTitle(kTitlePrefix + name);
    setTrayTip(kTitlePrefix + name);
    const QString missing = missingText(CurrentFile);
    if (StatusPanel(2)->text() != missing) StatusPanel(2)->setText(QFile::decodeName(CurrentFile));
    ChannelInfo = {};
    channelInfoName_ = CurrentFile;
    loadedIndex_ = -1;
    LengthExact = 0;
    LengthSecs = PositionSecs = 0;
    ui->TrackBar1->setMaximum(0);
    ui->TrackBar1->setValue(0);
    for (QLabel *label : {ui->Label1, ui->Label2, ui->Label3}) label->setText(QStringLiteral("00:00:00"));
}

audio::Presence TForm1::presenceOf(const QByteArray &path, std::chrono::milliseconds patience) const {
    return seams_.presence ? seams_.presence(path) : audio::presenceOf(path.toStdString(), patience);
}

// A pass that found a file system not answering, tried again.
void TForm1::retryPass() {
    if (!nothingPlayable_ || !hasEntries()) return;
    LoadTrack();
    PlayTrack();
}

QString TForm1::playingText() const {
    return QStringLiteral("正在播放：【%1/%2】").arg(CurrentIndex + 1).arg(FileList ? FileList->size() : 0);
}

void TForm1::PlayTrack() {
    if (PassPending()) {  // nothing opened yet, and still meant to play: the pass goes on
        Timer2->stop();
        Timer3->stop();
        StatusPanel(1)->setText(kOpenFailed);
        const bool changed = !IsPlaying || Paused;
        IsPlaying = true;
        Paused = false;
        showPlayButton(true);
        if (changed) emit PlaybackChanged();
        return;
    }
    if (nothingPlayable_) {  // stay stopped: playing nothing would restart the failed pass forever
        Timer2->stop();
        Timer3->stop();
        StatusPanel(1)->setText(kOpenFailed);
        IsPlaying = Paused = false;
        showPlayButton(false);
        emit PlaybackChanged();
        return;
    }
    // A play that fails on a stream that is still meant to play (stalled) failed for want of a sound
    // device, not for the file: that is said, and the stream sounds once the engine has a device again.
    const bool noDevice = !audio_.BASS_ChannelPlay(Stream, FALSE) &&
                          audio_.BASS_ChannelIsActive(Stream) == ENGINE_ACTIVE_STALLED;
    StatusPanel(1)->setText(noDevice ? kNoDevice : playingText());
    IsPlaying = true;
    Paused = false;
    showPlayButton(true);
    enable(Timer2);
    watchForTheEnd();
    // Inside a pass over files that do not open, nothing plays yet: the pass's end says what does.
    if (loading_) return;
    emit PlaybackChanged();
    // The entries the pass passed over are said first, the last of them for a moment, then what plays.
    if (!passedOver_.isEmpty() && !noDevice) {
        StatusPanel(1)->setText(passedOver_.value(0));
        StatusPanel(2)->setText(passedOver_.value(1));
        passedOver_.clear();
        passedOverShown_->start();
    }
}

void TForm1::showWhatPlays() {
    if (!IsPlaying || loadedIndex_ < 0) return;
    StatusPanel(1)->setText(playingText());
    StatusPanel(2)->setText(QFile::decodeName(CurrentFile));
}

// The end check (Timer3) has nothing to do while the player does not mean to play, its first test:
// pausing and stopping halt it too, so that a silent player wakes for nothing but its clock.
void TForm1::PauseTrack() {
    retryPass_->stop();
    passResume_->stop();
    passedOverShown_->stop();
    Timer2->stop();
    Timer3->stop();
    StatusPanel(1)->setText(QStringLiteral("暂停播放"));
    IsPlaying = false;
    Paused = true;
    showPlayButton(false);
    audio_.BASS_ChannelPause(Stream);
    emit PlaybackChanged();
}

void TForm1::StopTrack() {
    retryPass_->stop();
    passResume_->stop();
    passedOverShown_->stop();
    Timer2->stop();
    Timer3->stop();
    audio_.BASS_ChannelStop(Stream);
    showPlayButton(false);
    StatusPanel(1)->setText(QStringLiteral("停止播放"));
    IsPlaying = false;
    Paused = false;
    emit PlaybackChanged();
}

void TForm1::PrevTrack() {
    if (hasEntries()) playEntry(CurrentIndex == 0 ? int32_t(FileList->size() - 1) : CurrentIndex - 1);
}

void TForm1::NextTrack() {
    if (hasEntries()) playEntry(nextIndex());
}

int32_t TForm1::nextIndex() const { return CurrentIndex >= FileList->size() - 1 ? 0 : CurrentIndex + 1; }

void TForm1::playEntry(int32_t index) {
    CurrentIndex = index;
    CurrentFile = FileList->at(CurrentIndex);
    selectRow(CurrentIndex);
    LoadTrack();
    PlayTrack();
}

QString TForm1::SecondsToHMS(int32_t seconds) {
    // Only a failed length can be negative; it shows as zero rather than as a malformed time.
    const int64_t s = std::max<int64_t>(seconds, 0);
    const int64_t hours = s / 3600, minutes = (s - 3600 * hours) / 60, rest = s - 3600 * hours - 60 * minutes;
    return QStringLiteral("%1:%2:%3").arg(hours, 2, 10, QChar('0')).arg(minutes, 2, 10, QChar('0')).arg(rest, 2, 10, QChar('0'));
}

// --- handlers ---

void TForm1::ListView1SelectItem(int item, bool selected) {
    CurrentIndex = item;
    if (advancePending_ && selected) pickedRow_ = item;
    if (PassPending() && selected) passPick_ = item;
}

void TForm1::ListView1DblClick() {
    finishAdvance();
    if (!hasEntries()) return;
    LoadTrack();
    PlayTrack();
}

void TForm1::focusPlaylist() { ui->ListView1->setFocus(); }

// Play/pause. Acts on the loaded stream only: it never opens an entry, not even a newly selected one.
void TForm1::BitBtn1Click() {
    finishAdvance();
    if (!hasEntries()) return;
    // Nothing opened last time, or a pass was stopped before anything did: "播放" tries again.
    if (!PassPending() && (nothingPlayable_ || loadedIndex_ < 0)) {
        LoadTrack();
        PlayTrack();
        focusPlaylist();
        return;
    }
    IsPlaying = !IsPlaying;
    showPlayButton(IsPlaying);
    if (IsPlaying) PlayTrack();
    else PauseTrack();
    focusPlaylist();
}

void TForm1::BitBtn2Click() {
    finishAdvance();
    PrevTrack();
    focusPlaylist();
}

void TForm1::BitBtn3Click() {
    finishAdvance();
    NextTrack();
    focusPlaylist();
}

void TForm1::BitBtn4Click() {
    finishAdvance();
    StopTrack();
}

QFileDialog *TForm1::prepareOpenDialog() {
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
        // One file; a typed name is taken even when no such file exists (opening it then says so).
        OpenDialog1->setFileMode(QFileDialog::AnyFile);
#ifndef Q_OS_WIN
        // Elsewhere native dialogs take only space-separated masks; ours shows the filter as written.
        OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
        showFileColumnsInChinese(OpenDialog1);
#endif
        connect(OpenDialog1, &QFileDialog::filterSelected, this, [this] { applyOpenFilterMasks(OpenDialog1); });
    }
    OpenDialog1->setWindowModality(Qt::WindowModal);
    OpenDialog1->setWindowTitle(QStringLiteral("打开音频文件"));
    // Emptied before each use: selectFile() alone leaves the name typed or chosen last time.
    OpenDialog1->selectFile(QString());
    if (auto *name = OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) name->clear();
    OpenDialog1->setNameFilters(openFilterTexts());
    applyOpenFilterMasks(OpenDialog1);
    return OpenDialog1;
}

// One chosen file becomes the whole playlist and plays; a cancel changes nothing.
void TForm1::BitBtn5Click() {
    finishAdvance();
    QFileDialog *dialog = prepareOpenDialog();
    const bool confirmed = seams_.execOpenDialog ? seams_.execOpenDialog(*dialog) : dialog->exec() == QDialog::Accepted;
    const QStringList chosen = dialog->selectedFiles();
    if (!confirmed || chosen.isEmpty()) return;
    OpenFile(QFile::encodeName(chosen.first()));
}

// What a confirmed open does with the file chosen: it becomes the whole playlist and plays.
void TForm1::OpenFile(const QByteArray &path) {
    finishAdvance();
    if (!FileList) return;
    endScan();  // the chosen file is the whole list now
    StopTrack();
    CurrentFile = path;
    CurrentIndex = 0;
    FileList->clear();
    FileList->append(CurrentFile);
    playlist_->show(FileList.get());
    selectRow(0);
    LoadTrack();
    PlayTrack();
    focusPlaylist();
}

// Seeks on the release of any mouse button over the slider, in every state. The elapsed time
// follows at the next progress update.
void TForm1::TrackBar1MouseUp() {
    finishAdvance();
    PositionSecs = int64_t(ui->TrackBar1->value());
    audio_.BASS_ChannelSetPosition(Stream, audio_.BASS_ChannelSeconds2Bytes(Stream, double(PositionSecs)),
                                   ENGINE_POS_BYTES);
    emit Seeked();
}

// A seek from elsewhere (the desktop's media controls) goes as a release on the slider does.
void TForm1::SeekTo(int64_t seconds) {
    ui->TrackBar1->setValue(int(std::clamp<int64_t>(seconds, ui->TrackBar1->minimum(), ui->TrackBar1->maximum())));
    TrackBar1MouseUp();
}

double TForm1::PlayingSeconds() const {
    return audio_.BASS_ChannelBytes2Seconds(Stream, audio_.BASS_ChannelGetPosition(Stream, ENGINE_POS_BYTES));
}

QString TForm1::ClockText(const QDateTime &time) {
    // The user's time separator: what follows the hours in their locale's time format, ":" as a rule.
    static const QString separator = [] {
        const QString format = QLocale::system().timeFormat(QLocale::LongFormat);
        qsizetype at = 0;
        while (at < format.size() && format[at] != u'h' && format[at] != u'H') ++at;
        while (at < format.size() && (format[at] == u'h' || format[at] == u'H')) ++at;
        return at < format.size() && !format[at].isLetter() ? QString(format[at]) : QStringLiteral(":");
    }();
    return time.toString(QStringLiteral("yyyy年MM月dd日 HH'%1'mm'%1'ss").arg(separator));
}

void TForm1::Timer1Timer() { StatusPanel(0)->setText(ClockText(QDateTime::currentDateTime())); }

void TForm1::Timer2Timer() {
    showProgress();
    endLooks_ = 0;
    if (seen_) return;
    Timer3Timer();
    lookJustAfterTheEnd();
}

// While the sound device is missing the position holds and the status says why; once the stream
// sounds again, the status says what plays.
void TForm1::showProgress() {
    const DWORD active = audio_.BASS_ChannelIsActive(Stream);
    if (active == ENGINE_ACTIVE_STALLED) StatusPanel(1)->setText(kNoDevice);
    if (active != ENGINE_ACTIVE_PLAYING) return;
    if (StatusPanel(1)->text() == kNoDevice) StatusPanel(1)->setText(playingText());
    followLength();
    PositionSecs = int64_t(audio_.BASS_ChannelBytes2Seconds(Stream, audio_.BASS_ChannelGetPosition(Stream, ENGINE_POS_BYTES)));
    if (!seen_) return;  // drawn the moment the window shows
    ui->Label2->setText(SecondsToHMS(int32_t(uint32_t(PositionSecs))));
    // While a mouse button holds the slider it stays where the user has it: the release seeks there.
    if (!ui->TrackBar1->isSliderDown()) ui->TrackBar1->setValue(int(PositionSecs));
}

// A length the file does not record becomes known while the stream plays: the seek bar and the
// length label follow it, and so does the end check, which compares with LengthSecs.
void TForm1::followLength() {
    const double exact = audio_.BASS_ChannelBytes2Seconds(Stream, audio_.BASS_ChannelGetLength(Stream, ENGINE_POS_BYTES));
    if (exact < 0 || exact == LengthExact) return;
    LengthExact = exact;
    if (int64_t(exact) == LengthSecs) return;
    LengthSecs = int64_t(exact);
    ui->TrackBar1->setMaximum(int32_t(uint32_t(LengthSecs)));
    ui->Label3->setText(SecondsToHMS(int32_t(uint32_t(LengthSecs))));
    emit PlaybackChanged();
}

// The end of an entry: the engine says it is no longer active, or the last sample reached the
// length. After a second's pause the next entry plays. The window stays live through that second: it
// repaints, its clock goes on, and what the user asks meanwhile is done after the advance.
void TForm1::Timer3Timer() {
    if (!IsPlaying || PassPending() || advancePending_) return;  // an advance's second runs once
    if (audio_.BASS_ChannelIsActive(Stream) != ENGINE_ACTIVE_STOPPED && PositionSecs < LengthSecs) return;
    Timer2->stop();
    Timer3->stop();
    advancePending_ = true;
    advanceFrom_ = CurrentIndex;
    pickedRow_ = -1;
    if (seams_.wait) seams_.wait(1000, [this] { finishAdvance(); });
    else advanceWait_->start(1000);
}

// The rest of an advance, at the end of its second, or at once when a command comes first.
void TForm1::finishAdvance() {
    if (!advancePending_) return;
    cancelAdvance();
    const int picked = pickedRow_;
    CurrentIndex = advanceFrom_;
    NextTrack();
    if (IsPlaying && !PassPending()) {  // a pass that opened nothing has stopped, with its timers
        enable(Timer2);
        watchForTheEnd();
    }
    if (picked >= 0 && hasEntries() && picked < FileList->size()) selectRow(picked);
}

// Whether anyone can see the window decides which timers run; shown again, everything is drawn at once.
void TForm1::followVisibility() {
    const bool seen = isVisible() && !(windowState() & Qt::WindowMinimized);
    if (seen == seen_) return;
    seen_ = seen;
    if (seen_) {
        endSoon_->stop();
        Timer1Timer();
        enable(Timer1);
        if (Timer2->isActive()) {
            showProgress();
            enable(Timer3);
        }
    } else {
        Timer1->stop();
        Timer3->stop();
        if (Timer2->isActive()) lookJustAfterTheEnd();
    }
}

void TForm1::watchForTheEnd() {
    if (seen_) enable(Timer3);
    else lookJustAfterTheEnd();
}

// Unseen, a look at the end just after the sound's end is due, when that comes before the next second.
void TForm1::lookJustAfterTheEnd() {
    if (seen_ || !IsPlaying || advancePending_ || !Timer2->isActive()) return;
    const double position =
        audio_.BASS_ChannelBytes2Seconds(Stream, audio_.BASS_ChannelGetPosition(Stream, ENGINE_POS_BYTES));
    const double left = LengthExact - position;
    if (left >= 1.0) return;
    endSoon_->start(std::max(0, int(left * 1000)) + kEndLookMs);
}

// Looks again every kEndLookMs while the sound's end is due and not yet heard, until the next second.
void TForm1::endLook() {
    Timer3Timer();
    if (++endLooks_ < 1000 / kEndLookMs) lookJustAfterTheEnd();
}

void TForm1::cancelAdvance() {
    advancePending_ = false;
    advanceWait_->stop();
}

void TForm1::BitBtn6Click() {
    finishAdvance();
    if (!Form3) return;
    Form3->Edit1->setText(QString::fromUtf8(channelInfoName_));
    Form3->Label3->setText(QStringLiteral("采样频率：") + QString::number(ChannelInfo.freq) + QStringLiteral(" Hz"));
    Form3->Label4->setText(QStringLiteral("音频声道：") + QString::number(ChannelInfo.chans));
    Form3->Label5->setText(QStringLiteral("音频时长：") + SecondsToHMS(int32_t(uint32_t(LengthSecs))));
    Form3->exec();
}

// --- window, tray and exit ---

void TForm1::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    FormResize();
}

void TForm1::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        FormWindowStateChange();
        followVisibility();
    }
}

void TForm1::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    followVisibility();
}

void TForm1::closeEvent(QCloseEvent *event) {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) return event->ignore();
    event->accept();
    QCoreApplication::exit(0);  // the main window closing ends the program
}

// Centred on the screen, frame and all, but never with the title bar off the top. move() places the
// frame's corner; the frame's size is known once a window manager has framed the window before.
void TForm1::centreOnScreen(QWidget *window) {
    if (QScreen *screen = window->screen()) {
        const QRect free = screen->availableGeometry();
        const QSize outer = window->frameGeometry().size().expandedTo(window->size());
        const QPoint corner = free.center() - QPoint(outer.width() / 2, outer.height() / 2);
        window->move(corner.x(), std::max(corner.y(), free.top()));
    }
}

void TForm1::showEvent(QShowEvent *event) {
    if (!shownBefore_) {
        shownBefore_ = true;
        centreOnScreen(this);
    }
    QWidget::showEvent(event);
    followVisibility();
}

// A window shown over the main window before that was ever placed would go over its design-time
// corner of the screen: it is centred on the screen instead, as it would be over the centred main window.
void TForm1::placeOverMainWindow(QWidget *window) {
    if (shownBefore_) return;  // the toolkit centres it over the main window
    window->adjustSize();
    centreOnScreen(window);
}

// The seek bar, the group box and the list follow the window's size before the rest is placed by hand.
void TForm1::alignControls() {
    layout()->setGeometry(rect());
    ui->GroupBox1Layout->setGeometry(ui->GroupBox1->rect());
    ui->GroupBox1ClientLayout->setGeometry(ui->GroupBox1Client->rect());
}

// The time labels in a row just above the seek bar, the buttons in a row above them. Positions are in
// the group box's client area; the halving rounds toward zero, negative results included.
void TForm1::FormResize() {
    alignControls();
    const QWidget *bar = ui->TrackBar1;
    QWidget *label1 = ui->Label1, *label2 = ui->Label2, *label3 = ui->Label3;
    auto setLeft = [](QWidget *w, int left) { w->move(left, w->y()); };
    auto setTop = [](QWidget *w, int top) { w->move(w->x(), top); };

    setLeft(label1, bar->x() + 10);
    setLeft(label2, (bar->width() - label2->width()) / 2);
    setLeft(label3, bar->width() - label3->width() - 10);
    setTop(label1, bar->y() - label1->height() - 5);
    setTop(label2, label1->y());
    setTop(label3, label1->y());

    const auto buttons = transportButtons();
    setLeft(buttons[0], bar->x() + 10);
    for (int i = 1; i < 6; ++i) setLeft(buttons[i], buttons[i - 1]->x() + buttons[i - 1]->width() + 5);
    setTop(buttons[0], label1->y() - 50);
    for (int i = 1; i < 6; ++i) setTop(buttons[i], buttons[0]->y());
}

// Minimised, the window leaves the taskbar and the tray icon is the way back. Without a notification
// area there would be no way back, so there it stays minimised.
void TForm1::FormWindowStateChange() {
    if ((windowState() & Qt::WindowMinimized) && TrayIcon1 && TrayAvailable()) hide();
}

void TForm1::TrayIcon1DblClick() { ui->MenuItem1->trigger(); }

// Restore: normal size, shown, in front.
void TForm1::MenuItem1Click() {
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    setVisible(true);
    raise();
    activateWindow();
}

// Ends the program at once: playback is not stopped first and the window is not closed.
void TForm1::MenuItem2Click() { QCoreApplication::exit(0); }

// A second request while the window is up brings it to the front rather than nesting it.
void TForm1::MenuItem3Click() {
    if (!Form2) return;
    if (Form2->isVisible()) {
        Form2->raise();
        Form2->activateWindow();
        return;
    }
    placeOverMainWindow(Form2);
    Form2->exec();
}

void TForm1::FormCloseQuery(bool &) {
    endScan();
    cancelAdvance();  // the program ends: no next entry to open
    StopTrack();
    playlist_->show(nullptr);
    FileList.reset();
}
