#include "Unit1.h"

#include "Glyphs.h"
#include "PlaylistModel.h"
#include "Scan.h"
#include "ui_Unit1.h"

#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <sys/stat.h>

#ifdef __linux__
#include <unistd.h>
#endif

HSTREAM Stream = 0;
BASS_CHANNELINFO ChannelInfo = {};
TForm1 *Form1 = nullptr;

namespace {

const QString kTitle = QStringLiteral("Qarvel媒体播放器");
const QString kTitlePrefix = QStringLiteral("Qarvel媒体播放器 - ");
// Stream handles below this are failures, not merely 0.
constexpr HSTREAM kFirstValidHandle = 45;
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

// A path that exists and is not a folder; a link counts by its target.
bool fileExists(const QByteArray &path) {
    struct stat st;
    return stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Enabling a timer that runs already changes nothing; only a stopped one starts its period anew.
void enable(QTimer *timer) {
    if (!timer->isActive()) timer->start();
}

}  // namespace

TForm1::TForm1(AudioApi &audio, TForm1Seams seams, QWidget *parent)
    : QWidget(parent), audio_(audio), seams_(std::move(seams)), ui(std::make_unique<Ui::TForm1>()) {
    ui->setupUi(this);
    ImageList1 = buttonGlyphs();
    QAbstractButton *buttons[] = {ui->BitBtn1, ui->BitBtn2, ui->BitBtn3, ui->BitBtn4, ui->BitBtn5, ui->BitBtn6};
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

    buildStatusBar();
    buildTray();
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::buildStatusBar() {
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QLabel(this);
        panels_[i]->setObjectName(QString("StatusPanel%1").arg(i));
        panels_[i]->setAlignment((i == 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
        if (i < 2) panels_[i]->setFixedWidth(160);
        ui->StatusBar1->addWidget(panels_[i], i == 2 ? 1 : 0);
    }
}

void TForm1::buildTray() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    PopupMenu1->addAction(ui->MenuItem1);
    PopupMenu1->addSeparator()->setObjectName("Separator1");
    PopupMenu1->addAction(ui->MenuItem3);
    PopupMenu1->addSeparator()->setObjectName("Separator2");
    PopupMenu1->addAction(ui->MenuItem2);
    PopupMenu1->setDefaultAction(ui->MenuItem1);

    TrayIcon1 = new QSystemTrayIcon(programIcon(), this);
    TrayIcon1->setObjectName("TrayIcon1");
    TrayIcon1->setToolTip(kTitle);
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
    });
}

bool TForm1::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

QLabel *TForm1::StatusPanel(int index) const { return panels_[index]; }

int TForm1::ImageIndex(const QAbstractButton *button) { return button->property("ImageIndex").toInt(); }

void TForm1::setImageIndex(QAbstractButton *button, int index) {
    button->setProperty("ImageIndex", index);
    button->setIcon(ImageList1.value(index));
}

void TForm1::selectRow(int row) {
    ui->ListView1->selectionModel()->select(playlist_->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// --- start-up ---

void TForm1::FormCreate() {
    BaseDir = folderPartOf(seams_.executablePath.isEmpty() ? executablePath() : seams_.executablePath);
    FileList = std::make_unique<QByteArrayList>();
    PositionSecs = 0;
    LengthSecs = 0;
    CurrentIndex = 0;

    auto errorBox = [this](const QString &text) {
        if (seams_.errorBox) seams_.errorBox(text);
        else QMessageBox::critical(this, QStringLiteral("错误"), text);
    };
    if ((audio_.BASS_GetVersion() >> 16) != 0x0204) errorBox(QStringLiteral("bass.dll文件版本不正确！"));
    if (!audio_.BASS_Init(-1, 44100, 0, nullptr, nullptr)) errorBox(QStringLiteral("多媒体初始化错误！"));

    scanAudioFiles(BaseDir, *FileList);
    if (!FileList->isEmpty()) {
        playlist_->show(FileList.get());
        selectRow(0);
        LoadTrack();
        PlayTrack();
    }
    TrayIcon1->setVisible(true);
    TrayIcon1->showMessage(QStringLiteral("温馨提示"), kTitle, QSystemTrayIcon::Information, 3000);
}

// --- playback operations ---

void TForm1::LoadTrack() {
    if (loading_) {  // NextTrack after a failed creation: the loop below opens that entry
        reloadRequested_ = true;
        return;
    }
    loading_ = true;
    nothingPlayable_ = false;
    qsizetype failures = 0;
    for (;;) {
        reloadRequested_ = false;
        if (openCurrent()) break;
        if (++failures >= FileList->size()) {  // a whole pass and nothing could be opened
            showNothingPlayable();
            break;
        }
        NextTrack();
        if (!reloadRequested_) break;
    }
    loading_ = false;
}

// One attempt at the entry at CurrentIndex. False only when the engine could not create the stream.
bool TForm1::openCurrent() {
    audio_.BASS_StreamFree(Stream);
    CurrentFile = FileList->at(CurrentIndex);
    if (!fileExists(CurrentFile)) {
        StatusPanel(1)->setText(QStringLiteral("打开文件失败！"));
        StatusPanel(2)->setText(QStringLiteral("文件：\"") + QFile::decodeName(CurrentFile) +
                                QStringLiteral("\"不存在！"));
        return true;
    }
    Stream = audio_.BASS_StreamCreateFile(FALSE, CurrentFile.constData(), 0, 0, 0);
    if (Stream < kFirstValidHandle) return false;

    audio_.BASS_ChannelGetInfo(Stream, &ChannelInfo);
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
    TrayIcon1->setToolTip(kTitlePrefix + name);
    return true;
}

QString TForm1::playingText() const {
    return QStringLiteral("正在播放：【%1/%2】").arg(CurrentIndex + 1).arg(FileList ? FileList->size() : 0);
}

void TForm1::showNothingPlayable() {
    nothingPlayable_ = true;
    StatusPanel(1)->setText(QStringLiteral("打开文件失败！"));
}

void TForm1::PlayTrack() {
    if (nothingPlayable_) {  // stay stopped: playing nothing would restart the failed pass forever
        Timer2->stop();
        StatusPanel(1)->setText(QStringLiteral("打开文件失败！"));
        IsPlaying = false;
        ui->BitBtn1->setText(QStringLiteral("播放"));
        setImageIndex(ui->BitBtn1, 0);
        return;
    }
    audio_.BASS_ChannelPlay(Stream, FALSE);
    StatusPanel(1)->setText(playingText());
    IsPlaying = true;
    ui->BitBtn1->setText(QStringLiteral("暂停"));
    setImageIndex(ui->BitBtn1, 6);
    enable(Timer2);
}

void TForm1::PauseTrack() {
    Timer2->stop();
    StatusPanel(1)->setText(QStringLiteral("暂停播放"));
    IsPlaying = false;
    ui->BitBtn1->setText(QStringLiteral("播放"));
    setImageIndex(ui->BitBtn1, 0);
    audio_.BASS_ChannelPause(Stream);
}

void TForm1::StopTrack() {
    Timer2->stop();
    audio_.BASS_ChannelStop(Stream);
    ui->BitBtn1->setText(QStringLiteral("播放"));
    setImageIndex(ui->BitBtn1, 0);
    StatusPanel(1)->setText(QStringLiteral("停止播放"));
    IsPlaying = false;
}

void TForm1::PrevTrack() {
    if (!FileList || FileList->isEmpty()) return;
    CurrentIndex = CurrentIndex == 0 ? int32_t(FileList->size() - 1) : CurrentIndex - 1;
    CurrentFile = FileList->at(CurrentIndex);
    selectRow(CurrentIndex);
    LoadTrack();
    PlayTrack();
}

void TForm1::NextTrack() {
    if (!FileList || FileList->isEmpty()) return;
    CurrentIndex = CurrentIndex >= FileList->size() - 1 ? 0 : CurrentIndex + 1;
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

void TForm1::ListView1SelectItem(int item, bool) { CurrentIndex = item; }

// Built with the transport, progress and window handlers.
void TForm1::ListView1DblClick() {}
void TForm1::BitBtn1Click() {}
void TForm1::BitBtn2Click() {}
void TForm1::BitBtn3Click() {}
void TForm1::BitBtn4Click() {}
void TForm1::BitBtn5Click() {}
void TForm1::BitBtn6Click() {}
void TForm1::TrackBar1MouseUp() {}
void TForm1::Timer1Timer() {}
void TForm1::Timer2Timer() {}
void TForm1::Timer3Timer() {}
void TForm1::TrayIcon1DblClick() {}
void TForm1::MenuItem1Click() {}
void TForm1::MenuItem2Click() {}
void TForm1::MenuItem3Click() {}
