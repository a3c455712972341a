// The main window: the playlist, the transport, and the player's state.
//
// Everything here runs on the UI thread. The engine is reached only through the AudioApi it is handed.
#pragma once

#include "AudioApi.h"
#include "FileSystems.h"
#include "LibraryScan.h"

#include <QByteArrayList>
#include <QIcon>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Ui {
class TForm1;
}
class PlaylistModel;
class QAbstractButton;
class QDateTime;
class QFileDialog;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;

// The current stream's handle: the result of the latest creation, a failed one too; a released handle
// stays here until the next creation.
extern HSTREAM Stream;
// What the engine reported of the latest stream opened with success.
extern BASS_CHANNELINFO ChannelInfo;

class TForm1;
extern TForm1 *Form1;

// What tests replace. Empty members mean the real thing.
struct TForm1Seams {
    QByteArray executablePath = {};                        // the program's own path, raw bytes
    std::function<void(const QString &)> errorBox = {};    // a modal error message box
    std::function<bool(QFileDialog &)> execOpenDialog = {};  // shows the open dialog modally: true when confirmed
    // The wait between two entries: calls `then` once `ms` have passed, the window live meanwhile.
    std::function<void(int ms, std::function<void()> then)> wait = {};
    std::function<bool()> trayAvailable = {};              // whether the desktop has a notification area
    std::function<bool()> statusNotifierTray = {};         // whether the icon goes to a StatusNotifierItem host
    std::function<audio::Presence(const QByteArray &)> presence = {};  // whether a file is there, or unknown
    LibraryScanOptions scan = {};                          // how the start-up search goes
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(AudioApi &audio, TForm1Seams seams = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    // --- state ---
    std::unique_ptr<PathList> FileList;  // full paths as the file system gave them
    QByteArray BaseDir;                        // the program's folder, ending in a separator
    QByteArray CurrentFile;
    int32_t CurrentIndex = 0;
    bool IsPlaying = false;
    int64_t PositionSecs = 0;
    int64_t LengthSecs = 0;
    double LengthExact = 0.0;
    bool Paused = false;  // not playing because of a pause, rather than a stop (or nothing yet)

    // --- parts that are not widgets of the definition ---
    QTimer *Timer1, *Timer2, *Timer3;
    QSystemTrayIcon *TrayIcon1 = nullptr;  // made once there is a notification area, or none came
    QMenu *PopupMenu1;
    QFileDialog *OpenDialog1 = nullptr;  // made on first use: it costs start-up time
    QList<QIcon> ImageList1;
    QLabel *StatusPanel(int index) const;  // the three panels of StatusBar1
    static int ImageIndex(const QAbstractButton *button);

    // --- operations ---
    void LoadTrack();
    void PlayTrack();
    void PauseTrack();
    void StopTrack();
    void PrevTrack();
    void NextTrack();
    static QString SecondsToHMS(int32_t seconds);
    static QString ClockText(const QDateTime &time);

    bool TrayAvailable() const;
    void ShowUnlessTrayComes();

    // --- for the desktop's media controls ---
    void OpenFile(const QByteArray &path);  // as a confirmed "打开" with this file
    void SeekTo(int64_t seconds);           // as a release on the slider at this place
    double PlayingSeconds() const;          // the engine's position of the current stream
    bool HasEntries() const { return hasEntries(); }
    bool ScanFinished() const;              // the start-up search has found all it will find
    bool PassPending() const;               // a pass over entries that do not open goes on shortly
    bool HasStream() const { return audio_.BASS_ChannelGetLength(Stream, ENGINE_POS_BYTES) != ENGINE_FAILED; }
    int32_t LoadedIndex() const { return loadedIndex_; }  // the entry whose stream is loaded, -1 for none
    // What the loaded file's tags say, for the media controls; null without a stream.
    std::shared_ptr<const audio::Tags> LoadedTags() const { return audio_.ChannelGetTags(Stream); }

signals:
    void PlaybackChanged();  // played, paused, stopped, another entry loaded, or its length learnt
    void Seeked();           // the position was moved

public slots:
    void FormCreate();
    void FormResize();
    void FormWindowStateChange();
    void FormCloseQuery(bool &CanClose);
    void ListView1SelectItem(int item, bool selected);
    void ListView1DblClick();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void BitBtn4Click();
    void BitBtn5Click();
    void BitBtn6Click();
    void TrackBar1MouseUp();
    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    void TrayIcon1DblClick();
    void MenuItem1Click();
    void MenuItem2Click();
    void MenuItem3Click();
    // A modal error message ("错误", the text, 确定) over the main window.
    void ErrorBox(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool hasEntries() const { return FileList && !FileList->isEmpty(); }
    void takeFound();
    void endScan();
    void alignControls();
    bool openCurrent();
    void followLength();
    void showProgress();
    void followVisibility();
    void watchForTheEnd();
    void lookJustAfterTheEnd();
    void endLook();
    void showUnplayable();
    audio::Presence presenceOf(const QByteArray &path, std::chrono::milliseconds patience) const;
    void retryPass();
    void runPass();
    void resumePass();
    void showWhatPlays();
    int32_t passEnd() const;
    int32_t passNext(int32_t at);
    int32_t nextIndex() const;
    void finishAdvance();
    void cancelAdvance();
    QString playingText() const;
    std::array<QAbstractButton *, 6> transportButtons() const;  // BitBtn1 .. BitBtn6
    void showPlayButton(bool playing);
    void playEntry(int32_t index);
    void selectRow(int row);
    void focusPlaylist();
    QFileDialog *prepareOpenDialog();
    void setImageIndex(QAbstractButton *button, int index);
    void buildStatusBar();
    static void centreOnScreen(QWidget *window);
    void placeOverMainWindow(QWidget *window);
    void buildTrayMenu();
    void showTrayIcon(std::chrono::milliseconds balloonPatience);
    void setTrayTip(const QString &text);

    AudioApi &audio_;
    TForm1Seams seams_;
    // The start-up search, while it runs: the list grows as it finds, and the first entry found plays.
    std::unique_ptr<LibraryScan> scan_;
    std::unique_ptr<Ui::TForm1> ui;
    PlaylistModel *playlist_;
    QLabel *panels_[3];

    // A failed creation moves on to the next entry; these keep that chain to one pass over the list,
    // as a loop rather than a recursion one level deep per failed file.
    bool loading_ = false;          // inside LoadTrack
    bool reloadRequested_ = false;  // LoadTrack was asked again from inside itself
    bool nothingPlayable_ = false;  // the last pass opened nothing: PlayTrack shows that instead
    bool newFindsOnly_ = false;     // the pass to start tries the new finds, from CurrentIndex to the end
    int32_t loadedIndex_ = -1;      // the entry Stream was opened from
    bool passUnanswered_ = false;   // this pass met a file system that did not answer
    bool passMissing_ = false;      // ... or a file gone
    QTimer *retryPass_;             // tries such a pass again
    QTimer *passResume_;            // goes on with a pass that gave the window its turn
    int32_t passStart_ = 0;         // where the pass began: a whole pass ends back there
    bool passWraps_ = true;         // ... else it ends at the list's end
    int32_t passAt_ = 0;            // the entry the pass stood on when it gave the window its turn
    int32_t passMissed_ = -1;       // the first entry found after the pass wrapped past the list's end
    int passPick_ = -1;             // a row the user selected while the pass waited
    QStringList passedOver_;        // the status texts of the last entry the pass passed over
    QTimer *passedOverShown_;       // how long they stay once the next entry plays
    int retryDelay_ = 5000;         // ms until the next try

    // The second between the end of an entry and the next one passes with the window live. Whatever
    // the user does meanwhile takes effect after the advance, as if it had waited behind it.
    QTimer *advanceWait_;
    bool advancePending_ = false;
    int32_t advanceFrom_ = 0;  // the entry that ended: the advance goes on from it
    int pickedRow_ = -1;       // a row the user selected during the wait, selected again after it

    // ChannelInfo's file name, copied when the stream was opened: the engine's own text goes with the
    // stream, and a failed open after it leaves ChannelInfo pointing at a freed name.
    QByteArray channelInfoName_;
    bool shownBefore_ = false;  // the first showing centres the window on the screen

    // While nobody can see the window (hidden to the tray, minimised), what only draws rests: the clock
    // and the fine end check. The progress timer's second then looks for the end, and endSoon_ looks
    // just after the sound's end, so that the next entry comes when it would with the window shown.
    bool seen_ = true;
    QTimer *endSoon_;
    int endLooks_ = 0;  // looks since the progress timer's last second
    bool statusNotifier_ = false;  // the icon went to a StatusNotifierItem host
    QString trayTip_;              // the icon's tooltip, kept while there is no icon yet
};
