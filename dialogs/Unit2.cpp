#include "Unit2.h"

#include "Dialogs.h"
#include "Glyphs.h"
#include "Program.h"
#include "ui_Unit2.h"

#include <QDesktopServices>
#include <QUrl>

const char *const AboutWebSite = QARVEL_WEBSITE;
const char *const AboutEmail = QARVEL_EMAIL;
const char *const AboutImNumber = QARVEL_IM_NUMBER;

TForm2 *Form2 = nullptr;

TForm2::TForm2(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    setFixedWindowFlags(this);
    Label1 = ui->Label1;
    Image1 = ui->Image1;
    BtnOK = ui->BtnOK;
    Image1->setPixmap(programIcon().pixmap(64, 64));
    FormCreate();
}

TForm2::~TForm2() = default;

// Built once: showing the window again shows the same text.
void TForm2::FormCreate() {
    BtnOK->move((width() - BtnOK->width()) / 2, BtnOK->y());

    const QString breaks = QStringLiteral("\r\n\r\n");
    QString text = QStringLiteral("名    称：" QARVEL_NAME) + breaks;
    text += QStringLiteral("版    本：" QARVEL_VERSION) + breaks;
    text += QStringLiteral("网    站：") + QString::fromUtf8(AboutWebSite) + breaks;
    text += QStringLiteral("电子邮件：") + QString::fromUtf8(AboutEmail) + breaks +
            QStringLiteral("企鹅号码：") + QString::fromUtf8(AboutImNumber) + breaks +
            QStringLiteral("说    明：本软件是绿色软件，任何人可以随意复制") + breaks +
            QStringLiteral("传播。将本软件放进音乐目录，打开后会自动搜索整") + breaks +
            QStringLiteral("个目录及子目录中的音频文件并自动播放。软件会自") + breaks +
            QStringLiteral("动按照列表进行循环播放。软件暂不支持保存载入播") + breaks +
            QStringLiteral("放列表。");
    Label1->setText(text);
}

// The label takes the whole block, so a click anywhere on it counts. Sized when first shown: measuring
// loads the font, which a player that stays in the tray need not carry.
void TForm2::showEvent(QShowEvent *event) {
    Label1->adjustSize();
    QDialog::showEvent(event);
}

void TForm2::Label1Click() { QDesktopServices::openUrl(QUrl(QString::fromUtf8(AboutWebSite))); }
